#include "core/partners/debts.hpp"

#include <cmath>

#include "core/partners/balance.hpp"
#include "core/partners/common.hpp"

namespace tarveno {

std::string debt_payment_audit_detail(double amount) {
    return balance_payment_audit_detail(kSupplierDebtBalance, amount);
}

Result<DebtPaymentDone> pay_supplier_debt(db::Connection& conn, const MemberContext& caller,
                                          const std::string& debt_id, double amount,
                                          const std::string& mode_label,
                                          const std::optional<std::string>& treasury_account_id,
                                          const std::optional<std::string>& idempotency_key) {
    TV_TRY_ASSIGN(BalancePaymentDone done, pay_balance(conn, kSupplierDebtBalance, caller, debt_id, amount,
                                                       mode_label, treasury_account_id, idempotency_key));
    return DebtPaymentDone{std::move(done.balance_id), std::move(done.payment_id), done.remaining,
                           std::move(done.status)};
}

Status set_debt_due_date(db::Connection& conn, const MemberContext& caller, std::string_view debt_id,
                         const std::optional<std::string>& due_date) {
    return set_balance_due_date(conn, kSupplierDebtBalance, caller, debt_id, due_date);
}

CheckOutcome validate_supplier_debt(db::Connection& conn, const SupplierDebtCheck& debt) {
    return validate_balance(conn, kSupplierDebtBalance,
                            BalanceCheck{debt.commerce_id, debt.supplier_id, debt.purchase_id, debt.initial,
                                         debt.paid, debt.remaining});
}

CheckOutcome validate_debt_payment(db::Connection& conn, const DebtPaymentCheck& payment) {
    if (!std::isfinite(payment.amount) || !(payment.amount > 0)) {
        return std::unexpected(CheckRejection::invalid("montant de règlement invalide (" +
                                                       partners::shortest_amount(payment.amount) + ")"));
    }
    TV_TRY(check_reference_if_present(conn, "supplier_debts", payment.debt_id, payment.commerce_id, "dette"));
    if (payment.treasury_account_id && !payment.treasury_account_id->empty()) {
        TV_TRY(check_reference(conn, "treasury_accounts", *payment.treasury_account_id, payment.commerce_id,
                               "compte"));
    }
    return {};
}

}  // namespace tarveno
