// The tables of the document that the reader accepts, walked from the root record.

#include <deque>
#include <set>

#include "schema.hpp"

namespace halvern_config::schema {

namespace {

std::string join(const std::string& head, std::string_view tail) {
    return head.empty() ? std::string(tail) : head + "." + std::string(tail);
}

// The paths of a record that `key` of a table at `paths` is read as.
std::vector<std::string> child_paths(const std::vector<std::string>& paths, std::string_view key,
                                     const reader::ValueShape& value) {
    std::vector<std::string> out;
    for (const auto& path : paths) {
        const std::string base = join(path, key);
        if (!value.entry_keywords.empty()) {
            for (auto word : value.entry_keywords)
                out.push_back(join(base, word));
        } else {
            out.push_back(value.named_entries ? join(base, "NAME") : base);
        }
    }
    return out;
}

}  // namespace

std::vector<AcceptedTable> accepted_tables() {
    std::vector<AcceptedTable> out;
    std::set<const reader::RecordShape*> seen{&config().shape};
    std::deque<AcceptedTable> pending{{{""}, &config().shape}};
    while (!pending.empty()) {
        AcceptedTable table = std::move(pending.front());
        pending.pop_front();
        const auto& shape = *table.shape;
        for (std::size_t i = 0; i < shape.keys.size(); ++i) {
            const auto& value = shape.values[i];
            if (value.record && seen.insert(value.record).second)
                pending.push_back({child_paths(table.paths, shape.keys[i], value), value.record});
        }
        out.push_back(std::move(table));
    }
    return out;
}

}  // namespace halvern_config::schema
