/*
 * Assembles the root of the schema from the section records and exposes the function that turns
 * TOML text into a raw configuration. The root holds a map of profiles, and a profile holds the
 * shared sections plus a map of platform overlays with the same sections. Reading runs in two
 * stages, parsing and then matching against the root record, and both report failure as a
 * DocumentError. Building a record builds the ones nested in it first, so the nesting must stay
 * free of cycles: a record that reached itself would re-enter the initialisation of its own
 * static, which is undefined behaviour.
 */
#include "halvern_sys/try.hpp"
#include "halvern_toml/parse.hpp"
#include "schema.hpp"

namespace halvern_config::schema {

using reader::field;
using reader::list_of;
using reader::Presence;
using reader::record;
using reader::text_map_of;

const Keywords<PlatformId>& platform_ids() {
    static const Keywords<PlatformId> k{{{"linux", PlatformId::Linux},
                                         {"macos", PlatformId::Macos},
                                         {"windows", PlatformId::Windows}}};
    return k;
}

namespace {

// The six sections that a profile and an overlay share, in their common order; in the array
// form each is required.
template <class R>
std::vector<reader::Field<R>> section_fields() {
    constexpr auto in_array = Presence::RequiredInArray;
    return {field("filesystem", &R::filesystem, record(filesystem()), in_array),
            field("network", &R::network, record(network()), in_array),
            field("local_ipc", &R::local_ipc, record(local_ipc()), in_array),
            field("command", &R::command, record(command()), in_array),
            field("approval", &R::approval, record(approval()), in_array),
            field("runtime", &R::runtime, record(runtime()), in_array)};
}

// Joins two field lists while keeping their order, which sets the positions in the array form.
// Both lists are taken by value, so the elements of tail can be moved.
template <class R>
std::vector<reader::Field<R>> concat(std::vector<reader::Field<R>> head,
                                     std::vector<reader::Field<R>> tail) {
    for (auto& f : tail)
        head.push_back(std::move(f));
    return head;
}

}  // namespace

// An overlay has neither inherits nor platforms, so overlays can't nest and can't name parents of
// their own.
const Record<RawPlatformProfile>& platform_profile() {
    using R = RawPlatformProfile;
    static const Record<R> r{
        "RawPlatformProfile",
        concat<R>({field("description", &R::description, reader::read_string),
                   field("workspace_roots", &R::workspace_roots, text_map_of(reader::read_bool))},
                  section_fields<R>())};
    return r;
}

// The inner concat puts the shared sections after the three leading fields, and the outer one
// appends platforms. A section added to section_fields therefore appears in profiles and overlays
// alike, and moves platforms one position along in the array form.
const Record<RawProfile>& profile() {
    using R = RawProfile;
    static const Record<R> r{
        "RawProfile",
        concat<R>(concat<R>({field("description", &R::description, reader::read_string),
                             field("inherits", &R::inherits, list_of(reader::read_string)),
                             field("workspace_roots", &R::workspace_roots,
                                   text_map_of(reader::read_bool))},
                            section_fields<R>()),
                  {field("platforms", &R::platforms,
                         reader::keyword_map_of(platform_ids(), record(platform_profile())))})};
    return r;
}

// Profile keys are read as free text, so a name such as 'bad name' gets through this stage and is
// refused by the later name check.
const Record<RawConfig>& config() {
    static const Record<RawConfig> r{
        "RawConfig",
        {field("default_profile", &RawConfig::default_profile, reader::read_string),
         field("profiles", &RawConfig::profiles, text_map_of(record(profile())))}};
    return r;
}

}  // namespace halvern_config::schema

namespace halvern_config {

// A syntax error is repackaged with its message and span so that callers handle one error type for
// both stages. Success means only that the document has the right shape; names, paths and limits
// are still unchecked.
std::expected<model::RawConfig, DocumentError> read_document(std::string_view text) {
    const auto root = HALVERN_TRY(halvern_toml::parse(text), [](const auto& error) {
        return DocumentError{error.message, error.span};
    });
    return schema::config().read(root);
}

}  // namespace halvern_config
