#pragma once

// The Seatbelt profile of one launch, with its definitions.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_macos/filesystem/plan.hpp"
#include "halvern_macos/network/plan.hpp"
#include "halvern_macos/seatbelt/error.hpp"

namespace halvern_macos::seatbelt {

// One parameter of the profile; passed to the Seatbelt executable as the single argument
// "-D" NAME "=" VALUE.
struct SeatbeltDefinition {
    std::string name;
    std::string value;  // a path, as bytes

    friend bool operator==(const SeatbeltDefinition&, const SeatbeltDefinition&) = default;
};

// A generated profile. The text names no filesystem root itself: every path is read through
// `(param "NAME")` from the definitions, in the order they were added.
struct SeatbeltProfile {
    std::string text;
    std::vector<SeatbeltDefinition> definitions;

    static std::expected<SeatbeltProfile, error::SeatbeltProfileError> build(
        const filesystem::MacosFilesystemPlan& filesystem,
        const network::MacosNetworkPlan& network);
};

// Accumulates the text and the definitions during one `SeatbeltProfile::build`.
class ProfileBuilder {
  public:
    using Result = std::expected<void, error::SeatbeltProfileError>;

    Result add_definition(std::string name, std::string value);

    // Grants `operation` on each root (subpath for a directory or a missing root, literal for a
    // file), excluding the denied paths inside it, every deny glob and, for writes, the
    // write-denied paths inside it.
    Result add_roots(std::string_view operation, std::string_view prefix,
                     const std::vector<std::string>& roots,
                     const std::vector<std::string>& denied_paths,
                     const std::vector<std::string>& deny_globs,
                     const std::vector<std::string>& write_denied_paths);

    // Grants `operation` on the whole filesystem, excluding every denied path and, for writes,
    // every write-denied path.
    void add_full_root(std::string_view operation, const std::vector<std::string>& denied_paths,
                       const std::vector<std::string>& write_denied_paths);

    // Appends the two terms that exclude the path named `family`_`position`.
    static void push_path_exclusion(std::vector<std::string>& terms, std::string_view family,
                                    std::size_t position);

    Result add_unix_socket_rules(const network::MacosUnixSocketPlan& plan);

    std::string& text() { return text_; }
    SeatbeltProfile finish() &&;

  private:
    std::string text_;
    std::vector<SeatbeltDefinition> definitions_;
};

}  // namespace halvern_macos::seatbelt
