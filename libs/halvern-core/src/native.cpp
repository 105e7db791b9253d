#include "halvern_core/native.hpp"

#include <fmt/format.h>

namespace halvern::native {

std::string NativeSandboxError::message() const {
    switch (kind_) {
        case Kind::Unavailable:
            return fmt::format("no native Halvern backend is available for {}", platform_);
        case Kind::Initialization:
            return fmt::format("native sandbox initialization failed: {}", inner_->message());
    }
    return {};
}

}  // namespace halvern::native
