#include "server/views/parties.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "server/views/frame.hpp"

namespace tarveno::read {

using nlohmann::json;

namespace {

// Every sub-query matches the party's own commerce besides its id. The
// 30-day cut-off is bound as ?2 in SQLite's datetime() form ("YYYY-MM-DD
// HH:MM:SS"); stored times carry a "T" there, so a sale of the cut-off's UTC
// day counts whatever its time of day.
constexpr std::string_view kClientsSql =
    "SELECT c.name, c.phone, c.group_name, c.credit_limit, c.city, c.id,\n"
    "COALESCE((SELECT SUM(cc.remaining) FROM customer_credits cc\n"
    "WHERE cc.client_id = c.id AND cc.commerce_id = c.commerce_id AND cc.remaining > 0), 0) AS encours,\n"
    "c.email, c.note, c.status, c.created_at,\n"
    "COALESCE((SELECT SUM(s.total) FROM sales s\n"
    "WHERE s.client_id = c.id AND s.commerce_id = c.commerce_id AND s.created_at >= ?2), 0) AS achats_30j,\n"
    "(SELECT MAX(s.created_at) FROM sales s WHERE s.client_id = c.id AND s.commerce_id = c.commerce_id)"
    " AS dernier_achat,\n"
    "COALESCE((SELECT SUM(a.amount) FROM customer_advances a\n"
    "WHERE a.client_id = c.id AND a.commerce_id = c.commerce_id), 0) AS avance\n"
    "FROM clients c\n"
    "WHERE c.commerce_id=?1 AND c.status != 'Supprimé'\n"
    "ORDER BY c.name";

constexpr std::string_view kSuppliersSql =
    "SELECT s.name, COALESCE(s.phone,''), COALESCE(s.category,''), COALESCE(s.city,''),\n"
    "COALESCE((SELECT SUM(d.remaining) FROM supplier_debts d\n"
    "WHERE d.supplier_id = s.id AND d.commerce_id = s.commerce_id AND d.remaining > 0), 0) AS dette,\n"
    "s.id, COALESCE(s.email,''), COALESCE(s.note,''), s.status,\n"
    "COALESCE((SELECT SUM(p.amount) FROM purchases p WHERE p.supplier_id = s.id"
    " AND p.commerce_id = s.commerce_id), 0) AS achats_cumules,\n"
    "(SELECT COUNT(*) FROM purchases p WHERE p.supplier_id = s.id AND p.commerce_id = s.commerce_id)"
    " AS commandes,\n"
    "(SELECT MAX(p.ordered_at) FROM purchases p WHERE p.supplier_id = s.id AND p.commerce_id = s.commerce_id)"
    " AS dernier_achat\n"
    "FROM suppliers s\n"
    "WHERE s.commerce_id=?1 AND s.status != 'Supprimé'\n"
    "ORDER BY s.name";

// Joined rows are matched within the credit's (debt's, purchase's) commerce.
constexpr std::string_view kCreditsSql =
    "SELECT COALESCE(cl.name,'') AS client, cc.initial, cc.paid, cc.remaining,\n"
    "cc.status, cc.due_date, cc.created_at, cc.id,\n"
    "COALESCE(cc.client_id,''), COALESCE(s.ref,'')\n"
    "FROM customer_credits cc\n"
    "LEFT JOIN clients cl ON cl.id = cc.client_id AND cl.commerce_id = cc.commerce_id\n"
    "LEFT JOIN sales s ON s.id = cc.sale_id AND s.commerce_id = cc.commerce_id\n"
    "WHERE cc.commerce_id=?1\n"
    "ORDER BY (cc.remaining>0) DESC, cc.created_at DESC LIMIT 300";

constexpr std::string_view kDebtsSql =
    "SELECT COALESCE(s.name,''), d.initial, d.paid, d.remaining, d.status, d.due_date, d.created_at, d.id,\n"
    "COALESCE(d.supplier_id,''), COALESCE(p.ref,''), COALESCE(d.invoice_ref,''), d.invoice_date\n"
    "FROM supplier_debts d\n"
    "LEFT JOIN suppliers s ON s.id = d.supplier_id AND s.commerce_id = d.commerce_id\n"
    "LEFT JOIN purchases p ON p.id = d.purchase_id AND p.commerce_id = d.commerce_id\n"
    "WHERE d.commerce_id=?1\n"
    "ORDER BY (d.remaining>0) DESC, d.created_at DESC LIMIT 300";

constexpr std::string_view kPurchasesSql =
    "SELECT p.ref, COALESCE(s.name,''), p.state, p.amount, p.paid, p.remaining,\n"
    "COALESCE(p.received_at, p.ordered_at) AS d, p.id, COALESCE(p.mode_label,''), COALESCE(p.note,''),\n"
    "p.ordered_at, p.received_at\n"
    "FROM purchases p LEFT JOIN suppliers s ON s.id = p.supplier_id AND s.commerce_id = p.commerce_id\n"
    "WHERE p.commerce_id=?1\n"
    "AND (?2 IS NULL OR date(COALESCE(p.received_at, p.ordered_at)) >= date(?2))\n"
    "AND (?3 IS NULL OR date(COALESCE(p.received_at, p.ordered_at)) <= date(?3))\n"
    "ORDER BY d DESC LIMIT ?4 OFFSET ?5";

constexpr std::string_view kPurchaseItemsSql =
    "SELECT pi.product_name, pi.variant, pi.qty, pi.unit_name, pi.unit_cost, pi.line_total\n"
    "FROM purchase_items pi JOIN purchases p ON p.id = pi.purchase_id\n"
    "WHERE pi.purchase_id=?1 AND p.commerce_id=?2\n"
    "ORDER BY pi.ROWID";

}  // namespace

Result<std::string> write_client_list(db::Connection& conn, std::string_view commerce_id) {
    std::string cutoff = format_sql_datetime(now_utc() - std::chrono::days(30));
    TV_TRY_ASSIGN(db::Stmt st, prepare_bound(conn, kClientsSql, Params{std::string(commerce_id), cutoff}));
    std::string out = "{\"clients\":[";
    // Room for a few thousand customers at once: growing a large answer step
    // by step costs more (copies and fresh pages) than writing it.
    out.reserve(2 << 20);
    bool first = true;
    auto text_member = [&out](std::string_view key, std::string_view value) {
        out.append(",\"").append(key).append("\":");
        append_json_string(out, value);
    };
    auto opt_text_member = [&out](std::string_view key, const std::optional<std::string>& value) {
        out.append(",\"").append(key).append("\":");
        if (value) {
            append_json_string(out, *value);
        } else {
            out.append("null");
        }
    };
    auto number_member = [&out](std::string_view key, double value) {
        out.append(",\"").append(key).append("\":");
        append_json_number(out, value);
    };
    while (true) {
        TV_TRY_ASSIGN(bool has_row, st.step());
        if (!has_row) break;
        const Row r(st);
        TV_TRY_ASSIGN(std::string name, r.text(0));
        TV_TRY_ASSIGN(auto phone, r.opt_text(1));
        TV_TRY_ASSIGN(std::string group, r.text(2));
        TV_TRY_ASSIGN(double limit, r.number(3));
        TV_TRY_ASSIGN(auto city, r.opt_text(4));
        TV_TRY_ASSIGN(std::string id, r.text(5));
        TV_TRY_ASSIGN(double owed, r.number(6));
        TV_TRY_ASSIGN(auto email, r.opt_text(7));
        TV_TRY_ASSIGN(auto note, r.opt_text(8));
        TV_TRY_ASSIGN(std::string status, r.text(9));
        TV_TRY_ASSIGN(std::string created, r.text(10));
        TV_TRY_ASSIGN(double recent, r.number(11));
        TV_TRY_ASSIGN(auto last, r.opt_text(12));
        TV_TRY_ASSIGN(double advance, r.number(13));
        // Keys in byte order.
        out.append(first ? "{\"achats_30j\":" : ",{\"achats_30j\":");
        first = false;
        append_json_number(out, recent);
        number_member("avance", advance);
        text_member("cree_le", created);
        opt_text_member("dernier_achat", last);
        opt_text_member("email", email);
        number_member("encours", owed);
        text_member("groupe", group);
        text_member("id", id);
        text_member("nom", name);
        opt_text_member("note", note);
        number_member("plafond", limit);
        text_member("statut", status);
        opt_text_member("telephone", phone);
        opt_text_member("ville", city);
        out.push_back('}');
    }
    out.append("]}");
    return out;
}

Result<json> read_client_rows(db::Connection& conn, std::string_view commerce_id) {
    TV_TRY_ASSIGN(std::string answer, write_client_list(conn, commerce_id));
    return json::parse(answer)["clients"];
}

Result<json> read_supplier_rows(db::Connection& conn, std::string_view commerce_id) {
    return read_rows(conn, kSuppliersSql, Params{std::string(commerce_id)}, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["nom"], r.text(0));
        TV_TRY_ASSIGN(o["telephone"], r.text(1));
        TV_TRY_ASSIGN(o["categorie"], r.text(2));
        TV_TRY_ASSIGN(o["ville"], r.text(3));
        TV_TRY_ASSIGN(double debt, r.number(4));
        o["dette"] = json_float(debt);
        TV_TRY_ASSIGN(o["id"], r.text(5));
        TV_TRY_ASSIGN(o["email"], r.text(6));
        TV_TRY_ASSIGN(o["note"], r.text(7));
        TV_TRY_ASSIGN(o["statut"], r.text(8));
        TV_TRY_ASSIGN(double total, r.number(9));
        o["achats_cumules"] = json_float(total);
        TV_TRY_ASSIGN(o["commandes"], r.integer(10));
        TV_TRY_ASSIGN(auto last, r.opt_text(11));
        o["dernier_achat"] = json_opt_text(last);
        return o;
    });
}

