/*
 * Runs payments and due dates of customer credits through the shared balance functions, passing
 * kCustomerCreditBalance so that the rows, texts and permission used are those of a credit. It
 * opens no transaction and makes no check of its own, so a refusal by pay_balance or
 * set_balance_due_date reaches the caller unchanged.
 */
#include "core/partners/credits.hpp"

#include "core/partners/balance.hpp"

namespace tarveno {

std::string credit_payment_audit_detail(double amount) {
    return balance_payment_audit_detail(kCustomerCreditBalance, amount);
}

Result<CreditPaymentDone> pay_customer_credit(db::Connection& conn, const MemberContext& caller,
                                              const std::string& credit_id, double amount,
                                              const std::string& mode_label,
                                              const std::optional<std::string>& treasury_account_id,
                                              const std::optional<std::string>& idempotency_key) {
    TV_TRY_ASSIGN(BalancePaymentDone done,
                  pay_balance(conn, kCustomerCreditBalance, caller, credit_id, amount, mode_label,
                              treasury_account_id, idempotency_key));
    // Only the field names change between the two results. The strings are moved because `done` is
    // not read again.
    return CreditPaymentDone{std::move(done.balance_id), std::move(done.payment_id), done.remaining,
                             std::move(done.status)};
}

Status set_credit_due_date(db::Connection& conn, const MemberContext& caller, std::string_view credit_id,
                           const std::optional<std::string>& due_date) {
    return set_balance_due_date(conn, kCustomerCreditBalance, caller, credit_id, due_date);
}

}  // namespace tarveno
