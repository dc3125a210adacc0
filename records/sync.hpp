// records/sync.hpp
// Request records of the administration and sync routes, and the records read
// from cloud answers (change records, multi-factor entries, membership rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace tarveno::records {

// Body of "POST /api/admin/admins".
struct AdminEmailBody {
    std::string email;

    bool operator==(const AdminEmailBody&) const = default;
};
TV_DESCRIBE(AdminEmailBody)

// Body of "POST /api/admin/commerce/:id/corbeille" and ".../purger".
struct AdminMotDePasseBody {
    std::string password;

    bool operator==(const AdminMotDePasseBody&) const = default;
};
TV_DESCRIBE(AdminMotDePasseBody)

// One change record as the sync push body carries it.
struct PendingOp {
    std::string id;
    std::string commerce_id;
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::optional<std::string> payload;
    std::optional<std::string> origin_device;
    std::string created_at;

    bool operator==(const PendingOp&) const = default;
};
TV_DESCRIBE(PendingOp)

// Body of "POST /api/sync/push".
struct SyncPushBody {
    std::vector<PendingOp> ops;

    bool operator==(const SyncPushBody&) const = default;
};
TV_DESCRIBE(SyncPushBody)

// Body of "POST /api/conflits/:id/resoudre".
struct ResoudreConflitBody {
    std::optional<std::string> note;

    bool operator==(const ResoudreConflitBody&) const = default;
};
TV_DESCRIBE(ResoudreConflitBody)

// One change record of the cloud journal (element of the pull answer).
struct RawOp {
    std::string id;
    std::string commerce_id;
    std::string entity_type;
    std::string entity_id;
    std::string operation;
    std::optional<std::string> payload;
    std::optional<std::string> origin_device;
    std::string created_at;
    std::optional<std::string> server_received_at;

    bool operator==(const RawOp&) const = default;
};
TV_DESCRIBE(RawOp)

// One element of the factors of the cloud user answer.
struct MfaFactor {
    std::string status;
    std::string factor_type;

    bool operator==(const MfaFactor&) const = default;
};
TV_DESCRIBE(MfaFactor)

// One element of the cloud commerce-membership answer.
struct MemberRow {
    std::string commerce_id;

    bool operator==(const MemberRow&) const = default;
};
TV_DESCRIBE(MemberRow)

}  // namespace tarveno::records
