#include "core/sync/conflicts.hpp"

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync {

using nlohmann::json;

std::string conflict_id(std::string_view kind, std::string_view ref_id, std::string_view op_id) {
    std::string id = "CFL-";
    id.append(kind).append("-").append(op_id.empty() ? ref_id : op_id);
    return id;
}

Status record_sync_conflict(db::Connection& conn, std::string_view commerce_id, std::string_view kind,
                            std::string_view ref_id, std::string_view op_id, const std::optional<std::string>& payload,
                            std::string_view detail_text) {
    // The detail travels to the other installations and is shown to people:
    // valid UTF-8 of bounded length, whatever error text it quotes.
    const std::string detail = stored_text(detail_text);
    std::string id = conflict_id(kind, ref_id, op_id);
    TV_TRY(db::execute(conn,
                       "INSERT OR IGNORE INTO sync_conflicts (id, commerce_id, kind, ref_id, op_id, payload, detail)\n"
                       "VALUES (?1,?2,?3,?4,?5,?6,?7)",
                       id, commerce_id, kind, ref_id, op_id, payload, detail));
    if (conn.changes() == 1) {
        const RowShape& row = rows::sync_conflict();
        json p = json::object();
        field(p, row, "id") = id;
        field(p, row, "kind") = kind;
        field(p, row, "ref_id") = ref_id;
        field(p, row, "op_id") = op_id;
        field(p, row, "detail") = detail;
        std::string now = now_rfc3339();
        TV_TRY_ASSIGN(std::string device, get_device_id(conn));
        TV_TRY(append_sync_op(conn, commerce_id, "sync_conflict", id, "insert", dump_json(p), device, now));
    }
    log_line("sync", "CONFLIT métier rangé (" + std::string(kind) + ", ref=" + std::string(ref_id) +
                         ") : " + detail);
    return {};
}

namespace {

// Appends the "resolve" change record of a conflict just resolved here: the
// conflict as stored, with its resolution.
Status capture_conflict_resolution(db::Connection& conn, std::string_view commerce_id, std::string_view id,
                                   std::string_view resolved_by, std::string_view resolved_at,
                                   std::string_view note) {
    std::string kind, ref_id, detail;
    {
        db::Stmt st =
            conn.prepare("SELECT kind, COALESCE(ref_id,''), COALESCE(detail,'') FROM sync_conflicts WHERE id=?1");
        st.bind(1, id);
        TV_TRY_ASSIGN(const bool found, st.step());
        if (found) {
            kind = st.text(0);
            ref_id = st.text(1);
            detail = st.text(2);
        }
    }
    const RowShape& row = rows::sync_conflict();
    json p = json::object();
    field(p, row, "id") = id;
    field(p, row, "kind") = kind;
    field(p, row, "ref_id") = ref_id;
    field(p, row, "detail") = detail;
    field(p, row, "resolved_by") = resolved_by;
    field(p, row, "resolved_at") = resolved_at;
    field(p, row, "resolution_note") = note;
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    // This resolution is the newest this installation knows (claimed as such
    // when appended): one made before it elsewhere and arriving later changes
    // nothing here.
    return append_sync_op(conn, commerce_id, "sync_conflict", id, "resolve", dump_json(p), device, resolved_at);
}

}  // namespace

namespace apply {

namespace {

// A pulled conflict's detail bounded like the ones recorded here: the one
// value that is not bound as it comes.
json with_stored_detail(const json& p) {
    auto detail = opt_text(p, "detail");
    if (!detail) return p;
    json bounded = p;
    bounded["detail"] = stored_text(*detail);
    return bounded;
}

// The resolution of a conflict already here: what only the "resolve" record
// writes (its updated entries that an "insert" does not carry), for a
// conflict of the same commerce.
std::string resolution_upsert_tail() {
    std::string sql = "ON CONFLICT(id) DO UPDATE SET status=excluded.status";
    for (const Column& c : rows::sync_conflict().columns()) {
        if (!c.column || !c.in(kUpdated) || c.in(kInserted)) continue;
        sql.append(", ").append(c.column).append("=excluded.").append(c.column);
    }
    return sql.append(" WHERE sync_conflicts.commerce_id=excluded.commerce_id");
}

}  // namespace

Status apply_sync_conflict_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    // A conflict id already used by another commerce is never written over.
    TV_TRY(check_owner(conn, "sync_conflicts", id, op.commerce_id, "conflit"));
    static const std::string insert = insert_sql(rows::sync_conflict(), {"id", "commerce_id", "status"},
                                                 kInserted, "ON CONFLICT(id) DO NOTHING");
    return write_fields(conn, insert, rows::sync_conflict(), kInserted, with_stored_detail(p), id,
                        op.commerce_id, "open");
}

Status apply_sync_conflict_resolve(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "sync_conflicts", id, op.commerce_id, "conflit"));
    // A conflict resolved on two devices keeps the newest resolution, its
    // author and its note, whichever arrives first.
    TV_TRY_ASSIGN(const bool newest,
                  claim_newest_write(conn, op.commerce_id, "sync_conflict", id, kWholeValue, stamp_of(op)));
    if (!newest) return {};
    static const std::string upsert = insert_sql(rows::sync_conflict(), {"id", "commerce_id", "status"},
                                                 kUpdated, resolution_upsert_tail());
    return write_fields(conn, upsert, rows::sync_conflict(), kUpdated, with_stored_detail(p), id,
                        op.commerce_id, "resolved");
}

}  // namespace apply

}  // namespace tarveno::sync

namespace tarveno::sync {

Result<bool> resolve_open_conflict(db::Connection& conn, std::string_view commerce_id, std::string_view id,
                                   std::string_view account_id, std::string_view resolved_at, std::string_view note) {
    // The resolution and its record are kept together or not at all, so that
    // no resolution stays here without reaching the other installations.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(db::execute(conn,
                       "UPDATE sync_conflicts SET status='resolved', resolved_by=?2, resolved_at=?3, "
                       "resolution_note=?5\nWHERE id=?1 AND commerce_id=?4 AND status='open'",
                       id, account_id, resolved_at, commerce_id, note));
    if (conn.changes() == 0) return false;
    TV_TRY(capture_conflict_resolution(conn, commerce_id, id, account_id, resolved_at, note));
    TV_TRY(txn.commit());
    return true;
}

}  // namespace tarveno::sync
