#include "server/views/parties.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/base/dates.hpp"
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

}  // namespace

Result<json> read_client_rows(db::Connection& conn, std::string_view commerce_id) {
    std::string cutoff = format_sql_datetime(now_utc() - std::chrono::days(30));
    Params params{std::string(commerce_id), cutoff};
    return read_rows(conn, kClientsSql, params, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["nom"], r.text(0));
        TV_TRY_ASSIGN(auto phone, r.opt_text(1));
        o["telephone"] = json_opt_text(phone);
        TV_TRY_ASSIGN(o["groupe"], r.text(2));
        TV_TRY_ASSIGN(double limit, r.number(3));
        o["plafond"] = json_float(limit);
        TV_TRY_ASSIGN(auto city, r.opt_text(4));
        o["ville"] = json_opt_text(city);
        TV_TRY_ASSIGN(o["id"], r.text(5));
        TV_TRY_ASSIGN(double owed, r.number(6));
        o["encours"] = json_float(owed);
        TV_TRY_ASSIGN(auto email, r.opt_text(7));
        o["email"] = json_opt_text(email);
        TV_TRY_ASSIGN(auto note, r.opt_text(8));
        o["note"] = json_opt_text(note);
        TV_TRY_ASSIGN(o["statut"], r.text(9));
        TV_TRY_ASSIGN(o["cree_le"], r.text(10));
        TV_TRY_ASSIGN(double recent, r.number(11));
        o["achats_30j"] = json_float(recent);
        TV_TRY_ASSIGN(auto last, r.opt_text(12));
        o["dernier_achat"] = json_opt_text(last);
        TV_TRY_ASSIGN(double advance, r.number(13));
        o["avance"] = json_float(advance);
        return o;
    });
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

}  // namespace tarveno::read
