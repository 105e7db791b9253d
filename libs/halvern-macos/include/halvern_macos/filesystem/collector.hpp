#pragma once

// The collector that gathers the lowered paths of one filesystem plan.
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "halvern_macos/filesystem/error.hpp"
#include "halvern_macos/filesystem/plan.hpp"
#include "halvern_path/native_key.hpp"

namespace halvern_macos::filesystem {

// Gathers the lowered paths of one filesystem plan. A path enters `candidates` together with its
// key in one of the sets; the plan takes, per key, the first candidate in path order.
class FilesystemCollector {
  public:
    using Result = std::expected<void, error::MacosFilesystemError>;

    void put_readable(std::string path);
    // Writable paths are readable too.
    void put_writable(std::string path);
    void put_denied(std::string path);
    void put_write_denied(std::string path);

    // Adds the lexically normalised glob text and, when its static prefix resolves elsewhere on
    // disk, the same glob below the canonical prefix.
    Result insert_denied_glob(std::string glob);
    // A glob matching exactly a denied path that is missing at launch (`missing_denied_globs`).
    void put_missing_denial(std::string glob);

    void add_protected_paths(const std::vector<std::string>& relative_paths);

    // A path whose scope the policy decides Read, inside a writable path, stays read-only.
    void deny_writes_below_read_scopes();

    // Each protected relative path Q below each writable path W: W/Q is denied, and so is Q at any
    // depth below W (through `protected_globs`).
    Result apply_protected_paths();

    // The plan, with no executable roots and `unrestricted` false.
    MacosFilesystemPlan finish() &&;

  private:
    using KeySet = std::set<halvern_path::NativePathKey>;

    void put(KeySet& set, std::string path);

    std::vector<std::string> candidates_;
    std::vector<std::string> protected_paths_;
    KeySet readable_;
    KeySet writable_;
    KeySet denied_;
    KeySet write_denied_;
    std::set<std::string> globs_;
    std::set<std::string> protected_globs_;
    std::set<std::string> missing_denials_;
};

}  // namespace halvern_macos::filesystem
