#include "core/sync/apply/quarantine.hpp"

#include <array>
#include <string>

#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/judgements.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/entity_types.hpp"

namespace tarveno::sync::apply {

namespace {

const std::string kBlanks(18, ' ');

const std::string& hold_reason() {
    static const std::string reason =
        "type sensible reçu par un protocole inconnu : application automatique refusée" + kBlanks +
        "(arbitrage requis)";
    return reason;
}

struct QuarantinedOp {
    PendingOp op;
    int64_t attempts = 0;
    std::string last_error;
};

std::vector<QuarantinedOp> select_rows(db::Connection& conn,
                                       const std::optional<std::vector<std::string>>& commerce_ids) {
    std::vector<QuarantinedOp> rows;
    // A record refused for good is never replayed; the others are replayed
    // in the order in which they were first held, the journal's.
    std::string sql =
        "SELECT id, commerce_id, entity_type, entity_id, operation, payload, origin_device, created_at, attempts, "
        "COALESCE(last_error,''), received_at FROM sync_unknown_ops WHERE refused = 0";
    if (commerce_ids) {
        sql += " AND commerce_id IN (";
        for (size_t i = 0; i < commerce_ids->size(); ++i) sql += i == 0 ? "?" : ",?";
        sql += ") AND attempts < " + std::to_string(kQuarantineAttemptLimit);
    }
    sql += " ORDER BY rowid";
    db::Stmt st = conn.prepare(sql);
    if (commerce_ids) {
        int i = 1;
        for (const auto& id : *commerce_ids) st.bind(i++, id);
    }
    while (true) {
        auto row = st.step();
        if (!row || !*row) break;
        QuarantinedOp q;
        q.op.id = st.text(0);
        q.op.commerce_id = st.text(1);
        q.op.entity_type = st.text(2);
        q.op.entity_id = st.opt_text(3).value_or(std::string());
        q.op.operation = st.text(4);
        q.op.payload = st.opt_text(5);
        q.op.origin_device = st.opt_text(6);
        q.op.created_at = st.text(7);
        q.attempts = st.i64(8);
        q.last_error = st.text(9);
        q.op.received_at = st.opt_text(10);
        rows.push_back(std::move(q));
    }
    return rows;
}

int64_t count_rows(db::Connection& conn, const std::optional<std::vector<std::string>>& commerce_ids) {
    return static_cast<int64_t>(select_rows(conn, commerce_ids).size());
}

void log_failed_commit(const Status& committed) {
    if (!committed) log_line("sync", "rejeu de la quarantaine non validé : " + fmt_core_error(committed.error()));
}

void set_attempts(db::Connection& conn, const std::string& id, int64_t attempts, std::string_view error) {
    (void)db::execute(conn, "UPDATE sync_unknown_ops SET attempts=?2, last_error=?3 WHERE id=?1", id, attempts,
                      stored_text(error));
}

}  // namespace

bool is_sensitive_entity_type(std::string_view t) {
    const EntityType* type = find_entity_type(t);
    return type != nullptr && type->push == PushRule::Administrative;
}

Status upsert_quarantine_row(db::Connection& conn, const PendingOp& op, std::string_view reason) {
    return db::execute(conn,
                       "INSERT INTO sync_unknown_ops\n"
                       "(id, commerce_id, entity_type, operation, payload, created_at, entity_id, origin_device, "
                       "last_error, received_at)\n"
                       "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)\n"
                       "ON CONFLICT(id) DO UPDATE SET last_error=excluded.last_error, "
                       "received_at=COALESCE(received_at, excluded.received_at)",
                       op.id, op.commerce_id, op.entity_type, op.operation, op.payload, op.created_at, op.entity_id,
                       op.origin_device, stored_text(reason), op.received_at);
}

Status quarantine_sync_op(db::Connection& conn, const PendingOp& op, std::string_view reason) {
    log_line("sync", "opération CONSERVÉE en quarantaine (type=" + op.entity_type + ", op=" + op.operation +
                         ", id=" + op.id + ") : " + std::string(reason));
    return upsert_quarantine_row(conn, op, reason);
}

namespace {

// Moves a refused record out of the quarantine into the refused records,
// which no replay reads (a server of an earlier version replays every row of
// the quarantine), and counts it as applied, so that a pull that brings it
// again passes it over. All or nothing.
Status set_aside_refused(db::Connection& conn, const PendingOp& op, std::string_view reason) {
    TV_TRY_ASSIGN(db::Txn savepoint, db::Txn::begin(conn));
    TV_TRY(db::execute(
        conn,
        "INSERT INTO sync_refused_ops (id, commerce_id, entity_type, entity_id, operation, payload, "
        "origin_device, created_at, seen_at, reason)\n"
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,COALESCE((SELECT seen_at FROM sync_unknown_ops WHERE id=?1),?9),"
        "?10)\n"
        "ON CONFLICT(id) DO UPDATE SET reason=excluded.reason",
        op.id, op.commerce_id, op.entity_type, op.entity_id, op.operation, op.payload, op.origin_device,
        op.created_at, now_utc_z(), stored_text(reason)));
    TV_TRY(db::execute(conn, "DELETE FROM sync_unknown_ops WHERE id=?1", op.id));
    TV_TRY(remember_applied(conn, op.id, op.commerce_id, op.received_at));
    return savepoint.commit();
}

}  // namespace

void refuse_quarantined_op(db::Connection& conn, const PendingOp& op, std::string_view reason) {
    if (auto moved = set_aside_refused(conn, op, reason); !moved) {
        // Kept in the quarantine, marked: this version's replays still pass it over.
        log_line("sync", "op refusée " + op.id + " gardée en quarantaine : " + fmt_core_error(moved.error()));
        (void)db::execute(conn,
                          "UPDATE sync_unknown_ops SET attempts=?2, last_error=?3, refused=1 WHERE id=?1",
                          op.id, kQuarantineAttemptLimit, stored_text(reason));
    }
    (void)record_sync_conflict(conn, op.commerce_id, "effet_argent_non_justifie", op.entity_id, op.id, op.payload,
                               std::string(reason) +
                                   " Opération REFUSÉE (non appliquée) — à vérifier auprès de son auteur.");
}

Status drop_quarantined_writes_before(db::Connection& conn, const PendingOp& deletion) {
    auto deleted_at = parse_wide_time(deletion.created_at);
    if (!deleted_at || deletion.entity_id.empty()) return {};
    db::Stmt st = conn.prepare(
        "SELECT id, created_at FROM sync_unknown_ops WHERE commerce_id=?1 AND entity_type=?2 AND entity_id=?3 "
        "AND operation<>'delete'");
    st.bind_all(deletion.commerce_id, deletion.entity_type, deletion.entity_id);
    std::vector<std::string> superseded;
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        auto written_at = parse_wide_time(st.text(1));
        if (written_at && *written_at <= *deleted_at) superseded.push_back(st.text(0));
    }
    for (const auto& id : superseded) {
        TV_TRY(db::execute(conn, "DELETE FROM sync_unknown_ops WHERE id=?1", id));
        // Settled for good: a later pull that brings it again passes it over.
        TV_TRY(remember_applied(conn, id, deletion.commerce_id));
        log_line("sync", "quarantaine → écartée : op=" + id + " (" + deletion.entity_type + " " +
                             deletion.entity_id + " supprimé par l'op " + deletion.id + ")");
    }
    return {};
}

