/*
 * Gives the fixed display text of an access mode; a value outside the three enumerators reads as
 * "Deny".
 */
#include "halvern_policy/access.hpp"

namespace halvern_policy::access {

std::string_view access_mode_name(AccessMode mode) {
    switch (mode) {
        case AccessMode::Read:
            return "Read";
        case AccessMode::Write:
            return "Write";
        case AccessMode::Deny:
            return "Deny";
    }
    return "Deny";
}

}  // namespace halvern_policy::access
