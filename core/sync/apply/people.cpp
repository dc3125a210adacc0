// Appliers of pulled accounts, memberships and their permission overrides,
// workstations, settings and audit rows. A record only ever writes under its
// own commerce; accounts, shared by every commerce of the server, are changed
// only by a record of a commerce that the account belongs to, and never lose
// their stored password or PIN hashes.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/apply/judgements.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/removals.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync::apply {

namespace {

using nlohmann::json;

thread_local bool g_guard_lifted = false;

// The far-ahead guard, over a row held here: a write dated this far ahead
// of this clock and of its record's reception is refused (the next write of
// the row made here is stamped after it, and replaces it everywhere). A row that this installation has
// never held is taken whatever its date once its record carries the cloud's
// reception: it ranks as on every installation (judged far, at that
// reception), so it decides nothing over later writes, while refusing it
// would lose the row for good when no later write of it comes (the owner's
// account and membership of a shop set up on a till whose clock ran ahead).
// A record without a reception ranks by its date, unbounded: the guard
// refuses it.
Status refuse_if_future(std::string_view what, std::string_view id, std::string_view updated_at, const PendingOp& op,
                        bool held) {
    if (g_guard_lifted) return {};
    if (!held && op.received_at) {
        // A time that is none is refused all the same.
        if (updated_at.empty() || parse_wide_time(updated_at)) return {};
    }
    if (auto r = check_future_timestamp(updated_at, op.received_at); !r)
        return fail(sync_rejection_error(what, id, r.error()));
    return {};
}

// The row's date that a record carries (its updated_at): the text given, the
// empty text when none is given, and the JSON text of any other value (null,
// a number, an object, an array), which names no time and is refused as such.
std::string row_date(const json& p) {
    if (!p.is_object()) return {};
    const auto it = p.find("updated_at");
    if (it == p.end()) return {};
    return it->is_string() ? it->get<std::string>() : dump_json(*it);
}

// What a record of an account, a setting or a membership carries beside its
// stamp, for its rank.
RecordDates dates_of(const json& p, const std::string& updated_at) {
    return record_dates(p, updated_at);
}

Status hold(std::string_view what, std::string_view id, std::string text) {
    return fail(sync_rejection_error(what, id, CheckRejection::pending(std::move(text))));
}

Result<bool> exists(db::Connection& conn, std::string_view sql, std::string_view a, std::string_view b) {
    TV_TRY_ASSIGN(auto v, db::query_i64(conn, sql, a, b));
    return v.value_or(0) != 0;
}

// The stored updated_at of a row, or none when there is no row (a NULL reads
// as the empty text).
template <class... Args>
Result<std::optional<std::string>> stored_updated_at(db::Connection& conn, std::string_view sql,
                                                     const Args&... args) {
    db::Stmt st = conn.prepare(sql);
    st.bind_all(args...);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    return std::optional<std::string>(st.opt_text(0).value_or(std::string()));
}

// The one place where a pulled membership is written: inserted when new,
// else its role, status, web access and time updated (its account, inviter
// and dates are set only at creation).
Status write_membership(db::Connection& conn, const PendingOp& op, const json& p, const std::string& id,
                        const std::string& updated_at, int64_t web_access, bool update) {
    if (!update) {
        static const std::string insert =
            insert_sql(rows::membership(), {"id", "commerce_id", "updated_at", "web_access"}, kInserted,
                       "ON CONFLICT(id) DO NOTHING");
        return write_fields(conn, insert, rows::membership(), kInserted, p, id, op.commerce_id, updated_at,
                            web_access);
    }
    static const std::string statement =
        update_sql(rows::membership(), kUpdated, "id=?1 AND commerce_id=?2", 2, {"updated_at", "web_access"});
    return write_fields(conn, statement, rows::membership(), kUpdated, p, id, op.commerce_id, updated_at,
                        web_access);
}

}  // namespace

GuardLifted::GuardLifted() : was_(g_guard_lifted) {
    g_guard_lifted = true;
}

GuardLifted::~GuardLifted() {
    g_guard_lifted = was_;
}

