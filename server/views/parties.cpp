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
    std::string out;
    // Room for a few thousand customers at once: growing a large answer step
    // by step costs more (copies and fresh pages) than writing it.
    out.reserve(2 << 20);
    JsonWriter w(out);
    w.begin_object();
    w.key("clients");
    TV_TRY(write_rows(conn, kClientsSql, Params{std::string(commerce_id), cutoff}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
                          TV_TRY_ASSIGN(std::string_view name, r.text_view(0));
                          TV_TRY_ASSIGN(auto phone, r.opt_text_view(1));
                          TV_TRY_ASSIGN(std::string_view group, r.text_view(2));
                          TV_TRY_ASSIGN(double limit, r.number(3));
                          TV_TRY_ASSIGN(auto city, r.opt_text_view(4));
                          TV_TRY_ASSIGN(std::string_view id, r.text_view(5));
                          TV_TRY_ASSIGN(double owed, r.number(6));
                          TV_TRY_ASSIGN(auto email, r.opt_text_view(7));
                          TV_TRY_ASSIGN(auto note, r.opt_text_view(8));
                          TV_TRY_ASSIGN(std::string_view status, r.text_view(9));
                          TV_TRY_ASSIGN(std::string_view created, r.text_view(10));
                          TV_TRY_ASSIGN(double recent, r.number(11));
                          TV_TRY_ASSIGN(auto last, r.opt_text_view(12));
                          TV_TRY_ASSIGN(double advance, r.number(13));
                          w.begin_object();
                          w.key("achats_30j").number(recent);
                          w.key("avance").number(advance);
                          w.key("cree_le").string(created);
                          w.key("dernier_achat").opt_string(last);
                          w.key("email").opt_string(email);
                          w.key("encours").number(owed);
                          w.key("groupe").string(group);
                          w.key("id").string(id);
                          w.key("nom").string(name);
                          w.key("note").opt_string(note);
                          w.key("plafond").number(limit);
                          w.key("statut").string(status);
                          w.key("telephone").opt_string(phone);
                          w.key("ville").opt_string(city);
                          w.end_object();
                          return {};
                      }));
    w.end_object();
    return out;
}

Status write_supplier_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    return write_rows(conn, kSuppliersSql, Params{std::string(commerce_id)}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
                          TV_TRY_ASSIGN(std::string_view name, r.text_view(0));
                          TV_TRY_ASSIGN(std::string_view phone, r.text_view(1));
                          TV_TRY_ASSIGN(std::string_view category, r.text_view(2));
                          TV_TRY_ASSIGN(std::string_view city, r.text_view(3));
                          TV_TRY_ASSIGN(double debt, r.number(4));
                          TV_TRY_ASSIGN(std::string_view id, r.text_view(5));
                          TV_TRY_ASSIGN(std::string_view email, r.text_view(6));
                          TV_TRY_ASSIGN(std::string_view note, r.text_view(7));
                          TV_TRY_ASSIGN(std::string_view status, r.text_view(8));
                          TV_TRY_ASSIGN(double total, r.number(9));
                          TV_TRY_ASSIGN(int64_t orders, r.integer(10));
                          TV_TRY_ASSIGN(auto last, r.opt_text_view(11));
                          w.begin_object();
                          w.key("achats_cumules").number(total);
                          w.key("categorie").string(category);
                          w.key("commandes").integer(orders);
                          w.key("dernier_achat").opt_string(last);
                          w.key("dette").number(debt);
                          w.key("email").string(email);
                          w.key("id").string(id);
                          w.key("nom").string(name);
                          w.key("note").string(note);
                          w.key("statut").string(status);
                          w.key("telephone").string(phone);
                          w.key("ville").string(city);
                          w.end_object();
                          return {};
                      });
}

Status write_credit_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    return write_rows(conn, kCreditsSql, Params{std::string(commerce_id)}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
                          TV_TRY_ASSIGN(std::string_view client, r.text_view(0));
                          TV_TRY_ASSIGN(double initial, r.number(1));
                          TV_TRY_ASSIGN(double paid, r.number(2));
                          TV_TRY_ASSIGN(double remaining, r.number(3));
                          TV_TRY_ASSIGN(std::string_view status, r.text_view(4));
                          TV_TRY_ASSIGN(auto due, r.opt_text_view(5));
                          TV_TRY_ASSIGN(std::string_view date, r.text_view(6));
                          TV_TRY_ASSIGN(std::string_view id, r.text_view(7));
                          TV_TRY_ASSIGN(std::string_view client_id, r.text_view(8));
                          TV_TRY_ASSIGN(std::string_view ref, r.text_view(9));
                          w.begin_object();
                          w.key("client").string(client);
                          w.key("client_id").string(client_id);
                          w.key("date").string(date);
                          w.key("echeance").opt_string(due);
                          w.key("id").string(id);
                          w.key("initial").number(initial);
                          w.key("paye").number(paid);
                          w.key("ref").string(ref);
                          w.key("reste").number(remaining);
                          w.key("statut").string(status);
                          w.end_object();
                          return {};
                      });
}

