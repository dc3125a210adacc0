/*
 * Describes the administration bodies and the change, factor and membership records exchanged with
 * the cloud.
 */
#include "records/sync.hpp"

namespace tarveno::records {

// PendingOp and RawOp share their first eight fields in the same order; RawOp adds
// server_received_at, which as Optional needs a ninth array element. A push body without ops
// decodes to an empty list, while a null ops is refused.
TV_RECORD(AdminEmailBody, TV_FIELD(email, Required))
TV_RECORD(AdminMotDePasseBody, TV_FIELD(password, Default))
TV_RECORD(PendingOp, TV_FIELD(id, Required), TV_FIELD(commerce_id, Required), TV_FIELD(entity_type, Required),
          TV_FIELD(entity_id, Required), TV_FIELD(operation, Required), TV_FIELD(payload, Optional),
          TV_FIELD(origin_device, Optional), TV_FIELD(created_at, Required))
TV_RECORD(SyncPushBody, TV_FIELD(ops, Default))
TV_RECORD(ResoudreConflitBody, TV_FIELD(note, OptionalTail))
TV_RECORD(RawOp, TV_FIELD(id, Required), TV_FIELD(commerce_id, Required), TV_FIELD(entity_type, Required),
          TV_FIELD(entity_id, Required), TV_FIELD(operation, Required), TV_FIELD(payload, Optional),
          TV_FIELD(origin_device, Optional), TV_FIELD(created_at, Required),
          TV_FIELD(server_received_at, Optional))
TV_RECORD(MfaFactor, TV_FIELD(status, Default), TV_FIELD(factor_type, Default))
TV_RECORD(MemberRow, TV_FIELD(commerce_id, Required))

}  // namespace tarveno::records
