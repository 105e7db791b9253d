// Moving the Seatbelt stand-in's profile words off its command line into a sealed memory file.
#include "seatbelt_road.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "halvern_macos/seatbelt/profile_descriptor.hpp"
#include "halvern_sys/io.hpp"

namespace halvern_macos_helper {

namespace seatbelt = halvern_macos::seatbelt;

std::string seatbelt_stand_in(std::string_view helper_path) {
    const auto slash = helper_path.rfind('/');
    if (slash == std::string_view::npos) {
        return std::string(seatbelt_stand_in_name);
    }
    return std::string(helper_path.substr(0, slash + 1)) + std::string(seatbelt_stand_in_name);
}

std::expected<CommandArguments, int> command_arguments(const std::string& program,
                                                       std::vector<std::string> arguments,
                                                       const std::string& stand_in,
                                                       bool guard_keeper) {
    if (program != stand_in || arguments.size() < 2 || arguments[0] != "-p") {
        return CommandArguments{std::move(arguments), {}};
    }
    // The search starts after the profile, so a profile that is itself "--" is not taken for the
    // separator; the size test above keeps this start within the vector.
    const auto separator = std::find(arguments.begin() + 2, arguments.end(), "--");
    if (separator == arguments.end()) {
        return CommandArguments{std::move(arguments), {}};
    }
    const std::string words =
        seatbelt::encode_profile_words(std::span(arguments.begin(), separator));
    halvern_sys::UniqueFd file(
        ::memfd_create("halvern-seatbelt-profile", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) {
        return std::unexpected(errno);
    }
    if (auto written = halvern_sys::write_all(file.get(), words); !written) {
        return std::unexpected(written.error().os_code().value_or(EIO));
    }
    // Sealed, so that the words the stand-in reads are the ones written here, whoever else
    // holds the file.
    constexpr int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    // Sealing has to follow the write, which F_SEAL_WRITE would refuse. Writing left the offset at
    // the end, and a reader sharing it would meet end of file at once without the seek back.
    if (::fcntl(file.get(), F_ADD_SEALS, seals) != 0 || ::lseek(file.get(), 0, SEEK_SET) != 0) {
        return std::unexpected(errno);
    }
    std::vector<std::string> replaced{std::string(seatbelt::profile_descriptor_flag),
                                      std::to_string(seatbelt::profile_descriptor)};
    if (guard_keeper) {
        replaced.emplace_back(seatbelt::guard_keeper_flag);
        replaced.push_back(std::to_string(seatbelt::guard_keeper_descriptor));
    }
    // The separator itself is kept: "-p", P, "--", "ls" becomes "--profile-fd", "3", "--", "ls".
    replaced.insert(replaced.end(), std::make_move_iterator(separator),
                    std::make_move_iterator(arguments.end()));
    return CommandArguments{std::move(replaced), std::move(file), guard_keeper};
}

}  // namespace halvern_macos_helper
