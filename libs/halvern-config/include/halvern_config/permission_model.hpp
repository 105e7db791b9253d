#pragma once

// The enumerations of the permission model that the configuration reads.

#include "halvern_permissions/enums.hpp"

namespace halvern_config::model {

using halvern_permissions::ApprovalPersistence;
using halvern_permissions::ApprovalTimeoutAction;
using halvern_permissions::PermissionMode;
using halvern_permissions::PlatformId;

}  // namespace halvern_config::model
