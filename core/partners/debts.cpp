/*
 * Runs payments and due dates of supplier debts through the shared balance functions, with
 * kSupplierDebtBalance choosing the rows, the permission and the direction of the money.
 * Validation, the transaction and the handling of the idempotency key all belong to pay_balance,
 * so a rule changed there applies to customer credits as well.
 */
#include "core/partners/debts.hpp"

#include "core/partners/balance.hpp"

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
    // Hands the balance result over under the debt's own field names, moving the strings since
    // `done` ends here.
    return DebtPaymentDone{std::move(done.balance_id), std::move(done.payment_id), done.remaining,
                           std::move(done.status)};
}

Status set_debt_due_date(db::Connection& conn, const MemberContext& caller, std::string_view debt_id,
                         const std::optional<std::string>& due_date) {
    return set_balance_due_date(conn, kSupplierDebtBalance, caller, debt_id, due_date);
}

}  // namespace tarveno
