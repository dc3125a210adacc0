// Appliers of pulled accounts, memberships and their permission overrides,
// workstations, settings and audit rows. A record only ever writes under its
// own commerce; accounts, shared by every commerce of the server, are changed
// only by a record of a commerce that the account belongs to, and never lose
// their stored password or PIN hashes.
#include <chrono>

#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"

namespace tarveno::sync::apply {

namespace {

using nlohmann::json;

// A last-writer-wins timestamp this far ahead would win against every later edit.
constexpr int64_t kFutureLimitSeconds = 49 * 3600;

Status refuse_if_future(std::string_view what, std::string_view id, std::string_view updated_at) {
    if (auto r = check_future_timestamp(updated_at); !r)
        return fail(sync_rejection_error(what, id, r.error()));
    return {};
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

}  // namespace

CheckOutcome check_future_timestamp(std::string_view updated_at) {
    if (updated_at.empty()) return {};
    auto at = parse_time(updated_at);
    if (!at) {
        return std::unexpected(CheckRejection::invalid("horodatage « " + std::string(updated_at) +
                                                       " » illisible (RFC 3339 attendu)"));
    }
    int64_t ahead = std::chrono::duration_cast<std::chrono::seconds>(*at - now_utc()).count();
    if (ahead >= kFutureLimitSeconds) {
        return std::unexpected(CheckRejection::invalid(
            "horodatage « " + std::string(updated_at) + " » trop en avance (" + std::to_string(ahead / 3600) +
            " h) : il figerait cette donnée en dernier-arrivé-gagne"));
    }
    return {};
}

Status apply_account_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "compte"));
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    std::string updated_at = text_or_empty(p, "updated_at");
    TV_TRY(refuse_if_future("compte", id, updated_at));
    TV_TRY_ASSIGN(auto stored, stored_updated_at(conn, "SELECT updated_at FROM accounts WHERE id=?1", id));
    if (!stored) {
        // Password and PIN hashes never travel: a new account has none until
        // its owner sets them here.
        return db::execute(
            conn,
            "INSERT INTO accounts (id, phone, email, name, password_hash, pin_hash, photo_path, "
            "created_at, updated_at) VALUES (?1,?2,?3,?4,NULL,NULL,?5,?6,?7) ON CONFLICT(id) DO NOTHING",
            id, opt_text(p, "phone"), opt_text(p, "email"), text_or_empty(p, "name"),
            opt_text(p, "photo_path"), text_or_empty(p, "created_at"), updated_at);
    }
    if (!(updated_at > *stored)) return {};
    // An account is shared by the commerces it belongs to: only a record of
    // one of them may change it. Its membership may still be on its way (it
    // follows the account in the journal), so the record waits for it.
    TV_TRY_ASSIGN(bool member, exists(conn,
                                      "SELECT EXISTS(SELECT 1 FROM memberships WHERE account_id=?1 AND "
                                      "commerce_id=?2)",
                                      id, op.commerce_id));
    if (!member) return hold("compte", id, "ce compte n'est pas (encore) membre de ce commerce");
    return db::execute(conn,
                       "UPDATE accounts SET phone=?2, name=?3, photo_path=?4, updated_at=?5 WHERE id=?1", id,
                       opt_text(p, "phone"), text_or_empty(p, "name"), opt_text(p, "photo_path"), updated_at);
}

Status apply_poste_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "poste"));
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "postes", id, op.commerce_id, "poste"));
    std::string updated_at = text_or_empty(p, "updated_at");
    TV_TRY_ASSIGN(auto stored,
                  stored_updated_at(conn, "SELECT updated_at FROM postes WHERE id=?1 AND commerce_id=?2", id,
                                    op.commerce_id));
    auto name = text_or_empty(p, "name");
    auto type = opt_text(p, "type");
    auto os = opt_text(p, "os");
    auto scanner = integer_or_zero(p, "scanner");
    auto printer = opt_text(p, "printer");
    auto drawer = integer_or_zero(p, "drawer");
    if (!stored) {
        return db::execute(
            conn,
            "INSERT INTO postes (id, commerce_id, name, type, os, scanner, printer, drawer, updated_at) "
            "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(id) DO NOTHING",
            id, op.commerce_id, name, type, os, scanner, printer, drawer, updated_at);
    }
    if (!(updated_at > *stored)) return {};
    return db::execute(
        conn,
        "UPDATE postes SET name=?2, type=?3, os=?4, scanner=?5, printer=?6, drawer=?7, updated_at=?8 "
        "WHERE id=?1 AND commerce_id=?9",
        id, name, type, os, scanner, printer, drawer, updated_at, op.commerce_id);
}

Status apply_setting_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "paramètre"));
    if (!payload) return {};
    const json& p = *payload;
    std::string key = opt_text(p, "key").value_or(op.entity_id);
    std::string updated_at = text_or_empty(p, "updated_at");
    if (!key.empty() && key.front() == '_') {
        return fail(CoreError::inconsistent_sync_op("paramètre interne « " + key +
                                                    " » : non synchronisable (clé réservée)"));
    }
    TV_TRY(refuse_if_future("paramètre", key, updated_at));
    TV_TRY_ASSIGN(auto stored,
                  stored_updated_at(conn, "SELECT updated_at FROM settings WHERE key=?1 AND commerce_id=?2",
                                    key, op.commerce_id));
    auto value = opt_text(p, "value");
    if (!stored) {
        return db::execute(conn,
                           "INSERT INTO settings (key, commerce_id, value, updated_at) VALUES (?1,?2,?3,?4) "
                           "ON CONFLICT(key, commerce_id) DO NOTHING",
                           key, op.commerce_id, value, updated_at);
    }
    if (!(updated_at > *stored)) return {};
    return db::execute(conn, "UPDATE settings SET value=?3, updated_at=?4 WHERE key=?1 AND commerce_id=?2",
                       key, op.commerce_id, value, updated_at);
}