CheckOutcome check_future_timestamp(std::string_view updated_at, const std::optional<std::string>& received_at) {
    if (updated_at.empty()) return {};
    auto at = parse_wide_time(updated_at);
    if (!at) {
        return std::unexpected(CheckRejection::invalid("horodatage « " + std::string(updated_at) +
                                                       " » illisible (RFC 3339 attendu)"));
    }
    // A last-writer-wins date this far ahead would win against every later
    // edit. It is measured from the later of this clock and the cloud's
    // reception of the record: an honest write is dated near the moment it
    // was made known, so a till whose clock runs behind (a dead battery, a
    // date typed wrong) takes its peers' writes, now and after its clock is
    // set right, while a write dated this far past its reception (judged
    // far, core/sync/newest_writes, by the same threshold) is guarded by this
    // clock as always (a cloud whose clock runs behind judges far the writes
    // that tills with right clocks take).
    int64_t ahead = seconds_ahead_of_clock(*at);
    if (received_at) {
        if (const std::optional<WideTime> received = parse_wide_time(*received_at))
            ahead = std::min(ahead, at->seconds_since(*received));
    }
    if (ahead >= kFarAheadSeconds) {
        return std::unexpected(CheckRejection::invalid(
            "horodatage « " + std::string(updated_at) + " » trop en avance (" + std::to_string(ahead / 3600) +
            " h) : il figerait cette donnée en dernier-arrivé-gagne"));
    }
    return {};
}

Status apply_account_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    std::string updated_at = row_date(p);
    TV_TRY_ASSIGN(auto stored, stored_updated_at(conn, "SELECT updated_at FROM accounts WHERE id=?1", id));
    TV_TRY(refuse_if_future("compte", id, updated_at, op, stored.has_value()));
    TV_TRY_ASSIGN(const bool newer, claim_guarded_write(conn, op, id, dates_of(p, updated_at), stored.has_value()));
    if (!newer) return {};
    if (!stored) {
        // Password and PIN hashes never travel: a new account has none until
        // its owner sets them here.
        static const std::string insert =
            insert_sql(rows::account(), {"id"}, kInserted, "ON CONFLICT(id) DO NOTHING");
        return write_fields(conn, insert, rows::account(), kInserted, p, id);
    }
    // An account is shared by the commerces it belongs to: only a record of
    // one of them may change it. Its membership may still be on its way (it
    // follows the account in the journal), so the record waits for it.
    TV_TRY_ASSIGN(bool member, exists(conn,
                                      "SELECT EXISTS(SELECT 1 FROM memberships WHERE account_id=?1 AND "
                                      "commerce_id=?2)",
                                      id, op.commerce_id));
    if (!member) return hold("compte", id, "ce compte n'est pas (encore) membre de ce commerce");
    static const std::string update = update_sql(rows::account(), kUpdated, "id=?1", 1);
    return write_fields(conn, update, rows::account(), kUpdated, p, id);
}

Status apply_poste_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "postes", id, op.commerce_id, "poste"));
    TV_TRY_ASSIGN(auto stored,
                  stored_updated_at(conn, "SELECT updated_at FROM postes WHERE id=?1 AND commerce_id=?2", id,
                                    op.commerce_id));
    TV_TRY_ASSIGN(const bool newer, claim_row_write(conn, op.commerce_id, "poste", id, stamp_of(op), stored.has_value()));
    if (!newer) return {};
    if (!stored) {
        static const std::string insert = insert_new_row_sql(rows::workstation());
        return write_fields(conn, insert, rows::workstation(), kInserted, p, id, op.commerce_id);
    }
    static const std::string update = update_row_sql(rows::workstation());
    return write_fields(conn, update, rows::workstation(), kUpdated, p, id, op.commerce_id);
}

Status apply_setting_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string key = opt_text(p, "key").value_or(op.entity_id);
    std::string updated_at = row_date(p);
    if (!key.empty() && key.front() == '_') {
        return fail(CoreError::inconsistent_sync_op("paramètre interne « " + key +
                                                    " » : non synchronisable (clé réservée)"));
    }
    TV_TRY_ASSIGN(auto stored,
                  stored_updated_at(conn, "SELECT updated_at FROM settings WHERE key=?1 AND commerce_id=?2",
                                    key, op.commerce_id));
    TV_TRY(refuse_if_future("paramètre", key, updated_at, op, stored.has_value()));
    TV_TRY_ASSIGN(const bool newer, claim_guarded_write(conn, op, key, dates_of(p, updated_at), stored.has_value()));
    if (!newer) return {};
    if (!stored) {
        static const std::string insert = insert_sql(rows::setting(), {"key", "commerce_id"}, kInserted,
                                                     "ON CONFLICT(key, commerce_id) DO NOTHING");
        return write_fields(conn, insert, rows::setting(), kInserted, p, key, op.commerce_id);
    }
    static const std::string update = update_sql(rows::setting(), kUpdated, "key=?1 AND commerce_id=?2", 2);
    return write_fields(conn, update, rows::setting(), kUpdated, p, key, op.commerce_id);
}