Result<json> read_credit_rows(db::Connection& conn, std::string_view commerce_id) {
    return read_rows(conn, kCreditsSql, Params{std::string(commerce_id)}, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["client"], r.text(0));
        TV_TRY_ASSIGN(double initial, r.number(1));
        o["initial"] = json_float(initial);
        TV_TRY_ASSIGN(double paid, r.number(2));
        o["paye"] = json_float(paid);
        TV_TRY_ASSIGN(double remaining, r.number(3));
        o["reste"] = json_float(remaining);
        TV_TRY_ASSIGN(o["statut"], r.text(4));
        TV_TRY_ASSIGN(auto due, r.opt_text(5));
        o["echeance"] = json_opt_text(due);
        TV_TRY_ASSIGN(o["date"], r.text(6));
        TV_TRY_ASSIGN(o["id"], r.text(7));
        TV_TRY_ASSIGN(o["client_id"], r.text(8));
        TV_TRY_ASSIGN(o["ref"], r.text(9));
        return o;
    });
}

Result<json> read_debt_rows(db::Connection& conn, std::string_view commerce_id) {
    return read_rows(conn, kDebtsSql, Params{std::string(commerce_id)}, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["fournisseur"], r.text(0));
        TV_TRY_ASSIGN(double initial, r.number(1));
        o["initial"] = json_float(initial);
        TV_TRY_ASSIGN(double paid, r.number(2));
        o["paye"] = json_float(paid);
        TV_TRY_ASSIGN(double remaining, r.number(3));
        o["reste"] = json_float(remaining);
        TV_TRY_ASSIGN(o["statut"], r.text(4));
        TV_TRY_ASSIGN(auto due, r.opt_text(5));
        o["echeance"] = json_opt_text(due);
        TV_TRY_ASSIGN(o["date"], r.text(6));
        TV_TRY_ASSIGN(o["id"], r.text(7));
        TV_TRY_ASSIGN(o["supplier_id"], r.text(8));
        TV_TRY_ASSIGN(o["ref"], r.text(9));
        TV_TRY_ASSIGN(o["facture"], r.text(10));
        TV_TRY_ASSIGN(auto invoice_date, r.opt_text(11));
        o["date_facture"] = json_opt_text(invoice_date);
        return o;
    });
}

