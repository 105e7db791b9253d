#pragma once

// The stand-in's error type and the exit status of a refusal.
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "halvern_sys/io.hpp"
#include "halvern_sys/io_error.hpp"

namespace halvern_sandbox_exec {

// Why the stand-in refused to run the command. The command is never started after one of
// these: the text goes to standard error as one line and the exit status is `kRefusedStatus`.
class ExecError {
  public:
    enum class Kind {
        Arguments,    // the argument vector is not the one the backend writes
        Profile,      // the profile is not one the generator writes, or names an unknown value
        Confinement,  // the host cannot give the profile its force
    };

    static ExecError arguments(std::string text) { return {Kind::Arguments, std::move(text)}; }
    static ExecError profile(std::string text) { return {Kind::Profile, std::move(text)}; }
    static ExecError confinement(std::string text) { return {Kind::Confinement, std::move(text)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

  private:
    ExecError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

// A confinement step that failed with the system's `error_number`: what was tried, then why.
inline ExecError os_failure(std::string_view what, int error_number) {
    return ExecError::confinement(std::string(what) + ": " +
                                  halvern_sys::IoError::from_os(error_number).message());
}

// Whether `error_number` says that a name is gone by the time it is opened or looked at
// (removed, or a directory on its way replaced or removed): what a launch sees of a name made
// and removed by others while it starts, which it treats as absent.
inline bool name_vanished(int error_number) {
    return error_number == ENOENT || error_number == ENOTDIR || error_number == ESTALE;
}

// The exit status of a refusal (EX_OSERR, as the system tool uses for its own failures).
inline constexpr int kRefusedStatus = 71;

// Writes `error` to standard error as one line, the only trace a refusal leaves: the caller
// learns nothing else, since the helper has already reported the command running.
inline void report(const ExecError& error) {
    std::string line = "halvern-sandbox-exec: " + error.message();
    for (char& c : line) {
        if (c == '\n') {
            c = ' ';
        }
    }
    line += '\n';
    (void)halvern_sys::write_all(2, line);
}

}  // namespace halvern_sandbox_exec
