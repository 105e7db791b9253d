/*
 * Turns a scope's name into a PermissionScope, or into an invalid-scope error that carries the
 * rejected text.
 */
#include "halvern_permissions/enums.hpp"

namespace halvern_permissions {

std::expected<PermissionScope, PermissionError> PermissionScope::parse(std::string_view text) {
    if (auto scope = from_name(text)) {
        return *scope;
    }
    return std::unexpected(PermissionError::invalid_scope(std::string(text)));
}

}  // namespace halvern_permissions