namespace {

// A row that a pass replayed without applying it, and why.
struct HeldAfterReplay {
    QuarantinedOp row;
    std::string error;
};

// Replays the rows once, in the order given: a row applied leaves the
// quarantine, a row refused for good leaves for the refused records, and
// each other row is added to `held` with its error, its attempt not counted
// yet (count_attempts). Returns the number of rows applied.
int64_t replay_pass(db::Connection& conn, std::vector<QuarantinedOp> rows,
                    std::vector<HeldAfterReplay>& held) {
    int64_t applied = 0;
    for (auto& row : rows) {
        const PendingOp& op = row.op;
        // One write transaction per row (a savepoint inside a caller's): the
        // replay with its removal from the quarantine.
        auto opened = db::Txn::begin(conn);
        if (!opened) {
            log_line("sync", "rejeu de la quarantaine interrompu : " + fmt_core_error(opened.error()));
            break;
        }
        db::Txn txn = std::move(*opened);
        const std::string device = op.origin_device.value_or("?");
        if (is_sensitive_entity_type(op.entity_type) &&
            (row.last_error.find("type d'opération inconnu") != std::string::npos ||
             row.last_error == hold_reason())) {
            log_line("sync", "quarantaine → RETENUE (privilège différé, TVR-012) : op=" + op.id + " type=" +
                                 op.entity_type + "/" + op.operation + kBlanks + "commerce=" + op.commerce_id +
                                 " appareil=" + device +
                                 ". Type sensible arrivé par un protocole inconnu de la" + kBlanks +
                                 "version d'alors : arbitrage explicite requis, pas d'application automatique.");
            refuse_quarantined_op(conn, op, hold_reason());
            log_failed_commit(txn.commit());
            continue;
        }
        auto r = apply_in_savepoint(conn, op, &note_reception);
        if (r) r = apply_in_savepoint(conn, op, &dispatch_once);
        if (r) {
            // A row counts as applied only once it has left the quarantine, so
            // that a row whose delete fails cannot keep a replay loop going.
            auto del = db::execute(conn, "DELETE FROM sync_unknown_ops WHERE id=?1", op.id);
            if (!del || conn.changes() != 1) {
                // Applied and remembered as such, it leaves at a later replay.
                log_failed_commit(txn.commit());
                continue;
            }
            if (auto committed = txn.commit(); !committed) {
                log_failed_commit(committed);
                continue;
            }
            log_line("sync", "quarantaine → appliquée : op=" + op.id + " type=" + op.entity_type + "/" +
                                 op.operation + " commerce=" + op.commerce_id + " appareil=" + device +
                                 " créée_le=" + op.created_at);
            ++applied;
            continue;
        }
        std::string text = fmt_core_error(r.error());
        if (r.error().is(ErrorKind::InconsistentSyncOp)) {
            refuse_quarantined_op(conn, op, text);
            log_failed_commit(txn.commit());
            continue;
        }
        log_failed_commit(txn.commit());
        held.push_back({std::move(row), std::move(text)});
    }
    return applied;
}

// Counts one more failed attempt of each row still held after a replay,
// with its last error (back to 0 at start-up, where every row is replayed
// whatever its count); a row that reaches the limit gets its conflict.
void count_attempts(db::Connection& conn, const std::vector<HeldAfterReplay>& held, bool at_startup) {
    if (held.empty()) return;
    auto opened = db::Txn::begin(conn);
    if (!opened) {
        log_line("sync", "tentatives de la quarantaine non comptées : " + fmt_core_error(opened.error()));
        return;
    }
    db::Txn txn = std::move(*opened);
    for (const HeldAfterReplay& h : held) {
        const PendingOp& op = h.row.op;
        const int64_t attempts = at_startup ? 0 : h.row.attempts + 1;
        set_attempts(conn, op.id, attempts, h.error);
        if (attempts == kQuarantineAttemptLimit) {
            (void)record_sync_conflict(
                conn, op.commerce_id, "op_bloquee", op.entity_id, op.id, op.payload,
                "Opération « " + op.entity_type + "/" + op.operation + " » impossible à appliquer après " +
                    std::to_string(kQuarantineAttemptLimit) + " tentatives : " + h.error +
                    ". Elle est conservée (non appliquée) — à vérifier avant de la forcer ou de l'écarter.");
        }
    }
    log_failed_commit(txn.commit());
}

// Replays the selected rows pass after pass while a pass applies one, at most
// `bound` passes: a row freed by a row applied in a pass is applied in the
// same pass or the next. The rows a pass replays are those that the
// selection gives when it starts, and an attempt is counted once for the
// whole replay, for the rows still held at its end: a row counted to the
// limit in an earlier pass would be left out of the passes after it, though
// the row it waits for is applied in them.
int64_t replay_until_nothing_applies(db::Connection& conn,
                                     const std::optional<std::vector<std::string>>& commerce_ids,
                                     int64_t bound, bool at_startup) {
    int64_t total = 0;
    std::vector<HeldAfterReplay> held;
    for (int64_t pass = 0; pass < bound; ++pass) {
        held.clear();
        const int64_t n = replay_pass(conn, select_rows(conn, commerce_ids), held);
        total += n;
        if (n == 0) break;
    }
    count_attempts(conn, held, at_startup);
    return total;
}

}  // namespace

