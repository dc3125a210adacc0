#include "core/sync/apply/engine.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/base/crash_point.hpp"
#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/commerce/currency.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/judgements.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/apply/quarantine.hpp"
#include "core/sync/cursor.hpp"
#include "core/sync/entity_types.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/write_clock.hpp"

namespace tarveno::sync::apply {

namespace {

using nlohmann::json;

constexpr std::string_view kUnknownOpReason = "type d'opération inconnu de cette version";

// The distinct money column names of the schema's money tables.
constexpr std::array<std::string_view, 24> kMoneyKeys = {
    "amount",     "balance",      "cost",     "counted",      "counted_cash", "credit_limit",
    "discount",   "expected",     "expected_cash", "gap",     "initial",      "initial_fund",
    "line_total", "orig_price",   "paid",     "price",        "received",     "refund",
    "refund_amount", "remaining", "subtotal", "total",        "unit_cost",    "unit_price",
};

bool is_money_key(std::string_view key) {
    return std::find(kMoneyKeys.begin(), kMoneyKeys.end(), key) != kMoneyKeys.end();
}

// Records that were applied are remembered until the pull cursor lies this
// far past the cloud's reception of them: a pull brings again only what it
// received within minutes of its cursor (the look-back), never months
// before. Both times are the cloud's, so a clock of this installation set a
// year ahead or back forgets nothing sooner.
constexpr auto kAppliedIdsKeep = std::chrono::hours(24 * 180);

// Bounds of one commit group of a batch.
constexpr size_t kGroupRecords = 250;
constexpr auto kGroupTime = std::chrono::milliseconds(50);

// The time of the commerce's pull cursor; none before its first pull.
Result<std::optional<TimePoint>> pull_cursor_time(db::Connection& conn, std::string_view commerce_id) {
    TV_TRY_ASSIGN(const std::string cursor, read_pull_cursor(conn, commerce_id));
    if (cursor == kJournalStart) return std::optional<TimePoint>{};
    return parse_time(parse_position(cursor).time);
}

// Forgets the commerce's applied records received kAppliedIdsKeep or more
// before its pull cursor. A record remembered without its reception (kept
// by an earlier version, or settled without its record at hand) was pulled
// at or before the cursor of now, which stands for its reception from here
// on. A commerce that never pulled forgets nothing: its first pull brings
// the whole journal.
Status prune_applied_ids_of(db::Connection& conn, const std::string& commerce_id) {
    TV_TRY_ASSIGN(const std::optional<TimePoint> at, pull_cursor_time(conn, commerce_id));
    if (!at) return {};
    TV_TRY(db::execute(
        conn, "UPDATE sync_applied_ops SET received_at=?2 WHERE commerce_id=?1 AND received_at IS NULL",
        commerce_id, format_rfc3339(*at)));
    return db::execute(conn, "DELETE FROM sync_applied_ops WHERE commerce_id=?1 AND received_at < ?2",
                       commerce_id, format_rfc3339(*at - kAppliedIdsKeep));
}

void prune_applied_ids(db::Connection& conn, const std::vector<std::string>& commerce_ids) {
    for (const std::string& commerce_id : commerce_ids) {
        auto r = prune_applied_ids_of(conn, commerce_id);
        if (!r) log_line("sync", "purge des opérations appliquées impossible : " + fmt_core_error(r.error()));
    }
}

}  // namespace

CoreError sync_rejection_error(std::string_view what, std::string_view id, const CheckRejection& rejection) {
    std::string t(what);
    t.append(" ").append(id);
    switch (rejection.kind) {
        case CheckRejection::Kind::Invalid:
            t.append(" refusé : ").append(rejection.text);
            return CoreError::inconsistent_sync_op(std::move(t));
        case CheckRejection::Kind::Pending:
            t.append(" en attente : ").append(rejection.text);
            return CoreError::internal(std::move(t));
        case CheckRejection::Kind::Failed:
            t.append(" : ").append(rejection.text);
            return CoreError::database(rejection.sqlite_code, std::move(t));
    }
    return CoreError::internal(std::move(t));
}

Status check_owner(db::Connection& conn, std::string_view table, std::string_view id, std::string_view commerce_id,
                   std::string_view what) {
    std::string sql = "SELECT commerce_id FROM ";
    sql.append(table).append(" WHERE id=?1");
    db::Stmt st = conn.prepare(sql);
    st.bind(1, id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return {};
    auto owner = st.opt_text(0);
    if (owner && *owner != commerce_id) {
        std::string t(what);
        t.append(" ").append(id).append(" appartient à un autre commerce");
        return fail(CoreError::inconsistent_sync_op(std::move(t)));
    }
    return {};
}

std::unique_lock<std::mutex> lock_record_writes(db::Connection& conn) {
    if (conn.in_transaction()) return {};
    return std::unique_lock<std::mutex>(db::writer_lock());
}

std::vector<std::string> collect_batch_commerce_ids(const std::vector<PendingOp>& ops) {
    std::set<std::string> ids;
    for (const auto& op : ops) ids.insert(op.commerce_id);
    return {ids.begin(), ids.end()};
}

namespace {

// Rounds the top-level money keys of a parsed payload to the commerce's
// currency; gives the new text when a value changed. The currency is read
// only when the payload holds a money number; a failed read is its error.
Result<std::optional<std::string>> round_money_fields(db::Connection& conn, const PendingOp& op, json& obj) {
    if (!obj.is_object()) return std::nullopt;
    std::optional<double> scale;
    bool changed = false;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (!is_money_key(it.key()) || !it.value().is_number()) continue;
        if (!scale) {
            TV_TRY_ASSIGN(const int decimals, commerce_currency_decimals(conn, op.commerce_id));
            scale = std::pow(10.0, decimals);
        }
        double x = it.value().get<double>();
        double r = std::round(x * *scale) / *scale;
        if (!std::isfinite(r) || r == x) continue;
        log_line("sync", "montant hors devise ramené au quantum : " + it.key() + "=" + plain_number(x) + " → " +
                             plain_number(r) + std::string(18, ' ') + "(op " + op.id + " type=" + op.entity_type +
                             ")");
        it.value() = r;
        changed = true;
    }
    if (!changed) return std::nullopt;
    return dump_json(obj);
}

}  // namespace

Result<std::optional<std::string>> round_money_payload(db::Connection& conn, const PendingOp& op) {
    if (!op.payload) return std::nullopt;
    auto parsed = parse_payload(*op.payload);
    if (!parsed) return std::nullopt;
    return round_money_fields(conn, op, *parsed);
}

namespace {

// The applier of a record and the name its payload goes by in a refusal; no
// applier for a type or operation this version does not know.
struct Route {
    Applier apply = nullptr;
    std::string_view payload_name;
};

Route route_of(const PendingOp& op) {
    const EntityType* type = find_entity_type(op.entity_type);
    if (op.operation == "delete") {
        if (type && type->on_delete == DeleteRule::OwnApplier) return {type->delete_applier, "suppression"};
        return {&apply_generic_delete, "suppression"};
    }
    if (type) {
        if (const OperationApplier* a = type->applier_for(op.operation)) return {a->apply, a->payload_name};
    }
    return {};
}

}  // namespace

namespace {

// A delete is final: a write of a row known here as deleted changes nothing,
// whenever it was written. A row created and deleted in one push stays
// deleted whatever order its records arrive in, on the installation that
// wrote them too; and an edit made on a device that had not yet seen the
// delete leaves every installation without the row, whether the edit or the
// delete arrives first (ids are never reused, so nothing brings a row back
// on purpose).
Result<bool> superseded_by_delete(db::Connection& conn, const PendingOp& op) {
    if (op.operation == "delete") return false;
    const EntityType* type = find_entity_type(op.entity_type);
    if (type == nullptr || type->on_delete != DeleteRule::DeleteRow) return false;
    TV_TRY_ASSIGN(const std::optional<StoredStamp> deleted,
                  newest_write(conn, op.commerce_id, op.entity_type, op.entity_id, kDeletedPart));
    return deleted.has_value();
}

// A record's stamp orders it against every other write of its value: one
// that names no time would stay the newest for good, so the record is
// refused, never read as another time; so is one whose rank's other time
// is none (unreadable_stamp; a row's date that is none, its applier
// refuses). A record of a type that guards against far dates is ranked no
// later than its bound, whatever date RFC 3339 can write it carries; any
// other record is refused past what a time point holds (after the year
// 2261), as no later write could follow it. A pulled record comes here with
// such a stamp read as its reception (in_stamp_form): only a record without
// a reception time can be so refused.
Status check_record_times(const PendingOp& op, const json* payload) {
    if (const std::optional<std::string> unreadable = unreadable_stamp(op.entity_type, op.created_at, payload))
        return fail(sync_rejection_error("enregistrement", op.id, CheckRejection::invalid(*unreadable)));
    const EntityType* type = find_entity_type(op.entity_type);
    const bool bounded = type != nullptr && type->far_ahead_guard;
    if (bounded || parse_time(op.created_at).has_value()) return {};
    return fail(sync_rejection_error(
        "enregistrement", op.id,
        CheckRejection::invalid("horodatage « " + op.created_at + " » hors des dates qu'une écriture peut porter")));
}

}  // namespace

Status dispatch_remote_op(db::Connection& conn, const PendingOp& op, const json* payload) {
    const Route route = route_of(op);
    // Any other type or operation (a newer version's record) has no applier
    // here and is held in the quarantine.
    if (route.apply == nullptr) return fail(CoreError::unknown_sync_op());
    TV_TRY(check_record_times(op, payload));
    TV_TRY_ASSIGN(const bool superseded, superseded_by_delete(conn, op));
    if (superseded) return {};
    return route.apply(conn, op, payload);
}

Status dispatch_remote_op(db::Connection& conn, const PendingOp& op) {
    const Route route = route_of(op);
    if (route.apply == nullptr) return fail(CoreError::unknown_sync_op());
    TV_TRY_ASSIGN(const std::optional<json> payload, read_payload(op, route.payload_name));
    TV_TRY(check_record_times(op, payload ? &*payload : nullptr));
    TV_TRY_ASSIGN(const bool superseded, superseded_by_delete(conn, op));
    if (superseded) return {};
    return route.apply(conn, op, payload ? &*payload : nullptr);
}

Status remember_applied(db::Connection& conn, const std::string& op_id, const std::string& commerce_id,
                        const std::optional<std::string>& received_at) {
    // Kept in one format, so that times compare as texts.
    std::optional<std::string> received;
    if (received_at) {
        if (const std::optional<TimePoint> at = parse_time(*received_at)) received = format_rfc3339(*at);
    }
    return db::execute(
        conn,
        "INSERT INTO sync_applied_ops (id, commerce_id, applied_at, received_at) VALUES (?1,?2,?3,?4) "
        "ON CONFLICT(id) DO NOTHING",
        op_id, commerce_id, now_rfc3339(), received);
}

Result<bool> was_applied(db::Connection& conn, std::string_view op_id) {
    TV_TRY_ASSIGN(auto seen, db::query_i64(conn, "SELECT 1 FROM sync_applied_ops WHERE id=?1", op_id));
    return seen.has_value();
}

Result<bool> was_applied_or_held(db::Connection& conn, std::string_view op_id) {
    TV_TRY_ASSIGN(auto seen, db::query_i64(conn,
                                           "SELECT 1 FROM sync_applied_ops WHERE id=?1 "
                                           "UNION ALL SELECT 1 FROM sync_unknown_ops WHERE id=?1 "
                                           "UNION ALL SELECT 1 FROM sync_refused_ops WHERE id=?1 LIMIT 1",
                                           op_id));
    return seen.has_value();
}

namespace {

template <class Dispatch>
Status dispatch_once_with(db::Connection& conn, const PendingOp& op, Dispatch dispatch) {
    TV_TRY_ASSIGN(bool seen, was_applied(conn, op.id));
    if (seen) return {};
    TV_TRY(dispatch());
    // A delete supersedes the writes of the same row held in the quarantine
    // since before it: replayed later, they would bring the row back.
    if (op.operation == "delete") TV_TRY(drop_quarantined_writes_before(conn, op));
    return remember_applied(conn, op.id, op.commerce_id, op.received_at);
}

}  // namespace

Status dispatch_once(db::Connection& conn, const PendingOp& op) {
    return dispatch_once_with(conn, op, [&] { return dispatch_remote_op(conn, op); });
}

Status dispatch_once(db::Connection& conn, const PendingOp& op, const json* payload) {
    return dispatch_once_with(conn, op, [&] { return dispatch_remote_op(conn, op, payload); });
}

Status apply_in_savepoint(db::Connection& conn, const PendingOp& op,
                          Status (*apply)(db::Connection&, const PendingOp&)) {
    TV_TRY_ASSIGN(db::Txn savepoint, db::Txn::begin(conn));
    TV_TRY(apply(conn, op));
    return savepoint.commit();
}

Status apply_remote_op(db::Connection& conn, const PendingOp& op) {
    std::optional<std::string> rounded_text;
    auto read = read_record_payload(op.entity_type, op.entity_id, op.payload);
    if (!read) {
        switch (read.error().kind) {
            case PayloadFault::Unreadable:
                log_line("sync", "op au PAYLOAD ILLISIBLE mise en quarantaine (type=" + op.entity_type +
                                     ", id=" + op.id + ")");
                return quarantine_sync_op(conn, op, "payload JSON illisible");
            case PayloadFault::OtherRow:
                // Refused for good: the batch quarantines it and records its conflict.
                return fail(CoreError::inconsistent_sync_op(read.error().reason()));
        }
    }
    if (read && *read) {
        TV_TRY_ASSIGN(rounded_text, round_money_fields(conn, op, **read));
    }
    PendingOp rounded;
    const PendingOp* effective = &op;
    if (auto& text = rounded_text) {
        rounded = op;
        rounded.payload = std::move(*text);
        effective = &rounded;
    }
    const json* payload = read && *read ? &**read : nullptr;
    auto r = dispatch_once(conn, *effective, payload);
    if (!r && r.error().is(ErrorKind::UnknownSyncOp)) {
        return quarantine_sync_op(conn, *effective, kUnknownOpReason);
    }
    return r;
}

namespace {

// Records are committed in small groups: each keeps its own savepoint (a
// failed record rolls back alone), while one commit per group instead of one
// per record spares most of the log writes. A group is short (kGroupRecords
// records or kGroupTime), so the writer lock goes back to the tills between
// groups and an applied record is visible at once.
class CommitGroups {
  public:
    explicit CommitGroups(db::Connection& conn) : conn_(conn) {}

