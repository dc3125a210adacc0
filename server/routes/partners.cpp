/*
 * Serves the HTTP requests on customers and their credits, suppliers and their debts, and
 * purchases. A read has a guard check the caller's permissions and yield a commerce, then lets a
 * row writer produce JSON from the database for that commerce. A write decodes its body first,
 * then gives with_member a callback that makes one core call on the connection it receives and
 * encodes the result. The record acted on is named by the path, and a step that fails ends the
 * request early. Handlers keep nothing between requests; the shared values are constants.
 */
#include "server/routes/partners.hpp"

#include <nlohmann/json.hpp>

#include "core/auth/permissions.hpp"
#include "core/base/json.hpp"
#include "core/commerce/audit.hpp"
#include "core/partners/advances.hpp"
#include "core/partners/credits.hpp"
#include "core/partners/customers.hpp"
#include "core/partners/debts.hpp"
#include "core/partners/purchases.hpp"
#include "core/partners/suppliers.hpp"
#include "records/answers.hpp"
#include "records/frame.hpp"
#include "records/money.hpp"
#include "records/partners.hpp"
#include "records/queries.hpp"
#include "server/http/api_error.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"
#include "server/routes/member_operation.hpp"
#include "server/routes/list_answer.hpp"
#include "server/views/money.hpp"
#include "server/views/parties.hpp"

