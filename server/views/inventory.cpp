/*
 * Writes a commerce's inventory sessions, and the counted lines of one session, as JSON arrays
 * straight into a JsonWriter. Each function pairs a fixed query with a callback that write_rows
 * runs once per row. The callbacks read columns by position, so a change to a SELECT list must be
 * matched in the indexes of its callback. The text views they hold last until the next step, so
 * they are written out before the callback returns.
 */
#include "server/views/inventory.hpp"

#include <nlohmann/json.hpp>

#include "server/views/frame.hpp"

namespace tarveno::read {

using nlohmann::json;

namespace {

// COALESCE turns a missing scope or responsible name into "", which lets the callback read both as
// required text. Three lines with variances 0, -2 and NULL give a line count of 3 and a gap count
// of 1. A counted quantity of 0 still counts as counted, since only NULL is left out. The newest
// 100 sessions are returned.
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

Status write_inventory_session_rows(db::Connection& conn, std::string_view commerce_id, JsonWriter& w) {
    return write_rows(conn, kSessionsSql, Params{std::string(commerce_id)}, w,
                      [](const Row& r, JsonWriter& w) -> Status {
                          // All columns are read before the object is opened, so a failed reading
                          // does not leave this row half written.
                          TV_TRY_ASSIGN(std::string_view id, r.text_view(0));
                          TV_TRY_ASSIGN(std::string_view title, r.text_view(1));
                          TV_TRY_ASSIGN(std::string_view scope, r.text_view(2));
                          TV_TRY_ASSIGN(std::string_view status, r.text_view(3));
                          TV_TRY_ASSIGN(std::string_view date, r.text_view(4));
                          TV_TRY_ASSIGN(auto closed, r.opt_text_view(5));
                          TV_TRY_ASSIGN(std::string_view responsible, r.text_view(6));
                          TV_TRY_ASSIGN(int64_t lines, r.integer(7));
                          TV_TRY_ASSIGN(int64_t gaps, r.integer(8));
                          TV_TRY_ASSIGN(auto scope_value, r.opt_text_view(9));
                          TV_TRY_ASSIGN(int64_t counted, r.integer(10));
                          TV_TRY_ASSIGN(int32_t blind, r.int32(11));
                          w.begin_object();
                          // Keys are written in alphabetical order, the order a default
                          // nlohmann::json object also gives.
                          w.key("aveugle").boolean(blind != 0);
                          w.key("cloturee_le").opt_string(closed);
                          w.key("comptees").integer(counted);
                          w.key("date").string(date);
                          w.key("ecarts").integer(gaps);
                          w.key("id").string(id);
                          w.key("nb_lignes").integer(lines);
                          w.key("responsable").string(responsible);
                          w.key("scope").string(scope);
                          w.key("scope_value").opt_string(scope_value);
                          w.key("statut").string(status);
                          w.key("titre").string(title);
                          w.end_object();
                          return {};
                      });
}

Status write_inventory_line_rows(db::Connection& conn, std::string_view session_id,
                                 std::string_view commerce_id, JsonWriter& w) {
    // The order follows the query: the session is ?1 and the commerce ?2. A session of another
    // commerce matches no row and gives an empty array, not an error.
    Params params{std::string(session_id), std::string(commerce_id)};
    return write_rows(conn, kLinesSql, params, w, [](const Row& r, JsonWriter& w) -> Status {
        // The query falls back to the product id when no product matches. Such lines come first,
        // because the sort uses the bare name and SQLite puts NULL before text.
        TV_TRY_ASSIGN(std::string_view product, r.text_view(0));
        TV_TRY_ASSIGN(auto system_qty, r.opt_number(1));
        TV_TRY_ASSIGN(auto counted, r.opt_number(2));
        TV_TRY_ASSIGN(auto variance, r.opt_number(3));
        TV_TRY_ASSIGN(int64_t applied, r.integer(4));
        w.begin_object();
        // Only exactly 1 is true here, unlike Row::flag, where 2 would be true as well.
        w.key("applique").boolean(applied == 1);
        // A quantity that is NULL in the table stays null in the output, so it can be told apart
        // from a count of 0.
        w.key("compte").opt_number(counted);
        w.key("ecart").opt_number(variance);
        w.key("produit").string(product);
        w.key("theorique").opt_number(system_qty);
        w.end_object();
        return {};
    });
}

}  // namespace tarveno::read
