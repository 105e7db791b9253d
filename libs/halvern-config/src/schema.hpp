#pragma once

// The schema of the configuration document: one reader per record and keyword enumeration.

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

// `relay_byte_limit`: a u64, else exactly the string "unlimited".
reader::Read<RawRelayByteLimit> read_relay_byte_limit(const reader::Value& value);

}  // namespace halvern_config::schema
