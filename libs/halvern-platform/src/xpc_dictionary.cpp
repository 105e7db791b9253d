/*
 * Keyed store of integers, byte strings and file descriptors, kept in insertion order and searched
 * from the front. Setters go through slot, which keeps keys unique, and a value is handed out only
 * if its entry has the type asked for. A stored descriptor is owned by its entry.
 */
#include "halvern_platform/xpc_dictionary.hpp"

#include <fcntl.h>

namespace halvern_platform::xpc {

Dictionary::Entry& Dictionary::slot(std::string_view key, Type type) {
    for (auto& entry : entries_) {
        if (entry.key == key) {
            // Resets the whole value, so nothing of the former type lingers and a descriptor held
            // before is closed.
            entry = Entry{entry.key, type, 0, {}, halvern_sys::UniqueFd()};
            return entry;
        }
    }
    return entries_.emplace_back(Entry{std::string(key), type, 0, {}, halvern_sys::UniqueFd()});
}

void Dictionary::set_u64(std::string_view key, std::uint64_t value) {
    slot(key, Type::UnsignedInteger).number = value;
}

void Dictionary::set_data(std::string_view key, std::string bytes) {
    slot(key, Type::Data).bytes = std::move(bytes);
}

std::expected<void, halvern_sys::IoError> Dictionary::set_fd(std::string_view key, int fd) {
    // The caller keeps fd. The duplicate is made before slot runs, so a failure leaves the
    // dictionary as it was.
    halvern_sys::UniqueFd duplicate(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!duplicate) {
        return std::unexpected(halvern_sys::IoError::last_os_error());
    }
    set_owned_fd(key, std::move(duplicate));
    return {};
}

void Dictionary::set_owned_fd(std::string_view key, halvern_sys::UniqueFd fd) {
    slot(key, Type::Descriptor).descriptor = std::move(fd);
}

const Dictionary::Entry* Dictionary::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.key == key) {
            return &entry;
        }
    }
    return nullptr;
}

std::optional<std::uint64_t> Dictionary::get_u64(std::string_view key) const {
    const Entry* entry = find(key);
    if (entry == nullptr || entry->type != Type::UnsignedInteger) {
        return std::nullopt;
    }
    return entry->number;
}

const std::string* Dictionary::get_data(std::string_view key) const {
    const Entry* entry = find(key);
    return entry != nullptr && entry->type == Type::Data ? &entry->bytes : nullptr;
}

// The number is only lent; the entry still owns the descriptor. A missing key or another type
// gives -1, as 0 is a valid descriptor.
int Dictionary::get_fd(std::string_view key) const {
    const Entry* entry = find(key);
    return entry != nullptr && entry->type == Type::Descriptor ? entry->descriptor.get() : -1;
}

halvern_sys::UniqueFd Dictionary::take_fd(std::string_view key) {
    for (auto& entry : entries_) {
        if (entry.key == key && entry.type == Type::Descriptor) {
            // The entry stays in the list with its type; only the ownership leaves.
            return std::move(entry.descriptor);
        }
    }
    return halvern_sys::UniqueFd();
}

}  // namespace halvern_platform::xpc
