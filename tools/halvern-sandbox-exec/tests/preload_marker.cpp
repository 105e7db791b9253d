// A library that tests preload into the programs they start. Each process that loads it appends
// one line to the file named by HALVERN_PRELOAD_MARKER: "confined" when it already runs with no
// new privileges and no effective capability, "unconfined" otherwise. It is loaded into foreign
// programs (/bin/true), so it uses the C library alone.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool confined() {
    char status[16384];
    std::size_t length = 0;
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    for (;;) {
        const ssize_t got = ::read(fd, status + length, sizeof status - 1 - length);
        if (got <= 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    status[length] = '\0';
    return std::strstr(status, "\nNoNewPrivs:\t1\n") != nullptr &&
           std::strstr(status, "\nCapEff:\t0000000000000000\n") != nullptr;
}

[[gnu::constructor]] void record_load() {
    const char* marker = std::getenv("HALVERN_PRELOAD_MARKER");
    if (marker == nullptr) {
        return;
    }
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const char* line = confined() ? "confined\n" : "unconfined\n";
    (void)!::write(fd, line, std::strlen(line));
    ::close(fd);
}

}  // namespace
