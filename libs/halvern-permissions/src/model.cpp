/*
 * Builds and compares the values a permission request is made of: single capabilities, sets of
 * them, and the request with its tool identity and digests. The create functions check their text
 * and return an error instead of a half-valid object, while the unchecked path takes lists as they
 * are. Sets are grown by consuming calls that keep each list sorted, because list order reaches
 * the request's JSON and so its digest. is_subset_of is the test that grants use to stay within a
 * request.
 */
#include "halvern_permissions/model.hpp"

#include <algorithm>
#include <halvern_sys/try.hpp>
#include <halvern_text/unicode.hpp>

namespace halvern_permissions {

namespace {

// Byte order with bytes as unsigned values: std::string_view compares through char_traits<char>,
// which orders as unsigned char whatever the signedness of char.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
    // When one text is a prefix of the other, the shorter comes first: "/a" before "/a/b".
    const int result = a.compare(b);
    return result < 0 ? std::strong_ordering::less
                      : (result > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// An entry already present returns the list untouched, even if the list was not in order.
// Otherwise the whole list is sorted, not just the new entry placed, because a list taken from the
// store need not be sorted to begin with.
template <typename Capability>
std::vector<Capability> with_entry(std::vector<Capability> list, Capability entry) {
    if (std::find(list.begin(), list.end(), entry) != list.end()) {
        return list;
    }
    list.push_back(std::move(entry));
    std::stable_sort(list.begin(), list.end());
    return list;
}

// Adding each entry in turn leaves the list sorted once anything was added, duplicates of the
// list's own kept (a set read from the store may hold some) and each new value once; so does one
// sort after appending the values that are new, and a list given nothing new stays as it was.
template <typename Capability>
std::vector<Capability> with_entries(std::vector<Capability> list,
                                     std::vector<Capability> entries) {
    // std::unique drops only neighbouring equals, so the sort must come first: b, a, b becomes a,
    // b, b and then a, b.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    const CapabilityLookup<Capability> present(list);
    const std::size_t before = list.size();
    for (Capability& entry : entries) {
        if (!present.contains(entry)) {
            list.push_back(std::move(entry));
        }
    }
    if (list.size() != before) {
        std::stable_sort(list.begin(), list.end());
    }
    return list;
}

// Each entry is looked up on its own, so order and repeats within entries make no difference. An
// empty list is covered by whatever it is held against, an empty one included.
template <typename Capability>
bool covered_by(const std::vector<Capability>& entries, const std::vector<Capability>& within) {
    const CapabilityLookup<Capability> lookup(within);
    return std::all_of(entries.begin(), entries.end(),
                       [&](const Capability& entry) { return lookup.contains(entry); });
}

// Passes good text through unchanged. On failure the error carries only the reason, not the
// rejected text.
std::expected<std::string, PermissionError> capability_text(std::string text, const char* reason) {
    if (!is_identifying_text(text)) {
        return std::unexpected(PermissionError::invalid_capability(reason));
    }
    return text;
}

}  // namespace

// A NUL would end the text early wherever it is handed on as a C string, so the name checked and
// the name used could differ.
bool is_identifying_text(std::string_view text) {
    return !halvern_text::is_blank(text) && text.find('\0') == std::string_view::npos;
}

// Uppercase is refused so that a digest has a single spelling; otherwise the same digest written
// two ways would give two different request digests.
bool is_digest_text(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The path is neither resolved nor normalised, so "/a" and "/a/" remain two different texts in the
// set and in the digest.
std::expected<FilesystemCapability, PermissionError> FilesystemCapability::create(
    FilesystemOperation operation, std::string path) {
    std::string text = HALVERN_TRY(
        capability_text(std::move(path), "filesystem path must be non-empty and NUL-free"));
    return FilesystemCapability(operation, std::move(text));
}

// The operation's code decides first and the path only breaks ties, so code 0 with "/z" sorts
// before code 1 with "/a". Changing this order changes the digest of requests that hold several
// entries.
std::strong_ordering operator<=>(const FilesystemCapability& a, const FilesystemCapability& b) {
    if (a.operation_.code() != b.operation_.code()) {
        return a.operation_.code() <=> b.operation_.code();
    }
    return compare_bytes(a.path_, b.path_);
}

// Only blank text and NUL are refused; the endpoint's form is not parsed.
std::expected<NetworkCapability, PermissionError> NetworkCapability::create(std::string endpoint) {
    std::string text = HALVERN_TRY(
        capability_text(std::move(endpoint), "network endpoint must be non-empty and NUL-free"));
    return NetworkCapability(std::move(text));
}

std::strong_ordering operator<=>(const NetworkCapability& a, const NetworkCapability& b) {
    return compare_bytes(a.endpoint_, b.endpoint_);
}

std::expected<ProcessCapability, PermissionError> ProcessCapability::create(std::string program) {
    std::string text =
        HALVERN_TRY(capability_text(std::move(program), "program must be non-empty and NUL-free"));
    return ProcessCapability(std::move(text));
}

std::strong_ordering operator<=>(const ProcessCapability& a, const ProcessCapability& b) {
    return compare_bytes(a.program_, b.program_);
}

// Keeps the lists exactly as given: no sorting, no removal of duplicates and no check of the text.
// The store's reader uses it, so a set from there may break the order that the with_ calls set up.
PermissionSet PermissionSet::unchecked(std::vector<FilesystemCapability> filesystem,
                                       std::vector<NetworkCapability> network,
                                       std::vector<ProcessCapability> child_processes) {
    PermissionSet set;
    set.filesystem_ = std::move(filesystem);
    set.network_ = std::move(network);
    set.child_processes_ = std::move(child_processes);
    return set;
}

// Callable only on an expiring set, which it empties into the result, so calls can be chained
// without copying the lists. The caller must go on with the returned set.
PermissionSet PermissionSet::with_filesystem(FilesystemCapability capability) && {
    filesystem_ = with_entry(std::move(filesystem_), std::move(capability));
    return std::move(*this);
}

PermissionSet PermissionSet::with_network(NetworkCapability capability) && {
    network_ = with_entry(std::move(network_), std::move(capability));
    return std::move(*this);
}

PermissionSet PermissionSet::with_child_process(ProcessCapability capability) && {
    child_processes_ = with_entry(std::move(child_processes_), std::move(capability));
    return std::move(*this);
}

// Same result as adding the capabilities one by one, but with one sort for the whole batch.
PermissionSet PermissionSet::with_filesystem_entries(
    std::vector<FilesystemCapability> capabilities) && {
    filesystem_ = with_entries(std::move(filesystem_), std::move(capabilities));
    return std::move(*this);
}

PermissionSet PermissionSet::with_network_entries(std::vector<NetworkCapability> capabilities) && {
    network_ = with_entries(std::move(network_), std::move(capabilities));
    return std::move(*this);
}

// Each list is held against its own counterpart, so a program is never covered by a path of the
// same text. The empty set is a subset of every set.
bool PermissionSet::is_subset_of(const PermissionSet& other) const {
    return covered_by(filesystem_, other.filesystem_) && covered_by(network_, other.network_) &&
           covered_by(child_processes_, other.child_processes_);
}

// Stops at the first bad value, in the order of the checks, so the error names one field even if
// several are wrong. The capabilities are taken as given, since their own create functions do the
// checking.
std::expected<PermissionRequest, PermissionError> PermissionRequest::create(
    std::string tool_id, std::string tool_version, std::string manifest_digest,
    std::string config_digest, PlatformId platform, std::string architecture,
    PermissionSet capabilities) {
    if (!is_identifying_text(tool_id)) {
        return std::unexpected(PermissionError::invalid_identity("tool id"));
    }
    if (!is_identifying_text(tool_version)) {
        return std::unexpected(PermissionError::invalid_identity("tool version"));
    }
    if (!is_digest_text(manifest_digest)) {
        return std::unexpected(PermissionError::invalid_digest("manifest digest"));
    }
    if (!is_digest_text(config_digest)) {
        return std::unexpected(PermissionError::invalid_digest("config digest"));
    }
    if (!is_identifying_text(architecture)) {
        return std::unexpected(PermissionError::invalid_identity("architecture"));
    }
    // Filled in only after the last check, so no partly checked request can leave this function.
    PermissionRequest request;
    request.tool_id_ = std::move(tool_id);
    request.tool_version_ = std::move(tool_version);
    request.manifest_digest_ = std::move(manifest_digest);
    request.config_digest_ = std::move(config_digest);
    request.platform_ = platform;
    request.architecture_ = std::move(architecture);
    request.capabilities_ = std::move(capabilities);
    return request;
}

}  // namespace halvern_permissions
