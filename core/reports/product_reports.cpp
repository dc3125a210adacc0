/*
 * Answers four questions over a report window: what each product sold and had returned, which sale
 * lines and which return lines carry a product name, and what each seller sold. Each report opens
 * through open_report, which checks the permission and gives the window. Only product_report
 * combines two queries, sales and returns, under a shared key. A row with an unreadable column is
 * skipped, except in product_returns_report, which fails. Sales count by their own date and leave
 * out cancelled ones; returns count by the date of the return.
 */
#include "core/reports/product_reports.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/auth/permissions.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"
#include "core/commerce/periods.hpp"
#include "core/reports/rows.hpp"
#include "core/reports/windows.hpp"

namespace tarveno::reports {

namespace {

// Groups by id and name, so a product renamed between two sales gives two rows, which
// product_report merges. Quantities and costs are in base units: 2 packs of factor 6 count as 12,
// and a missing product costs 0. The margin uses the product's present cost.
constexpr std::string_view kProductSalesSql =
    "SELECT si.product_id, MAX(si.product_code), si.product_name, COALESCE(c.name,'Sans catégorie'), "
    "COALESCE(SUM(si.qty * COALESCE(si.unit_factor,1)),0), COALESCE(SUM(si.line_total),0), COUNT(DISTINCT "
    "si.sale_id), COALESCE(SUM(si.line_total - si.qty*COALESCE(si.unit_factor,1)*COALESCE(p.cost,0)),0) FROM "
    "sale_items si JOIN sales s ON s.id = si.sale_id LEFT JOIN products p ON p.id = si.product_id LEFT JOIN "
    "categories c ON c.id = p.category_id WHERE s.commerce_id = ?1 AND s.state != 'Annulée' AND s.created_at "
    ">= ?2 AND s.created_at < ?3 GROUP BY si.product_id, si.product_name";
// Grouped like kProductSalesSql, so that both give the same keys. Goods sold before the window
// appear if they came back within it.
constexpr std::string_view kProductReturnsSql =
    "SELECT si.product_id, si.product_name, COALESCE(SUM(sri.qty * COALESCE(si.unit_factor,1)),0), "
    "COALESCE(SUM(sri.refund),0) FROM sale_returns sr CROSS JOIN sales s ON s.id = sr.sale_id CROSS JOIN "
    "sale_return_items sri ON sri.return_id = sr.id JOIN sale_items si ON si.id = sri.sale_item_id LEFT JOIN "
    "products p ON p.id = si.product_id WHERE s.commerce_id = ?1 AND sr.created_at >= ?2 AND sr.created_at < "
    "?3 "
    "GROUP BY si.product_id, si.product_name";
// The product name is ?2, so the window moves to ?3 and ?4. The discount is per unit times
// quantity and never below 0: from 1000 to 900 on 3 units gives 300, and a price above the
// original gives 0. Newest lines come first, so LIMIT keeps the latest 1000. GROUP_CONCAT gives
// NULL for a sale without payments.
constexpr std::string_view kProductDetailSql =
    "SELECT s.created_at, s.ref, COALESCE(cl.name,'Client comptoir'), COALESCE(a.name,''), si.qty, "
    "si.unit_name, si.unit_price, MAX(0.0, (COALESCE(si.orig_price, si.unit_price) - si.unit_price) * "
    "si.qty), "
    "si.line_total, s.state, (SELECT GROUP_CONCAT(sp.mode_label, ', ') FROM sale_payments sp WHERE "
    "sp.sale_id "
    "= s.id) FROM sale_items si JOIN sales s ON s.id = si.sale_id LEFT JOIN clients cl ON cl.id = "
    "s.client_id "
    "LEFT JOIN accounts a ON a.id = s.seller_id WHERE s.commerce_id = ?1 AND s.state != 'Annulée' AND "
    "s.created_at >= ?3 AND s.created_at < ?4 AND si.product_name = ?2 ORDER BY s.created_at DESC LIMIT 1000";
// Here s is the return and sa the sale, unlike in the other queries.
constexpr std::string_view kProductReturnLinesSql =
    "SELECT s.created_at, COALESCE(sa.ref,''), sri.qty, sri.refund, COALESCE(s.reason,'') FROM sale_returns "
    "s "
    "CROSS JOIN sales sa ON sa.id = s.sale_id CROSS JOIN sale_return_items sri ON sri.return_id = s.id JOIN "
    "sale_items si ON si.id = sri.sale_item_id WHERE sa.commerce_id = ?1 AND si.product_name = ?2 AND "
    "s.created_at >= ?3 AND s.created_at < ?4 ORDER BY s.created_at DESC, sri.ROWID DESC";
// The margin comes from a subquery per sale: joining sale_items directly would repeat s.total for
// each line and count a 100 sale with 3 lines as 300. The inner join on accounts leaves out sales
// whose seller has no account row.
constexpr std::string_view kSellersSql =
    "SELECT a.id, a.name, COUNT(s.id), COALESCE(SUM(s.total),0), COALESCE(SUM((SELECT "
    "COALESCE(SUM(si.line_total - si.qty*COALESCE(si.unit_factor,1)*COALESCE(p.cost,0)),0) FROM sale_items "
    "si "
    "LEFT JOIN products p ON p.id = si.product_id WHERE si.sale_id = s.id)),0) FROM sales s JOIN accounts a "
    "ON "
    "a.id = s.seller_id WHERE s.commerce_id = ?1 AND s.state != 'Annulée' AND s.created_at >= ?2 AND "
    "s.created_at < ?3 GROUP BY s.seller_id ORDER BY SUM(s.total) DESC";

// Permission, offset and window: the opening of every sub-report.
Result<ReportWindow> open_report(db::Connection& conn, const MemberContext& member, std::string_view periode,
                                 const std::optional<std::string>& from,
                                 const std::optional<std::string>& to) {
    TV_TRY(require_permission(conn, member.membership_id, member.role, PermissionKey::ViewReports));
    TV_TRY_ASSIGN(const int64_t offset, commerce_offset_minutes(conn, member.commerce_id));
    return parse_report_range(periode, from, to, offset);
}

// Lines without a product id are grouped by name alone. The prefix keeps such a line, if named
// like some id, off that product's row.
std::string group_key(const std::optional<std::string>& product_id, const std::string& name) {
    return product_id ? *product_id : "name:" + name;
}

// Optional text column: NULL is absent, text is present, anything else is
// unreadable.
bool opt_text_col(const db::Stmt& st, int col, std::optional<std::string>& out) {
    db::ColType t = st.type(col);
    if (t == db::ColType::Null) {
        out.reset();
        return true;
    }
    if (t != db::ColType::Text) return false;
    out = st.text(col);
    return true;
}

}  // namespace

// Fills one row per key from the sales query, then adds the returns to the same rows. Returns stay
// in their own columns: revenue, qty and margin are those of the sales, not reduced by refunds.
// Rounding and sorting wait until both queries are merged.
Result<std::vector<ProductReportRow>> product_report(db::Connection& conn, const MemberContext& member,
                                                     std::string_view periode,
                                                     const std::optional<std::string>& from,
                                                     const std::optional<std::string>& to) {
    TV_TRY_ASSIGN(ReportWindow w, open_report(conn, member, periode, from, to));
    const std::string& c = member.commerce_id;
    std::unordered_map<std::string, ProductReportRow> rows;
    // An unordered_map has no dependable order, so this list gives the output one.
    std::vector<std::string> order;  // keys in the order first met
    // Gives the row for a key and whether it was just created; a fresh row has no name or category
    // yet, so the caller fills it first. Pointers to the elements of an unordered_map stay valid
    // when it grows.
    auto slot = [&](const std::string& key) -> std::pair<ProductReportRow*, bool> {
        auto [it, inserted] = rows.try_emplace(key);
        if (inserted) order.push_back(key);
        return {&it->second, inserted};
    };

    TV_TRY(each_row(
        conn, kProductSalesSql,
        [&](const db::Stmt& st) {
            ProductReportRow r;
            std::optional<std::string> code;
            auto name = text_col(st, 2);
            auto category = text_col(st, 3);
            auto qty = number_col(st, 4);
            auto revenue = number_col(st, 5);
            auto tickets = integer_col(st, 6);
            auto margin = number_col(st, 7);
            if (!opt_text_col(st, 0, r.product_id) || !opt_text_col(st, 1, code) || !name || !category ||
                !qty || !revenue || !tickets || !margin) {
                return;
            }
            auto [row, fresh] = slot(group_key(r.product_id, *name));
            if (fresh) {
                *row = ProductReportRow{code.value_or(""), *name, *category, r.product_id, *qty,
                                        *revenue,          0,     0,         *margin,      *tickets};
                return;
            }
            // One product id sold under two names: one row with both groups.
            if (code.value_or("") > row->code) row->code = code.value_or("");
            // The name of the better-selling group wins. This must precede the addition below:
            // with 300 held and 500 arriving, 500 > 300 takes the new name, whereas 500 > 800
            // would not.
            if (*revenue > row->revenue) row->name = *name;
            row->qty += *qty;
            row->revenue += *revenue;
            row->margin += *margin;
            row->tickets += *tickets;
        },
        c, w.start, w.end));

    TV_TRY(each_row(
        conn, kProductReturnsSql,
        [&](const db::Stmt& st) {
            std::optional<std::string> product_id;
            auto name = text_col(st, 1);
            auto qty = number_col(st, 2);
            auto refund = number_col(st, 3);
            if (!opt_text_col(st, 0, product_id) || !name || !qty || !refund) return;
            auto [row, fresh] = slot(group_key(product_id, *name));
            // Returned in the window but not sold in it: the sale figures are 0 and the category
            // is the fixed label, since the returns query reads none.
            if (fresh) *row = ProductReportRow{"", *name, "Sans catégorie", product_id, 0, 0, 0, 0, 0, 0};
            row->returned_qty += *qty;
            row->returned_amount += *refund;
        },
        c, w.start, w.end));

    TV_TRY_ASSIGN(const int decimals, commerce_currency_decimals(conn, c));
    std::vector<ProductReportRow> list;
    list.reserve(order.size());
    for (const std::string& key : order) {
        ProductReportRow& r = rows[key];
        r.revenue = round_amount(r.revenue, decimals);
        r.returned_amount = round_amount(r.returned_amount, decimals);
        r.margin = round_amount(r.margin, decimals);
        list.push_back(std::move(r));
    }
    // Compares rounded revenue; ties keep the order first met, so equal products do not change
    // places.
    std::stable_sort(list.begin(), list.end(), [](const ProductReportRow& a, const ProductReportRow& b) {
        return a.revenue > b.revenue;
    });
    return list;
}

// Lists the sale lines carrying this name, whatever their product id, so lines sold under a former
// name do not appear. Amounts are given as read, without rounding to the currency.
Result<std::vector<ProductDetailRow>> product_detail_report(db::Connection& conn, const MemberContext& member,
                                                            const std::string& product_name,
                                                            std::string_view periode,
                                                            const std::optional<std::string>& from,
                                                            const std::optional<std::string>& to) {
    TV_TRY_ASSIGN(ReportWindow w, open_report(conn, member, periode, from, to));
    std::vector<ProductDetailRow> list;
    TV_TRY(each_row(
        conn, kProductDetailSql,
        [&](const db::Stmt& st) {
            ProductDetailRow r;
            auto date = text_col(st, 0);
            auto ref = text_col(st, 1);
            auto client = text_col(st, 2);
            auto seller = text_col(st, 3);
            auto qty = number_col(st, 4);
            auto price = number_col(st, 6);
            auto discount = number_col(st, 7);
            auto total = number_col(st, 8);
            auto state = text_col(st, 9);
            // Unit and payments may be absent; the other columns must read or the line is dropped.
            if (!date || !ref || !client || !seller || !qty || !price || !discount || !total || !state ||
                !opt_text_col(st, 5, r.unit) || !opt_text_col(st, 10, r.payments)) {
                return;
            }
            r.date = *date;
            r.sale_ref = *ref;
            r.client = *client;
            r.seller = *seller;
            r.qty = *qty;
            r.unit_price = *price;
            r.discount = *discount;
            r.total = *total;
            r.state = *state;
            list.push_back(std::move(r));
        },
        member.commerce_id, product_name, w.start, w.end));
    return list;
}

// Steps the statement itself because the each_row callbacks here return nothing: they can skip a
// row but not fail the report.
Result<std::vector<ProductReturnRow>> product_returns_report(
    db::Connection& conn, const MemberContext& member, const std::string& product_name,
    std::string_view periode, const std::optional<std::string>& from, const std::optional<std::string>& to) {
    TV_TRY_ASSIGN(ReportWindow w, open_report(conn, member, periode, from, to));
    std::vector<ProductReturnRow> list;
    db::Stmt st = conn.prepare(kProductReturnLinesSql);
    st.bind_all(member.commerce_id, product_name, w.start, w.end);
    // Every row must read: a failure of any kind fails the report.
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        auto at = text_col(st, 0);
        auto ref = text_col(st, 1);
        auto qty = number_col(st, 2);
        auto refund = number_col(st, 3);
        auto reason = text_col(st, 4);
        if (!at || !ref || !qty || !refund || !reason) {
            return fail(CoreError::database(20 /* SQLITE_MISMATCH */, "valeur de colonne illisible"));
        }
        list.push_back({*at, *ref, *qty, *refund, *reason});
    }
    return list;
}

// Revenue and margin are those of the sales as made, with no returns taken off. Rows keep the
// order of the SQL, by revenue before rounding.
Result<std::vector<SellerReportRow>> sellers_report(db::Connection& conn, const MemberContext& member,
                                                    std::string_view periode,
                                                    const std::optional<std::string>& from,
                                                    const std::optional<std::string>& to) {
    TV_TRY_ASSIGN(ReportWindow w, open_report(conn, member, periode, from, to));
    // Read before the rows, because the callback rounds each one as it is added.
    TV_TRY_ASSIGN(const int decimals, commerce_currency_decimals(conn, member.commerce_id));
    std::vector<SellerReportRow> list;
    TV_TRY(each_row(
        conn, kSellersSql,
        [&](const db::Stmt& st) {
            auto id = text_col(st, 0);
            auto name = text_col(st, 1);
            auto tickets = integer_col(st, 2);
            auto revenue = number_col(st, 3);
            auto margin = number_col(st, 4);
            if (!id || !name || !tickets || !revenue || !margin) return;
            list.push_back(
                {*id, *name, *tickets, round_amount(*revenue, decimals), round_amount(*margin, decimals)});
        },
        member.commerce_id, w.start, w.end));
    return list;
}

}  // namespace tarveno::reports