namespace {

// The stored membership of this id in the commerce: its account; none when
// there is no row.
struct StoredMembership {
    std::string account_id;
};

Result<std::optional<StoredMembership>> stored_membership(db::Connection& conn, std::string_view id,
                                                          std::string_view commerce_id) {
    db::Stmt st = conn.prepare("SELECT account_id FROM memberships WHERE id=?1 AND commerce_id=?2");
    st.bind_all(id, commerce_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<StoredMembership>{};
    return std::optional<StoredMembership>(StoredMembership{st.opt_text(0).value_or("")});
}

// One account holds one membership of a commerce, and a membership keeps its
// account: a record that would break either is refused for good, never held
// for a later chance (a removal of the other membership would let a replay
// bring the account back with the record's role).
Status check_one_membership_per_account(db::Connection& conn, const PendingOp& op, std::string_view id,
                                        std::string_view account_id,
                                        const std::optional<StoredMembership>& stored) {
    if (stored) {
        if (account_id.empty() || account_id == stored->account_id) return {};
        return fail(sync_rejection_error(
            "adhésion", id,
            CheckRejection::invalid("elle appartient au compte " + stored->account_id + ", pas à " +
                                    std::string(account_id))));
    }
    TV_TRY_ASSIGN(const std::optional<std::string> other,
                  db::query_text(conn,
                                 "SELECT id FROM memberships WHERE account_id=?1 AND commerce_id=?2 AND id<>?3 "
                                 "LIMIT 1",
                                 account_id, op.commerce_id, id));
    if (!other) return {};
    return fail(sync_rejection_error("adhésion", id,
                                     CheckRejection::invalid("le compte " + std::string(account_id) +
                                                             " a déjà une adhésion (" + *other +
                                                             ") dans ce commerce")));
}

// A removal is final: a record that would write the removed membership, or
// its overrides, is refused for good with a conflict whatever its stamp (ids
// are never reused, so no legitimate record is refused), unless the device
// that removed the membership wrote it before the removal: that device knew
// it when it removed the membership, and the removal only supersedes it (a
// member added and removed in one push, whose records arrive in any order,
// the remover's own pulled back included). Gives whether the record is
// superseded. The verdict waits until the pull is applied, against the
// removal kept then: a removal later in the same pull refuses a write applied
// before it as well, and of two removals of one membership the one that every
// installation keeps judges it, whatever order they came in. A record applied
// alone is judged at once.
Result<bool> superseded_by_removal(db::Connection& conn, const PendingOp& op, std::string_view what,
                                   std::string_view membership_id) {
    TV_TRY_ASSIGN(const std::optional<MembershipRemoval> removal,
                  membership_removal(conn, op.commerce_id, membership_id));
    if (!removal) {
        TV_TRY(judge_member_write_later(conn, op, membership_id, what));
        return false;
    }
    if (!judged_at_pull_end(conn)) {
        if (superseded_by_its_removal(op, *removal)) return true;
        return fail(removed_membership_refusal(what, membership_id));
    }
    TV_TRY(judge_member_write_later(conn, op, membership_id, what));
    return true;
}

}  // namespace

Status apply_membership_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    std::string updated_at = row_date(p);
    TV_TRY_ASSIGN(const auto held, stored_membership(conn, id, op.commerce_id));
    TV_TRY(refuse_if_future("adhésion", id, updated_at, op, held.has_value()));
    TV_TRY(check_owner(conn, "memberships", id, op.commerce_id, "adhésion"));
    TV_TRY_ASSIGN(const bool superseded, superseded_by_removal(conn, op, "adhésion", id));
    if (superseded) return {};
    const int64_t web_access = integer_or_zero(p, "web_access") != 0 ? 1 : 0;
    const std::string account_id = text_or_empty(p, "account_id");
    TV_TRY_ASSIGN(const auto stored, stored_membership(conn, id, op.commerce_id));
    if (!stored && account_id.empty()) {
        return fail(sync_rejection_error("adhésion", id, CheckRejection::invalid("aucun compte indiqué")));
    }
    TV_TRY(check_one_membership_per_account(conn, op, id, account_id, stored));
    if (!stored) {
        // The account is written before its membership in the journal: a
        // membership whose account has not arrived yet waits for it.
        TV_TRY_ASSIGN(const bool account_here,
                      row_exists(conn, "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", account_id));
        if (!account_here) {
            return hold("adhésion", id, "compte " + account_id + " pas encore répliqué");
        }
        TV_TRY_ASSIGN(const bool first,
                      claim_guarded_write(conn, op, id, dates_of(p, updated_at), false));
        if (!first) return {};
        return write_membership(conn, op, p, id, updated_at, web_access, false);
    }
    // The newer write by stamp, then record id, in any order.
    TV_TRY_ASSIGN(const bool newer,
                  claim_guarded_write(conn, op, id, dates_of(p, updated_at), true));
    if (!newer) return {};
    return write_membership(conn, op, p, id, updated_at, web_access, true);
}