namespace tarveno {

namespace {

using nlohmann::json;

// Declared ahead because the route table takes their addresses. The definitions reopen the same
// unnamed namespace further down; a definition whose parameters differ from its declaration would
// be a separate overload and leave the table pointing at a function with no body.
[[nodiscard]] ApiResult<Response> list_clients(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> create_client_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> update_client_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> refund_advance_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_credits(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_credit_payments(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> pay_credit_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> credit_due_date_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_suppliers(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> create_supplier_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> update_supplier_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_debts(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_debt_payments(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> pay_debt_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> debt_due_date_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_purchases(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> create_purchase_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> receive_purchase_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_purchase_lines(AppState& state, const Request& req);

}  // namespace

std::vector<Route> partners_routes() {
    // Handlers read the variable segment with req.param("id"), so a segment renamed here must be
    // renamed there too. The same path can appear twice with different methods: GET
    // /api/credits/:id/paiements lists payments, while POST on it makes one.
    return {
        {.method = "GET", .path = "/api/clients", .handler = &list_clients},
        {.method = "POST", .path = "/api/clients", .handler = &create_client_route},
        {.method = "POST", .path = "/api/clients/:id", .handler = &update_client_route},
        {.method = "POST", .path = "/api/clients/:id/avance/rembourser", .handler = &refund_advance_route},
        {.method = "GET", .path = "/api/credits", .handler = &list_credits},
        {.method = "GET", .path = "/api/credits/:id/paiements", .handler = &list_credit_payments},
        {.method = "POST", .path = "/api/credits/:id/paiements", .handler = &pay_credit_route},
        {.method = "POST", .path = "/api/credits/:id/echeance", .handler = &credit_due_date_route},
        {.method = "GET", .path = "/api/fournisseurs", .handler = &list_suppliers},
        {.method = "POST", .path = "/api/fournisseurs", .handler = &create_supplier_route},
        {.method = "POST", .path = "/api/fournisseurs/:id", .handler = &update_supplier_route},
        {.method = "GET", .path = "/api/dettes", .handler = &list_debts},
        {.method = "GET", .path = "/api/dettes/:id/paiements", .handler = &list_debt_payments},
        {.method = "POST", .path = "/api/dettes/:id/paiements", .handler = &pay_debt_route},
        {.method = "POST", .path = "/api/dettes/:id/echeance", .handler = &debt_due_date_route},
        {.method = "GET", .path = "/api/achats", .handler = &list_purchases},
        {.method = "POST", .path = "/api/achats", .handler = &create_purchase_route},
        {.method = "POST", .path = "/api/achats/:id/reception", .handler = &receive_purchase_route},
        {.method = "GET", .path = "/api/achats/:id/lignes", .handler = &list_purchase_lines},
    };
}

namespace {

// Answer of the due-date routes, whose core calls give back no value to encode. It is already JSON
// text, as with_member callbacks must return.
const std::string kOkBody = "{\"ok\":true}";

// ---- customers ----------------------------------------------------------------

ClientFields client_fields(std::string name, std::optional<std::string> phone, std::optional<std::string> email,
                           std::optional<std::string> city, std::optional<std::string> group_name,
                           std::optional<double> credit_limit, std::optional<std::string> note) {
    // Values go in by position. Phone, email, city, group name and note all have the same type, so
    // two of them swapped would still compile and store data under the wrong field.
    return ClientFields{std::move(name), std::move(phone),        std::move(email), std::move(city),
                        std::move(group_name), credit_limit, std::move(note)};
}

// Shared by creation and update, so a client of the API reads the same fields after either.
std::string client_answer(const ClientWritten& written) {
    return records::encode(written);
}

// Thousands of customers: the answer is written straight from the rows.
ApiResult<Response> list_clients(AppState& state, const Request& req) {
    // The guard comes before a connection is leased here, and the commerce it yields is what
    // limits the list; nothing in the request chooses it.
    TV_TRY_ASSIGN(std::string commerce, guard_permission(state, req.headers, {PermissionKey::ViewSales}));
    // The lambda bounds the life of the lease: the connection is given back as soon as the text is
    // built, before the response is made. write_client_list returns the whole body, so no list
    // name is passed here as it is for the other lists.
    Result<std::string> body = [&] {
        auto lease = state.pool->acquire_connection();
        return read::write_client_list(*lease, commerce);
    }();
    // A failed read becomes an internal error. The caller's own mistakes, such as a missing
    // permission, have already ended the request at the guard.
    if (!body) return std::unexpected(internal_error(body.error()));
    return Response::json(200, std::move(*body));
}

ApiResult<Response> create_client_route(AppState& state, const Request& req) {
    // Decoding comes before with_member, so a malformed body is refused before the member
    // operation starts. The result is taken directly as ClientFields; the update needs a
    // conversion because its body has a different shape.
    TV_TRY_ASSIGN(ClientFields fields, decode_body<records::CreateClientInput>(req));
    // The callback captures by reference and so relies on running before this handler returns. Its
    // return type is spelled out because it can return either an error or a string, which the
    // compiler couldn't deduce as one type. Core calls must use the conn passed in: another
    // connection from the pool would put their writes outside this operation.
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(ClientWritten written, create_client(conn, caller, fields));
        return client_answer(written);
    });
}

// The body's id is never used: the path names the customer.
ApiResult<Response> update_client_route(AppState& state, const Request& req) {
    // A copy owned by the handler, which the callback below reads by reference.
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(auto body, decode_body<records::UpdateClientInput>(req));
    // The strings are moved out, so body must not be read after this. An optional field left out
    // of the body reaches update_client as an empty optional, not as an empty string.
    ClientFields fields = client_fields(std::move(body.name), std::move(body.phone), std::move(body.email),
                                        std::move(body.city), std::move(body.group_name), body.credit_limit,
                                        std::move(body.note));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(ClientWritten written, update_client(conn, caller, id, fields));
        return client_answer(written);
    });
}

ApiResult<Response> refund_advance_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(auto body, decode_body<records::RembourserAvanceInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // The number sent back as "avance" is the one the core call returns; the amount asked for
        // is not echoed.
        TV_TRY_ASSIGN(double balance, refund_client_advance(conn, caller, id, body.amount, body.treasury_account_id));
        json answer = json::object();
        answer["avance"] = balance;
        return dump_json(answer);
    });
}

// ---- customer credits -----------------------------------------------------------

ApiResult<Response> list_credits(AppState& state, const Request& req) {
    // The callback writes only the rows, into the writer it is handed. Permission check,
    // connection and surrounding answer are left to guarded_written_list, which is why this
    // handler has no guard call of its own.
    return guarded_written_list(state, req, {PermissionKey::ViewSales}, "credits",
                                [](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_credit_rows(conn, commerce, w);
                                });
}

ApiResult<Response> list_credit_payments(AppState& state, const Request& req) {
    std::string credit(req.param("id"));
    // The credit id comes from the URL and could belong to another commerce, so the writer gets
    // the guard's commerce as well. Both have to be passed on; the id alone says nothing about who
    // may read it.
    return guarded_written_list(state, req, {PermissionKey::ViewSales}, "paiements",
                                [&](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_credit_payment_rows(conn, credit, commerce, w);
                                });
}

// The payment and its audit line commit together; a replay writes neither.
ApiResult<Response> pay_credit_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(auto body, decode_body<records::PayCreditBody>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // The idempotency key goes to the core call unchanged, since that is where a repeated
        // request has to be recognised. This handler does no check of its own and encodes whatever
        // result comes back.
        TV_TRY_ASSIGN(CreditPaymentDone done, pay_customer_credit(conn, caller, id, body.amount, body.mode_label,
                                                                  body.treasury_account_id, body.idempotency_key));
        return records::encode(records::CreditPaymentOutput{done.credit_id, done.payment_id, done.remaining,
                                                            done.status});
    });
}

ApiResult<Response> credit_due_date_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(auto body, decode_body<records::EcheanceBody>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // Only success or failure matters here. An error leaves the callback at this line, so the
        // fixed ok body is reached only once the date has been accepted.
        TV_TRY(set_credit_due_date(conn, caller, id, body.due_date));
        return kOkBody;
    });
}

