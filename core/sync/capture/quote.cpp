/*
 * Stamps a quote with the given time and appends its change record to the outbox, inside one
 * transaction that commits only when the touch, the read and the append have all succeeded.
 */
#include "core/sync/capture/quote.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
// Matching the commerce as well as the id leaves a quote of another commerce untouched.
constexpr std::string_view kTouchQuoteSql = "UPDATE quotes SET updated_at=?2 WHERE id=?1 AND commerce_id=?3";
}  // namespace

Status capture_quote(db::Connection& conn, std::string_view commerce_id, std::string_view quote_id,
                     std::string_view now) {
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    {
        db::Stmt st = conn.prepare(kTouchQuoteSql);
        st.bind(1, quote_id).bind(2, now).bind(3, commerce_id);
        TV_TRY(st.run());
    }
    TV_TRY_ASSIGN(nlohmann::json o, capture_row(conn, rows::quote(), {quote_id, commerce_id}, quote_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(quote_id);
    o["updated_at"] = std::string(now);
    TV_TRY(append_payload(conn, commerce_id, "quote", quote_id, "upsert", o, device, now));
    return txn.commit();
}

}  // namespace tarveno::sync
