#pragma once

// Lowering of a launch's filesystem policy into its plan.
#include <expected>
#include <functional>
#include <string_view>

#include "halvern_macos/filesystem/error.hpp"
#include "halvern_macos/filesystem/plan.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_policy/filesystem.hpp"

namespace halvern_macos::filesystem {

// What lowering reads from a prepared request: both sides of the effective policy, the
// effective mode, the prepared path context, and the effective decision at a path.
struct FilesystemLoweringInput {
    using Decide = std::function<std::expected<halvern_policy::filesystem::AccessDecision,
                                               error::MacosFilesystemError>(std::string_view)>;

    const halvern_policy::filesystem::FilesystemPolicy& requested;
    const halvern_policy::filesystem::FilesystemPolicy& ceiling;
    halvern_policy::filesystem::FilesystemMode effective_mode;
    const halvern_policy::PathResolutionContext& context;
    Decide decide;
};

// Resolves every scope on the real disk and classifies it by the effective decision there.
std::expected<MacosFilesystemPlan, error::MacosFilesystemError> lower_filesystem(
    const FilesystemLoweringInput& input);

}  // namespace halvern_macos::filesystem
