/*
 * Decides whether a purchase's declared figures hold together before its supplier and account are
 * looked up. The currency's decimals are read first, because the tolerance of the money
 * comparisons derives from them. The amounts are then compared with one another and with the total
 * of the lines, and the references come last. The first failure ends the check, and no state is
 * kept between calls.
 */
#include "core/sync/checks/purchases.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "core/base/json.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"

namespace tarveno {

namespace {

std::unexpected<CheckRejection> invalid(std::string text) {
    return std::unexpected(CheckRejection::invalid(std::move(text)));
}

}  // namespace

std::vector<int64_t> purchase_line_minor_totals(std::span<const LineFigures> lines, int decimals) {
    std::vector<int64_t> out;
    out.reserve(lines.size());
    for (const LineFigures& line : lines) {
        const int64_t cost = to_minor_units(line.unit_cost, decimals);
        // The cost is already rounded when the quantity is applied, so the result can differ from
        // the plain product. With 2 decimals, 4 × 0.333 becomes 4 × 33 = 132, or 1.32, and a
        // declared amount of 1.33 is refused although the plain product is 1.332.
        const int64_t value =
            std::isfinite(line.qty) ? round_saturated(line.qty * static_cast<double>(cost)) : 0;
        out.push_back(value);
    }
    return out;
}

int64_t sum_minor_totals(std::span<const int64_t> values) {
    int64_t total = 0;
    for (int64_t v : values) total = add_minor(total, v);
    return total;
}

CheckOutcome validate_purchase(db::Connection& conn, const PurchaseCheck& p) {
    const auto currency_decimals = commerce_currency_decimals(conn, p.commerce_id);
    if (!currency_decimals) return unreadable_check_data(currency_decimals.error());
    const int decimals = *currency_decimals;
    const MoneyScale scale = MoneyScale::of(decimals);
    const double h = scale.tolerance;
    const std::pair<std::string_view, double> amounts[] = {
        {"montant", p.amount}, {"payé", p.paid}, {"reste dû", p.remaining}};
    for (const auto& [label, value] : amounts) {
        // Not-a-number compares false with everything, so without the finite test it would pass
        // the comparisons below.
        if (!std::isfinite(value) || value < 0) {
            return invalid(std::string(label) + " invalide (" + plain_number(value) + ") sur cet achat");
        }
    }
    if (p.paid > p.amount + h) {
        return invalid("payé " + plain_number(p.paid) + " supérieur au montant " + plain_number(p.amount));
    }
    if (p.remaining > p.amount + h) {
        return invalid("reste dû " + plain_number(p.remaining) + " supérieur au montant " +
                       plain_number(p.amount));
    }
    // Each part may fit on its own while the two together do not: 70 paid and 40 due both pass
    // against 100, but their sum of 110 is refused.
    if (p.paid + p.remaining > p.amount + h) {
        return invalid("payé " + plain_number(p.paid) + " + reste dû " + plain_number(p.remaining) +
                       " dépassent le montant " + plain_number(p.amount));
    }
    if (!p.lines.empty()) {
        for (const LineFigures& line : p.lines) {
            if (!std::isfinite(line.qty) || !(line.qty > 0)) {
                return invalid("quantité achetée invalide (" + plain_number(line.qty) + ")");
            }
            if (!std::isfinite(line.unit_cost) || line.unit_cost < 0) {
                return invalid("coût unitaire invalide (" + plain_number(line.unit_cost) + ")");
            }
        }
        // The lines are totalled exactly as creation totals them: each cost
        // rounded to the smallest unit, each line rounded again.
        const std::vector<int64_t> minor = purchase_line_minor_totals(p.lines, decimals);
        const double sum = static_cast<double>(sum_minor_totals(minor)) / scale.unit;
        if (!std::isfinite(sum) || std::fabs(sum - p.amount) > h) {
            return invalid("montant déclaré " + plain_number(p.amount) + " ≠ somme des lignes " +
                           plain_number(sum));
        }
    }
    // An empty identifier counts as none given. These lookups come last, so wrong figures are
    // refused whether or not the supplier has arrived.
    if (p.supplier_id && !p.supplier_id->empty()) {
        TV_TRY(check_reference(conn, "suppliers", *p.supplier_id, p.commerce_id, "fournisseur"));
    }
    if (p.treasury_account_id && !p.treasury_account_id->empty()) {
        TV_TRY(check_reference(conn, "treasury_accounts", *p.treasury_account_id, p.commerce_id, "compte"));
    }
    return {};
}

}  // namespace tarveno
