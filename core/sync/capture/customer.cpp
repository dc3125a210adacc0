#include "core/sync/capture/customer.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/rows.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

Status capture_client(db::Connection& conn, std::string_view commerce_id, std::string_view client_id,
                      std::string_view operation, std::string_view now) {
    TV_TRY_ASSIGN(nlohmann::json o, capture_row(conn, rows::client(), {client_id, commerce_id}, client_id));
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    o["id"] = std::string(client_id);
    return append_payload(conn, commerce_id, "client", client_id, operation, o, device, now);
}

Status capture_customer_advance(db::Connection& conn, std::string_view commerce_id,
                                std::string_view advance_id, std::string_view now) {
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    auto read = capture_row(conn, rows::customer_advance(), {advance_id, commerce_id}, advance_id);
    if (!read) {
        // No row: the advance insert was ignored, so there is nothing to
        // capture. A row that exists but cannot be read is a real failure.
        if (is_no_row_error(read.error())) return {};
        return fail(std::move(read).error());
    }
    nlohmann::json& o = *read;
    o["id"] = std::string(advance_id);
    return append_payload(conn, commerce_id, "customer_advance", advance_id, "insert", o, device, now);
}

}  // namespace tarveno::sync
