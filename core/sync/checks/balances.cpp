/*
 * Decides whether a pulled credit, debt or debt payment is coherent enough to be written. Amounts
 * are tested first and references afterwards, and the first failed test ends the check with its
 * rejection. The balance kind supplies the tables and the wording, so one function serves both
 * customer credits and supplier debts.
 */
#include "core/sync/checks/balances.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "core/base/json.hpp"
#include "core/commerce/currency.hpp"

namespace tarveno {

CheckOutcome validate_balance(db::Connection& conn, const sync::BalanceRows& kind,
                              const BalanceCheck& balance) {
    auto invalid = [](std::string text) { return std::unexpected(CheckRejection::invalid(std::move(text))); };
    const auto tolerance = money_tolerance(conn, balance.commerce_id);
    // A tolerance that cannot be read is reported as unreadable data, not as a fault of the
    // record.
    if (!tolerance) return unreadable_check_data(tolerance.error());
    const double h = *tolerance;
    const std::pair<std::string_view, double> amounts[] = {
        {"initial", balance.initial}, {"payé", balance.paid}, {"reste dû", balance.remaining}};
    for (const auto& [label, value] : amounts) {
        // NaN compares false with everything, so the sign test alone would let it through. Zero is
        // accepted for all three amounts.
        if (!std::isfinite(value) || value < 0) {
            return invalid(std::string(label) + " invalide (" + plain_number(value) + ") sur cette " +
                           std::string(kind.noun));
        }
    }
    const std::string above_initial =
        " supérieur à la " + std::string(kind.noun) + " " + plain_number(balance.initial);
    // With an initial amount of 100 and a tolerance of 0.5, a paid amount of 100.5 passes and
    // 100.6 is rejected.
    if (balance.paid > balance.initial + h)
        return invalid("payé " + plain_number(balance.paid) + above_initial);
    if (balance.remaining > balance.initial + h) {
        return invalid("reste dû " + plain_number(balance.remaining) + above_initial);
    }
    // An empty id counts as no party at all, so no lookup is made for it.
    if (balance.party_id && !balance.party_id->empty()) {
        TV_TRY(check_reference_if_present(conn, kind.party_table, *balance.party_id, balance.commerce_id,
                                          kind.party_label));
    }
    if (balance.document_id && !balance.document_id->empty()) {
        TV_TRY(check_reference_if_present(conn, kind.document_table, *balance.document_id,
                                          balance.commerce_id, kind.document_label));
    }
    return {};
}

CheckOutcome validate_debt_payment(db::Connection& conn, const DebtPaymentCheck& payment) {
    // Unlike a balance, a payment of exactly 0 is rejected, and no tolerance applies.
    if (!std::isfinite(payment.amount) || !(payment.amount > 0)) {
        return std::unexpected(
            CheckRejection::invalid("montant de règlement invalide (" + plain_number(payment.amount) + ")"));
    }
    TV_TRY(check_reference_if_present(conn, "supplier_debts", payment.debt_id, payment.commerce_id, "dette"));
    if (payment.treasury_account_id && !payment.treasury_account_id->empty()) {
        // The stricter reference check is used here: a missing account stops the payment, whereas
        // a missing debt does not.
        TV_TRY(check_reference(conn, "treasury_accounts", *payment.treasury_account_id, payment.commerce_id,
                               "compte"));
    }
    return {};
}

}  // namespace tarveno
