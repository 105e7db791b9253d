#pragma once

// The schema of the configuration document: one reader per record and keyword enumeration.

#include <string>
#include <vector>

#include "halvern_config/model.hpp"
#include "reader.hpp"

namespace halvern_config::schema {

using namespace model;
using reader::Keywords;
using reader::Record;

const Keywords<PlatformId>& platform_ids();
const Keywords<PermissionMode>& permission_modes();
const Keywords<ApprovalPersistence>& approval_persistences();
const Keywords<ApprovalTimeoutAction>& approval_timeout_actions();

const Record<RawFilesystem>& filesystem();
const Record<RawNetwork>& network();
const Record<RawLocalIpc>& local_ipc();
const Record<RawGatewayConfig>& gateway();
const Record<RawCommand>& command();
const Record<RawRuntime>& runtime();
const Record<RawApproval>& approval();
const Record<RawPlatformProfile>& platform_profile();
const Record<RawProfile>& profile();
const Record<RawConfig>& config();

// A table of the document and the record the reader reads it with: its dotted paths (`NAME` for
// an entry of a table of named entries, one path per keyword for an entry of a table keyed by
// keywords). Walked from config(), shallowest first; a record met again (an overlay's sections
// are a profile's) is listed once, where it is first met. The reference of the configuration is
// checked against these.
struct AcceptedTable {
    std::vector<std::string> paths;
    const reader::RecordShape* shape = nullptr;
};
std::vector<AcceptedTable> accepted_tables();

// `relay_byte_limit`: a u64, else exactly the string "unlimited".
reader::Read<RawRelayByteLimit> read_relay_byte_limit(const reader::Value& value);

}  // namespace halvern_config::schema
