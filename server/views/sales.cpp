/*
 * Turns stored sales into the JSON of the sale list and of one sale's page. The list is streamed
 * row by row into a JsonWriter, and its value form runs that same writer, while the header, lines
 * and payments of one sale are built as json values. List and header both join the customer credit
 * of the sale and pass it to one labelling function, so a sale reads the same in both. Each query
 * also filters on the commerce id, so a sale id from another commerce matches no row. The mappers
 * read columns by position, so a change to a SELECT list must be carried into its mapper.
 */
#include "server/views/sales.hpp"

#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "server/views/frame.hpp"
#include "server/views/written.hpp"

namespace tarveno::read {

using nlohmann::json;

// Derives the label from the stored state first, then from the credit, and the order of the tests
// decides the result. With a tolerance of 0.5 and a credit of 1000: nothing received or paid gives
// "Crédit", 300 paid with 700 remaining gives "Partiel", and 0.4 remaining gives "Remboursée".
std::string label_sale_state(std::string_view stored_state, double received, bool has_credit,
                             double credit_remaining, double credit_paid, double tolerance) {
    // Returns and cancellations win over the credit, which may still have an amount remaining.
    // Other stored states are ignored and the label is computed instead.
    if (stored_state == "Retour partiel" || stored_state == "Retournée" || stored_state == "Annulée")
        return std::string(stored_state);
    // Without a credit the amount received is not looked at: even a sale with 0 received is
    // "Payée".
    if (!has_credit) return "Payée";
    // Tested before the partial case, because a credit repaid in full also has a paid amount above
    // the tolerance and would otherwise be labelled "Partiel".
    if (credit_remaining <= tolerance) return "Remboursée";
    // Money taken at the sale or paid later on the credit is enough on its own. Amounts within the
    // tolerance count as nothing.
    if (received > tolerance || credit_paid > tolerance) return "Partiel";
    return "Crédit";
}

namespace {

// The date filters compare calendar days with date(), which no index can
// serve; the two range conditions after them select a superset (a day of
// margin on each side covers any stored offset) on the index of the
// commerce's sales by time, so a filtered list does not walk every sale.
// Absent bounds leave the range open ('' and a blob, above every text).
//
// The credit of a sale is matched within the sale's own commerce, and so is
// its customer: ids of another commerce never leak into the lists.
constexpr std::string_view kSaleListSql =
    "SELECT s.ref, s.created_at, COALESCE(cl.name,'') AS client, s.total, s.state,\n"
    "s.received, s.remaining, s.id, COALESCE(a.name,'') AS vendeur,\n"
    "COALESCE((SELECT GROUP_CONCAT(DISTINCT mode_label) FROM sale_payments\n"
    "WHERE sale_id = s.id), '') AS modes,\n"
    "cc.id IS NOT NULL, COALESCE(cc.remaining,0), COALESCE(cc.paid,0)\n"
    "FROM sales s\n"
    "LEFT JOIN clients cl ON cl.id = s.client_id AND cl.commerce_id = s.commerce_id\n"
    "LEFT JOIN accounts a ON a.id = s.seller_id\n"
    "LEFT JOIN customer_credits cc ON cc.sale_id = s.id AND cc.commerce_id = s.commerce_id\n"
    "WHERE s.commerce_id=?1\n"
    "AND (?2 IS NULL OR date(s.created_at) >= date(?2))\n"
    "AND (?3 IS NULL OR date(s.created_at) <= date(?3))\n"
    "AND s.created_at >= COALESCE(date(?2,'-1 day'),'')\n"
    "AND s.created_at < COALESCE(date(?3,'+2 days'),x'ff')\n"
    "ORDER BY s.created_at DESC LIMIT ?4 OFFSET ?5";

// The left joins keep a sale that has no customer, seller or credit. The three credit columns sit
// at positions 10 to 12, as in the list query, but the amounts before them do not share the list's
// positions.
constexpr std::string_view kSaleHeaderSql =
    "SELECT s.ref, s.created_at, COALESCE(cl.name,'') , s.subtotal, s.discount,\n"
    "s.total, s.received, s.remaining, s.state, COALESCE(a.name,''),\n"
    "cc.id IS NOT NULL, COALESCE(cc.remaining,0), COALESCE(cc.paid,0)\n"
    "FROM sales s\n"
    "LEFT JOIN clients cl ON cl.id = s.client_id AND cl.commerce_id = s.commerce_id\n"
    "LEFT JOIN accounts a ON a.id = s.seller_id\n"
    "LEFT JOIN customer_credits cc ON cc.sale_id = s.id AND cc.commerce_id = s.commerce_id\n"
    "WHERE s.id=?1 AND s.commerce_id=?2";

// The lines are tied to the caller's commerce through their sale.
constexpr std::string_view kSaleItemsSql =
    "SELECT si.product_name, si.variant, si.unit_name, si.qty, si.unit_price, si.line_total, si.id,\n"
    "COALESCE((SELECT SUM(sri.qty) FROM sale_return_items sri WHERE sri.sale_item_id=si.id),0) AS "
    "retournee,\n"
    "si.product_id\n"
    "FROM sale_items si JOIN sales s ON s.id = si.sale_id\n"
    "WHERE si.sale_id=?1 AND s.commerce_id=?2";

// A payment whose treasury account is absent, or belongs to another commerce, is still returned,
// with a null type and title.
constexpr std::string_view kSalePaymentsSql =
    "SELECT sp.mode_label, sp.amount, ta.type, ta.title\n"
    "FROM sale_payments sp JOIN sales s ON s.id = sp.sale_id\n"
    "LEFT JOIN treasury_accounts ta ON ta.id = sp.treasury_account_id AND ta.commerce_id = s.commerce_id\n"
    "WHERE sp.sale_id=?1 AND s.commerce_id=?2";

}  // namespace

// Maps one row at a time into the writer, so the list is never held whole here.
Status write_sale_rows(db::Connection& conn, std::string_view commerce_id, const SaleListFilter& filter,
                       double tolerance, JsonWriter& w) {
    // The order follows ?1 to ?5, and both day bounds are used twice in the SQL. A filter on the
    // 10th alone walks the index from the 9th to the end of the 11th, then the date() tests keep
    // only the 10th.
    Params params{std::string(commerce_id), filter_param(filter.from), filter_param(filter.to),
                  clamp_limit(filter.limit, 200), clamp_offset(filter.offset)};
    // Every column is read before the object is opened, so a column that fails to read does not
    // leave a half-written row. The keys are written in alphabetical order, which is also the
    // order a default nlohmann object gives.
    return write_rows(conn, kSaleListSql, params, w, [tolerance](const Row& r, JsonWriter& w) -> Status {
        TV_TRY_ASSIGN(std::string_view ref, r.text_view(0));
        TV_TRY_ASSIGN(std::string_view date, r.text_view(1));
        TV_TRY_ASSIGN(std::string_view client, r.text_view(2));
        TV_TRY_ASSIGN(double total, r.number(3));
        TV_TRY_ASSIGN(std::string_view state, r.text_view(4));
        TV_TRY_ASSIGN(double received, r.number(5));
        // The flag tells a missing credit from a repaid one: both give a remaining amount of 0,
        // but the first must read "Payée" and the second "Remboursée".
        TV_TRY_ASSIGN(bool has_credit, r.flag(10));
        TV_TRY_ASSIGN(double credit_remaining, r.number(11));
        TV_TRY_ASSIGN(double credit_paid, r.number(12));
        // This is the amount held by the sale itself, written as "reste". The label uses the
        // credit's own remaining amount instead.
        TV_TRY_ASSIGN(double remaining, r.number(6));
        TV_TRY_ASSIGN(std::string_view id, r.text_view(7));
        TV_TRY_ASSIGN(std::string_view seller, r.text_view(8));
        TV_TRY_ASSIGN(std::string_view modes, r.text_view(9));
        w.begin_object();
        w.key("client").string(client);
        w.key("date").string(date);
        w.key("encaisse").number(received);
        w.key("etat").string(
            label_sale_state(state, received, has_credit, credit_remaining, credit_paid, tolerance));
        w.key("id").string(id);
        // SQLite accepts no custom separator in GROUP_CONCAT with DISTINCT, so the modes arrive
        // joined by bare commas and are spaced here.
        w.key("modes").string(space_commas(modes));
        w.key("ref").string(ref);
        w.key("reste").number(remaining);
        w.key("total").number(total);
        w.key("vendeur").string(seller);
        w.end_object();
        return {};
    });
}

Result<json> read_sale_rows(db::Connection& conn, std::string_view commerce_id, const SaleListFilter& filter,
                            double tolerance) {
    return written_value(
        [&](JsonWriter& w) { return write_sale_rows(conn, commerce_id, filter, tolerance, w); });
}

// Binds the sale id as ?1 and the commerce as ?2, the reverse of the list's habit of putting the
// commerce first.
Result<json> read_sale_header(db::Connection& conn, std::string_view sale_id, std::string_view commerce_id,
                              double tolerance) {
    TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, kSaleHeaderSql,
                                             Params{std::string(sale_id), std::string(commerce_id)}));
    return read_first_row(st, [tolerance](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["ref"], r.text(0));
        TV_TRY_ASSIGN(o["date"], r.text(1));
        TV_TRY_ASSIGN(o["client"], r.text(2));
        TV_TRY_ASSIGN(double subtotal, r.number(3));
        o["sous_total"] = json_float(subtotal);
        TV_TRY_ASSIGN(double discount, r.number(4));
        o["remise"] = json_float(discount);
        TV_TRY_ASSIGN(double total, r.number(5));
        o["total"] = json_float(total);
        TV_TRY_ASSIGN(double received, r.number(6));
        o["encaisse"] = json_float(received);
        TV_TRY_ASSIGN(double remaining, r.number(7));
        o["reste"] = json_float(remaining);
        // The stored state is only an input of the label and is not put in the object itself.
        TV_TRY_ASSIGN(std::string state, r.text(8));
        TV_TRY_ASSIGN(bool has_credit, r.flag(10));
        TV_TRY_ASSIGN(double credit_remaining, r.number(11));
        TV_TRY_ASSIGN(double credit_paid, r.number(12));
        o["etat"] = label_sale_state(state, received, has_credit, credit_remaining, credit_paid, tolerance);
        TV_TRY_ASSIGN(o["vendeur"], r.text(9));
        return o;
    });
}

