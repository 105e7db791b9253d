#include "halvern_policy/path.hpp"

namespace halvern_policy::path {

bool contains_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

}  // namespace halvern_policy::path
