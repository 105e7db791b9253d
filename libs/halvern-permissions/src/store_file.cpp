#include "halvern_permissions/store_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <halvern_text/os_error.hpp>

namespace halvern_permissions {

namespace {

constexpr const char* not_owner_only = "permission store is accessible by group or other users";

// Process-wide, so two writes of one process never share a temporary name.
std::atomic<std::uint64_t> temp_counter{0};

StoreError write_error(int error_number) {
    return StoreError::write(halvern_text::os_error_text(error_number));
}

// Closes on every path out, so a failed step never leaks a descriptor.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now and reports the close's own failure.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

std::string_view parent_of(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// mkdir -p with mode 0777 before the creation mask; an existing directory is fine.
std::expected<void, StoreError> create_directories(std::string_view directory) {
    if (directory.empty()) {
        return {};
    }
    std::string prefix;
    std::size_t start = 0;
    while (start <= directory.size()) {
        std::size_t end = directory.find('/', start);
        if (end == std::string_view::npos) {
            end = directory.size();
        }
        prefix.assign(directory.substr(0, end));
        start = end + 1;
        if (prefix.empty() || prefix.back() == '/') {
            continue;  // the root, or a repeated slash
        }
        if (::mkdir(prefix.c_str(), 0777) == 0) {
            continue;
        }
        const int error_number = errno;
        struct stat status {};
        if (error_number == EEXIST && ::stat(prefix.c_str(), &status) == 0 &&
            S_ISDIR(status.st_mode)) {
            continue;
        }
        return std::unexpected(write_error(error_number));
    }
    return {};
}

std::expected<void, StoreError> check_mode(mode_t mode) {
    if ((mode & 0077) != 0) {
        return std::unexpected(StoreError::write(not_owner_only));
    }
    return {};
}

std::expected<std::string, StoreError> read_whole_file(const std::string& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return std::unexpected(StoreError::read(halvern_text::os_error_text(errno)));
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::unexpected(StoreError::read(halvern_text::os_error_text(errno)));
        }
        if (count == 0) {
            return bytes;
        }
        if (static_cast<std::size_t>(count) > max_store_file_bytes - bytes.size()) {
            return std::unexpected(StoreError::read(
                fmt::format("the file is larger than {} bytes", max_store_file_bytes)));
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return 0;
}

int sync_descriptor(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// A rename is durable only once its directory is on disk too.
int sync_directory(std::string_view directory) {
    const std::string path(directory.empty() ? std::string_view(".") : directory);
    Descriptor dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        return errno;
    }
    return sync_descriptor(dir.get());
}

}  // namespace

std::string with_extension(std::string_view path, std::string_view extension) {
    const auto slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = path.rfind('.');
    std::string result;
    if (dot != std::string_view::npos && dot > name_start) {
        result.assign(path.substr(0, dot + 1));
    } else {
        result.assign(path);
        result.push_back('.');
    }
    result.append(extension);
    return result;
}

std::string lock_path_for(std::string_view store_path) {
    return with_extension(store_path, "json.lock");
}

std::string temporary_path_for(std::string_view store_path, long pid, std::uint64_t counter) {
    return with_extension(store_path, fmt::format("json.tmp.{}.{}", pid, counter));
}

std::expected<StoreFileState, StoreError> store_file_state(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        return StoreFileState::Present;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return StoreFileState::Missing;
    }
    return std::unexpected(write_error(errno));
}

std::expected<void, StoreError> ensure_owner_only_permissions(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::unexpected(write_error(errno));
    }
    return check_mode(status.st_mode);
}

std::expected<StoreDocument, StoreError> read_document(const std::string& path) {
    if (auto owner_only = ensure_owner_only_permissions(path); !owner_only) {
        return std::unexpected(std::move(owner_only.error()));
    }
    auto bytes = read_whole_file(path);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    return parse_store_document(*bytes);
}

std::expected<void, StoreError> write_document(const std::string& path,
                                               const StoreDocument& document) {
    const std::string_view directory = parent_of(path);
    if (auto created = create_directories(directory); !created) {
        return created;
    }
    const std::uint64_t counter = temp_counter.fetch_add(1);
    const std::string temporary = temporary_path_for(path, static_cast<long>(::getpid()), counter);
    const std::string text = store_document_text(document);

    Descriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        return std::unexpected(write_error(errno));
    }
    if (::fchmod(file.get(), 0600) != 0) {
        return std::unexpected(write_error(errno));
    }
    if (const int error_number = write_all(file.get(), text); error_number != 0) {
        return std::unexpected(write_error(error_number));
    }
    if (const int error_number = sync_descriptor(file.get()); error_number != 0) {
        return std::unexpected(write_error(error_number));
    }
    if (file.close() != 0 && errno != EINTR) {
        return std::unexpected(write_error(errno));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return std::unexpected(write_error(errno));
    }
    if (const int error_number = sync_directory(directory); error_number != 0) {
        return std::unexpected(write_error(error_number));
    }
    return ensure_owner_only_permissions(path);
}

FileLock::~FileLock() {
    if (descriptor_ >= 0) {
        ::flock(descriptor_, LOCK_UN);
        ::close(descriptor_);
    }
}

std::expected<FileLock, StoreError> acquire_file_lock(const std::string& store_path) {
    const std::string lock_path = lock_path_for(store_path);
    if (auto created = create_directories(parent_of(lock_path)); !created) {
        return std::unexpected(std::move(created.error()));
    }
    Descriptor file(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        return std::unexpected(write_error(errno));
    }
    // On the descriptor, not the path: the path may be swapped for a link after the open.
    if (::fchmod(file.get(), 0600) != 0) {
        return std::unexpected(write_error(errno));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return std::unexpected(write_error(errno));
    }
    if (auto owner_only = check_mode(status.st_mode); !owner_only) {
        return std::unexpected(std::move(owner_only.error()));
    }
    // An interrupted wait is reported, not retried.
    if (::flock(file.get(), LOCK_EX) != 0) {
        return std::unexpected(StoreError::lock(halvern_text::os_error_text(errno)));
    }
    return FileLock(file.release());
}

std::expected<std::optional<LockedDocument>, StoreError> read_existing_locked(
    const std::string& store_path) {
    auto state = store_file_state(store_path);
    if (!state) {
        return std::unexpected(std::move(state.error()));
    }
    if (*state == StoreFileState::Missing) {
        return std::nullopt;
    }
    auto lock = acquire_file_lock(store_path);
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    auto document = read_document(store_path);
    if (!document) {
        return std::unexpected(std::move(document.error()));
    }
    return LockedDocument{std::move(*lock), std::move(*document)};
}

}  // namespace halvern_permissions
