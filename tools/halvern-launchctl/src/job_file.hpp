#pragma once

// The job file form the launch session writes, and its reader.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace halvern_launchctl {

// What a job file says: the one form the launch session writes, nothing else.
struct JobDefinition {
    std::string label;
    std::vector<std::string> program_arguments;
    std::string log_path;
};

// A label names a cgroup directory and a socket, so it must be one plain path component.
bool valid_label(std::string_view label);

// Reads exactly the job-file template: the fixed text with the label (twice, unescaped), the
// program arguments and the log path (twice, equal) as escaped text. Anything else is refused
// with a reason.
std::expected<JobDefinition, std::string> parse_job_file(std::string_view text);

}  // namespace halvern_launchctl
