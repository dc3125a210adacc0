/*
 * Writes the journal rows of audit_log and, when one cannot be kept, a row in audit_failures
 * instead. write_audit_line does the core work and hands its errors back to a caller that already
 * holds the transaction. append_audit_log opens a transaction around it and turns a failure into a
 * call to record_audit_failure, which gives nothing back. insert_device_attach_audit stands apart:
 * it inserts its row directly, without a member context or a capture call.
 */
#include "core/commerce/audit.hpp"

#include <cmath>

#include "core/commerce/capture_hooks.hpp"
#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/commerce/money.hpp"
#include "core/base/ids.hpp"

namespace tarveno {

void record_audit_failure(db::Connection& conn, std::string_view commerce_id, std::string_view action,
                          std::string_view detail, std::string_view error) {
    // The console line goes out before the database is touched, so a trace remains even when the
    // connection is what fails and the row below cannot be kept.
    std::string line = "ÉCHEC d'écriture d'audit (action=";
    line.append(action);
    line += ", commerce=";
    line.append(commerce_id);
    line += ") : ";
    line.append(error);
    line += " \xE2\x80\x94 detail: ";
    line.append(detail);
    log_line("audit", line);

    // Written under the process's writer lock like every other write.
    auto txn = db::Txn::begin(conn);
    if (!txn) return;
    auto inserted = db::execute(conn,
                                "INSERT INTO audit_failures (id, at, commerce_id, action, detail, error)\n"
                                "         VALUES (?1, strftime('%Y-%m-%dT%H:%M:%SZ','now'), ?2, ?3, ?4, ?5)",
                                new_prefixed_id("AUF-"), commerce_id, action, detail, error);
    if (inserted) (void)txn->commit();
}

Status write_audit_line(db::Connection& conn, const MemberContext& caller, std::string_view action,
                        std::string_view detail, std::optional<std::string_view> entity_ref,
                        std::optional<double> amount) {
    // Outside a transaction the insert would commit by itself, and a capture failing after it
    // could no longer undo it.
    if (!conn.in_transaction()) {
        return fail(CoreError::internal("ligne d'audit écrite hors d'une transaction d'écriture"));
    }
    const std::string id = new_prefixed_id("AUD-");
    const std::string at = now_utc_z();
    // Money columns refuse values off the three-decimal grid.
    std::optional<double> stored_amount;
    // An amount of 12.3456 goes in as 12.346; NaN, an infinity or no amount leaves stored_amount
    // empty.
    if (amount && std::isfinite(*amount)) stored_amount = round_to_grid(*amount);
    TV_TRY(db::execute(conn,
                       "INSERT INTO audit_log (id, commerce_id, account_id, account_name, action, "
                       "detail, entity_ref, amount, "
                       "created_at)\n         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                       id, caller.commerce_id, caller.account_id, caller.account_name, action, detail, entity_ref,
                       stored_amount, at));
    // The line and its change record go together: a line is never kept
    // without the record that carries it to the other devices.
    auto captured = capture_hooks().capture_audit_entry(conn, caller.commerce_id, id, at);
    // Whatever kind of error the slot returns, the caller sees a database error with code 0, and
    // the first error survives only as text after the prefix.
    if (!captured) {
        return fail(CoreError::database(0, "capture_audit: " + fmt_core_error(captured.error())));
    }
    return {};
}

void append_audit_log(db::Connection& conn, const MemberContext& caller, std::string_view action,
                      std::string_view detail, std::optional<std::string_view> entity_ref,
                      std::optional<double> amount) {
    auto txn = db::Txn::begin(conn);
    if (!txn) {
        record_audit_failure(conn, caller.commerce_id, action, detail, txn.error().text);
        return;
    }
    auto written = write_audit_line(conn, caller, action, detail, entity_ref, amount);
    if (written) written = txn->commit();
    if (!written) {
        // The rollback comes first: a failure row written while this transaction was still open
        // would be undone with it.
        txn->rollback();
        record_audit_failure(conn, caller.commerce_id, action, detail, written.error().text);
    }
}

Status insert_device_attach_audit(db::Connection& conn, std::string_view id, std::string_view commerce_id,
                                  std::string_view email, std::string_view detail,
                                  std::string_view created_at) {
    // The commerce id is bound twice, as ?2 for the row's commerce and as ?5 for entity_ref.
    return db::execute(conn,
                       "INSERT INTO audit_log (id, commerce_id, account_id, account_name, action, detail, "
                       "entity_ref, amount, "
                       "created_at)\n             VALUES (?1,?2,'',?3,'cloud_attach',?4,?5,NULL,?6)",
                       id, commerce_id, email, detail, commerce_id, created_at);
}

}  // namespace tarveno
