#pragma once

// The enumerations of the permission model that the configuration reads.

namespace halvern_config::model {

enum class PlatformId { Linux, Macos, Windows };
enum class PermissionMode { Disabled, Preflight, OnDemand, PreflightAndOnDemand };
enum class ApprovalPersistence { Launch, Session, Persistent };
enum class ApprovalTimeoutAction { Deny };

}  // namespace halvern_config::model
