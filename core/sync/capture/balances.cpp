/*
 * Builds the change records of a balance's opening, of a payment and of a new due date from the
 * values passed in, and hands each to append_payload. The first two receive their BalanceRows
 * description from the caller, while the due date change looks its own up from the entity type.
 * After that the path is the same: the device id, a JSON object filled through the kind's column
 * list, then the append as the last step, so that an earlier failure leaves no record.
 */
#include "core/sync/capture/balances.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/sync/columns.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"

namespace tarveno::sync {

Status capture_opened_balance(db::Connection& conn, const BalanceRows& kind, const OpenedBalance& b) {
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    const RowShape& row = kind.row();
    nlohmann::json o = nlohmann::json::object();
    field(o, row, "id") = std::string(b.id);
    field(o, row, kind.party_key) = std::string(b.party_id);
    field(o, row, kind.document_key) = json_opt_text(b.document_id);
    field(o, row, "initial") = b.initial;
    // A floating literal, so that the JSON holds 0.0 and not the integer 0. An initial of 500
    // gives paid 0.0 and remaining 500.0.
    field(o, row, "paid") = 0.0;
    field(o, row, "remaining") = b.initial;
    field(o, row, "status") = kind.open_status;
    field(o, row, "due_date") = json_opt_text(b.due_date);
    field(o, row, "created_at") = std::string(b.now);
    return append_payload(conn, b.commerce_id, kind.entity_type, b.id, "insert", o, device, b.now);
}

Status capture_balance_payment(db::Connection& conn, const BalanceRows& kind, const TakenPayment& p) {
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    const RowShape& row = kind.payment_row();
    nlohmann::json o = nlohmann::json::object();
    field(o, row, "id") = std::string(p.id);
    field(o, row, kind.link_key) = std::string(p.balance_id);
    field(o, row, "amount") = p.amount;
    field(o, row, "mode_label") = std::string(p.mode_label);
    field(o, row, "treasury_account_id") = json_opt_text(p.treasury_account_id);
    field(o, row, "paid_by") = std::string(p.paid_by);
    field(o, row, "ref") = json_opt_text(p.ref);
    field(o, row, "paid_at") = std::string(p.paid_at);
    // Keyed by the payment's own type and id; the balance appears only inside the payload, under
    // credit_id or debt_id.
    return append_payload(conn, p.commerce_id, kind.payment_type, p.id, "insert", o, device, p.paid_at);
}

Status capture_due_date(db::Connection& conn, std::string_view commerce_id, std::string_view entity_type,
                        std::string_view entity_id, std::optional<std::string_view> due_date,
                        std::string_view now) {
    // The match is exact and covers balance types only: "credit_payment" finds no kind and is
    // refused like an unknown word.
    const BalanceRows* kind = find_balance_rows(entity_type);
    if (kind == nullptr) {
        return fail(CoreError::internal("échéance d'un enregistrement de type " + std::string(entity_type) +
                                        " : ce type n'a pas d'échéance"));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    const RowShape& row = kind->row();
    nlohmann::json o = nlohmann::json::object();
    // Amounts and status stay out of this payload, so the record says nothing about what is paid
    // or owed.
    field(o, row, "due_date") = json_opt_text(due_date);
    field(o, row, "id") = std::string(entity_id);
    // The due date set here is the newest this installation knows (claimed as
    // such when appended): its own records, pulled back, and any written
    // before it change nothing here.
    return append_payload(conn, commerce_id, entity_type, entity_id, "due_date", o, device, now);
}

}  // namespace tarveno::sync
