// The grant store's error texts.
#include "halvern_permissions/store_error.hpp"

#include <halvern_sys/kind_text.hpp>

namespace halvern_permissions {

namespace {

using Kind = StoreError::Kind;

// Placeholders name what message() fills in. Read, Format, Write and Lock carry free text from the
// place that failed, while kinds without a placeholder have the same message each time.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::RelativePath, "RelativePath", "permission store path must be absolute: {path:?}"},
    {Kind::Read, "Read", "cannot read permission store: {text}"},
    {Kind::Format, "Format", "invalid permission store: {text}"},
    {Kind::UnsupportedSchema, "UnsupportedSchema",
     "unsupported permission store schema version {version}"},
    {Kind::LockPoisoned, "LockPoisoned", "permission store lock is poisoned"},
    {Kind::GrantMismatch, "GrantMismatch", "permission grant does not match request"},
    {Kind::NotPersistent, "NotPersistent",
     "only persistent grants may be written to the permission store"},
    {Kind::Write, "Write", "cannot write permission store: {text}"},
    {Kind::InvalidGrantId, "InvalidGrantId", "invalid grant id"},
    {Kind::NotFound, "NotFound", "permission grant was not found"},
    {Kind::SnapshotExpired, "SnapshotExpired", "permission grant listing snapshot expired"},
    {Kind::InvalidPageSize, "InvalidPageSize",
     "invalid permission grant page size {requested}; maximum is {maximum}"},
    {Kind::InvalidCursor, "InvalidCursor", "invalid permission grant listing cursor"},
    {Kind::Lock, "Lock", "permission store lock failed: {text}"},
});
// Lists each name message() supplies; a new placeholder must be added here and there, or the build
// stops.
static_assert(halvern_sys::well_formed(kTexts,
                                       {"path", "text", "version", "requested", "maximum"}));

}  // namespace

std::string StoreError::message() const {
    using halvern_sys::field;
    // Five names draw on three fields: text_ serves as path or text, and number_ as version or
    // requested. That works because no template uses both names of a pair. A requested size of 500
    // with a maximum of 100 puts number_ and maximum_ into "page size 500; maximum is 100".
    return halvern_sys::render(kTexts, kind_, field("path", text_), field("text", text_),
                               field("version", number_), field("requested", number_),
                               field("maximum", maximum_));
}

}  // namespace halvern_permissions