Status apply_membership_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "adhésion"));
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    std::string updated_at = text_or_empty(p, "updated_at");
    TV_TRY(refuse_if_future("adhésion", id, updated_at));
    TV_TRY(check_owner(conn, "memberships", id, op.commerce_id, "adhésion"));
    auto role = text_or_empty(p, "role");
    auto mstatus = opt_text(p, "mstatus").value_or("Actif");
    int64_t web_access = integer_or_zero(p, "web_access") != 0 ? 1 : 0;
    TV_TRY_ASSIGN(auto stored,
                  stored_updated_at(conn,
                                    "SELECT COALESCE(updated_at,'') FROM memberships WHERE id=?1 AND "
                                    "commerce_id=?2",
                                    id, op.commerce_id));
    if (!stored) {
        // The account is written before its membership in the journal: a
        // membership whose account has not arrived yet waits for it.
        auto account_id = text_or_empty(p, "account_id");
        if (account_id.empty()) {
            return fail(
                sync_rejection_error("adhésion", id, CheckRejection::invalid("aucun compte indiqué")));
        }
        if (!row_exists(conn, "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", account_id)) {
            return hold("adhésion", id, "compte " + account_id + " pas encore répliqué");
        }
        // The account, the inviter and the dates are set once, at creation.
        return db::execute(
            conn,
            "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, invited_by, joined_at, "
            "created_at, updated_at, web_access) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) "
            "ON CONFLICT(id) DO NOTHING",
            id, account_id, op.commerce_id, role, mstatus, opt_text(p, "invited_by"),
            opt_text(p, "joined_at"), text_or_empty(p, "created_at"), updated_at, web_access);
    }
    if (!(updated_at > *stored)) return {};
    return db::execute(
        conn,
        "UPDATE memberships SET role=?2, mstatus=?3, updated_at=?4, web_access=?6 WHERE id=?1 AND "
        "commerce_id=?5",
        id, role, mstatus, updated_at, op.commerce_id, web_access);
}

Status apply_membership_delete(db::Connection& conn, const PendingOp& op) {
    const std::string& id = op.entity_id;
    TV_TRY(check_owner(conn, "memberships", id, op.commerce_id, "adhésion"));
    TV_TRY(db::execute(conn,
                       "DELETE FROM membership_permissions WHERE membership_id=?1 AND "
                       "EXISTS(SELECT 1 FROM memberships WHERE id=?1 AND commerce_id=?2)",
                       id, op.commerce_id));
    return db::execute(conn, "DELETE FROM memberships WHERE id=?1 AND commerce_id=?2", id, op.commerce_id);
}

Status apply_membership_perms_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "overrides"));
    if (!payload) return {};
    const json& p = *payload;
    std::string membership_id = opt_text(p, "membership_id").value_or(op.entity_id);
    TV_TRY(check_owner(conn, "memberships", membership_id, op.commerce_id, "adhésion"));
    TV_TRY_ASSIGN(bool found,
                  exists(conn, "SELECT EXISTS(SELECT 1 FROM memberships WHERE id=?1 AND commerce_id=?2)",
                         membership_id, op.commerce_id));
    if (!found)
        return hold("overrides", membership_id, "adhésion " + membership_id + " pas encore répliquée");
    // The record carries the membership's whole set of overrides and replaces it.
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
        if (row_exists(conn, "SELECT EXISTS(SELECT 1 FROM membership_permissions WHERE id=?1)", *perm_id)) {
            return fail(
                CoreError::inconsistent_sync_op("override " + *perm_id + " appartient à une autre adhésion"));
        }
        TV_TRY(
            db::execute(conn,
                        "INSERT INTO membership_permissions (id, membership_id, permission, granted, set_by, "
                        "set_at) VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT(id) DO NOTHING",
                        *perm_id, membership_id, text_or_empty(e, "permission"),
                        integer_or_zero(e, "granted"), opt_text(e, "set_by"), text_or_empty(e, "set_at")));
    }
    return {};
}

Status apply_audit_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "audit"));
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    TV_TRY(check_owner(conn, "audit_log", id, op.commerce_id, "trace d'audit"));
    auto account_id = opt_text(p, "account_id");
    if (account_id && !account_id->empty()) {
        TV_TRY_ASSIGN(bool member, exists(conn,
                                          "SELECT EXISTS(SELECT 1 FROM memberships WHERE account_id=?1 AND "
                                          "commerce_id=?2)",
                                          *account_id, op.commerce_id));
        if (!member && row_exists(conn, "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", *account_id)) {
            return fail(CoreError::inconsistent_sync_op("trace d'audit " + id + " attribuée à " +
                                                        *account_id +
                                                        ", qui n'est pas membre de ce commerce"));
        }
    }
    auto provenance = opt_text(p, "_provenance");
    if (provenance && provenance->empty()) provenance.reset();
    return db::execute(
        conn,
        "INSERT INTO audit_log (id, commerce_id, account_id, account_name, action, detail, entity_ref, "
        "amount, created_at, pushed_by) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) "
        "ON CONFLICT(id) DO NOTHING",
        id, op.commerce_id, account_id, text_or_empty(p, "account_name"), text_or_empty(p, "action"),
        text_or_empty(p, "detail"), opt_text(p, "entity_ref"), opt_number(p, "amount"),
        text_or_empty(p, "created_at"), provenance);
}

}  // namespace tarveno::sync::apply
