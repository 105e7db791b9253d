#pragma once

// The decisions of one filesystem policy for a caller that asks about many paths.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvern_path/within_index.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_policy/error.hpp"
#include "halvern_policy/filesystem.hpp"

namespace halvern_policy::filesystem {

// The decisions of one policy under one context. Every selector is resolved once and its paths
// filed by their text, every glob by the names its leading literal components must match, so a
// decision weighs only the rules that can match the path, found through the path's ancestors:
// asking about each scope of a profile costs about the number of its rules, not their square.
// Each answer is exactly that of FilesystemPolicy::access_for_path. Borrows the policy and the
// context, which must outlive it and stay unchanged.
class FilesystemDecisions {
  public:
    FilesystemDecisions(const FilesystemPolicy& policy, const PathResolutionContext& context);

    std::expected<AccessDecision, PolicyError> access_for_path(std::string_view path) const;

  private:
    // The positions of the rules that may match `path`, ascending: a superset of those that do.
    std::vector<std::size_t> candidates(std::string_view path) const;

    const FilesystemPolicy* policy_;
    const PathResolutionContext* context_;
    // Selector rules by position, under each resolved path.
    halvern_path::WithinIndex selectors_;
    // Glob rules by position, under "/" and each name their leading literal components must
    // match (below a workspace root for a workspace glob); "" for a glob that opens with a
    // wildcard.
    std::unordered_map<std::string, std::vector<std::size_t>> globs_;
};

}  // namespace halvern_policy::filesystem
