/*
 * Converts the grant store between its JSON text and StoreDocument. Reading goes from
 * parse_store_document down through the document, its grants and their permission sets, each step
 * handing the first error up, and the keys are checked once the whole document is read. Writing
 * follows the same structure in the other direction. The member tables below and the key names in
 * the writers describe one format and have to change together.
 */
#include "halvern_permissions/store_document.hpp"

#include <array>
#include <halvern_json/reader.hpp>
#include <halvern_json/record.hpp>
#include <halvern_sys/try.hpp>

#include "halvern_permissions/canonical.hpp"

namespace halvern_permissions {

namespace {

using halvern_json::MemberSpec;
using halvern_json::Mode;
using halvern_json::ReadError;
using halvern_json::Record;
using halvern_json::Value;

template <typename T>
using Read = std::expected<T, ReadError>;

// A member's place in its table is its index in the Record read with it: here r[0] is the
// operation and r[1] the path. Reordering a table without the code that indexes it would swap
// values.
constexpr std::array<MemberSpec, 2> filesystem_members{{{"operation"}, {"path"}}};
constexpr std::array<MemberSpec, 1> network_members{{{"endpoint"}}};
constexpr std::array<MemberSpec, 1> process_members{{{"program"}}};
constexpr std::array<MemberSpec, 3> set_members{{{"filesystem"}, {"network"}, {"child_processes"}}};
// read_stored_grant relies on these positions, 0 for request_digest up to 10 for issued_at.
// expires_at is the one member marked false, as it may be left out.
constexpr std::array<MemberSpec, 11> grant_members{{
    {"request_digest"},
    {"tool_id"},
    {"tool_version"},
    {"manifest_digest"},
    {"config_digest"},
    {"platform"},
    {"architecture"},
    {"approved"},
    {"scope"},
    {"expires_at", false},
    {"issued_at"},
}};
constexpr std::array<MemberSpec, 2> document_members{{{"schema_version"}, {"grants"}}};

// Reads a JSON array whose elements are records of one member layout.
template <typename Capability, typename Build>
Read<std::vector<Capability>> read_list(const Value& value, std::span<const MemberSpec> members,
                                        Build build) {
    // The first bad element ends the read with its error, so a list is never returned in part. An
    // empty array gives an empty list.
    auto elements = HALVERN_TRY(halvern_json::read_array(value));
    std::vector<Capability> list;
    list.reserve(elements->size());
    for (const Value& element : *elements) {
        auto record = HALVERN_TRY(Record::read(element, members, Mode::Lenient));
        auto capability = HALVERN_TRY(build(record));
        list.push_back(std::move(capability));
    }
    return list;
}

// The lists keep the file's order and any repeats, and the unchecked builders take the text as it
// stands, so a set read here equals what was written and not a tidied version of it.
Read<PermissionSet> read_permission_set(const Value& value) {
    auto record = HALVERN_TRY(Record::read(value, set_members, Mode::Lenient));
    auto filesystem = HALVERN_TRY(read_list<FilesystemCapability>(
        *record[0], filesystem_members, [](const Record& r) -> Read<FilesystemCapability> {
            // The number read_enum gives for a name is cast straight to the operation's value, so
            // the names table must line up with the enum. The platform and scope are read the same
            // way.
            auto code = HALVERN_TRY(
                halvern_json::read_enum(*r[0], detail::FilesystemOperationTraits::names));
            auto path = HALVERN_TRY(halvern_json::read_string(*r[1]));
            return FilesystemCapability::unchecked(static_cast<FilesystemOperation::Value>(code),
                                                   std::move(path));
        }));
    auto network = HALVERN_TRY(read_list<NetworkCapability>(
        *record[1], network_members, [](const Record& r) -> Read<NetworkCapability> {
            auto endpoint = HALVERN_TRY(halvern_json::read_string(*r[0]));
            return NetworkCapability::unchecked(std::move(endpoint));
        }));
    auto processes = HALVERN_TRY(read_list<ProcessCapability>(
        *record[2], process_members, [](const Record& r) -> Read<ProcessCapability> {
            auto program = HALVERN_TRY(halvern_json::read_string(*r[0]));
            return ProcessCapability::unchecked(std::move(program));
        }));
    return PermissionSet::unchecked(std::move(filesystem), std::move(network),
                                    std::move(processes));
}

Read<StoredGrant> read_stored_grant(const Value& value) {
    auto record = HALVERN_TRY(Record::read(value, grant_members, Mode::Lenient));
    StoredGrant grant;
    // The targets stand in the order of the first five grant members, so that index i means the
    // same field in both; the loop reads record[0] to record[4].
    std::string* const texts[] = {&grant.request_digest, &grant.tool_id, &grant.tool_version,
                                  &grant.manifest_digest, &grant.config_digest};
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        auto text = HALVERN_TRY(halvern_json::read_string(*record[i]));
        *texts[i] = std::move(text);
    }
    auto platform =
        HALVERN_TRY(halvern_json::read_enum(*record[5], detail::PlatformIdTraits::names));
    grant.platform = static_cast<PlatformId::Value>(platform);
    auto architecture = HALVERN_TRY(halvern_json::read_string(*record[6]));
    grant.architecture = std::move(architecture);
    auto approved = HALVERN_TRY(read_permission_set(*record[7]));
    grant.approved = std::move(approved);
    auto scope =
        HALVERN_TRY(halvern_json::read_enum(*record[8], detail::PermissionScopeTraits::names));
    grant.scope = static_cast<PermissionScope::Value>(scope);
    // A missing member and an explicit null both leave expires_at empty, meaning the grant has no
    // expiry. The pointer has to be tested first, since a member left out of the file has no value
    // to ask.
    if (record[9] != nullptr && !record[9]->is_null()) {
        auto expires_at = HALVERN_TRY(halvern_json::read_u64(*record[9]));
        grant.expires_at = expires_at;
    }
    auto issued_at = HALVERN_TRY(halvern_json::read_u64(*record[10]));
    grant.issued_at = issued_at;
    return grant;
}

Read<StoreDocument> read_store_document(const Value& value) {
    auto record = HALVERN_TRY(Record::read(value, document_members, Mode::Lenient));
    StoreDocument document;
    // Only read here; whether this version is supported is decided by parse_store_document after
    // the grants have been read.
    auto version = HALVERN_TRY(halvern_json::read_u32(*record[0]));
    document.schema_version = version;
    auto members = HALVERN_TRY(halvern_json::read_object(*record[1]));
    for (const auto& member : *members) {
        auto grant = HALVERN_TRY(read_stored_grant(member.value));
        // A repeated key keeps the later record.
        document.grants.insert_or_assign(member.key, std::move(grant));
    }
    return document;
}

// The key names must match grant_members, or the next read would fail on a file this code wrote
// itself.
void write_stored_grant(halvern_json::Writer& writer, const StoredGrant& grant) {
    writer.begin_object();
    writer.key("request_digest");
    writer.string(grant.request_digest);
    writer.key("tool_id");
    writer.string(grant.tool_id);
    writer.key("tool_version");
    writer.string(grant.tool_version);
    writer.key("manifest_digest");
    writer.string(grant.manifest_digest);
    writer.key("config_digest");
    writer.string(grant.config_digest);
    writer.key("platform");
    writer.string(grant.platform.name());
    writer.key("architecture");
    writer.string(grant.architecture);
    writer.key("approved");
    write_permission_set(writer, grant.approved);
    writer.key("scope");
    writer.string(grant.scope.name());
    writer.key("expires_at");
    // The key is written even without an expiry, as null, which read_stored_grant takes back as no
    // expiry.
    if (grant.expires_at) {
        writer.unsigned_integer(*grant.expires_at);
    } else {
        writer.null();
    }
    writer.key("issued_at");
    writer.unsigned_integer(grant.issued_at);
    writer.end_object();
}

}  // namespace

