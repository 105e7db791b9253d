#pragma once

// The filesystem plan of one launch, lowered onto the real disk.
#include <expected>
#include <string>
#include <vector>

#include "halvern_backend_api/backend.hpp"
#include "halvern_backend_api/request.hpp"
#include "halvern_macos/filesystem/error.hpp"

namespace halvern_macos::filesystem {

// The effective filesystem policy of one launch, lowered onto the real disk: concrete, canonical,
// de-duplicated path lists that the Seatbelt profile turns into rules.
struct MacosFilesystemPlan {
    // Canonical paths the command may read (every write root is here too); sorted, unique.
    std::vector<std::string> read_roots;
    // Canonical paths the command may write; sorted, unique.
    std::vector<std::string> write_roots;
    // Canonical executable runtime roots, in the runtime context's order.
    std::vector<std::string> executable_roots;
    // Paths neither readable nor writable; sorted, unique.
    std::vector<std::string> denied_paths;
    // Read-only paths inside write roots; sorted, unique.
    std::vector<std::string> write_denied_paths;
    // Absolute glob texts whose matches are denied; byte order, unique.
    std::vector<std::string> deny_globs;
    // Globs for protected names at any depth below a write root (W/**/Q and W/**/Q/**). Denied
    // like `deny_globs`, but their ancestors get no directory guards: the match holds wherever
    // below W a directory is moved, and W itself is guarded as a write root.
    std::vector<std::string> protected_globs;
    // For each denied path missing at launch (it is in `denied_paths` as well), globs that match
    // exactly that path and what lies below it; byte order, unique. Each is denied reading by a
    // line of its own, never repeated in the grants (which the denied path already keeps it out
    // of), so that the opens of a name made there during the launch are judged as those of a
    // deny glob's names are.
    std::vector<std::string> missing_denied_globs;
    bool unrestricted = false;

    // Lowers the prepared request's filesystem policy onto the disk, as read by `backend`.
    static std::expected<MacosFilesystemPlan, error::MacosFilesystemError> lower(
        const halvern_backend_api::model::SandboxBackend& backend,
        const halvern_backend_api::model::PreparedBackendRequest& prepared);
};

}  // namespace halvern_macos::filesystem