// Sale id and commerce must both match, the second through the joined sale, since the line query
// takes no commerce from the line itself.
Result<json> read_sale_item_rows(db::Connection& conn, std::string_view sale_id,
                                 std::string_view commerce_id) {
    Params params{std::string(sale_id), std::string(commerce_id)};
    return read_rows(conn, kSaleItemsSql, params, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["produit"], r.text(0));
        // Variant, unit and product id may be null in the database and stay null in the JSON,
        // rather than becoming empty text.
        TV_TRY_ASSIGN(auto variant, r.opt_text(1));
        o["declinaison"] = json_opt_text(variant);
        TV_TRY_ASSIGN(auto unit, r.opt_text(2));
        o["unite"] = json_opt_text(unit);
        TV_TRY_ASSIGN(double qty, r.number(3));
        o["qte"] = json_float(qty);
        TV_TRY_ASSIGN(double price, r.number(4));
        o["prix_unitaire"] = json_float(price);
        TV_TRY_ASSIGN(double line_total, r.number(5));
        o["total_ligne"] = json_float(line_total);
        TV_TRY_ASSIGN(o["id"], r.text(6));
        // Summed over the return lines of this item, 0 when there are none. For 5 sold and returns
        // of 2 and 1, "qte" stays 5 and "retournee" is 3; nothing is subtracted here.
        TV_TRY_ASSIGN(double returned, r.number(7));
        o["retournee"] = json_float(returned);
        TV_TRY_ASSIGN(auto product_id, r.opt_text(8));
        o["produit_id"] = json_opt_text(product_id);
        return o;
    });
}

}  // namespace tarveno::read

namespace tarveno::read {

// Gives one object per stored payment, so two payments in the same mode stay separate, whereas the
// list merges equal modes into one name.
Result<json> read_sale_payment_rows(db::Connection& conn, std::string_view sale_id,
                                    std::string_view commerce_id) {
    Params params{std::string(sale_id), std::string(commerce_id)};
    return read_rows(conn, kSalePaymentsSql, params, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["mode"], r.text(0));
        TV_TRY_ASSIGN(double amount, r.number(1));
        o["montant"] = json_float(amount);
        // Null here means that the join found no account, so type and title must be read as
        // optional.
        TV_TRY_ASSIGN(auto type, r.opt_text(2));
        o["type_compte"] = json_opt_text(type);
        TV_TRY_ASSIGN(auto title, r.opt_text(3));
        o["nom_compte"] = json_opt_text(title);
        return o;
    });
}

}  // namespace tarveno::read
