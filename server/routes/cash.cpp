/*
 * Connects the HTTP paths for cash sessions, treasury accounts and expenses to the core calls that
 * do the work. cash_routes hands the router a table of handler addresses, and a handler is then
 * called with the shared AppState and the request. A handler that changes data decodes its body
 * first, when it has one, then makes one core call inside with_member, which supplies the
 * connection and the caller's MemberContext. The reads, apart from the open-session one, get their
 * commerce id from a permission guard and limit their rows to it. Core records go back through
 * record_answer and plain successes through ok_answer.
 */
#include "server/routes/cash.hpp"

#include <nlohmann/json.hpp>

#include "core/auth/permissions.hpp"
#include "core/base/json.hpp"
#include "core/cash/closing.hpp"
#include "core/cash/expenses.hpp"
#include "core/cash/session.hpp"
#include "core/cash/transfers.hpp"
#include "core/cash/treasury.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/currency.hpp"
#include "core/base/text.hpp"
#include "records/answers.hpp"
#include "records/frame.hpp"
#include "records/money.hpp"
#include "server/http/api_error.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"
#include "server/routes/list_answer.hpp"
#include "server/routes/member_operation.hpp"
#include "server/views/money.hpp"

namespace tarveno {

namespace {

using nlohmann::json;

// Declared ahead because cash_routes takes these addresses before the bodies appear. The unnamed
// namespace reopened below is the same one, so the bodies there complete these declarations. A
// body whose parameters differed would be a separate overload, and the handler named in the table
// would be left without a definition.
[[nodiscard]] ApiResult<Response> get_open_session_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> open_session_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> add_cash_movement_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> close_session_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> validate_handover_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> cash_overview_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> pending_handovers_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> session_activity_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> payment_modes_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> create_account_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> update_account_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> set_account_active_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> delete_account_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> treasury_movement_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> transfer_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_treasury_movements(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_account_movements(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> create_expense_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> cancel_expense_route(AppState& state, const Request& req);
[[nodiscard]] ApiResult<Response> list_expenses_route(AppState& state, const Request& req);

}  // namespace

// An entry sets just the method, path and handler, so a Route member not named here keeps its
// default. A segment with a leading colon is the name the handler passes to req.param: for POST
// /api/caisse/42/fermer, close_session_route reads "42" through param("id"). Renaming such a
// segment means renaming it in the handler too.
std::vector<Route> cash_routes() {
    return {
        {.method = "GET", .path = "/api/caisse", .handler = &cash_overview_route},
        {.method = "GET", .path = "/api/caisse/ouverte", .handler = &get_open_session_route},
        {.method = "POST", .path = "/api/caisse/ouvrir", .handler = &open_session_route},
        {.method = "POST", .path = "/api/caisse/mouvement", .handler = &add_cash_movement_route},
        {.method = "POST", .path = "/api/caisse/:id/fermer", .handler = &close_session_route},
        {.method = "GET", .path = "/api/caisse/:id/mouvements", .handler = &session_activity_route},
        {.method = "GET", .path = "/api/modes-paiement", .handler = &payment_modes_route},
        {.method = "GET", .path = "/api/tresorerie/remises", .handler = &pending_handovers_route},
        {.method = "POST", .path = "/api/tresorerie/remises/:id/valider", .handler = &validate_handover_route},
        {.method = "POST", .path = "/api/tresorerie/comptes", .handler = &create_account_route},
        {.method = "POST", .path = "/api/tresorerie/comptes/:id", .handler = &update_account_route},
        {.method = "POST", .path = "/api/tresorerie/comptes/:id/actif", .handler = &set_account_active_route},
        {.method = "POST", .path = "/api/tresorerie/comptes/:id/supprimer", .handler = &delete_account_route},
        {.method = "POST", .path = "/api/tresorerie/mouvement", .handler = &treasury_movement_route},
        {.method = "POST", .path = "/api/tresorerie/virements", .handler = &transfer_route},
        {.method = "GET", .path = "/api/tresorerie/mouvements", .handler = &list_treasury_movements},
        {.method = "GET", .path = "/api/tresorerie/:id/mouvements", .handler = &list_account_movements},
        {.method = "GET", .path = "/api/depenses", .handler = &list_expenses_route},
        {.method = "POST", .path = "/api/depenses", .handler = &create_expense_route},
        {.method = "POST", .path = "/api/depenses/:id/supprimer", .handler = &cancel_expense_route},
    };
}

namespace {

// The status is fixed at 200, so a core error must be dealt with before this is called; in the
// handlers TV_TRY_ASSIGN does that. A record type that records::encode does not accept fails to
// build instead of failing on a request.
template <class R>
Response record_answer(const R& record) {
    return Response::json(200, records::encode(record));
}

Response ok_answer() {
    // The doubled braces matter: nlohmann/json reads an inner pair with a string first as a key
    // and its value, giving {"ok":true}, whereas json{"ok", true} would be the array ["ok",true].
    return json_answer(json{{"ok", true}});
}

// ---- Cash sessions ------------------------------------------------------------

[[nodiscard]] ApiResult<Response> get_open_session_route(AppState& state, const Request& req) {
    // get_open_cash_session takes the whole MemberContext and not a bare commerce id, so this read
    // runs under with_member like the writes.
    return with_member(state, req, [](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        TV_TRY_ASSIGN(auto session, get_open_cash_session(conn, caller));
        // Having no open session is a normal state and not an error: the client gets status 200
        // with the JSON text null, so it must look at the body, not the status. The test also has
        // to precede the dereference below.
        if (!session) return Response::json(200, "null");
        return record_answer(*session);
    });
}

[[nodiscard]] ApiResult<Response> open_session_route(AppState& state, const Request& req) {
    // Decoding comes before with_member, so malformed input leaves the route with decode_body's
    // error and the core call is not reached. The lambda borrows body by reference, so body has to
    // stay in this frame until with_member returns.
    TV_TRY_ASSIGN(auto body, decode_body<records::OpenSessionInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        TV_TRY_ASSIGN(auto session, open_cash_session(conn, caller, body.initial_fund));
        return record_answer(session);
    });
}

[[nodiscard]] ApiResult<Response> add_cash_movement_route(AppState& state, const Request& req) {
    // The path carries no session id here, unlike closing, so what identifies the drawer has to
    // come from the body or the caller.
    TV_TRY_ASSIGN(auto body, decode_body<records::AddMovementInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        TV_TRY_ASSIGN(auto movement, add_cash_movement(conn, caller, body));
        return record_answer(movement);
    });
}

[[nodiscard]] ApiResult<Response> close_session_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(auto body, decode_body<records::CloseSessionBody>(req));
    // Joins the session id from the path with the account, breakdown and counted cash from the
    // body. The members are filled by position, so this list must follow the member order of
    // CloseCashSessionInput.
    CloseCashSessionInput input{id, body.treasury_account_id, body.breakdown, body.counted_cash};
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        TV_TRY_ASSIGN(auto session, close_cash_session(conn, caller, input));
        return record_answer(session);
    });
}