    // Opens a group for the next record when none is open, and counts the
    // record in it.
    [[nodiscard]] Status enter() {
        if (!txn_) {
            TV_TRY_ASSIGN(db::Txn opened, db::Txn::begin(conn_));
            txn_.emplace(std::move(opened));
            started_ = std::chrono::steady_clock::now();
        }
        ++records_;
        return {};
    }

    // Commits the group once it holds enough records or has lasted long
    // enough. `more_follow` tells whether records of the page remain.
    [[nodiscard]] Status commit_if_full(bool more_follow) {
        if (records_ < kGroupRecords && std::chrono::steady_clock::now() - started_ < kGroupTime) return {};
        TV_TRY(commit());
        // Part of the page is committed, the rest is not, the cursor has not
        // moved: a crash test stops the process here.
        if (more_follow) crash_point("sync.mid_apply");
        return {};
    }

    // Notes a record of the group: the installation's later writes are
    // stamped after the newest record it applied. A stamp more than a day
    // ahead of this clock is no clock's reading: it would carry every later
    // stamp of the installation with it, and is not followed.
    // The newest reception among them bounds the clock readings that later
    // writes take (core/sync/write_clock).
    void saw(const PendingOp& op) {
        if (op.received_at) {
            const std::optional<TimePoint> received = parse_time(*op.received_at);
            if (received && (!received_ || *received > *received_)) received_ = received;
        }
        const std::optional<TimePoint> at = parse_time(op.created_at);
        if (!at || (newest_ && *at <= *newest_)) return;
        if (*at > now_utc() + kStampLead) return;
        newest_ = at;
    }

