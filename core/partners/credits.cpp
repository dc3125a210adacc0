#include "core/partners/credits.hpp"

#include <algorithm>

#include "core/base/dates.hpp"
#include "core/cash/amounts.hpp"
#include "core/cash/session.hpp"
#include "core/cash/treasury.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/idempotency.hpp"
#include "core/partners/common.hpp"
#include "core/sync/capture/customer.hpp"
#include "core/sync/capture/treasury.hpp"

namespace tarveno {

namespace {

constexpr std::string_view kScope = "credit_payment";

struct CreditRow {
    double remaining = 0;
    double paid = 0;
};

// The credit under the write lock; missing or of another commerce is not found.
Result<CreditRow> read_credit(db::Connection& conn, const std::string& credit_id, const std::string& commerce_id) {
    db::Stmt st = conn.prepare("SELECT remaining, paid, commerce_id FROM customer_credits WHERE id=?1");
    st.bind(1, credit_id);
    TV_TRY_ASSIGN(bool found, st.step());
    if (!found || st.opt_text(2) != commerce_id) return fail(CoreError::not_found());
    return CreditRow{st.opt_f64(0).value_or(0), st.opt_f64(1).value_or(0)};
}

// The earlier payment made under the key in the commerce, answered as it
// stands now.
Result<std::optional<CreditPaymentDone>> find_replay(db::Connection& conn, const std::string& key,
                                                     const std::string& commerce_id) {
    db::Stmt st = conn.prepare(
        "SELECT p.id, p.credit_id FROM customer_credit_payments p\n"
        " JOIN customer_credits c ON c.id = p.credit_id\n"
        " WHERE p.idempotency_key=?1 AND c.commerce_id=?2");
    st.bind_all(key, commerce_id);
    TV_TRY_ASSIGN(bool found, st.step());
    if (!found) return std::optional<CreditPaymentDone>{};
    CreditPaymentDone done;
    done.payment_id = st.text(0);
    done.credit_id = st.text(1);
    db::Stmt credit = conn.prepare("SELECT remaining, status FROM customer_credits WHERE id=?1 AND commerce_id=?2");
    credit.bind_all(done.credit_id, commerce_id);
    TV_TRY_ASSIGN(bool has_credit, credit.step());
    if (!has_credit) return fail(CoreError::not_found());
    done.remaining = credit.opt_f64(0).value_or(0);
    done.status = credit.text(1);
    return std::optional<CreditPaymentDone>(std::move(done));
}

// The reference of the credit's sale, when it has one.
Result<std::optional<std::string>> read_sale_ref(db::Connection& conn, const std::string& credit_id) {
    return db::query_text(conn,
                          "SELECT s.ref FROM customer_credits cc JOIN sales s ON s.id=cc.sale_id"
                          " AND s.commerce_id=cc.commerce_id WHERE cc.id=?1",
                          credit_id);
}

}  // namespace

std::string credit_payment_audit_detail(double amount) {
    return "Encaissement crédit client de " + partners::shortest_amount(amount);
}

Result<CreditPaymentDone> pay_customer_credit(db::Connection& conn, const MemberContext& caller,
                                              const std::string& credit_id, double amount,
                                              const std::string& mode_label,
                                              const std::optional<std::string>& treasury_account_id,
                                              const std::optional<std::string>& idempotency_key) {
    if (!(amount > 0)) return fail(CoreError::validation(std::string(kAmountNotPositiveText)));
    TV_TRY(require_sane_amount(amount));
    TV_TRY(partners::check_caller(conn, caller, PermissionKey::CreateSale));
    TV_TRY(require_account_for_payment_mode(mode_label, treasury_account_id));
    const std::string& commerce = caller.commerce_id;
    TV_TRY_ASSIGN(const partners::MoneyScale scale, partners::money_scale_of(conn, commerce));
    const double paid_now = scale.round(amount);
    // A payment that rounds to nothing in the currency would only move the
    // credit's status.
    if (!(paid_now > 0)) return fail(CoreError::validation(std::string(kAmountNotPositiveText)));
    const std::optional<std::string> account = partners::named_account(treasury_account_id);
    const std::string request_text =
        credit_id + "|" + partners::shortest_amount(amount) + "|" + treasury_account_id.value_or("");
    const std::optional<std::string> key = idempotency_key_or_null(idempotency_key);

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // The key is read under the write lock: of two requests sent at once under
    // one key, the second sees the first's payment and answers it.
    if (key) {
        TV_TRY(check_idempotency_key(conn, commerce, kScope, *key, request_text));
        TV_TRY_ASSIGN(std::optional<CreditPaymentDone> replay, find_replay(conn, *key, commerce));
        if (replay) return std::move(*replay);
    }
    TV_TRY_ASSIGN(CreditRow credit, read_credit(conn, credit_id, commerce));
    if (paid_now > credit.remaining + scale.tolerance) {
        return fail(CoreError::validation("Le paiement dépasse le solde restant (" +
                                          fixed_amount(credit.remaining, scale.decimals) + ")."));
    }
    std::optional<std::string> session;
    if (account) {
        TV_TRY(require_active_treasury_account(conn, commerce, *account));
    } else {
        TV_TRY_ASSIGN(session, find_open_cash_session(conn, commerce, caller.account_id));
        if (!session) return fail(CoreError::validation(std::string(partners::kNoSessionForPaymentText)));
    }
    TV_TRY_ASSIGN(std::optional<std::string> sale_ref, read_sale_ref(conn, credit_id));
    const std::string label = sale_ref ? "Encaissement crédit " + *sale_ref : "Encaissement crédit client";
    const std::string now = now_rfc3339();
    const std::string payment_id = new_money_id("CRP-");
    const double new_paid = scale.round(credit.paid + paid_now);
    const double new_remaining = scale.round(std::max(credit.remaining - paid_now, 0.0));
    const std::string status = new_remaining > scale.tolerance ? "Partiel" : "Soldé";

    TV_TRY(db::execute(conn,
                       "INSERT INTO customer_credit_payments\n"
                       " (id, credit_id, amount, mode_label, treasury_account_id, paid_by, ref, paid_at,"
                       " idempotency_key)\n VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                       payment_id, credit_id, paid_now, mode_label, account, caller.account_id, sale_ref, now, key));
    TV_TRY(db::execute(conn,
                       "UPDATE customer_credits SET paid=?2, remaining=?3, status=?4, updated_at=?5 WHERE id=?1",
                       credit_id, new_paid, new_remaining, status, now));
    std::optional<std::string_view> account_view;
    if (account) account_view = *account;
    std::optional<std::string_view> ref_view;
    if (sale_ref) ref_view = *sale_ref;
    TV_TRY(sync::capture_credit_payment(conn, commerce, payment_id, credit_id, paid_now, mode_label, account_view,
                                        caller.account_id, ref_view, now));
    if (account) {
        TV_TRY(credit_treasury_account(conn, commerce, *account, paid_now, now));
        TV_TRY(sync::record_treasury_movement(conn, commerce, *account, paid_now, "credit_payment",
                                              sync::MovementRoot{"credit_payment", payment_id}, label,
                                              caller.account_id, caller.account_name, now));
    } else {
        TV_TRY(partners::insert_session_cash_movement(conn, commerce, *session, sale_ref, "Encaissement", label,
                                                      paid_now, caller.account_id, now, "credit_payment",
                                                      payment_id));
    }
    // The sale follows on the money grid (its columns hold three decimals).
    TV_TRY(db::execute(conn,
                       "UPDATE sales SET received=ROUND(received+?2,3), remaining=MAX(0,ROUND(remaining-?2,3)),"
                       " updated_at=?3\n WHERE id=(SELECT sale_id FROM customer_credits WHERE id=?1) AND commerce_id=?4",
                       credit_id, paid_now, now, commerce));
    TV_TRY(db::execute(conn,
                       "UPDATE sales\n SET state = CASE WHEN remaining <= ?3 THEN 'Soldé' ELSE 'Partiel' END,\n"
                       " updated_at = ?2\n WHERE id = (SELECT sale_id FROM customer_credits WHERE id=?1)"
                       " AND commerce_id=?4\n"
                       " AND state IN ('Ouvert', 'Partiel', 'Crédit', 'Paiement partiel', 'Partiellement remboursée')",
                       credit_id, now, scale.tolerance, commerce));
    if (key) TV_TRY(record_idempotency_key(conn, commerce, kScope, *key, payment_id, request_text));
    TV_TRY(write_audit_line(conn, caller, "credit_payment", credit_payment_audit_detail(amount), credit_id, amount));
    TV_TRY(txn.commit());
    return CreditPaymentDone{credit_id, payment_id, new_remaining, status};
}

Status set_credit_due_date(db::Connection& conn, const MemberContext& caller, std::string_view credit_id,
                           const std::optional<std::string>& due_date) {
    return partners::set_due_date(conn, caller, PermissionKey::CreateSale, "customer_credits", "customer_credit",
                                  credit_id, due_date, kCreditNotFoundText);
}

}  // namespace tarveno
