/*
 * Judges one sync record as if it were a whole push and reduces the verdict to a bool.
 * authorize_sync_op parses the payload and hands it to authorize_read_sync_op, which loads the
 * pusher's membership, works out the unheld member rows through rows_with_empty_journal and asks
 * judge_sync_op. Failed reads of the payload or of the membership give false.
 */
#include "tests/support/push_check.hpp"

#include <nlohmann/json.hpp>

#include "core/auth/member_context.hpp"
#include "core/sync/apply/payload.hpp"
#include "server/cloud/sync_authorization.hpp"

namespace tarveno::testing {

using json = nlohmann::json;

bool authorize_sync_op(db::Connection& conn, std::string_view membership_id, std::string_view role,
                       std::string_view entity_type, std::string_view entity_id, std::string_view operation,
                       const std::optional<std::string>& payload) {
    // A payload that the appliers would not read, or that names another row
    // than the record, is never passed on.
    auto read = sync::apply::read_record_payload(entity_type, entity_id, payload);
    if (!read) return false;
    return authorize_read_sync_op(conn, membership_id, role, entity_type, entity_id, operation, *read);
}

PushedMemberRows rows_with_empty_journal(db::Connection& conn, const std::vector<sync::PendingOp>& ops) {
    PushedMemberRows rows;
    for (const auto& op : ops) {
        auto unheld = names_unheld_member_row(conn, op.entity_type, op.entity_id, op.operation);
        // A lookup that fails adds nothing here, the same as a row that is held.
        if (unheld && *unheld) rows.unknown_ids.insert(op.entity_id);
    }
    return rows;
}

bool authorize_read_sync_op(db::Connection& conn, std::string_view membership_id, std::string_view role,
                            std::string_view entity_type, std::string_view entity_id, std::string_view operation,
                            const std::optional<json>& doc) {
    // The pusher's account and commerce, as the member routes know them.
    MemberContext pusher;
    pusher.membership_id = std::string(membership_id);
    pusher.role = std::string(role);
    db::Stmt st = conn.prepare("SELECT account_id, commerce_id FROM memberships WHERE id=?1");
    st.bind(1, membership_id);
    auto row = st.step();
    if (!row) return false;
    // An unknown membership is not refused at this point: account and commerce stay empty, and
    // judge_sync_op decides with them.
    if (*row) {
        pusher.account_id = st.text(0);
        pusher.commerce_id = st.text(1);
    }
    PushedMemberRows alone = rows_with_empty_journal(
        conn, {sync::PendingOp{"SYN-seul", pusher.commerce_id, std::string(entity_type), std::string(entity_id),
                               std::string(operation), std::nullopt, std::nullopt, ""}});
    auto verdict = judge_sync_op(conn, pusher, entity_type, entity_id, operation, doc, alone);
    // The outer test is that the judgement could be made, the inner one that it holds no refusal;
    // a failed judgement therefore gives false.
    return verdict && !*verdict;
}

}  // namespace tarveno::testing
