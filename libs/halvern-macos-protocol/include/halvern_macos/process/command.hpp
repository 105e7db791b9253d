#pragma once

// The command a launch hands to its helper, as bytes.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvern_macos::process {

// The command a launch hands to its helper: everything as bytes. The environment maps each name
// to the value it sets, or to nothing for a variable it removes; std::map keeps the names in
// ascending byte order, each once.
struct ProcessCommand {
    std::string program;
    std::vector<std::string> arguments;
    std::optional<std::string> working_directory;
    std::map<std::string, std::optional<std::string>> environment;
};

}  // namespace halvern_macos::process
