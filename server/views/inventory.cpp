#include "server/views/inventory.hpp"

#include <nlohmann/json.hpp>

#include "server/views/frame.hpp"

namespace tarveno::read {

using nlohmann::json;

namespace {

constexpr std::string_view kSessionsSql =
    "SELECT i.id, i.title, COALESCE(i.scope,''), i.status, i.created_at, i.closed_at, COALESCE(a.name,''),\n"
    "(SELECT COUNT(*) FROM inventory_counts WHERE session_id=i.id),\n"
    "(SELECT COUNT(*) FROM inventory_counts WHERE session_id=i.id AND variance IS NOT NULL AND variance != "
    "0),\n"
    "i.scope_value,\n"
    "(SELECT COUNT(*) FROM inventory_counts WHERE session_id=i.id AND counted_qty IS NOT NULL),\n"
    "i.blind_count\n"
    "FROM inventory_sessions i LEFT JOIN accounts a ON a.id = i.responsible_id\n"
    "WHERE i.commerce_id=?1\n"
    "ORDER BY i.created_at DESC LIMIT 100";

// The product's name is looked up within the session's commerce.
constexpr std::string_view kLinesSql =
    "SELECT COALESCE(p.name, ic.product_id), ic.system_qty, ic.counted_qty, ic.variance, ic.applied\n"
    "FROM inventory_counts ic\n"
    "JOIN inventory_sessions s ON s.id = ic.session_id\n"
    "LEFT JOIN products p ON p.id = ic.product_id AND p.commerce_id = s.commerce_id\n"
    "WHERE ic.session_id=?1 AND s.commerce_id=?2\n"
    "ORDER BY p.name";

}  // namespace

Result<json> read_inventory_session_rows(db::Connection& conn, std::string_view commerce_id) {
    return read_rows(conn, kSessionsSql, Params{std::string(commerce_id)}, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["id"], r.text(0));
        TV_TRY_ASSIGN(o["titre"], r.text(1));
        TV_TRY_ASSIGN(o["scope"], r.text(2));
        TV_TRY_ASSIGN(o["statut"], r.text(3));
        TV_TRY_ASSIGN(o["date"], r.text(4));
        TV_TRY_ASSIGN(auto closed, r.opt_text(5));
        o["cloturee_le"] = json_opt_text(closed);
        TV_TRY_ASSIGN(o["responsable"], r.text(6));
        TV_TRY_ASSIGN(o["nb_lignes"], r.integer(7));
        TV_TRY_ASSIGN(o["ecarts"], r.integer(8));
        TV_TRY_ASSIGN(auto scope_value, r.opt_text(9));
        o["scope_value"] = json_opt_text(scope_value);
        TV_TRY_ASSIGN(o["comptees"], r.integer(10));
        TV_TRY_ASSIGN(int32_t blind, r.int32(11));
        o["aveugle"] = blind != 0;
        return o;
    });
}

Result<json> read_inventory_line_rows(db::Connection& conn, std::string_view session_id,
                                      std::string_view commerce_id) {
    Params params{std::string(session_id), std::string(commerce_id)};
    return read_rows(conn, kLinesSql, params, [](const Row& r) -> Result<json> {
        json o = json::object();
        TV_TRY_ASSIGN(o["produit"], r.text(0));
        TV_TRY_ASSIGN(auto system_qty, r.opt_number(1));
        o["theorique"] = json_opt_float(system_qty);
        TV_TRY_ASSIGN(auto counted, r.opt_number(2));
        o["compte"] = json_opt_float(counted);
        TV_TRY_ASSIGN(auto variance, r.opt_number(3));
        o["ecart"] = json_opt_float(variance);
        TV_TRY_ASSIGN(int64_t applied, r.integer(4));
        o["applique"] = applied == 1;
        return o;
    });
}

}  // namespace tarveno::read
