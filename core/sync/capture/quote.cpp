#include "core/sync/capture/quote.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
constexpr std::string_view kTouchQuoteSql = "UPDATE quotes SET updated_at=?2 WHERE id=?1 AND commerce_id=?3";
constexpr std::string_view kQuoteSql =
    "SELECT ref, client_id, client_name, client_phone, seller_id, statut, currency, subtotal, discount, "
    "total, "
    "notes, valid_until, converted_sale_id, created_at, COALESCE(deleted,0) FROM quotes WHERE id=?1 AND commerce_id=?2";
constexpr std::string_view kQuoteItemsSql =
    "SELECT id, product_id, product_code, product_name, variant, unit_name, qty, unit_price, line_total FROM "
    "quote_items WHERE quote_id=?1";
}  // namespace

Status capture_quote(db::Connection& conn, std::string_view commerce_id, std::string_view quote_id,
                     std::string_view now) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    {
        db::Stmt st = conn.prepare(kTouchQuoteSql);
        st.bind(1, quote_id).bind(2, now).bind(3, commerce_id);
        TV_TRY(st.run());
    }
    QuoteSnapshot q;
    {
        db::Stmt st = conn.prepare(kQuoteSql);
        TV_TRY_ASSIGN(q, read_quote_snapshot(st, quote_id, commerce_id));
    }
    nlohmann::json items;
    {
        db::Stmt st = conn.prepare(kQuoteItemsSql);
        TV_TRY(bind_text_params(st, {quote_id}));
        TV_TRY_ASSIGN(items, read_quote_item_snapshots(st));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["client_id"] = json_opt_text(q.client_id);
    o["client_name"] = json_opt_text(q.client_name);
    o["client_phone"] = json_opt_text(q.client_phone);
    o["converted_sale_id"] = json_opt_text(q.converted_sale_id);
    o["created_at"] = q.created_at;
    o["currency"] = q.currency;
    o["deleted"] = q.deleted;
    o["discount"] = q.discount;
    o["id"] = std::string(quote_id);
    o["items"] = std::move(items);
    o["notes"] = json_opt_text(q.notes);
    o["ref"] = q.ref;
    o["seller_id"] = q.seller_id;
    o["statut"] = q.statut;
    o["subtotal"] = q.subtotal;
    o["total"] = q.total;
    o["updated_at"] = std::string(now);
    o["valid_until"] = json_opt_text(q.valid_until);
    TV_TRY(append_payload(conn, commerce_id, "quote", quote_id, "upsert", o, device, now));
    return txn.commit();
}

}  // namespace tarveno::sync