Status apply_membership_delete(db::Connection& conn, const PendingOp& op, const nlohmann::json*) {
    const std::string& id = op.entity_id;
    TV_TRY(check_owner(conn, "memberships", id, op.commerce_id, "adhésion"));
    // Remembered, with the device that removed it, even when the membership
    // has not arrived here: its records still on their way then change
    // nothing (the remover's own, written before) or are refused.
    std::optional<std::string_view> removed_by;
    if (op.origin_device) removed_by = *op.origin_device;
    TV_TRY(remember_removed_membership(conn, op.commerce_id, id, Stamp(op.created_at), op.id, removed_by));
    TV_TRY(db::execute(conn,
                       "DELETE FROM membership_permissions WHERE membership_id=?1 AND "
                       "EXISTS(SELECT 1 FROM memberships WHERE id=?1 AND commerce_id=?2)",
                       id, op.commerce_id));
    return db::execute(conn, "DELETE FROM memberships WHERE id=?1 AND commerce_id=?2", id, op.commerce_id);
}

Status apply_membership_perms_change(db::Connection& conn, const PendingOp& op,
                                     const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string membership_id = opt_text(p, "membership_id").value_or(op.entity_id);
    TV_TRY(check_owner(conn, "memberships", membership_id, op.commerce_id, "adhésion"));
    TV_TRY_ASSIGN(const bool superseded, superseded_by_removal(conn, op, "overrides", membership_id));
    if (superseded) return {};
    TV_TRY_ASSIGN(bool found,
                  exists(conn, "SELECT EXISTS(SELECT 1 FROM memberships WHERE id=?1 AND commerce_id=?2)",
                         membership_id, op.commerce_id));
    if (!found)
        return hold("overrides", membership_id, "adhésion " + membership_id + " pas encore répliquée");
    // The record carries the membership's whole set of overrides and replaces
    // it, when it is the newest set written: a set granted then taken away
    // stays taken away whatever order its records arrive in.
    TV_TRY_ASSIGN(const bool newest, claim_newest_write(conn, op.commerce_id, "membership_perms",
                                                        membership_id, kWholeValue, stamp_of(op)));
    if (!newest) return {};
    TV_TRY(db::execute(conn, "DELETE FROM membership_permissions WHERE membership_id=?1", membership_id));
    const json* perms = array_of(p, "perms");
    if (perms == nullptr) return {};
    for (const json& e : *perms) {
        auto perm_id = opt_text(e, "id");
        if (!perm_id || perm_id->empty()) continue;
        // After the replacement's delete, a row that still holds this id
        // belongs to another membership: it is never taken over.
        TV_TRY(check_owner_by(conn,
                              "SELECT m.commerce_id FROM membership_permissions mp JOIN memberships m "
                              "ON m.id = mp.membership_id WHERE mp.id=?1",
                              *perm_id, op.commerce_id, "override"));
        TV_TRY_ASSIGN(
            const bool taken,
            row_exists(conn, "SELECT EXISTS(SELECT 1 FROM membership_permissions WHERE id=?1)", *perm_id));
        if (taken) {
            return fail(
                CoreError::inconsistent_sync_op("override " + *perm_id + " appartient à une autre adhésion"));
        }
        static const std::string insert = insert_sql(rows::permission_override(), {"id", "membership_id"},
                                                     kInserted, "ON CONFLICT(id) DO NOTHING");
        TV_TRY(
            write_fields(conn, insert, rows::permission_override(), kInserted, e, *perm_id, membership_id));
    }
    return {};
}

Status apply_audit_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "audit_log", id, op.commerce_id, "trace d'audit"));
    // A line of an account known here that is no member of the commerce
    // waits, as a sale of that seller does (check_sale_parties): its
    // membership may be held here or not pulled yet.
    auto account_id = opt_text(p, "account_id");
    if (account_id && !account_id->empty()) {
        TV_TRY_ASSIGN(bool member, exists(conn,
                                          "SELECT EXISTS(SELECT 1 FROM memberships WHERE account_id=?1 AND "
                                          "commerce_id=?2)",
                                          *account_id, op.commerce_id));
        bool known_account = false;
        if (!member) {
            TV_TRY_ASSIGN(known_account,
                          row_exists(conn, "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", *account_id));
        }
        if (known_account) {
            return fail(CoreError::internal("trace d'audit " + id + " attribuée à " + *account_id +
                                            ", qui n'est pas membre de ce commerce"));
        }
    }
    auto provenance = opt_text(p, "_provenance");
    if (provenance && provenance->empty()) provenance.reset();
    // The relay's mark of who pushed the line, when it has one.
    static const std::string insert = insert_sql(rows::audit(), {"id", "commerce_id", "pushed_by"}, kInserted,
                                                 "ON CONFLICT(id) DO NOTHING");
    return write_fields(conn, insert, rows::audit(), kInserted, p, id, op.commerce_id, provenance);
}

}  // namespace tarveno::sync::apply