Status write_debt_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    return write_rows(conn, kDebtsSql, Params{std::string(commerce_id)}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
                          TV_TRY_ASSIGN(std::string_view supplier, r.text_view(0));
                          TV_TRY_ASSIGN(double initial, r.number(1));
                          TV_TRY_ASSIGN(double paid, r.number(2));
                          TV_TRY_ASSIGN(double remaining, r.number(3));
                          TV_TRY_ASSIGN(std::string_view status, r.text_view(4));
                          TV_TRY_ASSIGN(auto due, r.opt_text_view(5));
                          TV_TRY_ASSIGN(std::string_view date, r.text_view(6));
                          TV_TRY_ASSIGN(std::string_view id, r.text_view(7));
                          TV_TRY_ASSIGN(std::string_view supplier_id, r.text_view(8));
                          TV_TRY_ASSIGN(std::string_view ref, r.text_view(9));
                          TV_TRY_ASSIGN(std::string_view invoice, r.text_view(10));
                          TV_TRY_ASSIGN(auto invoice_date, r.opt_text_view(11));
                          w.begin_object();
                          w.key("date").string(date);
                          w.key("date_facture").opt_string(invoice_date);
                          w.key("echeance").opt_string(due);
                          w.key("facture").string(invoice);
                          w.key("fournisseur").string(supplier);
                          w.key("id").string(id);
                          w.key("initial").number(initial);
                          w.key("paye").number(paid);
                          w.key("ref").string(ref);
                          w.key("reste").number(remaining);
                          w.key("statut").string(status);
                          w.key("supplier_id").string(supplier_id);
                          w.end_object();
                          return {};
                      });
}

Status write_purchase_rows(db::Connection& conn, std::string_view commerce_id,
                           const PurchaseListFilter& filter, JsonWriter& w) {
    Params params{std::string(commerce_id), filter_param(filter.from), filter_param(filter.to),
                  clamp_limit(filter.limit, 200), clamp_offset(filter.offset)};
    return write_rows(conn, kPurchasesSql, params, w, [](const Row& r, JsonWriter& w) -> Status {
        TV_TRY_ASSIGN(std::string_view ref, r.text_view(0));
        TV_TRY_ASSIGN(std::string_view supplier, r.text_view(1));
        TV_TRY_ASSIGN(std::string_view state, r.text_view(2));
        TV_TRY_ASSIGN(double amount, r.number(3));
        TV_TRY_ASSIGN(double paid, r.number(4));
        TV_TRY_ASSIGN(double remaining, r.number(5));
        TV_TRY_ASSIGN(std::string_view date, r.text_view(6));
        TV_TRY_ASSIGN(std::string_view id, r.text_view(7));
        TV_TRY_ASSIGN(std::string_view mode, r.text_view(8));
        TV_TRY_ASSIGN(std::string_view note, r.text_view(9));
        TV_TRY_ASSIGN(std::string_view ordered, r.text_view(10));
        TV_TRY_ASSIGN(auto received, r.opt_text_view(11));
        w.begin_object();
        w.key("commande_le").string(ordered);
        w.key("date").string(date);
        w.key("etat").string(state);
        w.key("fournisseur").string(supplier);
        w.key("id").string(id);
        w.key("mode").string(mode);
        w.key("montant").number(amount);
        w.key("note").string(note);
        w.key("paye").number(paid);
        w.key("recu_le").opt_string(received);
        w.key("ref").string(ref);
        w.key("reste").number(remaining);
        w.end_object();
        return {};
    });
}

Status write_purchase_item_rows(db::Connection& conn, std::string_view purchase_id,
                                std::string_view commerce_id, JsonWriter& w) {
    return write_rows(conn, kPurchaseItemsSql, Params{std::string(purchase_id), std::string(commerce_id)}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
                          TV_TRY_ASSIGN(std::string_view product, r.text_view(0));
                          TV_TRY_ASSIGN(auto variant, r.opt_text_view(1));
                          TV_TRY_ASSIGN(double qty, r.number(2));
                          TV_TRY_ASSIGN(auto unit, r.opt_text_view(3));
                          TV_TRY_ASSIGN(double cost, r.number(4));
                          TV_TRY_ASSIGN(double total, r.number(5));
                          w.begin_object();
                          w.key("cout_unitaire").number(cost);
                          w.key("declinaison").opt_string(variant);
                          w.key("produit").string(product);
                          w.key("qte").number(qty);
                          w.key("total_ligne").number(total);
                          w.key("unite").opt_string(unit);
                          w.end_object();
                          return {};
                      });
}

}  // namespace tarveno::read