[[nodiscard]] ApiResult<Response> validate_handover_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(auto body, decode_body<records::ValiderRemiseBody>(req));
    // Filled by position, with the received value ahead of the two ids: the handover id comes from
    // the path, the cash account id from the body. Reordering the members of ValidateHandoverInput
    // means reordering this list.
    ValidateHandoverInput input{body.received, id, body.cash_account_id};
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        TV_TRY_ASSIGN(auto done, validate_cash_handover(conn, caller, input));
        // ordered_json writes keys in the order they are set, whereas plain json sorts them by
        // name. The client knows received and validation_gap as depose and ecart_validation, so
        // the C++ members can be renamed freely but these strings cannot.
        nlohmann::ordered_json answer;
        answer["depose"] = done.received;
        answer["ecart_validation"] = done.validation_gap;
        answer["ok"] = true;
        return Response::json(200, dump_json(answer));
    });
}

// ---- Cash and payment-account reads ---------------------------------------------

[[nodiscard]] ApiResult<Response> cash_overview_route(AppState& state, const Request& req) {
    // The guard comes before the lease taken below, so a refused caller ends here. The commerce id
    // it returns scopes both reads, so it must not be replaced by a value from the query or body.
    TV_TRY_ASSIGN(std::string commerce,
                  guard_permission(state, req.headers,
                                   {PermissionKey::OpenCloseCash, PermissionKey::ViewTreasury,
                                    PermissionKey::TreasuryTransfers, PermissionKey::PaySuppliers,
                                    PermissionKey::ManageExpenses, PermissionKey::CreateSale}));
    // A failing TV_TRY_ASSIGN returns from this lambda only, so a failure of either read reaches
    // the single internal_error conversion below and the half-filled object is dropped. The lease
    // is local to the lambda and ends before the answer is serialized.
    Result<json> answer = [&]() -> Result<json> {
        auto lease = state.pool->acquire_connection();
        json o = json::object();
        TV_TRY_ASSIGN(o["sessions"], read::read_cash_session_rows(*lease, commerce));
        TV_TRY_ASSIGN(o["comptes"], read::read_treasury_account_rows(*lease, commerce));
        return o;
    }();
    if (!answer) return std::unexpected(internal_error(answer.error()));
    return json_answer(*answer);
}

