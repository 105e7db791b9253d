#pragma once

// The one door through which an object or a name the command names becomes one the supervisor
// acts on.
#include <cerrno>
#include <string>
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
    friend Answer<JudgedObject> judge_found(halvern_sys::UniqueFd object, const std::string& found,
                                            Use use, const NameRules& rules, int processes);

    halvern_sys::UniqueFd fd_;
};

// `object`, when `rules` let it be used as `use` says by the name /proc gives it now (for an
// object whose name is gone, by the name it had as well); else EACCES, also when the name cannot
// be told (it could be any name). An object with no name (a pipe, a socket, an anonymous file)
// is never refused. `processes` is a /proc in which this thread can name itself.
Answer<JudgedObject> judge(halvern_sys::UniqueFd object, Use use, const NameRules& rules,
                           int processes);

// The code that tells a caller the object it found has another name now: it is looked for
// again, as it was never judged by the name the command used. Never the command's answer.
inline constexpr int kNameChanged = ESTALE;

// `object`, which a lookup found at the absolute name `found`, judged as `judge` does while it
// still has that name; else kNameChanged (moved, removed or replaced meanwhile, it could have
// come from anywhere, and another name may let it through that the command's would not).
Answer<JudgedObject> judge_found(halvern_sys::UniqueFd object, const std::string& found, Use use,
                                 const NameRules& rules, int processes);

// A place where the command may make a name: a directory found path-only and a last part that
// `rules` let be made there. Only `judge` makes one, and every name the supervisor makes is
// made at one, as a new entry alone (whatever arrives there meanwhile is never opened).
class JudgedPlace {
  public:
    const Parent& parent() const { return parent_; }
    int directory() const { return parent_.directory.get(); }
    // The last part as the command wrote it, with its trailing slashes.
    std::string name() const { return parent_.name + parent_.trailing; }

  private:
    explicit JudgedPlace(Parent parent) : parent_(std::move(parent)) {}
    friend Answer<JudgedPlace> judge(Parent place, const NameRules& rules, int taken);

    Parent parent_;
};

// `place`, when `rules` let a name be made there; else EACCES where no entry lies there, and
// `taken` (what the call meets at an existing name: EEXIST, EADDRINUSE) where one does, so
// that no call can make a denied name that vanished since it was looked at.
Answer<JudgedPlace> judge(Parent place, const NameRules& rules, int taken);

// A descriptor of this thread's own for the open file `fd` refers to.
Answer<halvern_sys::UniqueFd> duplicate(int fd);

}  // namespace halvern_sandbox_exec
