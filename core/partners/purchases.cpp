#include "core/partners/purchases.hpp"

#include <cmath>
#include <limits>

#include "core/base/json.hpp"
#include "core/commerce/currency.hpp"
#include "core/partners/common.hpp"
#include "core/sync/capture/catalogue.hpp"

namespace tarveno {

namespace {

// Rounds half away from zero into 64 bits; NaN gives 0, values beyond the
// range the nearest bound.
int64_t round_saturating(double x) {
    if (std::isnan(x)) return 0;
    const double r = std::round(x);
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (r >= kLimit) return std::numeric_limits<int64_t>::max();
    if (r < -kLimit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

int64_t add_saturating(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

std::unexpected<CheckRejection> invalid(std::string text) {
    return std::unexpected(CheckRejection::invalide(std::move(text)));
}

std::string_view text_or_empty(const std::optional<std::string>& t) {
    return t ? std::string_view(*t) : std::string_view{};
}

}  // namespace

std::vector<int64_t> purchase_line_minor_totals(std::span<const LineFigures> lines, int decimals) {
    const double unit = std::pow(10.0, decimals < 0 ? 0 : decimals);
    std::vector<int64_t> out;
    out.reserve(lines.size());
    for (const LineFigures& line : lines) {
        const int64_t cost = std::isfinite(line.unit_cost) ? round_saturating(line.unit_cost * unit) : 0;
        const int64_t value =
            std::isfinite(line.qty) ? round_saturating(line.qty * static_cast<double>(cost)) : 0;
        out.push_back(value);
    }
    return out;
}

int64_t sum_minor_totals(std::span<const int64_t> values) {
    int64_t total = 0;
    for (int64_t v : values) total = add_saturating(total, v);
    return total;
}

std::vector<std::string> purchase_item_request_texts(std::span<const PurchaseLine> lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const PurchaseLine& l : lines) {
        std::string t;
        t.append(text_or_empty(l.product_id)).append(":");
        t.append(text_or_empty(l.variant)).append(":");
        t.append(text_or_empty(l.unit_name)).append(":");
        t.append(plain_number(l.qty)).append(":");
        t.append(plain_number(l.unit_cost));
        out.push_back(std::move(t));
    }
    return out;
}

std::string purchase_request_text(const PurchaseRequest& r) {
    std::string t;
    t.append(text_or_empty(r.supplier_id)).append("|");
    t.append(text_or_empty(r.supplier_name)).append("|");
    t.append(text_or_empty(r.mode_label)).append("|");
    t.append(text_or_empty(r.treasury_account_id)).append("|");
    t.append(r.receive_now ? "true" : "false");
    for (const std::string& line : purchase_item_request_texts(r.items)) t.append("|").append(line);
    return t;
}

bool is_credit_mode(const std::optional<std::string>& mode_label) {
    return mode_label && mode_label->find("Crédit") != std::string::npos;
}

Status stock_in_purchase_line(db::Connection& conn, std::string_view commerce_id,
                              const std::optional<std::string>& product_id,
                              const std::optional<std::string>& variant,
                              const std::optional<std::string>& unit_name, double qty, std::string_view now) {
    if (!product_id) return {};
    const std::string& product = *product_id;
    // One read says whether the product is the commerce's and whether its
    // stock is tracked (a product sold on demand has none).
    db::Stmt st = conn.prepare("SELECT COALESCE(suivi_stock,1), name FROM products WHERE id=?1 AND commerce_id=?2");
    st.bind_all(product, commerce_id);
    TV_TRY_ASSIGN(bool found, st.step());
    if (!found) return fail(CoreError::validation(std::string(kProductUnknownText)));
    if (st.i64(0) == 0) {
        std::string name = st.opt_text(1).value_or(product);
        return fail(CoreError::validation(
            "« " + name +
            " » est vendu à la demande : il n'a pas de stock à réceptionner. Réceptionnez plutôt ce qui sert à "
            "le produire, ou décochez « vendu à la demande » sur sa fiche."));
    }
    double factor = 1.0;
    if (unit_name) {
        // An unknown unit, or a factor not above 0, counts as the base unit.
        db::Stmt fs = conn.prepare("SELECT factor FROM product_units WHERE product_id=?1 AND name=?2 LIMIT 1");
        fs.bind_all(product, *unit_name);
        TV_TRY_ASSIGN(bool has_unit, fs.step());
        if (has_unit) {
            auto v = fs.opt_f64(0);
            if (v && *v > 0 && std::isfinite(*v)) factor = *v;
        }
    }
    const double delta = qty * factor;
    TV_TRY(db::execute(conn, "UPDATE products SET stock=stock+?2 WHERE id=?1 AND commerce_id=?3", product, delta,
                       commerce_id));
    if (variant) {
        TV_TRY(db::execute(conn,
                           "UPDATE product_variants SET stock=COALESCE(stock,0)+?3\n"
                           " WHERE product_id=?1 AND value=?2 AND stock IS NOT NULL",
                           product, *variant, delta));
    }
    std::optional<std::string_view> v;
    if (variant) v = *variant;
    return sync::record_stock_movement(conn, commerce_id, product, v, delta, "purchase", std::nullopt, now);
}

Result<PurchaseSummary> read_purchase_output(db::Connection& conn, std::string_view purchase_id,
                                             std::string_view commerce_id) {
    db::Stmt st = conn.prepare(
        "SELECT p.ref, COALESCE(s.name,''), p.state, p.amount, p.paid, p.remaining\n"
        " FROM purchases p LEFT JOIN suppliers s ON s.id=p.supplier_id AND s.commerce_id=p.commerce_id\n"
        " WHERE p.id=?1 AND p.commerce_id=?2");
    st.bind_all(purchase_id, commerce_id);
    TV_TRY_ASSIGN(bool found, st.step());
    if (!found) return fail(CoreError::not_found());
    PurchaseSummary out;
    out.id = std::string(purchase_id);
    out.purchase_ref = st.text(0);
    out.supplier_name = st.text(1);
    out.state = st.text(2);
    out.amount = st.f64(3);
    out.paid = st.f64(4);
    out.remaining = st.f64(5);
    return out;
}

CheckOutcome validate_purchase(db::Connection& conn, const PurchaseCheck& p) {
    const int decimals = commerce_currency_decimals(conn, p.commerce_id);
    const partners::MoneyScale scale = partners::money_scale_for_decimals(decimals);
    const double h = scale.tolerance;
    const std::pair<std::string_view, double> amounts[] = {
        {"montant", p.amount}, {"payé", p.paid}, {"reste dû", p.remaining}};
    for (const auto& [label, value] : amounts) {
        if (!std::isfinite(value) || value < 0) {
            return invalid(std::string(label) + " invalide (" + plain_number(value) + ") sur cet achat");
        }
    }
    if (p.paid > p.amount + h) {
        return invalid("payé " + plain_number(p.paid) + " supérieur au montant " + plain_number(p.amount));
    }
    if (p.remaining > p.amount + h) {
        return invalid("reste dû " + plain_number(p.remaining) + " supérieur au montant " + plain_number(p.amount));
    }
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
            return invalid("montant déclaré " + plain_number(p.amount) + " ≠ somme des lignes " + plain_number(sum));
        }
    }
    if (p.supplier_id && !p.supplier_id->empty()) {
        TV_TRY(check_reference(conn, "suppliers", *p.supplier_id, p.commerce_id, "fournisseur"));
    }
    if (p.treasury_account_id && !p.treasury_account_id->empty()) {
        TV_TRY(check_reference(conn, "treasury_accounts", *p.treasury_account_id, p.commerce_id, "compte"));
    }
    return {};
}

}  // namespace tarveno