// ---- suppliers ------------------------------------------------------------------

SupplierFields supplier_fields(std::string name, std::optional<std::string> phone, std::optional<std::string> email,
                               std::optional<std::string> city, std::optional<std::string> category,
                               std::optional<std::string> note) {
    // Filled by position like the customer fields, but the fifth value is a category and there is
    // no credit limit, so the two argument lists are not interchangeable.
    return SupplierFields{std::move(name), std::move(phone),    std::move(email),
                          std::move(city), std::move(category), std::move(note)};
}

std::string supplier_answer(const SupplierWritten& written) {
    return records::encode(written);
}

ApiResult<Response> list_suppliers(AppState& state, const Request& req) {
    // The key sets differ from list to list. Suppliers name ManageProducts where debts name
    // ViewReports, and purchases leave out PaySuppliers; ViewTreasury is in all three. Changing
    // one set therefore leaves the other lists as they were.
    return guarded_written_list(
        state, req, {PermissionKey::ManageProducts, PermissionKey::PaySuppliers, PermissionKey::ViewTreasury},
        "fournisseurs", [](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
            return read::write_supplier_rows(conn, commerce, w);
        });
}

ApiResult<Response> create_supplier_route(AppState& state, const Request& req) {
    // Taken directly as SupplierFields, with no id involved: the new supplier's data comes back in
    // the written record.
    TV_TRY_ASSIGN(SupplierFields fields, decode_body<records::CreateSupplierInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(SupplierWritten written, create_supplier(conn, caller, fields));
        return supplier_answer(written);
    });
}

// The body's id is never used: the path names the supplier.
ApiResult<Response> update_supplier_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(auto body, decode_body<records::UpdateSupplierInput>(req));
    // Empties the strings of body; from here on fields is the only valid source for the update.
    SupplierFields fields = supplier_fields(std::move(body.name), std::move(body.phone), std::move(body.email),
                                            std::move(body.city), std::move(body.category), std::move(body.note));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(SupplierWritten written, update_supplier(conn, caller, id, fields));
        return supplier_answer(written);
    });
}

// ---- supplier debts -------------------------------------------------------------

const std::vector<PermissionKey> kDebtViewKeys = {PermissionKey::PaySuppliers, PermissionKey::ViewTreasury,
                                                  PermissionKey::ViewReports};