int64_t replay_quarantine(db::Connection& conn, const std::optional<std::vector<std::string>>& commerce_ids,
                          bool at_startup) {
    if (commerce_ids && commerce_ids->empty()) return 0;
    std::vector<HeldAfterReplay> held;
    const int64_t applied = replay_pass(conn, select_rows(conn, commerce_ids), held);
    count_attempts(conn, held, at_startup);
    return applied;
}

int64_t replay_quarantine_until_done(db::Connection& conn, const std::vector<std::string>& commerce_ids) {
    if (commerce_ids.empty()) return 0;
    std::optional<std::vector<std::string>> ids(commerce_ids);
    // Each productive pass removes at least one row, so the rows present at
    // the start bound the number of passes.
    return replay_until_nothing_applies(conn, ids, count_rows(conn, ids) + 1, false);
}

int64_t replay_quarantine_at_startup(db::Connection& conn) {
    int64_t total = 0;
    {
        // Conflicts are judged on what the whole replay leaves, as after a pull.
        PullJudgements judgements(conn);
        // Keys that cannot be switched off stay on: the replay then keeps
        // back the rows whose parent has not arrived.
        auto keys = db::ForeignKeysOff::begin(conn);
        total = replay_until_nothing_applies(conn, std::nullopt, count_rows(conn, std::nullopt) + 1, true);
        if (auto judged = judgements.judge(); !judged)
            log_line("sync", "jugement des conflits de la reprise impossible : " + fmt_core_error(judged.error()));
    }
    if (total > 0) log_line("sync", std::to_string(total) + " opération(s) en quarantaine enfin appliquée(s).");
    return total;
}

int64_t count_foreign_key_violations(db::Connection& conn) {
    auto n = db::query_i64(conn, "SELECT COUNT(*) FROM pragma_foreign_key_check");
    if (!n) return 0;
    return n->value_or(0);
}

}  // namespace tarveno::sync::apply
