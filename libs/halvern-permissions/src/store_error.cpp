#include "halvern_permissions/store_error.hpp"

#include <fmt/format.h>

#include <halvern_text/quote.hpp>

namespace halvern_permissions {

std::string StoreError::message() const {
    switch (kind_) {
        case Kind::RelativePath:
            return fmt::format("permission store path must be absolute: {}",
                               halvern_text::quote(text_));
        case Kind::Read:
            return fmt::format("cannot read permission store: {}", text_);
        case Kind::Format:
            return fmt::format("invalid permission store: {}", text_);
        case Kind::UnsupportedSchema:
            return fmt::format("unsupported permission store schema version {}", number_);
        case Kind::LockPoisoned:
            return "permission store lock is poisoned";
        case Kind::GrantMismatch:
            return "permission grant does not match request";
        case Kind::NotPersistent:
            return "only persistent grants may be written to the permission store";
        case Kind::Write:
            return fmt::format("cannot write permission store: {}", text_);
        case Kind::InvalidGrantId:
            return "invalid grant id";
        case Kind::NotFound:
            return "permission grant was not found";
        case Kind::SnapshotExpired:
            return "permission grant listing snapshot expired";
        case Kind::InvalidPageSize:
            return fmt::format("invalid permission grant page size {}; maximum is {}", number_,
                               maximum_);
        case Kind::InvalidCursor:
            return "invalid permission grant listing cursor";
        case Kind::Lock:
            return fmt::format("permission store lock failed: {}", text_);
    }
    return "permission store error";
}

}  // namespace halvern_permissions