// Grants are written as an object keyed by request digest, the shape read_store_document expects.
// With no grants the object is still written, empty, because the reader requires the member.
void write_store_document(halvern_json::Writer& writer, const StoreDocument& document) {
    writer.begin_object();
    writer.key("schema_version");
    writer.unsigned_integer(document.schema_version);
    writer.key("grants");
    writer.begin_object();
    for (const auto& [key, grant] : document.grants) {
        writer.key(key);
        write_stored_grant(writer, grant);
    }
    writer.end_object();
    writer.end_object();
}

// Indented for people to read. No digest is taken from this text, so unlike a request's JSON its
// layout may change without grants being lost.
std::string store_document_text(const StoreDocument& document) {
    std::string text;
    text.reserve(128);
    halvern_json::StringSink sink(text);
    halvern_json::Writer writer(sink, halvern_json::Layout::Pretty);
    write_store_document(writer, document);
    return text;
}

// Syntax and structure errors both become Format errors through the same wrap. One bad grant
// refuses the whole document, so a caller never gets some of the grants and then writes back a
// file without the rest.
std::expected<StoreDocument, StoreError> parse_store_document(std::string_view text) {
    const auto as_format_error = [](const halvern_json::ReadError& error) {
        return StoreError::format(error.message());
    };
    const Value value = HALVERN_TRY(halvern_json::parse(text), as_format_error);
    StoreDocument document = HALVERN_TRY(read_store_document(value), as_format_error);
    if (document.schema_version != store_schema_version) {
        return std::unexpected(StoreError::unsupported_schema(document.schema_version));
    }
    for (const auto& [key, grant] : document.grants) {
        const auto bytes = decode_hex_32(key);
        // Decoding alone would let uppercase through, so the bytes are encoded again and compared:
        // a key with "3F" comes back with "3f" and is refused. Lookups use the lowercase form and
        // would never find such a key.
        if (!bytes || digest_hex(*bytes) != key) {
            return std::unexpected(StoreError(StoreError::Kind::InvalidGrantId));
        }
        // The digest is held twice, as key and as field. If they differed, a grant would be looked
        // up under one request and belong to another.
        if (grant.request_digest != key) {
            return std::unexpected(StoreError::format("grant key does not match request digest"));
        }
    }
    return document;
}

}  // namespace halvern_permissions
