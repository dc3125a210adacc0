/*
 * Lists, reads, creates, updates and deletes the postes of a commerce. The public operations other
 * than get_poste first require the settings permission, and those that write also refuse a deleted
 * commerce. Creation and update validate the name, run the write and the workstation capture
 * through sync::edit_with_capture, then read the row back through get_poste. Deletion uses its own
 * transaction, because it must look for sales and cash sessions before removing the row. Each
 * query filters on the commerce, so a poste of another commerce is treated as missing.
 */
#include "core/members/postes.hpp"

#include "core/auth/hooks.hpp"
#include "core/base/dates.hpp"
#include "core/base/ids.hpp"
#include "core/base/text.hpp"
#include "core/commerce/commerce.hpp"
#include "core/sync/capture/member.hpp"
#include "core/sync/capture/single_row_edit.hpp"

namespace tarveno::members {

namespace {

constexpr std::string_view kNotFoundText = "Poste introuvable.";
constexpr std::string_view kNameRequiredText = "Le nom du poste est requis.";

// The single place that names the permission for this file; listing needs it as much as writing
// does.
Status require_settings(db::Connection& conn, const MemberContext& caller) {
    return require_permission(conn, caller, PermissionKey::EditSettings);
}

// The flags must hold integers: any other stored type fails the read.
Result<Poste> read_poste(const db::Stmt& st) {
    // Columns are read by position: 4 is scanner and 6 is drawer, while 5, the printer, is
    // optional text. Both SELECT lists that feed this function must keep the same order.
    if (st.type(4) != db::ColType::Integer || st.type(6) != db::ColType::Integer) {
        return fail(CoreError::database(0, "type de colonne inattendu dans postes"));
    }
    return Poste{st.text(0),     st.text(1),     st.opt_text(2), st.opt_text(3), st.i64(4) != 0,
                 st.opt_text(5), st.i64(6) != 0, st.text(7),     st.opt_text(8)};
}

// Returns the trimmed name, which is the one to store. A name made only of spaces becomes empty
// and is refused.
Result<std::string> checked_name(const PosteInput& input) {
    std::string name = trim_unicode(input.name);
    if (name.empty()) return fail(CoreError::validation(std::string(kNameRequiredText)));
    return name;
}

}  // namespace

// One row that read_poste rejects fails the whole listing; no partial list is returned.
Result<std::vector<Poste>> list_postes(db::Connection& conn, const MemberContext& caller) {
    TV_TRY(require_settings(conn, caller));
    db::Stmt st = conn.prepare(
        "SELECT id, name, type, os, scanner, printer, drawer, status, last_seen_at\n"
        "         FROM postes WHERE commerce_id = ?1 ORDER BY created_at");
    st.bind(1, caller.commerce_id);
    std::vector<Poste> out;
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TV_TRY_ASSIGN(Poste p, read_poste(st));
        out.push_back(std::move(p));
    }
    return out;
}

// Makes no permission check of its own, so the caller must have made it. A missing row is a
// validation error carrying a text, not the not_found error used for memberships.
Result<Poste> get_poste(db::Connection& conn, std::string_view commerce_id, std::string_view poste_id) {
    db::Stmt st = conn.prepare(
        "SELECT id, name, type, os, scanner, printer, drawer, status, last_seen_at\n"
        "         FROM postes WHERE id = ?1 AND commerce_id = ?2");
    st.bind(1, poste_id).bind(2, commerce_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(CoreError::validation(std::string(kNotFoundText)));
    return read_poste(st);
}

Result<Poste> create_poste(db::Connection& conn, const MemberContext& caller, const PosteInput& input) {
    TV_TRY(require_settings(conn, caller));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    TV_TRY_ASSIGN(std::string name, checked_name(input));
    // The id and the time are fixed before the edit so that the inserted row and its capture use
    // the same values.
    std::string id = new_prefixed_id("POS-");
    std::string now = now_rfc3339();
    TV_TRY(sync::edit_with_capture(
        conn,
        [&] {
            // Parameter 9 is bound once and fills both created_at and updated_at. A new poste
            // starts as 'offline', whatever the input holds.
            return db::execute(
                conn,
                "INSERT INTO postes (id, commerce_id, name, type, os, scanner, printer, drawer, "
                "status, created_at, updated_at)\n"
                "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,'offline',?9,?9)",
                id, caller.commerce_id, name, input.poste_type, input.os, input.scanner, input.printer,
                input.drawer, now);
        },
        [&] { return sync::capture_workstation(conn, caller.commerce_id, id, now); }));
    return get_poste(conn, caller.commerce_id, id);
}

Result<Poste> update_poste(db::Connection& conn, const MemberContext& caller, std::string_view poste_id,
                           const PosteInput& input) {
    TV_TRY(require_settings(conn, caller));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    TV_TRY_ASSIGN(std::string name, checked_name(input));
    std::string now = now_rfc3339();
    TV_TRY(sync::edit_with_capture(
        conn,
        [&]() -> Status {
            // All six input columns are overwritten, so the input must describe the whole poste
            // and not just the fields that change. The status and created_at are left alone.
            TV_TRY(
                db::execute(conn,
                            "UPDATE postes SET name=?3, type=?4, os=?5, scanner=?6, printer=?7, drawer=?8, "
                            "updated_at=?9\n"
                            "         WHERE id=?1 AND commerce_id=?2",
                            poste_id, caller.commerce_id, name, input.poste_type, input.os, input.scanner,
                            input.printer, input.drawer, now));
            // An UPDATE counts the rows it matches, even when the values stay the same, so zero
            // means that no such poste exists in this commerce. The count belongs to the latest
            // write, so it must be read before another one runs.
            if (conn.changes() == 0) return fail(CoreError::validation(std::string(kNotFoundText)));
            return {};
        },
        [&] { return sync::capture_workstation(conn, caller.commerce_id, poste_id, now); }));
    return get_poste(conn, caller.commerce_id, poste_id);
}

Status delete_poste(db::Connection& conn, const MemberContext& caller, std::string_view poste_id) {
    TV_TRY(require_settings(conn, caller));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    // The history check and the deletion run under one write lock, so that a
    // sale or a cash session cannot name the workstation in between.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // Gives 1 as soon as either table names the poste: no sale but one cash session gives 0 OR 1,
    // which is 1, and the deletion is refused.
    TV_TRY_ASSIGN(auto history,
                  db::query_i64(conn,
                                "SELECT EXISTS(SELECT 1 FROM sales WHERE poste_id=?1 AND commerce_id=?2)\n"
                                "              OR EXISTS(SELECT 1 FROM cash_sessions WHERE poste_id=?1 AND "
                                "commerce_id=?2)",
                                poste_id, caller.commerce_id));
    if (history.value_or(0) != 0) {
        return fail(CoreError::validation(
            "Ce poste a un historique (ventes ou caisses) et ne peut pas être supprimé."));
    }
    TV_TRY(
        db::execute(conn, "DELETE FROM postes WHERE id=?1 AND commerce_id=?2", poste_id, caller.commerce_id));
    // An unknown id has no history, so it passes the check above and is only caught here, by a
    // DELETE that removed nothing.
    if (conn.changes() == 0) return fail(CoreError::validation(std::string(kNotFoundText)));
    return txn.commit();
}

}  // namespace tarveno::members
