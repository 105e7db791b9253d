// Judging an object the command reached by the name it has now.
#include "judged_object.hpp"

#include <fcntl.h>

#include <cerrno>

namespace halvern_sandbox_exec {

Answer<JudgedObject> judge(halvern_sys::UniqueFd object, Use use, const NameRules& rules,
                           int processes) {
    const auto name = name_of(object.get(), processes);
    if (!name || (*name && rules.denies_object(**name, use == Use::Read))) {
        return std::unexpected(EACCES);
    }
    return JudgedObject(std::move(object));
}

Answer<halvern_sys::UniqueFd> duplicate(int fd) {
    halvern_sys::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) {
        return std::unexpected(errno);
    }
    return copy;
}

}  // namespace halvern_sandbox_exec
