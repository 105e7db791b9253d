#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_sys/io_error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_platform::xpc {

// One message of the transport: keyed values of three kinds, as the helper protocol uses them.
// Descriptors are owned by the dictionary and closed with it.
class Dictionary {
  public:
    enum class Type : std::uint8_t { UnsignedInteger = 1, Data = 2, Descriptor = 3 };

    struct Entry {
        std::string key;
        Type type;
        std::uint64_t number = 0;          // UnsignedInteger
        std::string bytes;                 // Data
        halvern_sys::UniqueFd descriptor;  // Descriptor
    };

    void set_u64(std::string_view key, std::uint64_t value);
    void set_data(std::string_view key, std::string bytes);
    // Stores a close-on-exec duplicate of `fd`, so the caller keeps its own descriptor.
    std::expected<void, halvern_sys::IoError> set_fd(std::string_view key, int fd);
    void set_owned_fd(std::string_view key, halvern_sys::UniqueFd fd);

    const Entry* find(std::string_view key) const;
    std::optional<std::uint64_t> get_u64(std::string_view key) const;
    const std::string* get_data(std::string_view key) const;
    // The descriptor held under `key` (still owned by the dictionary), or -1.
    int get_fd(std::string_view key) const;
    // Takes the descriptor out of the dictionary.
    halvern_sys::UniqueFd take_fd(std::string_view key);

    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>& entries() { return entries_; }

  private:
    Entry& slot(std::string_view key, Type type);

    std::vector<Entry> entries_;
};

}  // namespace halvern_platform::xpc
