// Judging an object the command reached by the name it has now, and a place where it makes one.
#include "judged_object.hpp"

#include <fcntl.h>

#include <cerrno>

namespace halvern_sandbox_exec {

Answer<JudgedObject> judge(halvern_sys::UniqueFd object, Use use, const NameRules& rules,
                           int processes) {
    // There are three outcomes: a failed lookup refuses, an empty optional passes without asking
    // the rules, and a name is put to them.
    const auto name = name_of(object.get(), processes);
    if (!name || (*name && rules.denies_object(**name, use == Use::Read))) {
        return std::unexpected(EACCES);
    }
    return JudgedObject(std::move(object));
}

Answer<JudgedObject> judge_found(halvern_sys::UniqueFd object, const std::string& found, Use use,
                                 const NameRules& rules, int processes) {
    const auto name = name_of(object.get(), processes);
    if (!name) {
        return std::unexpected(EACCES);
    }
    // This comes before the rules: an object found at /a/x that is now /b/x gives kNameChanged
    // even if /b/x is allowed. An object without a name counts as changed here, whereas `judge`
    // lets it through.
    if (!*name || **name != found) {
        return std::unexpected(kNameChanged);
    }
    if (rules.denies_object(found, use == Use::Read)) {
        return std::unexpected(EACCES);
    }
    return JudgedObject(std::move(object));
}

Answer<JudgedPlace> judge(Parent place, const NameRules& rules, int taken) {
    if (!rules.denies(place.absolute)) {
        return JudgedPlace(std::move(place));
    }
    // The disk is looked at only once the rules have refused, and only to choose the error; with
    // `taken` as EEXIST, an existing entry gives EEXIST and an absent one EACCES.
    auto type = entry_type(place);
    if (!type) {
        return std::unexpected(type.error());  // what the call itself would meet
    }
    return std::unexpected(*type ? taken : EACCES);
}

Answer<halvern_sys::UniqueFd> duplicate(int fd) {
    // The copy gets the lowest free number and shares the file offset and status flags with `fd`.
    halvern_sys::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) {
        return std::unexpected(errno);
    }
    return copy;
}

}  // namespace halvern_sandbox_exec
