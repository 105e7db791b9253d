/*
 * Finds the directory of the native helper tools and supplies the path lookups around it.
 * `native_resource_directory` imports the extension module, takes the directory from the
 * environment or derives it from the module's own file name, and passes either one through the
 * same file checks before returning it. Failures come back as values with a text; a pending Python
 * exception is turned into that text or cleared, so none is left behind.
 */
#include "native_resources.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <halvern_sys/try.hpp>
#include <halvern_text/quote.hpp>
#include <halvern_text/utf8.hpp>
#include <vector>

#include "halvern_path/join.hpp"

namespace halvern_python {

// Looks at the first character and nothing else: `/a/../b` passes as it stands, while `a/b` and an
// empty path are refused.
std::expected<std::string, Failure> absolute_path(std::string path, std::string_view label) {
    if (path.starts_with('/')) {
        return path;
    }
    return std::unexpected(configuration_failure(
        fmt::format("{} must be absolute: {}", label, halvern_text::quote(path))));
}

std::optional<std::string> current_directory() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            return std::string(buffer.data());
        }
        // ERANGE means the buffer is too small, so it doubles from 4096 to 8192 and onwards.
        // Another error, such as a deleted working directory, would not go away with more room.
        if (errno != ERANGE) {
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string system_temporary_directory() {
    if (const char* value = std::getenv("TMPDIR"); value != nullptr) {
        return value;
    }
#ifdef _CS_DARWIN_USER_TEMP_DIR
    // The reported size counts the closing NUL, and 0 means no value, so a usable one is above 1.
    // With a size of 50 the string is cut to 49 characters. A second call that reports another
    // size is not used, and the fallback applies.
    const std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, nullptr, 0);
    if (size > 1) {
        std::string directory(size, '\0');
        if (::confstr(_CS_DARWIN_USER_TEMP_DIR, directory.data(), size) == size) {
            directory.resize(size - 1);
            return directory;
        }
    }
#endif
    return "/tmp";
}

namespace {

std::expected<void, Failure> validate_native_resources(const std::string& directory) {
    const std::string helper = halvern_path::join_keeping_absolute(directory, helper_file_name);
    struct stat status {};
    // A symbolic link to a regular file counts: the backend makes its own checks of the file.
    // A path holding NUL names no file, though the system call would see only its first part.
    if (helper.find('\0') != std::string::npos || ::stat(helper.c_str(), &status) != 0 ||
        !S_ISREG(status.st_mode)) {
        return std::unexpected(initialization_failure(
            fmt::format("missing Halvern native resource: {}", halvern_text::lossy_utf8(helper))));
    }
    // The tools run as the host's user outside any sandbox. A second name for one of them may
    // lie where a command can write, and a write through it would change what the next launch
    // runs unconfined.
    for (const auto name : {helper_file_name, launchctl_file_name, seatbelt_file_name}) {
        const std::string tool = halvern_path::join_keeping_absolute(directory, name);
        struct stat tool_status {};
        // A tool that cannot be found is passed over here; of the three, the helper alone is
        // required, by the test above.
        if (::stat(tool.c_str(), &tool_status) == 0 && tool_status.st_nlink > 1) {
            return std::unexpected(initialization_failure(
                fmt::format("Halvern native resource has more than one link: {}",
                            halvern_text::lossy_utf8(tool))));
        }
    }
    return {};
}

std::expected<std::string, Failure> extension_directory(PyObject* module) {
    Ref file = Ref::steal(PyModule_GetFilenameObject(module));
    if (!file) {
        return std::unexpected(initialization_failure(take_python_error_text()));
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(file.get(), &size);
    if (utf8 == nullptr) {
        // The failure carries its own text, so the encoding exception must not stay pending.
        PyErr_Clear();
        return std::unexpected(initialization_failure("extension filename is not valid UTF-8"));
    }
    auto parent =
        halvern_path::parent_directory(std::string_view(utf8, static_cast<std::size_t>(size)));
    if (!parent) {
        return std::unexpected(initialization_failure("extension has no package directory"));
    }
    // For an extension at `/site/halvern/_halvern.so` this gives
    // `/site/halvern/native/macos-x86_64`.
    return halvern_path::join_keeping_absolute(
        halvern_path::join_keeping_absolute(*parent, "native"), native_target);
}

}  // namespace

std::expected<std::string, Failure> native_resource_directory() {
    // Through the import machinery, so the module already loaded is the one asked.
    Ref module = Ref::steal(PyImport_ImportModule("halvern._halvern"));
    if (!module) {
        return std::unexpected(initialization_failure(take_python_error_text()));
    }
    // An import returns whatever `sys.modules` holds under the name, which need not be a module.
    if (!PyModule_Check(module.get())) {
        Ref name = Ref::steal(PyType_GetName(Py_TYPE(module.get())));
        Py_ssize_t size = 0;
        const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
        // Reading the type name may itself have failed; the message then shows `?` and that
        // exception is dropped.
        PyErr_Clear();
        return std::unexpected(initialization_failure(fmt::format(
            "'{}' object is not an instance of 'module'",
            utf8 != nullptr ? std::string_view(utf8, static_cast<std::size_t>(size)) : "?")));
    }
    std::string directory;
    // A variable that is set but empty is refused as not absolute; it does not fall back to the
    // extension's directory.
    if (const char* value = std::getenv("HALVERN_NATIVE_DIR"); value != nullptr) {
        directory = HALVERN_TRY(absolute_path(value, "HALVERN_NATIVE_DIR"));
    } else {
        directory = HALVERN_TRY(extension_directory(module.get()));
    }
    HALVERN_TRY(validate_native_resources(directory));
    return directory;
}

}  // namespace halvern_python