[[nodiscard]] ApiResult<Response> pending_handovers_route(AppState& state, const Request& req) {
    // The callback writes rows straight into the writer it is given instead of building a json
    // value, and returns the outcome so that a failed read gets back to the helper.
    return guarded_written_list(state, req, {PermissionKey::TreasuryTransfers, PermissionKey::ViewTreasury},
                                "remises",
                                [](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_handover_rows(conn, commerce, w);
                                });
}

[[nodiscard]] ApiResult<Response> session_activity_route(AppState& state, const Request& req) {
    std::string session(req.param("id"));
    TV_TRY_ASSIGN(std::string commerce, guard_permission(state, req.headers,
                                                         {PermissionKey::OpenCloseCash, PermissionKey::ViewReports}));
    Result<json> answer = [&]() -> Result<json> {
        auto lease = state.pool->acquire_connection();
        json o = json::object();
        // Read first because the sales rows are built with it; if it fails, neither list is read.
        TV_TRY_ASSIGN(const double tolerance, money_tolerance(*lease, commerce));
        TV_TRY_ASSIGN(o["mouvements"], read::read_session_sales_json(*lease, session, commerce, tolerance));
        // Takes the commerce before the session, the reverse of read_session_sales_json above.
        // Both arguments are strings, so swapping them would still compile and look up the wrong
        // ids.
        TV_TRY_ASSIGN(auto drawer, list_cash_movements(*lease, commerce, session));
        // Drawer movements go out as tiroir, while mouvements holds the session's sales rows; the
        // client relies on the two keys to tell them apart.
        o["tiroir"] = read::build_drawer_movement_json(drawer);
        return o;
    }();
    if (!answer) return std::unexpected(internal_error(answer.error()));
    return json_answer(*answer);
}

[[nodiscard]] ApiResult<Response> payment_modes_route(AppState& state, const Request& req) {
    // The order is fixed: Comptant, then the account rows as read, then Crédit client. With two
    // accounts the client gets four entries, and with none it still gets the two fixed ones. If
    // the account read fails, the error replaces the whole list, fixed entries included.
    return guarded_list(state, req, {PermissionKey::CreateSale, PermissionKey::ViewTreasury}, "modes",
                        [](db::Connection& conn, const std::string& commerce) -> Result<json> {
                            json modes = json::array();
                            // Neither fixed entry has an account behind it, so treasury_account_id
                            // is an explicit null. The type, cash or credit, is what separates the
                            // two.
                            modes.push_back(
                                {{"value", "Comptant"}, {"type", "cash"}, {"treasury_account_id", nullptr}, {"fixed", true}});
                            TV_TRY_ASSIGN(json accounts, read::read_payment_mode_rows(conn, commerce));
                            for (auto& a : accounts) modes.push_back(std::move(a));
                            modes.push_back({{"value", "Crédit client"},
                                             {"type", "credit"},
                                             {"treasury_account_id", nullptr},
                                             {"fixed", true}});
                            return modes;
                        });
}

