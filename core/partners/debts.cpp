#include "core/partners/debts.hpp"

#include <cmath>

#include "core/commerce/currency.hpp"
#include "core/partners/common.hpp"

namespace tarveno {

namespace {

std::unexpected<CheckRejection> invalid(std::string text) {
    return std::unexpected(CheckRejection::invalide(std::move(text)));
}

}  // namespace

Status set_debt_due_date(db::Connection& conn, const MemberContext& caller, std::string_view debt_id,
                         const std::optional<std::string>& due_date) {
    return partners::set_due_date(conn, caller, PermissionKey::PaiementFournisseur, "supplier_debts",
                                  "supplier_debt", debt_id, due_date, kDebtNotFoundText);
}

CheckOutcome validate_supplier_debt(db::Connection& conn, const SupplierDebtCheck& debt) {
    using partners::shortest_amount;
    const double h = money_tolerance(conn, debt.commerce_id);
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
