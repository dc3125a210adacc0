// Applier of pulled quotes: the whole current state of one quote with its
// lines, the newest version (by updated_at) winning.
#include <nlohmann/json.hpp>

#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/common.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/payload.hpp"

namespace tarveno::sync::apply {

using nlohmann::json;

Status apply_quote_change(db::Connection& conn, const PendingOp& op) {
    TV_TRY_ASSIGN(auto payload, read_payload(op, "de devis"));
    if (!payload) return {};
    const json& p = *payload;
    const std::string id = row_id(p, op);
    // A quote id of another commerce is refused: its lines would be replaced.
    TV_TRY(check_owner(conn, "quotes", id, op.commerce_id, "devis"));
    const int64_t deleted = integer_or_zero(p, "deleted");
    const std::string updated_at = text_or_empty(p, "updated_at");
    const bool existed = row_exists(conn, "SELECT EXISTS(SELECT 1 FROM quotes WHERE id=?1)", id);

    const auto client_id = opt_text(p, "client_id");
    const auto client_name = opt_text(p, "client_name");
    const auto client_phone = opt_text(p, "client_phone");
    const std::string statut = opt_text(p, "statut").value_or("brouillon");
    const std::string currency = opt_text(p, "currency").value_or("GNF");
    const double subtotal = number_or(p, "subtotal", 0);
    const double discount = number_or(p, "discount", 0);
    const double total = number_or(p, "total", 0);
    const auto notes = opt_text(p, "notes");
    const auto valid_until = opt_text(p, "valid_until");
    const auto converted_sale_id = opt_text(p, "converted_sale_id");

    TV_TRY(db::execute(conn,
                       "INSERT INTO quotes (id, commerce_id, ref, client_id, client_name, client_phone, seller_id, "
                       "statut, currency, subtotal, discount, total, notes, valid_until, converted_sale_id, deleted, "
                       "created_at, updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18) "
                       "ON CONFLICT(id) DO NOTHING",
                       id, op.commerce_id, text_or_empty(p, "ref"), client_id, client_name, client_phone,
                       text_or_empty(p, "seller_id"), statut, currency, subtotal, discount, total, notes, valid_until,
                       converted_sale_id, deleted, text_or_empty(p, "created_at"), updated_at));
    if (existed) {
        auto stored = db::query_text(conn, "SELECT COALESCE(updated_at,'') FROM quotes WHERE id=?1", id);
        const std::string version = stored && *stored ? **stored : std::string();
        if (!(updated_at > version)) return {};
    }
    TV_TRY(db::execute(conn,
                       "UPDATE quotes SET client_id=?2, client_name=?3, client_phone=?4, statut=?5, currency=?6, "
                       "subtotal=?7, discount=?8, total=?9, notes=?10, valid_until=?11, converted_sale_id=?12, "
                       "deleted=?13, updated_at=?14 WHERE id=?1 AND commerce_id=?15",
                       id, client_id, client_name, client_phone, statut, currency, subtotal, discount, total, notes,
                       valid_until, converted_sale_id, deleted, updated_at, op.commerce_id));
    TV_TRY(db::execute(conn,
                       "DELETE FROM quote_items WHERE quote_id=?1 "
                       "AND EXISTS(SELECT 1 FROM quotes WHERE id=?1 AND commerce_id=?2)",
                       id, op.commerce_id));
    if (const json* items = array_of(p, "items")) {
        // A plain insert: a line id already present (in this quote twice, or in
        // another quote) fails and holds the whole record.
        for (const json& it : *items) {
            TV_TRY(db::execute(conn,
                               "INSERT INTO quote_items (id, quote_id, product_id, product_code, product_name, "
                               "variant, unit_name, qty, unit_price, line_total) "
                               "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                               text_or_empty(it, "id"), id, opt_text(it, "product_id"),
                               text_or_empty(it, "product_code"), text_or_empty(it, "product_name"),
                               opt_text(it, "variant"), opt_text(it, "unit_name"), number_or(it, "qty", 0),
                               number_or(it, "unit_price", 0), number_or(it, "line_total", 0)));
        }
    }
    return {};
}

}  // namespace tarveno::sync::apply