ApiResult<Response> list_debts(AppState& state, const Request& req) {
    // The debts and their payments use one shared key set, so a caller who can open the list can
    // open the payments of its rows too.
    return guarded_written_list(state, req, kDebtViewKeys, "dettes",
                                [](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_debt_rows(conn, commerce, w);
                                });
}

[[nodiscard]] ApiResult<Response> list_debt_payments(AppState& state, const Request& req) {
    std::string debt(req.param("id"));
    return guarded_written_list(state, req, kDebtViewKeys, "paiements",
                                [&](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    // Takes the debt and then the commerce, the reverse of the
                                    // order in which the callback receives its own arguments. If
                                    // both are plain strings, a swap would compile and match the
                                    // wrong rows.
                                    return read::write_debt_payment_rows(conn, debt, commerce, w);
                                });
}

// The payment and its audit line commit together; a replay writes neither.
ApiResult<Response> pay_debt_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    // The same body record as for a customer credit payment, so a field added or made mandatory
    // there changes both routes.
    TV_TRY_ASSIGN(auto body, decode_body<records::PayCreditBody>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(DebtPaymentDone done, pay_supplier_debt(conn, caller, id, body.amount, body.mode_label,
                                                              body.treasury_account_id, body.idempotency_key));
        return records::encode(
            records::DebtPaymentOutput{done.debt_id, done.payment_id, done.remaining, done.status});
    });
}

ApiResult<Response> debt_due_date_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    // Shares its body record with the credit due date; only the core call tells the two apart.
    TV_TRY_ASSIGN(auto body, decode_body<records::EcheanceBody>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY(set_debt_due_date(conn, caller, id, body.due_date));
        return kOkBody;
    });
}

// ---- purchases ------------------------------------------------------------------

const std::vector<PermissionKey> kPurchaseViewKeys = {PermissionKey::ManageProducts, PermissionKey::ViewTreasury,
                                                      PermissionKey::ViewReports};

ApiResult<Response> list_purchases(AppState& state, const Request& req) {
    // The query string is decoded before the permission check inside guarded_written_list, so a
    // malformed query fails first, whoever the caller is.
    TV_TRY_ASSIGN(auto query, decode_query_string<records::ListQuery>(req));
    // Filled by position: a limit of 20 and an offset of 40 give {from, to, 20, 40}. The values
    // pass on as decoded, with no bounds applied in this handler.
    read::PurchaseListFilter filter{query.from, query.to, query.limit, query.offset};
    return guarded_written_list(state, req, kPurchaseViewKeys, "achats",
                                [&](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_purchase_rows(conn, commerce, filter, w);
                                });
}

// Creation and reception both answer with this summary, so the caller can replace its copy of the
// purchase after either one.
std::string purchase_answer(const PurchaseSummary& p) {
    return records::encode(p);
}

// The purchase and its audit line commit together; a replay writes neither.
ApiResult<Response> create_purchase_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(PurchaseRequest request, decode_body<records::CreatePurchaseInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // request is only read by reference here, and the answer is built from the summary the
        // core call returns, not from what the caller sent.
        TV_TRY_ASSIGN(PurchaseSummary purchase, create_purchase(conn, caller, request));
        return purchase_answer(purchase);
    });
}

ApiResult<Response> receive_purchase_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(auto body, decode_body<records::ReceptionBody>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // The body supplies just the treasury account and the due date. What was bought is not
        // taken from this request; the path id is all that identifies the purchase.
        TV_TRY_ASSIGN(PurchaseSummary purchase,
                      receive_purchase(conn, caller, id, body.treasury_account_id, body.due_date));
        return purchase_answer(purchase);
    });
}

ApiResult<Response> list_purchase_lines(AppState& state, const Request& req) {
    std::string purchase(req.param("id"));
    // Uses the same keys as the purchase list, and passes the commerce next to the purchase id
    // because that id is the caller's own input.
    return guarded_written_list(state, req, kPurchaseViewKeys, "lignes",
                                [&](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_purchase_item_rows(conn, purchase, commerce, w);
                                });
}

}  // namespace

}  // namespace tarveno
