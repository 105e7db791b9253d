// Reading which signals wait for a command's thread, from the command's own /proc.
#include "pending_signals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

namespace {

using halvern_sys::UniqueFd;

std::optional<std::uint64_t> field(std::string_view status, std::string_view name, int base) {
    const std::string key = "\n" + std::string(name) + ":\t";
    const std::size_t at = status.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const char* begin = status.data() + at + key.size();
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(begin, status.data() + status.size(), value, base);
    if (error != std::errc() || end == begin) {
        return std::nullopt;
    }
    return value;
}

// A /proc status file's text (a few kilobytes).
std::optional<std::string> read_status(int directory, const std::string& path) {
    const UniqueFd fd(::openat(directory, path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text(8192, '\0');
    const ssize_t length = fd ? ::read(fd.get(), text.data(), text.size()) : -1;
    if (length <= 0) {
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(length));
    return text;
}

}  // namespace

std::optional<SignalMasks> signal_masks(std::string_view status) {
    constexpr int kHex = 16;
    const auto threads = field(status, "Threads", 10);
    const auto own = field(status, "SigPnd", kHex);
    const auto shared = field(status, "ShdPnd", kHex);
    const auto blocked = field(status, "SigBlk", kHex);
    const auto caught = field(status, "SigCgt", kHex);
    if (!threads || !own || !shared || !blocked || !caught) {
        return std::nullopt;
    }
    return SignalMasks{*own, *shared, *blocked, *caught, static_cast<int>(*threads)};
}

bool handler_waits(const SignalMasks& thread, bool main_thread,
                   std::span<const std::uint64_t> others) {
    const std::uint64_t taken = thread.caught & ~thread.blocked;
    if ((thread.own_pending & taken) != 0) {
        return true;
    }
    // A held main thread that does not block the signal is the one the kernel chose for it (a
    // signal pending there already is a reason of its own), whatever the other threads do.
    if (main_thread && (thread.shared_pending & taken) != 0) {
        return true;
    }
    // Past the main thread the kernel gave a signal of the process to a thread that does not
    // block it, or left it to those that already had one to take; one that every other thread
    // blocks can only be this thread's, which cannot take it while it is held.
    std::uint64_t only_here = thread.shared_pending & taken;
    for (const std::uint64_t blocked : others) {
        only_here &= blocked;
    }
    return only_here != 0;
}

bool handler_waits_for(pid_t process, pid_t thread) {
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    UniqueFd directory(::open(tasks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string own_name = std::to_string(thread);
    const auto own_text =
        directory ? read_status(directory.get(), own_name + "/status") : std::nullopt;
    const auto own = own_text ? signal_masks(*own_text) : std::nullopt;
    if (!own || ((own->own_pending | own->shared_pending) & own->caught & ~own->blocked) == 0) {
        return false;
    }
    // The main thread's id is its process's.
    const bool main_thread = thread == process;
    std::vector<std::uint64_t> others;
    if (own->threads > 1 && !main_thread) {
        DIR* listing = ::fdopendir(directory.get());
        if (listing == nullptr) {
            return false;
        }
        (void)directory.release();
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == ".." || name == own_name) {
                continue;
            }
            const auto text = read_status(::dirfd(listing), std::string(name) + "/status");
            const auto masks = text ? signal_masks(*text) : std::nullopt;
            if (masks) {
                others.push_back(masks->blocked);
            }
            // A thread that ended meanwhile gave what it was given to the others.
        }
        ::closedir(listing);
    }
    return handler_waits(*own, main_thread, others);
}

}  // namespace halvern_sandbox_exec
