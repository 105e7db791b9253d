// The configuration loader end to end: the document, then every profile it names resolved for
// both platforms, with every error's message.

#include "halvern_config/config.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvern_config/resolve.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = halvern_config::Config::from_toml(text);
    if (!config) {
        (void)config.error().message();
        return 0;
    }
    for (const auto platform :
         {halvern_config::model::PlatformId::Macos, halvern_config::model::PlatformId::Linux}) {
        for (const auto& [name, profile] : config->profiles()) {
            const auto resolved = config->resolve_for_platform(name, platform);
            if (!resolved)
                (void)resolved.error().message();
        }
        const auto fallback =
            halvern_config::resolve::resolve_default_for_platform(*config, platform);
        if (!fallback)
            (void)fallback.error().message();
    }
    return 0;
}