// ---- Treasury ---------------------------------------------------------------------

[[nodiscard]] ApiResult<Response> create_account_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(auto body, decode_body<records::CreateAccountInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        // The created account goes back as a record, whereas the update, activation and delete
        // routes below answer only ok.
        TV_TRY_ASSIGN(auto account, create_treasury_account(conn, caller, body));
        return record_answer(account);
    });
}

[[nodiscard]] ApiResult<Response> update_account_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(auto body, decode_body<records::UpdateAccountInput>(req));
    // The path decides which account changes: a POST to /api/tresorerie/comptes/7 whose body says
    // id 9 updates 7. This must follow decoding, which creates the body, and precede the core
    // call, which reads the id from it.
    body.id = id;
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        TV_TRY(update_treasury_account(conn, caller, body));
        return ok_answer();
    });
}

[[nodiscard]] ApiResult<Response> set_account_active_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    TV_TRY_ASSIGN(auto body, decode_body<records::ActifBody>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        // One route serves both directions: body.active carries the wanted state, so sending the
        // same request twice asks for the same state and does not toggle it.
        TV_TRY(set_treasury_account_active(conn, caller, id, body.active));
        return ok_answer();
    });
}

[[nodiscard]] ApiResult<Response> delete_account_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        // The path id is the only input. A refusal by the core leaves through TV_TRY, so ok_answer
        // is reached only after the call has succeeded.
        TV_TRY(delete_treasury_account(conn, caller, id));
        return ok_answer();
    });
}

[[nodiscard]] ApiResult<Response> treasury_movement_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(auto body, decode_body<records::ManualMovementInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        TV_TRY(add_treasury_movement(conn, caller, body));
        return ok_answer();
    });
}

[[nodiscard]] ApiResult<Response> transfer_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(auto body, decode_body<records::CreateTransferInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        TV_TRY_ASSIGN(auto transfer, create_treasury_transfer(conn, caller, body));
        return record_answer(transfer);
    });
}

[[nodiscard]] ApiResult<Response> list_treasury_movements(AppState& state, const Request& req) {
    return guarded_written_list(state, req, {PermissionKey::ViewTreasury, PermissionKey::TreasuryTransfers},
                                "mouvements",
                                [](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_treasury_movement_rows(conn, commerce, w);
                                });
}

[[nodiscard]] ApiResult<Response> list_account_movements(AppState& state, const Request& req) {
    std::string account(req.param("id"));
    // The callback borrows account from this frame, so the helper has to run it before returning.
    // It passes the account ahead of the commerce; both are strings, and the compiler would not
    // notice a swap.
    return guarded_written_list(state, req, {PermissionKey::ViewTreasury, PermissionKey::TreasuryTransfers},
                                "mouvements",
                                [&](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_account_movement_rows(conn, account, commerce, w);
                                });
}

// ---- Expenses ---------------------------------------------------------------------

[[nodiscard]] ApiResult<Response> create_expense_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(auto body, decode_body<records::CreateExpenseInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        TV_TRY_ASSIGN(auto expense, create_expense(conn, caller, body));
        return record_answer(expense);
    });
}

[[nodiscard]] ApiResult<Response> cancel_expense_route(AppState& state, const Request& req) {
    std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<Response> {
        // The URL ends in supprimer, yet the work is a cancel_expense call, so do not conclude
        // from the path that the row is removed.
        TV_TRY(cancel_expense(conn, caller, id));
        return ok_answer();
    });
}

[[nodiscard]] ApiResult<Response> list_expenses_route(AppState& state, const Request& req) {
    // The permission list differs from the treasury ones: it names ManageExpenses and ViewReports,
    // not ViewTreasury.
    return guarded_written_list(state, req, {PermissionKey::ManageExpenses, PermissionKey::ViewReports},
                                "depenses",
                                [](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_expense_rows(conn, commerce, w);
                                });
}

}  // namespace

}  // namespace tarveno
