// Reading the one job file form the launch session writes.
#include "job_file.hpp"

#include <array>
#include <utility>

namespace halvern_launchctl {

namespace {

// Parses a job file by walking one cursor through a fixed sequence of literal pieces, with the
// variable parts read between them. The pieces are compared byte for byte, so reordered keys or
// added whitespace between tags make the parse fail. Each read consumes what it matched, so the
// calls must follow the order of the text, and the first mismatch ends the parse with a reason.
// Checks that relate several fields come after the walk.
constexpr std::string_view head =
    R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>Label</key><string>)";
constexpr std::string_view after_label = "</string><key>ProgramArguments</key><array>";
constexpr std::string_view argument_open = "<string>";
constexpr std::string_view text_close = "</string>";
constexpr std::string_view after_arguments = "</array><key>MachServices</key><dict><key>";
constexpr std::string_view after_service =
    "</key><true/></dict><key>LimitLoadToSessionType</key><string>Background</string>"
    "<key>RunAtLoad</key><true/><key>StandardOutPath</key><string>";
constexpr std::string_view after_out_path = "</string><key>StandardErrorPath</key><string>";
constexpr std::string_view tail = "</string></dict></plist>";

// No entity is a prefix of another, so the order of the entries does not affect which one matches.
constexpr std::array<std::pair<std::string_view, char>, 5> entities{{
    {"&amp;", '&'},
    {"&lt;", '<'},
    {"&gt;", '>'},
    {"&quot;", '"'},
    {"&apos;", '\''},
}};

// Holds only a view of the unread remainder, so the parsed text must outlive the cursor.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : rest_(text) {}

    // Consumes the expected text only on a full match. A failed call leaves the position alone,
    // which lets the argument loop probe for another element.
    bool literal(std::string_view expected) {
        if (!rest_.starts_with(expected)) {
            return false;
        }
        rest_.remove_prefix(expected.size());
        return true;
    }
    bool peek(std::string_view expected) const { return rest_.starts_with(expected); }
    bool at_end() const { return rest_.empty(); }

    // Raw bytes up to the next '<'.
    std::string_view raw() {
        const auto end = rest_.find('<');
        // Without a '<', `end` is npos and substr yields the whole remainder, so the removal below
        // uses the size taken, not `end`.
        const auto taken = rest_.substr(0, end);
        rest_.remove_prefix(taken.size());
        return taken;
    }

    // Escaped text up to the next '<', with its five entities decoded; any other '&' or a raw
    // '>' is refused, since the writer escapes both.
    std::expected<std::string, std::string> text() {
        std::string decoded;
        // Running out of input also ends the loop without an error; the caller's next literal then
        // fails on the truncated file.
        while (!rest_.empty() && rest_.front() != '<') {
            const char c = rest_.front();
            if (c == '>') {
                return std::unexpected("unescaped '>' in a string");
            }
            if (c == '\0') {
                return std::unexpected("NUL byte in a string");
            }
            if (c != '&') {
                decoded.push_back(c);
                rest_.remove_prefix(1);
                continue;
            }
            // Decoded output is never scanned again: "&amp;lt;" becomes "&lt;", not "<".
            bool known = false;
            for (const auto& [entity, replacement] : entities) {
                if (rest_.starts_with(entity)) {
                    decoded.push_back(replacement);
                    rest_.remove_prefix(entity.size());
                    known = true;
                    break;
                }
            }
            if (!known) {
                return std::unexpected("unknown entity in a string");
            }
        }
        return decoded;
    }

  private:
    std::string_view rest_;
};

std::unexpected<std::string> refuse(std::string reason) {
    return std::unexpected("job file is not in the launcher's form: " + std::move(reason));
}

}  // namespace

bool valid_label(std::string_view label) {
    // Refusing a leading dot rules out "." and ".." as path components, while "a..b" passes. The
    // empty test must precede front().
    if (label.empty() || label.size() > 64 || label.front() == '.') {
        return false;
    }
    for (const char c : label) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!plain) {
            return false;
        }
    }
    return true;
}

std::expected<JobDefinition, std::string> parse_job_file(std::string_view text) {
    Cursor cursor(text);
    JobDefinition job;
    if (!cursor.literal(head)) {
        return refuse("unexpected header");
    }
    // Taken undecoded: an '&' stays in the label and fails the check below.
    job.label = std::string(cursor.raw());
    if (!valid_label(job.label)) {
        return refuse("invalid label");
    }
    if (!cursor.literal(after_label)) {
        return refuse("unexpected text after the label");
    }
    // Ends at the first text that is not an opening tag, normally the array's end. An empty
    // element is kept as an empty argument.
    while (cursor.literal(argument_open)) {
        auto argument = cursor.text();
        if (!argument) {
            return refuse(argument.error());
        }
        if (!cursor.literal(text_close)) {
            return refuse("unterminated program argument");
        }
        job.program_arguments.push_back(std::move(*argument));
    }
    // The front() call below, and the caller's, rely on at least one argument.
    if (job.program_arguments.empty()) {
        return refuse("no program arguments");
    }
    if (!cursor.literal(after_arguments)) {
        return refuse("unexpected text after the program arguments");
    }
    if (cursor.raw() != job.label) {
        return refuse("the service name differs from the label");
    }
    if (!cursor.literal(after_service)) {
        return refuse("unexpected text after the service name");
    }
    auto out_path = cursor.text();
    if (!out_path) {
        return refuse(out_path.error());
    }
    if (!cursor.literal(after_out_path)) {
        return refuse("unexpected text after the output path");
    }
    auto error_path = cursor.text();
    if (!error_path) {
        return refuse(error_path.error());
    }
    // Even a trailing newline after the closing tag is refused.
    if (!cursor.literal(tail) || !cursor.at_end()) {
        return refuse("unexpected text at the end");
    }
    // Compared after decoding; the definition carries a single log path for both streams.
    if (*out_path != *error_path) {
        return refuse("standard output and standard error go to different paths");
    }
    if (!out_path->starts_with('/') || !job.program_arguments.front().starts_with('/')) {
        return refuse("the program and the log need absolute paths");
    }
    job.log_path = std::move(*out_path);
    return job;
}

}  // namespace halvern_launchctl
