#include "core/partners/debts.hpp"

#include <cmath>

#include <algorithm>

#include "core/base/dates.hpp"
#include "core/cash/amounts.hpp"
#include "core/cash/session.hpp"
#include "core/cash/treasury.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/idempotency.hpp"
#include "core/partners/common.hpp"
#include "core/sync/capture/supplier.hpp"
#include "core/sync/capture/treasury.hpp"

namespace tarveno {

namespace {

std::unexpected<CheckRejection> invalid(std::string text) {
    return std::unexpected(CheckRejection::invalid(std::move(text)));
}

constexpr std::string_view kScope = "debt_payment";

struct DebtRow {
    double remaining = 0;
    double paid = 0;
};

// The debt under the write lock; missing or of another commerce is not found.
Result<DebtRow> read_debt(db::Connection& conn, const std::string& debt_id, const std::string& commerce_id) {
    db::Stmt st = conn.prepare("SELECT remaining, paid, commerce_id FROM supplier_debts WHERE id=?1");
    st.bind(1, debt_id);
    TV_TRY_ASSIGN(bool found, st.step());
    if (!found || st.opt_text(2) != commerce_id) return fail(CoreError::not_found());
    return DebtRow{st.opt_f64(0).value_or(0), st.opt_f64(1).value_or(0)};
}

Result<std::optional<DebtPaymentDone>> find_replay(db::Connection& conn, const std::string& key,
                                                   const std::string& commerce_id) {
    db::Stmt st = conn.prepare(
        "SELECT p.id, p.debt_id FROM supplier_debt_payments p\n"
        " JOIN supplier_debts d ON d.id = p.debt_id\n"
        " WHERE p.idempotency_key=?1 AND d.commerce_id=?2");
    st.bind_all(key, commerce_id);
    TV_TRY_ASSIGN(bool found, st.step());
    if (!found) return std::optional<DebtPaymentDone>{};
    DebtPaymentDone done;
    done.payment_id = st.text(0);
    done.debt_id = st.text(1);
    db::Stmt debt = conn.prepare("SELECT remaining, status FROM supplier_debts WHERE id=?1 AND commerce_id=?2");
    debt.bind_all(done.debt_id, commerce_id);
    TV_TRY_ASSIGN(bool has_debt, debt.step());
    if (!has_debt) return fail(CoreError::not_found());
    done.remaining = debt.opt_f64(0).value_or(0);
    done.status = debt.text(1);
    return std::optional<DebtPaymentDone>(std::move(done));
}

}  // namespace

std::string debt_payment_audit_detail(double amount) {
    return "Paiement fournisseur de " + partners::shortest_amount(amount);
}

Result<DebtPaymentDone> pay_supplier_debt(db::Connection& conn, const MemberContext& caller,
                                          const std::string& debt_id, double amount, const std::string& mode_label,
                                          const std::optional<std::string>& treasury_account_id,
                                          const std::optional<std::string>& idempotency_key) {
    if (!(amount > 0)) return fail(CoreError::validation(std::string(kAmountNotPositiveText)));
    TV_TRY(require_sane_amount(amount));
    TV_TRY(partners::check_caller(conn, caller, PermissionKey::PaySuppliers));
    TV_TRY(require_account_for_payment_mode(mode_label, treasury_account_id));
    const std::string& commerce = caller.commerce_id;
    TV_TRY_ASSIGN(const partners::MoneyScale scale, partners::money_scale_of(conn, commerce));
    const double paid_now = scale.round(amount);
    if (!(paid_now > 0)) return fail(CoreError::validation(std::string(kAmountNotPositiveText)));
    const std::optional<std::string> account = partners::named_account(treasury_account_id);
    const std::string request_text =
        debt_id + "|" + partners::shortest_amount(amount) + "|" + treasury_account_id.value_or("");
    const std::optional<std::string> key = idempotency_key_or_null(idempotency_key);

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    if (key) {
        TV_TRY(check_idempotency_key(conn, commerce, kScope, *key, request_text));
        TV_TRY_ASSIGN(std::optional<DebtPaymentDone> replay, find_replay(conn, *key, commerce));
        if (replay) return std::move(*replay);
    }
    TV_TRY_ASSIGN(DebtRow debt, read_debt(conn, debt_id, commerce));
    if (paid_now > debt.remaining + scale.tolerance) {
        return fail(CoreError::validation("Le paiement dépasse le solde restant (" +
                                          fixed_amount(debt.remaining, scale.decimals) + ")."));
    }
    std::optional<std::string> session;
    if (account) {
        TV_TRY(check_active_account_balance(conn, commerce, *account, paid_now));
    } else {
        TV_TRY_ASSIGN(session, find_open_cash_session(conn, commerce, caller.account_id));
        if (!session) return fail(CoreError::validation(std::string(partners::kNoSessionForPaymentText)));
        TV_TRY(check_cash_available(conn, commerce, *session, paid_now));
    }
    TV_TRY_ASSIGN(std::optional<std::string> purchase_ref,
                  db::query_text(conn,
                                 "SELECT p.ref FROM supplier_debts d JOIN purchases p ON p.id=d.purchase_id"
                                 " AND p.commerce_id=d.commerce_id WHERE d.id=?1",
                                 debt_id));
    const std::string label = purchase_ref ? "Paiement fournisseur " + *purchase_ref : "Paiement fournisseur";
    const std::string now = now_rfc3339();
    const std::string payment_id = new_money_id("DPY-");
    const double new_paid = scale.round(debt.paid + paid_now);
    const double new_remaining = scale.round(std::max(debt.remaining - paid_now, 0.0));
    const std::string status = new_remaining <= scale.tolerance ? "Soldée" : "Partiel";

    TV_TRY(db::execute(conn,
                       "INSERT INTO supplier_debt_payments\n"
                       " (id, debt_id, amount, mode_label, treasury_account_id, paid_by, ref, paid_at,"
                       " idempotency_key)\n VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                       payment_id, debt_id, paid_now, mode_label, account, caller.account_id, purchase_ref, now,
                       key));
    TV_TRY(db::execute(conn, "UPDATE supplier_debts SET paid=?2, remaining=?3, status=?4, updated_at=?5 WHERE id=?1",
                       debt_id, new_paid, new_remaining, status, now));
    std::optional<std::string_view> account_view;
    if (account) account_view = *account;
    std::optional<std::string_view> ref_view;
    if (purchase_ref) ref_view = *purchase_ref;
    TV_TRY(sync::capture_debt_payment(conn, commerce, payment_id, debt_id, paid_now, mode_label, account_view,
                                      caller.account_id, ref_view, now));
    if (account) {
        TV_TRY(debit_treasury_account(conn, commerce, *account, paid_now, now));
        TV_TRY(sync::record_treasury_movement(conn, commerce, *account, -paid_now, "debt_payment",
                                              sync::MovementRoot{"debt_payment", payment_id}, label,
                                              caller.account_id, caller.account_name, now));
    } else {
        TV_TRY(partners::insert_session_cash_movement(conn, commerce, *session, purchase_ref, "Sortie", label,
                                                      -paid_now, caller.account_id, now, "debt_payment",
                                                      payment_id));
    }
    // The purchase follows on the money grid; its state does not change.
    TV_TRY(db::execute(conn,
                       "UPDATE purchases SET paid=ROUND(paid+?2,3), remaining=MAX(0,ROUND(remaining-?2,3))\n"
                       " WHERE id=(SELECT purchase_id FROM supplier_debts WHERE id=?1) AND commerce_id=?3",
                       debt_id, paid_now, commerce));
    if (key) TV_TRY(record_idempotency_key(conn, commerce, kScope, *key, payment_id, request_text));
    TV_TRY(write_audit_line(conn, caller, "supplier_payment", debt_payment_audit_detail(amount), debt_id, amount));
    TV_TRY(txn.commit());
    return DebtPaymentDone{debt_id, payment_id, new_remaining, status};
}

Status set_debt_due_date(db::Connection& conn, const MemberContext& caller, std::string_view debt_id,
                         const std::optional<std::string>& due_date) {
    return partners::set_due_date(conn, caller, PermissionKey::PaySuppliers, "supplier_debts",
                                  "supplier_debt", debt_id, due_date, kDebtNotFoundText);
}

CheckOutcome validate_supplier_debt(db::Connection& conn, const SupplierDebtCheck& debt) {
    using partners::shortest_amount;
    const auto tolerance = money_tolerance(conn, debt.commerce_id);
    if (!tolerance) return unreadable_check_data(tolerance.error());
    const double h = *tolerance;
    const std::pair<std::string_view, double> amounts[] = {
        {"initial", debt.initial}, {"payé", debt.paid}, {"reste dû", debt.remaining}};
    for (const auto& [label, value] : amounts) {
        if (!std::isfinite(value) || value < 0) {
            return invalid(std::string(label) + " invalide (" + shortest_amount(value) + ") sur cette dette");
        }
    }
    if (debt.paid > debt.initial + h) {
        return invalid("payé " + shortest_amount(debt.paid) + " supérieur à la dette " +
                       shortest_amount(debt.initial));
    }
    if (debt.remaining > debt.initial + h) {
        return invalid("reste dû " + shortest_amount(debt.remaining) + " supérieur à la dette " +
                       shortest_amount(debt.initial));
    }
    if (debt.supplier_id && !debt.supplier_id->empty()) {
        TV_TRY(check_reference_if_present(conn, "suppliers", *debt.supplier_id, debt.commerce_id, "fournisseur"));
    }
    if (debt.purchase_id && !debt.purchase_id->empty()) {
        TV_TRY(check_reference_if_present(conn, "purchases", *debt.purchase_id, debt.commerce_id, "achat"));
    }
    return {};
}

CheckOutcome validate_debt_payment(db::Connection& conn, const DebtPaymentCheck& payment) {
    if (!std::isfinite(payment.amount) || !(payment.amount > 0)) {
        return invalid("montant de règlement invalide (" + partners::shortest_amount(payment.amount) + ")");
    }
    TV_TRY(check_reference_if_present(conn, "supplier_debts", payment.debt_id, payment.commerce_id, "dette"));
    if (payment.treasury_account_id && !payment.treasury_account_id->empty()) {
        TV_TRY(check_reference(conn, "treasury_accounts", *payment.treasury_account_id, payment.commerce_id,
                               "compte"));
    }
    return {};
}

}  // namespace tarveno
