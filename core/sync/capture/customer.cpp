#include "core/sync/capture/customer.hpp"

#include <nlohmann/json.hpp>

#include "core/sync/outbox.hpp"
#include "core/sync/payload.hpp"
#include "core/sync/snapshot.hpp"

namespace tarveno::sync {

namespace {
constexpr std::string_view kClientSql =
    "SELECT name, phone, email, city, group_name, credit_limit, note, status, photo_path, updated_at FROM "
    "clients "
    "WHERE id=?1 AND commerce_id=?2";
constexpr std::string_view kAdvanceSql =
    "SELECT client_id, amount, kind, ref_id, created_at FROM customer_advances WHERE id=?1 AND "
    "commerce_id=?2";
}  // namespace

Status capture_client(db::Connection& conn, std::string_view commerce_id, std::string_view client_id,
                      std::string_view operation, std::string_view now) {
    ClientSnapshot c;
    {
        db::Stmt st = conn.prepare(kClientSql);
        TV_TRY_ASSIGN(c, read_client_snapshot(st, client_id, commerce_id));
    }
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    nlohmann::json o = nlohmann::json::object();
    o["city"] = json_opt_text(c.city);
    o["credit_limit"] = c.credit_limit;
    o["email"] = json_opt_text(c.email);
    o["group_name"] = c.group_name;
    o["id"] = std::string(client_id);
    o["name"] = c.name;
    o["note"] = json_opt_text(c.note);
    o["phone"] = json_opt_text(c.phone);
    o["photo_path"] = json_opt_text(c.photo_path);
    o["status"] = c.status;
    o["updated_at"] = c.updated_at;
    return append_payload(conn, commerce_id, "client", client_id, operation, o, device, now);
}

Status capture_customer_credit(db::Connection& conn, std::string_view commerce_id, std::string_view credit_id,
                               std::string_view client_id, std::string_view sale_id, double initial,
                               std::optional<std::string_view> due_date, std::string_view now) {
    return append_balance_record(conn, commerce_id, "customer_credit", credit_id, "client_id", client_id, "sale_id",
                                 sale_id, initial, "Crédit", due_date, now);
}

Status capture_credit_payment(db::Connection& conn, std::string_view commerce_id, std::string_view id,
                              std::string_view credit_id, double amount, std::string_view mode_label,
                              std::optional<std::string_view> treasury_account_id, std::string_view paid_by,
                              std::optional<std::string_view> ref, std::string_view paid_at) {
    return append_payment_record(conn, commerce_id, "credit_payment", "credit_id", credit_id, id, amount,
                                 mode_label, treasury_account_id, paid_by, ref, paid_at);
}

Status capture_customer_advance(db::Connection& conn, std::string_view commerce_id,
                                std::string_view advance_id, std::string_view now) {
    TV_TRY_ASSIGN(std::string device, get_device_id(conn));
    CustomerAdvanceSnapshot a;
    {
        db::Stmt st = conn.prepare(kAdvanceSql);
        auto read = read_customer_advance_snapshot(st, advance_id, commerce_id);
        if (!read) {
            // No row: the advance insert was ignored, so there is nothing to
            // capture. A row that exists but cannot be read is a real failure.
            if (is_no_row_error(read.error())) return {};
            return fail(std::move(read).error());
        }
        a = std::move(*read);
    }
    nlohmann::json o = nlohmann::json::object();
    o["amount"] = a.amount;
    o["client_id"] = a.client_id;
    o["created_at"] = a.created_at;
    o["id"] = std::string(advance_id);
    o["kind"] = a.kind;
    o["ref_id"] = json_opt_text(a.ref_id);
    return append_payload(conn, commerce_id, "customer_advance", advance_id, "insert", o, device, now);
}

}  // namespace tarveno::sync
