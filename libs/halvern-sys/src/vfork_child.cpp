// A vfork-style start through clone3, which (unlike vfork and clone) can also place the child
// in a cgroup as it is made.
#include "halvern_sys/vfork_child.hpp"

#include <linux/sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// The C library has no clone3 wrapper, and the child cannot return through a C function: it
// starts on a new stack at the instruction after the system call, so that instruction must be
// ours. The entry takes the clone arguments, their size, the child's function and its argument;
// it returns the child's pid or a negated error number, and the child ends with status 127
// should its function ever return.
#if !defined(__x86_64__)
#error "write the clone3 entry below for this architecture before building"
#endif
extern "C" long halvern_sys_clone3_run(clone_args* arguments, std::size_t size,
                                       void (*entry)(void*), void* context);
asm(R"(
    .text
    .globl halvern_sys_clone3_run
    .hidden halvern_sys_clone3_run
    .type halvern_sys_clone3_run, @function
halvern_sys_clone3_run:
    .cfi_startproc
)"
#if defined(__CET__)
    "    endbr64\n"
#endif
    R"(
    mov %rcx, %r8
    mov $435, %eax
    syscall
    test %rax, %rax
    jz 1f
    ret
1:
    .cfi_undefined %rip
    xor %ebp, %ebp
    mov %r8, %rdi
    call *%rdx
    mov $60, %eax
    mov $127, %edi
    syscall
    hlt
    .cfi_endproc
    .size halvern_sys_clone3_run, .-halvern_sys_clone3_run
)");
static_assert(SYS_clone3 == 435 && SYS_exit == 60, "the numbers written into the entry above");

namespace halvern_sys {

namespace {

// The child's stack: what the shortest start needs, many times over (a sanitized build makes
// frames much larger); pages it never touches cost nothing. One guard page below it.
constexpr std::size_t stack_bytes = 256 * 1024;
constexpr std::size_t guard_bytes = 4096;

// The kernel's own mask call: the C library's version leaves out the signals it keeps for itself,
// and those must not reach the child's borrowed memory either.
constexpr std::uint64_t every_signal = ~std::uint64_t{0};

long set_mask(const std::uint64_t* mask, std::uint64_t* previous) {
    return ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask, previous, sizeof *mask);
}

class ChildStack {
  public:
    ChildStack() {
        void* mapping = ::mmap(nullptr, guard_bytes + stack_bytes, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) {
            return;
        }
        if (::mprotect(mapping, guard_bytes, PROT_NONE) != 0) {
            ::munmap(mapping, guard_bytes + stack_bytes);
            return;
        }
        mapping_ = static_cast<char*>(mapping);
    }
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    ~ChildStack() {
        if (mapping_ != nullptr) {
#if defined(__SANITIZE_ADDRESS__)
            // The child never returned from its frames, so their red zones are still marked; the
            // next mapping at this address must not inherit them.
            __asan_unpoison_memory_region(mapping_ + guard_bytes, stack_bytes);
#endif
            ::munmap(mapping_, guard_bytes + stack_bytes);
        }
    }
    bool ready() const {
        return mapping_ != nullptr;
    }
    // The lowest usable address; the kernel starts the child at its top (16-byte aligned).
    std::uint64_t base() const {
        return reinterpret_cast<std::uintptr_t>(mapping_ + guard_bytes);
    }

  private:
    char* mapping_ = nullptr;
};

}  // namespace

std::expected<pid_t, IoError> start_vfork_child(VforkEntry entry, void* context, int cgroup_fd) {
    ChildStack stack;
    if (!stack.ready()) {
        return std::unexpected(IoError::last_os_error());
    }
    clone_args arguments{};
    arguments.flags = CLONE_VM | CLONE_VFORK;
    arguments.exit_signal = SIGCHLD;
    arguments.stack = stack.base();
    arguments.stack_size = stack_bytes;
    if (cgroup_fd >= 0) {
        arguments.flags |= CLONE_INTO_CGROUP;
        arguments.cgroup = static_cast<std::uint64_t>(cgroup_fd);
    }
    // Blocked before the child exists: a signal that arrived between clone and the child's own
    // reset would run one of our handlers on our memory from another process.
    std::uint64_t previous = 0;
    if (set_mask(&every_signal, &previous) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    const long result = halvern_sys_clone3_run(&arguments, sizeof arguments, entry, context);
    // Restoring a mask that was in force a moment ago cannot fail.
    (void)set_mask(&previous, nullptr);
    if (result < 0) {
        return std::unexpected(IoError::from_os(static_cast<int>(-result)));
    }
    return static_cast<pid_t>(result);
}

std::expected<pid_t, IoError> fork_into_cgroup(int cgroup_fd) {
    clone_args arguments{};
    arguments.flags = CLONE_INTO_CGROUP;
    arguments.exit_signal = SIGCHLD;
    arguments.cgroup = static_cast<std::uint64_t>(cgroup_fd);
    // Without CLONE_VM the child returns through the C library's wrapper on its own copy of the
    // stack, as from fork.
    const long result = ::syscall(SYS_clone3, &arguments, sizeof arguments);
    if (result < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return static_cast<pid_t>(result);
}

}  // namespace halvern_sys
