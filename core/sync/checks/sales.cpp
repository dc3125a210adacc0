/*
 * Judges the figures of a sale or of a return against one another and against rows already in the
 * database. For a sale, the lines give the sum that the subtotal, discount and total must match,
 * the payments then have to explain what was received and left to pay, and the customer and seller
 * come last. A return is compared with the stored sale and its stored lines. Both take their money
 * tolerance from the commerce's currency and stop at the first refusal, so a waiting outcome says
 * nothing about the steps after it.
 */
#include "core/sync/checks/sales.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/base/json.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"

namespace tarveno {

namespace {

// Payments under this label count as money still owed, not as money received. The match is exact,
// so changing the text here would turn credit payments in existing records into receipts.
constexpr std::string_view kCreditLabel = "Crédit client";

// |a - b| within the tolerance; false when either is not finite.
bool agree(double a, double b, double tol) {
    return std::isfinite(a) && std::isfinite(b) && std::fabs(a - b) <= tol;
}

std::string num(double v) {
    return plain_number(v);
}

// Reads a boolean first column; none when the read fails.
template <class... Args>
std::optional<bool> query_flag(db::Connection& conn, std::string_view sql, const Args&... args) {
    auto v = db::query_i64(conn, sql, args...);
    if (!v) return std::nullopt;
    // The outer result tells whether the read worked and the inner one whether it gave a value; a
    // missing value reads as false.
    return v->value_or(0) != 0;
}

}  // namespace

// The text is copied byte by byte and only quotes, backslashes, newlines, carriage returns and
// tabs are escaped, so accented letters stay readable. A database failure prints under its own
// prefix, ErreurBase.
std::string rejection_debug(const CheckRejection& rejection) {
    std::string out;
    switch (rejection.kind) {
        case CheckRejection::Kind::Invalid: out = "Invalide(\""; break;
        case CheckRejection::Kind::Pending: out = "EnAttente(\""; break;
        case CheckRejection::Kind::Failed: out = "ErreurBase(\""; break;
    }
    for (char c : rejection.text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += "\")";
    return out;
}

namespace {

// One line: a positive quantity, a price that is not negative, a total that
// agrees with them, and a product of the sale's commerce.
CheckOutcome check_sale_line(db::Connection& conn, const SaleCheckLine& line, std::string_view commerce_id,
                             const MoneyScale& money) {
    const double tol = money.tolerance;
    // Zero is refused along with negative quantities, whereas a unit price of zero is accepted
    // below.
    if (!std::isfinite(line.qty) || !(line.qty > 0)) {
        return std::unexpected(CheckRejection::invalid(
            fmt::format("quantité invalide ({}) sur le produit {}", num(line.qty), line.product_id)));
    }
    if (!std::isfinite(line.unit_price) || line.unit_price < 0) {
        return std::unexpected(CheckRejection::invalid(fmt::format("prix unitaire négatif sur le produit {}", line.product_id)));
    }
    // Both ways of totalling are accepted because they can differ by more than the tolerance. With
    // 2 decimals, 4 × 0.333 gives 1.332 plainly and 1.32 when the price is rounded first; declared
    // totals of 1.33 and 1.32 both pass, and 1.35 is refused.
    const double plain = line.qty * line.unit_price;
    // What a sale of this system stores: the price in minor units, times
    // the quantity, rounded to minor units.
    const double computed = money.from_minor(line_minor(line.qty, line.unit_price, money));
    if (!std::isfinite(line.line_total) || !std::isfinite(plain) ||
        !(agree(line.line_total, plain, tol) || agree(line.line_total, computed, tol))) {
        return std::unexpected(CheckRejection::invalid(fmt::format("ligne incohérente sur le produit {} : {} ≠ {} × {}",
                                                   line.product_id, num(line.line_total), num(line.qty),
                                                   num(line.unit_price))));
    }
    // The product is looked up only once the figures of the line agree, so a wrong figure is
    // refused even when the product is not here.
    return check_reference(conn, "products", line.product_id, commerce_id, "produit");
}

// The lines, then the subtotal they add up to, the discount and the total.
CheckOutcome check_sale_amounts(db::Connection& conn, const SaleCheck& sale, const MoneyScale& money) {
    const double tol = money.tolerance;
    double s = 0;
    for (const auto& line : sale.lines) {
        if (auto ok = check_sale_line(conn, line, sale.commerce_id, money); !ok) return ok;
        // The sum takes the declared line totals, not recomputed ones, so a line accepted under
        // either way of rounding adds up to the subtotal that was built from it.
        s += line.line_total;
    }
    if (!std::isfinite(sale.subtotal) || !std::isfinite(s) || !agree(sale.subtotal, s, tol)) {
        return std::unexpected(CheckRejection::invalid(
            fmt::format("sous-total déclaré {} ≠ somme des lignes {}", num(sale.subtotal), num(s))));
    }
    // A negative discount would raise the total above the sum of the lines.
    if (sale.discount < 0 || !std::isfinite(sale.discount)) return std::unexpected(CheckRejection::invalid("remise négative"));
    if (sale.discount > s + tol) {
        return std::unexpected(CheckRejection::invalid(
            fmt::format("remise {} supérieure au sous-total {}", num(sale.discount), num(s))));
    }
    // The net starts from the sum of the lines rather than the declared subtotal, so the tolerance
    // already granted to the subtotal is not added to that of the total. Lines of 10.00 with a
    // discount of 1.50 need a total of 8.50.
    const double net = s - sale.discount;
    if (!std::isfinite(sale.total) || !std::isfinite(net) || !agree(sale.total, net, tol)) {
        return std::unexpected(CheckRejection::invalid(fmt::format("total déclaré {} ≠ sous-total {} - remise {}", num(sale.total),
                                                   num(s), num(sale.discount))));
    }
    return {};
}

// One payment: a positive amount, and an account of the commerce that is
// active and taken as a means of payment, when it names one.
CheckOutcome check_sale_payment(db::Connection& conn, const SaleCheckPayment& pay, std::string_view commerce_id) {
    if (!std::isfinite(pay.amount) || !(pay.amount > 0)) {
        return std::unexpected(CheckRejection::invalid(fmt::format("montant de paiement invalide ({})", num(pay.amount))));
    }
    // A payment that names no account is judged on its amount alone.
    if (!pay.treasury_account_id) return {};
    const std::string& account = *pay.treasury_account_id;
    if (auto ref = check_reference(conn, "treasury_accounts", account, commerce_id, "compte"); !ref) return ref;
    // This runs after the reference check, so an account that is missing here gets that check's
    // answer and not the refusal below, which is meant for an account that is present but cannot
    // take payments.
    auto usable = query_flag(conn,
                             "SELECT EXISTS(SELECT 1 FROM treasury_accounts\n"
                             "             WHERE id=?1 AND active=1 AND deleted=0 AND as_payment=1)",
                             account);
    if (!usable || !*usable) {
        return std::unexpected(CheckRejection::invalid(fmt::format(
            "compte {} inactif, supprimé ou non autorisé comme moyen de paiement", account)));
    }
    return {};
}

// The payments, then what the sale declares received (the payments other
// than credit, up to the total) and left to pay.
CheckOutcome check_sale_payments(db::Connection& conn, const SaleCheck& sale, const MoneyScale& money) {
    const double tol = money.tolerance;
    double p = 0;
    int64_t p_minor = 0;
    for (const auto& pay : sale.payments) {
        if (auto ok = check_sale_payment(conn, pay, sale.commerce_id); !ok) return ok;
        // Credit payments have still gone through the payment check above; they are only left out
        // of the two sums. Each other payment is added both as declared and rounded to minor
        // units.
        if (pay.mode_label != kCreditLabel) {
            p += pay.amount;
            p_minor = add_minor(p_minor, money.to_minor(pay.amount));
        }
    }
    // What was handed over may exceed the total, and only the part up to the total counts as
    // received. For a total of 80, 100 in cash gives 80, while 30 in cash and 50 on credit gives
    // 30.
    double expected = std::min(p, sale.total);
    if (std::isnan(expected)) expected = p;
    // Rounding each payment can move the sum beyond the tolerance: with 2 decimals, three payments
    // of 0.333 make 0.999 plainly and 0.99 rounded, so a declared 0.99 passes only through this
    // second figure.
    const double expected_rounded = std::min(money.from_minor(p_minor), sale.total);
    if (sale.received < 0 || !std::isfinite(sale.received) || !std::isfinite(expected) ||
        !(agree(sale.received, expected, tol) || agree(sale.received, expected_rounded, tol))) {
        return std::unexpected(CheckRejection::invalid(
            fmt::format("encaissé déclaré {} ≠ somme des règlements {}", num(sale.received), num(expected))));
    }
    // Credit left out above has to reappear as money left to pay. With 30 received on a total of
    // 80, the sale must declare 50 remaining.
    const double covered = sale.received + sale.remaining;
    if (!std::isfinite(sale.remaining) || !std::isfinite(covered) || !agree(covered, sale.total, tol)) {
        return std::unexpected(CheckRejection::invalid(fmt::format("couverture incohérente : encaissé {} + reste dû {} ≠ total {}",
                                                   num(sale.received), num(sale.remaining), num(sale.total))));
    }
    return {};
}

// The customer, a row of the commerce; the seller, when the account exists
// here, a member of the commerce. A known account without a membership here
// waits: its membership may be held here (waiting for its account) or not
// pulled yet (later in the same push, or refused by the relay for now), and
// a person may be made a member at any time, so no read here proves that the
// sale will never have its seller.
CheckOutcome check_sale_parties(db::Connection& conn, const SaleCheck& sale) {
    if (sale.client_id) {
        if (auto ref = check_reference(conn, "clients", *sale.client_id, sale.commerce_id, "client"); !ref) return ref;
    }
    // A sale without a seller is complete, and an empty identifier counts as none.
    if (!sale.seller_id || sale.seller_id->empty()) return {};
    auto account_exists = query_flag(conn, "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", *sale.seller_id);
    if (!account_exists || !*account_exists) return {};
    auto member = query_flag(conn, "SELECT EXISTS(SELECT 1 FROM memberships WHERE account_id=?1 AND commerce_id=?2)",
                             *sale.seller_id, sale.commerce_id);
    // A failed membership read waits as well, in line with the rule above that no read proves the
    // seller will never come.
    if (!member || !*member) {
        return std::unexpected(CheckRejection::pending(
            fmt::format("le vendeur {} n'est pas membre de ce commerce", *sale.seller_id)));
    }
    return {};
}

}  // namespace

// The scale is built once and handed to the steps that compare money, so lines, totals and
// payments are held to the same tolerance.
CheckOutcome validate_sale(db::Connection& conn, const SaleCheck& sale) {
    const auto decimals = commerce_currency_decimals(conn, sale.commerce_id);
    if (!decimals) return unreadable_check_data(decimals.error());
    const MoneyScale money = MoneyScale::of(*decimals);
    // Without this test a sale with no lines and all amounts at zero would agree with itself and
    // pass.
    if (sale.lines.empty()) return std::unexpected(CheckRejection::invalid("vente sans aucune ligne"));
    if (auto ok = check_sale_amounts(conn, sale, money); !ok) return ok;
    if (auto ok = check_sale_payments(conn, sale, money); !ok) return ok;
    return check_sale_parties(conn, sale);
}

// A read that errors gives a Failed rejection and a row that is absent gives a Pending one, so the
// caller can tell a database fault from a sale or line that has yet to arrive.
CheckOutcome validate_sale_return(db::Connection& conn, const SaleReturnCheck& ret) {
    const auto decimals = commerce_currency_decimals(conn, ret.commerce_id);
    if (!decimals) return unreadable_check_data(decimals.error());
    const int d = *decimals;
    const double h = MoneyScale::of(d).tolerance;

    if (!std::isfinite(ret.refund_amount) || ret.refund_amount < 0) {
        return std::unexpected(CheckRejection::invalid(fmt::format("montant remboursé invalide ({})", num(ret.refund_amount))));
    }
    std::string sale_commerce;
    double sale_total = 0;
    {
        // The inner block ends the statement as soon as the two values are copied out, before the
        // lines prepare statements of their own.
        db::Stmt st = conn.prepare("SELECT commerce_id, total FROM sales WHERE id=?1");
        st.bind(1, ret.sale_id);
        auto row = st.step();
        if (!row) return std::unexpected(CheckRejection::failed("vente", ret.sale_id, row.error()));
        if (!*row) return std::unexpected(CheckRejection::pending(fmt::format("vente {} pas encore répliquée", ret.sale_id)));
        sale_commerce = st.text(0);
        sale_total = st.f64(1);
    }
    // The sale's commerce is settled before the lines, which are then only compared with the sale
    // and need no commerce test of their own.
    if (sale_commerce != ret.commerce_id) {
        return std::unexpected(CheckRejection::invalid(fmt::format("la vente {} appartient à un autre commerce", ret.sale_id)));
    }
    double sum = 0;
    for (const auto& line : ret.lines) {
        if (!std::isfinite(line.qty) || !(line.qty > 0)) {
            return std::unexpected(CheckRejection::invalid(fmt::format("quantité retournée invalide ({})", num(line.qty))));
        }
        if (!std::isfinite(line.refund) || line.refund < 0) {
            return std::unexpected(CheckRejection::invalid(fmt::format("remboursement de ligne invalide ({})", num(line.refund))));
        }
        std::string line_sale;
        double sold = 0;
        {
            db::Stmt st = conn.prepare("SELECT sale_id, qty FROM sale_items WHERE id=?1");
            st.bind(1, line.sale_item_id);
            auto row = st.step();
            if (!row) return std::unexpected(CheckRejection::failed("ligne de vente", line.sale_item_id, row.error()));
            if (!*row) {
                return std::unexpected(CheckRejection::pending(
                    fmt::format("ligne de vente {} pas encore répliquée", line.sale_item_id)));
            }
            line_sale = st.text(0);
            sold = st.f64(1);
        }
        // A known line of another sale is a contradiction that waiting cannot cure, so it is
        // refused outright.
        if (line_sale != ret.sale_id) {
            return std::unexpected(CheckRejection::invalid(
                fmt::format("la ligne {} n'appartient pas à la vente {}", line.sale_item_id, ret.sale_id)));
        }
        // The slack is a fixed quantity that absorbs floating-point noise and does not depend on
        // the currency: against 2 sold, 2.00005 passes and 2.001 is refused.
        if (line.qty > sold + 0.0001) {
            return std::unexpected(CheckRejection::invalid(
                fmt::format("quantité retournée ({}) supérieure à la quantité vendue ({}) pour la ligne {}",
                            num(line.qty), num(sold), line.sale_item_id)));
        }
        sum += line.refund;
    }
    // A return without lines has no sum to match, so its amount is bounded only by the sale's
    // total below.
    if (!ret.lines.empty() && (!std::isfinite(sum) || std::fabs(sum - ret.refund_amount) > h)) {
        return std::unexpected(CheckRejection::invalid(
            fmt::format("montant remboursé {} ≠ somme des lignes {}", num(ret.refund_amount), num(sum))));
    }
    if (ret.refund_amount > sale_total + h) {
        return std::unexpected(CheckRejection::invalid(fmt::format("remboursement {} supérieur au total de la vente {}",
                                                   num(ret.refund_amount), num(sale_total))));
    }
    return {};
}

}  // namespace tarveno