Result<json> read_purchase_rows(db::Connection& conn, std::string_view commerce_id,
                                const PurchaseListFilter& filter) {
    Params params{std::string(commerce_id), filter_param(filter.from), filter_param(filter.to),
                  clamp_limit(filter.limit, 200), clamp_offset(filter.offset)};
    return read_rows(conn, kPurchasesSql, params, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["ref"], r.text(0));
        TV_TRY_ASSIGN(o["fournisseur"], r.text(1));
        TV_TRY_ASSIGN(o["etat"], r.text(2));
        TV_TRY_ASSIGN(double amount, r.number(3));
        o["montant"] = json_float(amount);
        TV_TRY_ASSIGN(double paid, r.number(4));
        o["paye"] = json_float(paid);
        TV_TRY_ASSIGN(double remaining, r.number(5));
        o["reste"] = json_float(remaining);
        TV_TRY_ASSIGN(o["date"], r.text(6));
        TV_TRY_ASSIGN(o["id"], r.text(7));
        TV_TRY_ASSIGN(o["mode"], r.text(8));
        TV_TRY_ASSIGN(o["note"], r.text(9));
        TV_TRY_ASSIGN(o["commande_le"], r.text(10));
        TV_TRY_ASSIGN(auto received, r.opt_text(11));
        o["recu_le"] = json_opt_text(received);
        return o;
    });
}

Result<json> read_purchase_item_rows(db::Connection& conn, std::string_view purchase_id,
                                     std::string_view commerce_id) {
    return read_rows(conn, kPurchaseItemsSql, Params{std::string(purchase_id), std::string(commerce_id)},
                     [](const Row& r) -> Result<json> {
                         json o = json::object();
                         TV_TRY_ASSIGN(o["produit"], r.text(0));
                         TV_TRY_ASSIGN(auto variant, r.opt_text(1));
                         o["declinaison"] = json_opt_text(variant);
                         TV_TRY_ASSIGN(double qty, r.number(2));
                         o["qte"] = json_float(qty);
                         TV_TRY_ASSIGN(auto unit, r.opt_text(3));
                         o["unite"] = json_opt_text(unit);
                         TV_TRY_ASSIGN(double cost, r.number(4));
                         o["cout_unitaire"] = json_float(cost);
                         TV_TRY_ASSIGN(double total, r.number(5));
                         o["total_ligne"] = json_float(total);
                         return o;
                     });
}

}  // namespace tarveno::read
