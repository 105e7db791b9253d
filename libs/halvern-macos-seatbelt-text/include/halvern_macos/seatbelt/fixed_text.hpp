#pragma once

// The fixed texts every Seatbelt profile is built from.
#include <string_view>

namespace halvern_macos::seatbelt {

// The closed-by-default start of every profile: denies everything, then allows the minimum an
// ordinary command-line program needs.
std::string_view base_profile_text();

// Preferences IPC, granted only when filesystem reads are unrestricted, since it can expose data
// outside the read roots.
std::string_view preferences_profile_text();

// Local services for name and trust configuration, granted whenever the network is reachable.
std::string_view safe_services_profile_text();

}  // namespace halvern_macos::seatbelt
