#pragma once

// The one door through which an object the command names becomes one the supervisor acts on.
#include <utility>

#include "halvern_sys/unique_fd.hpp"
#include "name_lookup.hpp"
#include "name_rules.hpp"

namespace halvern_sandbox_exec {

// What an action does with an object: reads it, or writes or changes it (a second name counts
// as a change, as the object could be written by that name).
enum class Use { Read, Write };

// An object the command reached, however it named it (a path, a directory descriptor as the
// base of one, a /proc link to one of its descriptors or its working directory, a descriptor lent
// from it, AT_EMPTY_PATH), judged by the name it has at the moment of judging. Only `judge`
// makes one, and every reopen, link and change the supervisor makes takes one.
class JudgedObject {
  public:
    int get() const { return fd_.get(); }

  private:
    explicit JudgedObject(halvern_sys::UniqueFd fd) : fd_(std::move(fd)) {}
    friend Answer<JudgedObject> judge(halvern_sys::UniqueFd object, Use use, const NameRules& rules,
                                      int processes);

    halvern_sys::UniqueFd fd_;
};

// `object`, when `rules` let it be used as `use` says by the name /proc gives it now (for an
// object whose name is gone, by the name it had as well); else EACCES, also when the name cannot
// be told (it could be any name). An object with no name (a pipe, a socket, an anonymous file)
// is never refused. `processes` is a /proc in which this thread can name itself.
Answer<JudgedObject> judge(halvern_sys::UniqueFd object, Use use, const NameRules& rules,
                           int processes);

// A descriptor of this thread's own for the open file `fd` refers to.
Answer<halvern_sys::UniqueFd> duplicate(int fd);

}  // namespace halvern_sandbox_exec