    [[nodiscard]] Status commit() {
        if (!txn_) return {};
        if (newest_ || received_) {
            if (auto noted = note_applied_stamp(conn_, newest_, received_); !noted) {
                txn_.reset();
                records_ = 0;
                return noted;
            }
            newest_.reset();
            received_.reset();
        }
        auto committed = txn_->commit();
        txn_.reset();
        records_ = 0;
        return committed;
    }

  private:
    db::Connection& conn_;
    std::optional<db::Txn> txn_;
    size_t records_ = 0;
    std::optional<TimePoint> newest_;
    std::optional<TimePoint> received_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Whether a pulled record may bring the verdict on a write (note_reception).
bool brings_verdict(const PendingOp& op) {
    if (!op.received_at || op.unreadable) return false;
    const EntityType* type = find_entity_type(op.entity_type);
    return type != nullptr && type->far_ahead_guard;
}

// What a record of a guarded type carries (its row's updated_at, and what it
// ranks after) and the row it writes, when it has a reception time and a
// payload.
struct GuardedDate {
    RecordDates dates;
    std::string row;
};
std::optional<GuardedDate> guarded_date(const PendingOp& op) {
    if (!op.received_at || !op.payload || op.unreadable) return std::nullopt;
    const EntityType* type = find_entity_type(op.entity_type);
    if (type == nullptr || !type->far_ahead_guard) return std::nullopt;
    auto payload = read_record_payload(op.entity_type, op.entity_id, op.payload);
    if (!payload || !*payload) return std::nullopt;
    // A time that is no time keeps nothing: the record is refused.
    if (unreadable_time(op.entity_type, op.created_at, &**payload)) return std::nullopt;
    return GuardedDate{record_dates(**payload, text_or_empty(**payload, "updated_at")),
                       opt_text(**payload, payload_row_key(op.entity_type)).value_or(op.entity_id)};
}

// Before a pulled page is applied: a record that a write of the page names
// and that comes after it in the page is capped below that write
// (cap_below); a record that a capped record names and that comes before it
// in the page is capped as it is. Walked forward for the first, from the
// last record to the first for the second, in one transaction.
[[nodiscard]] Status cap_names_in_page(db::Connection& conn, const std::vector<PendingOp>& ops) {
    std::unordered_map<std::string_view, size_t> position;
    std::vector<std::vector<std::string>> names(ops.size());
    bool naming = false;
    for (size_t i = 0; i < ops.size(); ++i) {
        position.emplace(ops[i].id, i);
        if (!brings_verdict(ops[i])) continue;
        if (std::optional<GuardedDate> dated = guarded_date(ops[i]); dated && !dated->dates.named.empty()) {
            names[i] = std::move(dated->dates.named);
            naming = true;
        }
    }
    if (!naming) return {};
    // How a record of the page is capped: below the write at a position of
    // the page, or as a record already capped here.
    struct Cap {
        std::optional<size_t> below;
        std::optional<WideTime> at;
    };
    std::vector<std::optional<Cap>> caps(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) {
        for (const std::string& id : names[i]) {
            const auto at = position.find(id);
            if (at != position.end() && at->second > i && !caps[at->second]) caps[at->second] = Cap{i, {}};
        }
    }
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    for (size_t i = ops.size(); i-- > 0;) {
        const std::string& commerce_id = ops[i].commerce_id;
        std::optional<Cap> cap = caps[i];
        if (cap && cap->below) TV_TRY(cap_below(conn, commerce_id, ops[i].id, ops[*cap->below].id));
        bool names_earlier = false;
        for (const std::string& id : names[i]) {
            const auto at = position.find(id);
            names_earlier = names_earlier || (at != position.end() && at->second < i);
        }
        if (!names_earlier) continue;
        if (!cap) {
            TV_TRY_ASSIGN(const std::optional<WideTime> kept, rank_cap(conn, commerce_id, ops[i].id));
            if (kept) cap = Cap{{}, kept};
        }
        if (!cap) continue;
        for (const std::string& id : names[i]) {
            const auto at = position.find(id);
            if (at == position.end() || at->second >= i) continue;
            if (!caps[at->second]) caps[at->second] = cap;
            if (cap->at) TV_TRY(cap_rank(conn, commerce_id, id, *cap->at));
        }
    }
    return txn.commit();
}

// Applies one record of a batch in its own savepoint. A record that fails is
// kept in the quarantine (and refused for good when it contradicts its own
// row). Fails only when the quarantine cannot keep it either: the batch then
// stops and its cursor stays where it was.
[[nodiscard]] Status apply_or_quarantine(db::Connection& conn, const PendingOp& op) {
    // Each pull asks again for the last minutes of the journal: a record
    // applied or held before is passed over at the cost of one look-up (a
    // failed look-up leaves it to the full path, which checks again).
    //
    // The verdict on a write comes first, whatever becomes of its record
    // here (applied, passed over, held or refused): the installation's own
    // write then ranks as everywhere else before its record is compared.
    if (brings_verdict(op)) {
        if (auto noted = apply_in_savepoint(conn, op, &note_reception); !noted)
            log_line("sync", "verdict de l'écriture non retenu (id=" + op.id + ") : " + fmt_core_error(noted.error()));
    }
    if (auto seen = was_applied_or_held(conn, op.id); seen && *seen) return {};
    // A record that could not be read is refused for good with its reason,
    // as one whose time is none: nothing of it is applied, and the records
    // after it go on.
    Status r = op.unreadable ? Status(fail(CoreError::inconsistent_sync_op(*op.unreadable)))
                             : apply_in_savepoint(conn, op, &apply_remote_op);
    if (r) return {};
    std::string text = fmt_core_error(r.error());
    log_line("sync", "opération CONSERVÉE en quarantaine (type=" + op.entity_type + ", op=" + op.operation +
                         ", id=" + op.id + ") : " + text);
    auto q = upsert_quarantine_row(conn, op, text);
    if (!q) {
        log_line("sync", "op EN ERREUR + QUARANTAINE IMPOSSIBLE (type=" + op.entity_type + ", id=" + op.id +
                             ") : apply=" + text + " / quarantaine=" + fmt_core_error(q.error()) +
                             " — arrêt du lot, curseur non avancé");
        CoreError e = q.error();
        if (!e.is(ErrorKind::Database)) e = CoreError::database(0, e.text);
        return fail(std::move(e));
    }
    if (r.error().is(ErrorKind::InconsistentSyncOp)) refuse_quarantined_op(conn, op, text);
    log_line("sync", "op EN ERREUR d'apply mise en quarantaine (type=" + op.entity_type + ", id=" + op.id +
                         ") : " + text);
    if (auto noted = note_refused_write(conn, op); !noted)
        log_line("sync", "horodatage de l'op refusée non retenu (id=" + op.id + ") : " + fmt_core_error(noted.error()));
    return {};
}

// Applies the page's records group by group, once the records that capped
// records of the page name are capped (cap_names_in_page).
[[nodiscard]] Status apply_in_groups(db::Connection& conn, const std::vector<PendingOp>& ops) {
    TV_TRY(cap_names_in_page(conn, ops));
    CommitGroups groups(conn);
    std::optional<PendingOp> copy;
    for (size_t i = 0; i < ops.size(); ++i) {
        // What could not be read of a record is no time: no clock follows it.
        const PendingOp& op = ops[i].unreadable ? ops[i] : in_stamp_form(ops[i], copy);
        TV_TRY(groups.enter());
        if (!op.unreadable) groups.saw(op);
        if (auto applied = apply_or_quarantine(conn, op); !applied) {
            // What the group applied before this record stays applied.
            if (auto c = groups.commit(); !c) {
                log_line("sync", "validation du groupe impossible : " + fmt_core_error(c.error()));
            }
            return applied;
        }
        TV_TRY(groups.commit_if_full(i + 1 < ops.size()));
    }
    return groups.commit();
}

// Rows whose parent is still missing once the batch and the quarantine have
// run, with the keys back on.
void warn_of_orphans(db::Connection& conn) {
    int64_t orphans = count_foreign_key_violations(conn);
    if (orphans > 0) {
        log_line("sync", "\u26A0\uFE0F " + std::to_string(orphans) +
                             " ligne(s) ORPHELINE(S) après application du lot (parent absent). Attendu "
                             "temporairement quand une dépendance arrive plus tard ; PERSISTANT, c'est une "
                             "incohérence à examiner (rapports et soldes faussés).");
    }
}

}  // namespace

Status note_refused_write(db::Connection& conn, const PendingOp& op) {
    const std::optional<GuardedDate> dated = guarded_date(op);
    // Refused by the guard: its date is a time, too far ahead of this clock and of its reception.
    if (!dated || !parse_wide_time(dated->dates.date) || check_future_timestamp(dated->dates.date, op.received_at))
        return {};
    return note_refused_rank(conn, op, dated->row, dated->dates);
}

namespace {

// The records that a write made here outranked while its verdict was not
// known, and the write it replaced, judged again once it turned out far:
// each is taken if it ranks above it now. They were taken here before (the
// guard passed them, or this installation wrote them): today's clock does
// not refuse them again.
Status judge_set_aside_again(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                             std::string_view row_id) {
    TV_TRY_ASSIGN(const std::vector<PendingOp> set_aside, take_set_aside(conn, commerce_id, entity_type, row_id));
    GuardLifted lifted;
    for (const PendingOp& record : set_aside) {
        if (auto r = apply_in_savepoint(conn, record, &dispatch_remote_op); !r)
            log_line("sync", "écriture mise de côté non rejugée (id=" + record.id + ") : " +
                                 fmt_core_error(r.error()));
    }
    return {};
}

}  // namespace

Status note_reception(db::Connection& conn, const PendingOp& op) {
    const std::optional<GuardedDate> dated = guarded_date(op);
    if (!dated) return {};
    TV_TRY_ASSIGN(const bool far, note_verdict(conn, op, dated->row, dated->dates));
    if (!far) return {};
    return judge_set_aside_again(conn, op.commerce_id, op.entity_type, dated->row);
}

Result<bool> write_verdicts_to_read(db::Connection& conn, std::string_view commerce_id) {
    TV_TRY_ASSIGN(auto marked,
                  db::query_i64(conn, "SELECT 1 FROM write_verdicts_to_read WHERE commerce_id=?1", commerce_id));
    return marked.has_value();
}

namespace {

// The refusals of the far-ahead guard kept here (their reason names it).
constexpr std::string_view kGuardRefusalSql =
    "SELECT 1 FROM sync_refused_ops WHERE id=?1 AND reason LIKE '%trop en avance%'";

// Whether this installation made the record (its outbox holds it) or took
// it: applied here, or pulled so long before the pull cursor that its id
// was forgotten since (kAppliedIdsKeep); in either case neither held in the
// quarantine nor refused here (a record that the guard refused is
// remembered as applied too, so that it is not applied again), or refused
// by the far-ahead guard, which judges it again: an earlier version's guard
// read this clock alone.
// `cursor` is the time of the commerce's pull cursor, if it ever pulled.
Result<bool> made_or_taken_here(db::Connection& conn, const PendingOp& op, std::optional<TimePoint> cursor) {
    TV_TRY_ASSIGN(const auto own, db::query_i64(conn, "SELECT 1 FROM sync_operations WHERE id=?1", op.id));
    if (own) return true;
    TV_TRY_ASSIGN(const auto guard_refused, db::query_i64(conn, kGuardRefusalSql, op.id));
    if (guard_refused) return true;
    TV_TRY_ASSIGN(const auto held, db::query_i64(conn,
                                                 "SELECT 1 FROM sync_unknown_ops WHERE id=?1 UNION ALL "
                                                 "SELECT 1 FROM sync_refused_ops WHERE id=?1 LIMIT 1",
                                                 op.id));
    if (held) return false;
    TV_TRY_ASSIGN(const bool applied, was_applied(conn, op.id));
    if (applied) return true;
    const std::optional<TimePoint> received = op.received_at ? parse_time(*op.received_at) : std::nullopt;
    return cursor && received && *received < *cursor - kAppliedIdsKeep;
}

// Keeps a record of the journal's one-time read, to be judged again once the
// read is done (judge_rows_again): a write of an account, a setting or a
// membership that this installation made or took. A removal is final
// whatever its rank, and is not kept.
Status keep_to_judge_again(db::Connection& conn, const PendingOp& op, std::optional<TimePoint> cursor) {
    const EntityType* type = find_entity_type(op.entity_type);
    if (type == nullptr || !type->far_ahead_guard || op.operation == "delete" || !op.payload) return {};
    TV_TRY_ASSIGN(const bool ours, made_or_taken_here(conn, op, cursor));
    if (!ours) return {};
    return db::execute(conn,
                       "INSERT OR IGNORE INTO writes_to_judge_again (id, commerce_id, entity_type, entity_id, "
                       "operation, payload, origin_device, created_at, received_at) VALUES "
                       "(?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                       op.id, op.commerce_id, op.entity_type, op.entity_id, op.operation, op.payload,
                       op.origin_device, op.created_at, op.received_at);
}

// Once every verdict of the journal is known, each row of an account, a
// setting or a membership ends on the write of highest rank among those
// that this installation made or took, as if it had run these rules all
// along: an earlier rule may have left it on another. Each kept record goes
// through its applier again, the applied ids passed over, in journal order:
// one that ranks above the row's remembered write is taken, any other
// changes nothing, so the row ends on the highest. The far-ahead guard
// judges each on today's clock and its reception, as a pull does; a record
// that cannot be applied is logged and changes nothing, and one that the
// guard had refused and now passes is no longer kept as refused.
Status judge_rows_again(db::Connection& conn, std::string_view commerce_id) {
    std::vector<PendingOp> kept;
    {
        db::Stmt st = conn.prepare(
            "SELECT id, entity_type, entity_id, operation, payload, origin_device, created_at, received_at FROM "
            "writes_to_judge_again WHERE commerce_id=?1 ORDER BY rowid");
        st.bind(1, commerce_id);
        TV_TRY_ASSIGN(kept, read_kept_records(st, commerce_id));
    }
    for (const PendingOp& op : kept) {
        if (auto r = apply_in_savepoint(conn, op, &dispatch_remote_op); !r) {
            log_line("sync", "écriture d'avant la mise à jour non rejugée (id=" + op.id + ") : " +
                                 fmt_core_error(r.error()));
            continue;
        }
        TV_TRY(db::execute(conn, "DELETE FROM sync_refused_ops WHERE id=?1 AND commerce_id=?2 AND reason LIKE "
                                 "'%trop en avance%'",
                           op.id, commerce_id));
    }
    return db::execute(conn, "DELETE FROM writes_to_judge_again WHERE commerce_id=?1", commerce_id);
}

}  // namespace

Status note_verdicts_of(db::Connection& conn, std::string_view commerce_id, const std::vector<PendingOp>& records) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(const std::optional<TimePoint> cursor, pull_cursor_time(conn, commerce_id));
    TV_TRY(cap_names_in_page(conn, records));
    std::optional<PendingOp> copy;
    for (const PendingOp& record : records) {
        if (record.commerce_id != commerce_id) continue;
        const PendingOp& op = in_stamp_form(record, copy);
        // Its rank is kept again from its record, after those it names (read
        // before it, in the journal's order): an earlier version may have
        // kept it by an earlier rule.
        TV_TRY(db::execute(conn, "DELETE FROM write_ranks WHERE commerce_id=?1 AND record_id=?2 AND awaiting=0",
                           commerce_id, op.id));
        TV_TRY(note_reception(conn, op));
        TV_TRY(keep_to_judge_again(conn, op, cursor));
    }
    return txn.commit();
}

Status write_verdicts_read(db::Connection& conn, std::string_view commerce_id) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(settle_unjudged_writes(conn, commerce_id));
    TV_TRY(judge_rows_again(conn, commerce_id));
    TV_TRY(db::execute(conn, "DELETE FROM write_verdicts_to_read WHERE commerce_id=?1", commerce_id));
    return txn.commit();
}

// A pulled page arrives in the cloud's order, which may put a child before
// its parent: the keys are off while the page and the quarantine are applied,
// then the rows left without a parent are counted.
Status apply_remote_batch(db::Connection& conn, const std::vector<PendingOp>& ops) {
    // Conflicts are judged on what the whole page leaves.
    PullJudgements judgements(conn);
    auto judge = [&] {
        if (auto judged = judgements.judge(); !judged)
            log_line("sync", "jugement des conflits du lot impossible : " + fmt_core_error(judged.error()));
    };
    {
        TV_TRY_ASSIGN(db::ForeignKeysOff keys, db::ForeignKeysOff::begin(conn));
        if (auto applied = apply_in_groups(conn, ops); !applied) {
            judge();
            return applied;
        }
        replay_quarantine_until_done(conn, collect_batch_commerce_ids(ops));
        judge();
    }  // the keys are back on
    warn_of_orphans(conn);
    {
        auto lock = lock_record_writes(conn);
        prune_applied_ids(conn, collect_batch_commerce_ids(ops));
    }
    return {};
}

}  // namespace tarveno::sync::apply
