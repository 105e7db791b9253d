/*
 * Starts a child through posix_spawn by describing its signals, process group, descriptors and
 * directory up front, and collects its status with waitpid. spawn() first copies the given streams
 * to high numbers, then describe_child() records the attributes and the ordered file actions, and
 * posix_spawn applies them in the child. The copies and the setup objects belong to local owners,
 * so the parent releases them on success and on failure.
 */
#include "halvern_sys/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "halvern_sys/io.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_sys {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every way out.
class SpawnSetup {
  public:
    SpawnSetup() {
        // Each result is remembered separately, because the destructor may destroy only an object
        // whose init succeeded.
        attributes_ok_ = ::posix_spawnattr_init(&attributes_) == 0;
        actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    }
    // A copy would make two destructors release the same underlying objects.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actions_ok_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
        if (attributes_ok_) {
            ::posix_spawnattr_destroy(&attributes_);
        }
    }
    bool ready() const { return attributes_ok_ && actions_ok_; }
    posix_spawnattr_t* attributes() { return &attributes_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

  private:
    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
    bool attributes_ok_ = false;
    bool actions_ok_ = false;
};

// Builds the null-terminated array that posix_spawn expects. The pointers borrow from words, which
// must stay alive and unchanged while the array is in use. The const_cast only satisfies the C
// signature.
std::vector<char*> pointers_to(const std::vector<std::string>& words) {
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (const auto& word : words) {
        pointers.push_back(const_cast<char*>(word.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The posix_spawn family returns its error number instead of setting errno, so the result itself
// is converted.
std::expected<void, IoError> check(int result) {
    if (result != 0) {
        return std::unexpected(IoError::from_os(result));
    }
    return {};
}

std::expected<void, IoError> describe_child(SpawnSetup& setup, const SpawnRequest& request,
                                            const std::array<UniqueFd, 3>& sources) {
    // An attribute takes effect only if its flag is set, so every value stored below needs its bit
    // here.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (request.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose id is the child's own pid.
        if (auto set = check(::posix_spawnattr_setpgroup(setup.attributes(), 0)); !set) {
            return set;
        }
    }
    sigset_t every_signal;
    sigset_t no_signal;
    ::sigfillset(&every_signal);
    ::sigemptyset(&no_signal);
    // Signals the parent ignores would stay ignored across exec, so all of them are put back to
    // their default action.
    if (auto set = check(::posix_spawnattr_setsigdefault(setup.attributes(), &every_signal));
        !set) {
        return set;
    }
    if (auto set = check(::posix_spawnattr_setsigmask(setup.attributes(), &no_signal)); !set) {
        return set;
    }
    if (auto set = check(::posix_spawnattr_setflags(setup.attributes(), flags)); !set) {
        return set;
    }
    // File actions run in the child in the order they are added. The sources are all numbered 3 or
    // higher, so no dup2 here overwrites a source still to come. For {-1, 5, 5}, descriptor 0
    // opens /dev/null while 1 and 2 each get a copy of 5.
    for (int target = 0; target < 3; ++target) {
        const int result = sources[target] ? ::posix_spawn_file_actions_adddup2(
                                                 setup.actions(), sources[target].get(), target)
                                           : ::posix_spawn_file_actions_addopen(
                                                 setup.actions(), target, "/dev/null", O_RDWR, 0);
        if (auto added = check(result); !added) {
            return added;
        }
    }
    // Has to follow the dup2 actions, since the sources they read are themselves above 2 and are
    // closed by this step.
    if (auto added = check(::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3));
        !added) {
        return added;
    }
    if (request.working_directory) {
        if (auto added = check(::posix_spawn_file_actions_addchdir_np(
                setup.actions(), request.working_directory->c_str()));
            !added) {
            return added;
        }
    }
    return {};
}

}  // namespace

std::expected<pid_t, IoError> spawn(const SpawnRequest& request) {
    // Each given stream is first copied above 2, so that moving it onto 0-2 can never overwrite
    // another given stream (a request of {1, 0, 2} swaps two descriptors), and a stream already
    // at its target number still loses close-on-exec through a real dup2.
    std::array<UniqueFd, 3> sources;
    for (int target = 0; target < 3; ++target) {
        const int given = request.standard_streams[target];
        // The empty UniqueFd left in this slot is what makes describe_child() open /dev/null for
        // it.
        if (given < 0) {
            continue;
        }
        // Takes the lowest free number from 3 up. Close-on-exec keeps the copy out of programs
        // that other threads start meanwhile.
        const int copy = ::fcntl(given, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) {
            return std::unexpected(IoError::last_os_error());
        }
        sources[target].reset(copy);
    }
    SpawnSetup setup;
    if (!setup.ready()) {
        return std::unexpected(IoError::from_kind(IoErrorKind::OutOfMemory));
    }
    HALVERN_TRY(describe_child(setup, request, sources));
    // Both arrays must live until posix_spawn returns, as must the request strings they point
    // into.
    auto arguments = pointers_to(request.arguments);
    auto environment = pointers_to(request.environment);
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, request.program.c_str(), setup.actions(),
                                     setup.attributes(), arguments.data(), environment.data());
    if (result != 0) {
        return std::unexpected(IoError::from_os(result));
    }
    return pid;
}

std::expected<std::optional<int>, IoError> wait_for_child(pid_t pid, int options) {
    int status = 0;
    const pid_t waited = retry_on_interrupt([&] { return ::waitpid(pid, &status, options); });
    if (waited < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    // waitpid gives 0 only under WNOHANG, when the child exists but has no change to report.
    if (waited == 0) {
        return std::nullopt;
    }
    // This is the raw wait status, to be read with WIFEXITED, WEXITSTATUS and the like: an exit
    // code of 1 is not stored as plain 1.
    return status;
}

}  // namespace halvern_sys
