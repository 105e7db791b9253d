// A main for the fuzz targets: runs LLVMFuzzerTestOneInput once on each file named on the
// command line (each regular file of a named directory, in name order), or on standard input
// when none is named. afl-fuzz runs it with one file per execution; the tests run it over a
// target's whole corpus.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "halvern_sys/io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int run(const std::string& bytes) {
    // A copy of its own, exactly as long as the input: reading past it is a finding.
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    return LLVMFuzzerTestOneInput(input.data(), input.size());
}

std::vector<std::string> files_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return {path};
    std::vector<std::string> files;
    if (DIR* directory = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(directory)) {
            const std::string file = path + "/" + entry->d_name;
            if (::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode))
                files.push_back(file);
        }
        ::closedir(directory);
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        const auto bytes = halvern_sys::read_to_end(0);
        return bytes ? run(*bytes) : 1;
    }
    std::size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& file : files_of(argv[i])) {
            const auto bytes = halvern_sys::read_file(file);
            if (!bytes) {
                std::fprintf(stderr, "%s: %s\n", file.c_str(), bytes.error().message().c_str());
                return 1;
            }
            run(*bytes);
            ++inputs;
        }
    }
    if (inputs == 0) {
        std::fprintf(stderr, "no input files\n");
        return 1;
    }
    return 0;
}
