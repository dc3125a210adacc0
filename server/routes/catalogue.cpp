/*
 * Serves products, stock, barcodes, inventory counts, attachments and photos over HTTP.
 * catalogue_routes gives the router its handlers; the changes are made by catalogue:: calls, while
 * read:: calls fetch the catalogue, the product detail, the photo and the lists built with a
 * writer. Lambdas run under with_member return finished JSON text, and with_member makes the
 * Response from it. The other reads get a commerce id from a guard or from the caller's
 * AuthContext and pass it to the query. An inventory spans several routes: a session is created,
 * counts are saved against its id, then it is closed or cancelled.
 */
#include "server/routes/catalogue.hpp"

#include <nlohmann/json.hpp>

#include "core/auth/permissions.hpp"
#include "core/base/json.hpp"
#include "core/catalogue/attachments.hpp"
#include "core/catalogue/barcodes.hpp"
#include "core/catalogue/inventory.hpp"
#include "core/catalogue/photos.hpp"
#include "core/catalogue/products.hpp"
#include "core/catalogue/stock.hpp"
#include "core/commerce/audit.hpp"
#include "records/answers.hpp"
#include "records/catalogue.hpp"
#include "records/frame.hpp"
#include "records/queries.hpp"
#include "server/http/api_error.hpp"
#include "server/http/decode.hpp"
#include "server/routes/guards.hpp"
#include "server/routes/member_operation.hpp"
#include "server/routes/list_answer.hpp"
#include "server/views/audit.hpp"
#include "server/views/frame.hpp"
#include "server/views/inventory.hpp"
#include "server/views/products.hpp"
#include "server/views/search.hpp"

namespace tarveno {

namespace {

using nlohmann::json;

// These declarations let the table below take the addresses before the bodies are seen. A
// handler's signature has to change in both places, or the body becomes a different overload and
// the declared one stays undefined.
ApiResult<Response> get_catalogue(AppState& state, const Request& req);
ApiResult<Response> create_product_route(AppState& state, const Request& req);
ApiResult<Response> update_product_route(AppState& state, const Request& req);
ApiResult<Response> get_product(AppState& state, const Request& req);
ApiResult<Response> delete_product(AppState& state, const Request& req);
ApiResult<Response> list_product_movements(AppState& state, const Request& req);
ApiResult<Response> adjust_stock_route(AppState& state, const Request& req);
ApiResult<Response> list_stock(AppState& state, const Request& req);
ApiResult<Response> resync_stock_route(AppState& state, const Request& req);
ApiResult<Response> propose_barcodes(AppState& state, const Request& req);
ApiResult<Response> count_missing_barcodes(AppState& state, const Request& req);
ApiResult<Response> fill_missing_barcodes(AppState& state, const Request& req);
ApiResult<Response> create_inventory_session_route(AppState& state, const Request& req);
ApiResult<Response> list_inventories(AppState& state, const Request& req);
ApiResult<Response> inventory_counts_route(AppState& state, const Request& req);
ApiResult<Response> list_inventory_lines(AppState& state, const Request& req);
ApiResult<Response> save_count_route(AppState& state, const Request& req);
ApiResult<Response> close_inventory_session_route(AppState& state, const Request& req);
ApiResult<Response> cancel_inventory_session_route(AppState& state, const Request& req);
ApiResult<Response> add_attachment_route(AppState& state, const Request& req);
ApiResult<Response> list_attachments_route(AppState& state, const Request& req);
ApiResult<Response> delete_attachment_route(AppState& state, const Request& req);
ApiResult<Response> save_photo(AppState& state, const Request& req);
ApiResult<Response> get_photo(AppState& state, const Request& req);

}  // namespace

std::vector<Route> catalogue_routes() {
    // POST /api/attachments/supprimer/42 fits the :owner_type/:owner_id pattern as well as the
    // literal one, so a change to these paths or their order must leave that request going to
    // delete_attachment_route. The barcode paths have one segment more than /api/produits/:id, so
    // "codes" is not taken for a product id there.
    return {
        {.method = "GET", .path = "/api/catalogue", .handler = &get_catalogue},
        {.method = "POST", .path = "/api/produits", .handler = &create_product_route},
        {.method = "GET", .path = "/api/produits/codes/generer", .handler = &propose_barcodes},
        {.method = "GET", .path = "/api/produits/codes/manquants", .handler = &count_missing_barcodes},
        {.method = "POST", .path = "/api/produits/codes/generer-manquants", .handler = &fill_missing_barcodes},
        {.method = "GET", .path = "/api/produits/:id", .handler = &get_product},
        {.method = "POST", .path = "/api/produits/:id", .handler = &update_product_route},
        {.method = "POST", .path = "/api/produits/:id/supprimer", .handler = &delete_product},
        {.method = "GET", .path = "/api/produits/:id/mouvements", .handler = &list_product_movements},
        {.method = "POST", .path = "/api/produits/:id/stock", .handler = &adjust_stock_route},
        {.method = "GET", .path = "/api/stock", .handler = &list_stock},
        {.method = "POST", .path = "/api/stock/resync", .handler = &resync_stock_route},
        {.method = "GET", .path = "/api/inventaires", .handler = &list_inventories},
        {.method = "POST", .path = "/api/inventaires", .handler = &create_inventory_session_route},
        {.method = "GET", .path = "/api/inventaires/:id/counts", .handler = &inventory_counts_route},
        {.method = "GET", .path = "/api/inventaires/:id/lignes", .handler = &list_inventory_lines},
        {.method = "POST", .path = "/api/inventaires/:id/count", .handler = &save_count_route},
        {.method = "POST", .path = "/api/inventaires/:id/cloturer", .handler = &close_inventory_session_route},
        {.method = "POST", .path = "/api/inventaires/:id/annuler", .handler = &cancel_inventory_session_route},
        {.method = "GET", .path = "/api/attachments/:owner_type/:owner_id", .handler = &list_attachments_route},
        {.method = "POST", .path = "/api/attachments/:owner_type/:owner_id", .handler = &add_attachment_route},
        {.method = "POST", .path = "/api/attachments/supprimer/:id", .handler = &delete_attachment_route},
        {.method = "GET", .path = "/api/photo/:kind/:id", .handler = &get_photo},
        {.method = "POST", .path = "/api/photo/:kind/:id", .handler = &save_photo},
    };
}

namespace {

// Ready JSON text for changes that have nothing to report. The lambdas return a copy as their
// Result<std::string>, and no step in these handlers encodes it again, so it must be valid JSON as
// it stands.
const std::string kOk = "{\"ok\":true}";

// ---- Products --------------------------------------------------------------

ApiResult<Response> get_catalogue(AppState& state, const Request& req) {
    // Selling is among the listed permissions, along with viewing stock and managing products,
    // whereas get_product below leaves CreateSale out. The returned commerce id is what limits the
    // catalogue to one shop.
    TV_TRY_ASSIGN(std::string commerce,
                  guard_permission(state, req.headers,
                                   {PermissionKey::CreateSale, PermissionKey::ViewStock, PermissionKey::ManageProducts}));
    // Declared outside the lambda because the writer fills it and it must outlive the writer. Both
    // the writer and the lease end with the lambda, so the connection is no longer held and
    // nothing writes to the text when it is moved into the response.
    std::string body;
    Status written = [&] {
        auto lease = state.pool->acquire_connection();
        JsonWriter w(body);
        return read::write_catalogue(*lease, commerce, w);
    }();
    // A failure part-way can leave incomplete JSON in body. Returning here drops it, so this test
    // must stay ahead of the 200 answer.
    if (!written) return std::unexpected(internal_error(written.error()));
    return Response::json(200, std::move(body));
}

ApiResult<Response> create_product_route(AppState& state, const Request& req) {
    // A body that does not decode ends the route here, before with_member is entered and before
    // the core sees anything.
    TV_TRY_ASSIGN(records::CreateProductInput body, decode_body<records::CreateProductInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(records::ProductOutput out, catalogue::create_product(conn, caller, body));
        return records::encode(out);
    });
}

ApiResult<Response> update_product_route(AppState& state, const Request& req) {
    const std::string id(req.param("id"));
    // body cannot be const, because the lambda sets its id through the reference capture. The id
    // is copied and not moved, so running the lambda again would give the core the same input.
    TV_TRY_ASSIGN(records::UpdateProductInput body, decode_body<records::UpdateProductInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        body.id = id;  // the path names the product, whatever the body says
        TV_TRY_ASSIGN(records::ProductOutput out, catalogue::update_product(conn, caller, body));
        return records::encode(out);
    });
}

ApiResult<Response> get_product(AppState& state, const Request& req) {
    const std::string id(req.param("id"));
    TV_TRY_ASSIGN(std::string commerce,
                  guard_permission(state, req.headers, {PermissionKey::ViewStock, PermissionKey::ManageProducts}));
    // The nested type keeps three outcomes apart: a failed read, a read that found nothing, and a
    // product. The lambda confines the lease to the read, so the connection is not held while the
    // product is serialized.
    Result<std::optional<json>> product = [&] {
        auto lease = state.pool->acquire_connection();
        return read::read_product_detail(*lease, id, commerce);
    }();
    if (!product) return std::unexpected(internal_error(product.error()));
    // The first star opens the Result and the second the optional, so this test is valid only
    // after the error test above. An id that finds no product for this commerce gives 404, not an
    // internal error.
    if (!*product) return api_fail(404, "Produit introuvable.");
    return Response::json(200, dump_json(**product));
}

ApiResult<Response> delete_product(AppState& state, const Request& req) {
    const std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // The URL says supprimer, but the core call deactivates the product, so code elsewhere
        // should not take this answer to mean that the row is gone.
        TV_TRY(catalogue::deactivate_product(conn, caller, id));
        return kOk;
    });
}

ApiResult<Response> list_product_movements(AppState& state, const Request& req) {
    std::string product(req.param("id"));
    // The callback holds product by reference, so the string must live in this frame for the whole
    // helper call. The commerce id goes into the query with it, so the product id alone does not
    // select the rows.
    return guarded_written_list(state, req, {PermissionKey::ViewStock, PermissionKey::ManageProducts},
                                "mouvements",
                                [&](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_stock_movement_rows(conn, product, commerce, w);
                                });
}

// ---- Stock -----------------------------------------------------------------

ApiResult<Response> adjust_stock_route(AppState& state, const Request& req) {
    const std::string id(req.param("id"));
    TV_TRY_ASSIGN(records::AjusterStockBody body, decode_body<records::AjusterStockBody>(req));
    // A body without adjustment_type counts as a correction: qty 3 with no type reaches the core
    // as kAdjustCorrection with 3. The members are filled by position, id, type, variant, note,
    // qty, and must follow the order in AdjustStockInput.
    catalogue::AdjustStockInput input{id, body.adjustment_type.value_or(std::string(catalogue::kAdjustCorrection)),
                                      body.variant, body.note, body.qty};
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(double stock, catalogue::adjust_stock(conn, caller, input));
        // The answer carries the figure adjust_stock returned, not the quantity the client sent,
        // so the client should show this one.
        return dump_json(json{{"stock", stock}});
    });
}

ApiResult<Response> list_stock(AppState& state, const Request& req) {
    // Only ViewStock is listed here; ManageProducts, which the product detail and movement reads
    // also list, is not.
    return guarded_written_list(state, req, {PermissionKey::ViewStock}, "produits",
                                [](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_stock_rows(conn, commerce, w);
                                });
}

ApiResult<Response> resync_stock_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(records::ResyncStockBody body, decode_body<records::ResyncStockBody>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // body.product_id is passed on as decoded, so the meaning of leaving it out is settled in
        // resync_stock. The number that comes back goes out as produits beside the ok flag.
        TV_TRY_ASSIGN(int64_t count, catalogue::resync_stock(conn, caller, body.product_id));
        return dump_json(json{{"ok", true}, {"produits", count}});
    });
}

// ---- Barcodes --------------------------------------------------------------

ApiResult<Response> propose_barcodes(AppState& state, const Request& req) {
    // This is a GET, so its options come from the query string and not a body. A query that fails
    // to decode ends the route before with_member.
    TV_TRY_ASSIGN(records::LongueurQuery query, decode_query_string<records::LongueurQuery>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // generate_barcode receives only the commerce id and knows nothing of the caller, so the
        // permission has to be tested here, before the call.
        TV_TRY(require_permission(conn, caller, PermissionKey::ManageProducts));
        const uint64_t n = query.n.value_or(1);
        // Keeps the count between 1 and 100: a missing n or n=0 gives 1, n=12 gives 12 and n=250
        // gives 100. The minimum is taken while the value is still unsigned, so a huge n is cut to
        // 100 before the cast and cannot turn negative.
        const int64_t count = n == 0 ? 1 : static_cast<int64_t>(std::min<uint64_t>(n, 100));
        TV_TRY_ASSIGN(auto codes, catalogue::generate_barcode(conn, caller.commerce_id, count, query.longueur));
        return dump_json(json{{"codes", codes}});
    });
}

ApiResult<Response> count_missing_barcodes(AppState& state, const Request& req) {
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // As in propose_barcodes, the query gets a commerce id and no caller, so this line is what
        // ties the counts to ManageProducts.
        TV_TRY(require_permission(conn, caller, PermissionKey::ManageProducts));
        TV_TRY_ASSIGN(auto counts, catalogue::query_missing_barcode_counts(conn, caller.commerce_id));
        return dump_json(json{{"codes", counts.codes}, {"produits", counts.products}});
    });
}

ApiResult<Response> fill_missing_barcodes(AppState& state, const Request& req) {
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // Here the caller itself goes to the core, so the handler makes no permission test of its
        // own. The answer has the same two keys as count_missing_barcodes, and a client can read
        // both replies alike.
        TV_TRY_ASSIGN(auto fill, catalogue::generate_missing_barcodes(conn, caller));
        return dump_json(json{{"codes", fill.codes}, {"produits", fill.products}});
    });
}

// ---- Inventories -----------------------------------------------------------

ApiResult<Response> create_inventory_session_route(AppState& state, const Request& req) {
    TV_TRY_ASSIGN(auto body, decode_body<records::CreateInventorySessionInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // The encoded session goes back to the client; the count, close and cancel routes need a
        // session id in their path.
        TV_TRY_ASSIGN(auto session, catalogue::create_inventory_session(conn, caller, body));
        return records::encode(session);
    });
}

ApiResult<Response> list_inventories(AppState& state, const Request& req) {
    return guarded_written_list(state, req, {PermissionKey::ManageInventory, PermissionKey::ViewStock},
                                "inventaires",
                                [](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_inventory_session_rows(conn, commerce, w);
                                });
}

ApiResult<Response> inventory_counts_route(AppState& state, const Request& req) {
    const std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // This route and list_inventory_lines both read one session but by different ways: this
        // one passes the caller to the core and encodes the records as a bare list, while the
        // other names its permissions and writes rows under lignes.
        TV_TRY_ASSIGN(auto lines, catalogue::list_inventory_counts(conn, caller, id));
        return records::encode_list(lines);
    });
}

ApiResult<Response> list_inventory_lines(AppState& state, const Request& req) {
    std::string session(req.param("id"));
    // The callback needs both ids: session picks the inventory and commerce limits it to the
    // caller's shop. They are strings passed in that order, so a swap would compile.
    return guarded_written_list(state, req, {PermissionKey::ManageInventory, PermissionKey::ViewStock},
                                "lignes",
                                [&](db::Connection& conn, const std::string& commerce, JsonWriter& w) {
                                    return read::write_inventory_line_rows(conn, session, commerce, w);
                                });
}

ApiResult<Response> save_count_route(AppState& state, const Request& req) {
    const std::string session(req.param("id"));
    TV_TRY_ASSIGN(auto body, decode_body<records::SaveCountInput>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // The session comes from the path and the count from the body, as separate arguments, so
        // nothing has to be copied into the body as update_product_route does. The reply is the
        // variance the core returned.
        TV_TRY_ASSIGN(double variance, catalogue::save_inventory_count(conn, caller, session, body));
        return dump_json(json{{"variance", variance}});
    });
}

ApiResult<Response> close_inventory_session_route(AppState& state, const Request& req) {
    const std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // The reply gives the number returned by the core as applied, not a plain ok. A failure
        // leaves through TV_TRY, so a client that sees applied knows the close call succeeded.
        TV_TRY_ASSIGN(int64_t applied, catalogue::close_inventory_session(conn, caller, id));
        return dump_json(json{{"applied", applied}});
    });
}

ApiResult<Response> cancel_inventory_session_route(AppState& state, const Request& req) {
    const std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // Cancelling has nothing to count and answers kOk, so a client can tell it from a close by
        // the missing applied key.
        TV_TRY(catalogue::cancel_inventory_session(conn, caller, id));
        return kOk;
    });
}

// ---- Attachments and photos ------------------------------------------------

ApiResult<Response> add_attachment_route(AppState& state, const Request& req) {
    // The owner is named by the path as a type and an id, and the body adds just the data URL.
    // Both are passed on as received, so add_attachment is the place where an owner type gets its
    // meaning.
    const std::string owner_type(req.param("owner_type"));
    const std::string owner_id(req.param("owner_id"));
    TV_TRY_ASSIGN(records::AjoutPieceBody body, decode_body<records::AjoutPieceBody>(req));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY_ASSIGN(auto out, catalogue::add_attachment(conn, caller, owner_type, owner_id, body.data_url));
        return records::encode(out);
    });
}

ApiResult<Response> list_attachments_route(AppState& state, const Request& req) {
    const std::string owner_type(req.param("owner_type"));
    const std::string owner_id(req.param("owner_id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // The type and the id go together, since an id alone does not say which kind of owner it
        // belongs to. The result is encoded as a bare list with no key around it.
        TV_TRY_ASSIGN(auto list, catalogue::list_attachments(conn, caller, owner_type, owner_id));
        return records::encode_list(list);
    });
}

ApiResult<Response> delete_attachment_route(AppState& state, const Request& req) {
    const std::string id(req.param("id"));
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        // Unlike adding and listing, this path names no owner, so the core has only the attachment
        // id and the caller to work from.
        TV_TRY(catalogue::delete_attachment(conn, caller, id));
        return kOk;
    });
}

ApiResult<Response> save_photo(AppState& state, const Request& req) {
    // Built in two steps: kind and id come from the path, and data_url stays empty until the body
    // has decoded. A failed decode returns before the core could see the input without its
    // picture.
    catalogue::EntityPhotoInput input{std::string(req.param("kind")), std::string(req.param("id")), {}};
    TV_TRY_ASSIGN(records::PhotoBody body, decode_body<records::PhotoBody>(req));
    // Moved because an image as a data URL can be large and body is not read again after this
    // line.
    input.data_url = std::move(body.data_url);
    return with_member(state, req, [&](db::Connection& conn, const MemberContext& caller) -> Result<std::string> {
        TV_TRY(catalogue::save_entity_photo(conn, caller, input));
        return kOk;
    });
}

ApiResult<Response> get_photo(AppState& state, const Request& req) {
    // Asks only for a resolved caller and names no permission. The caller's commerce_id then
    // limits the lookup, so a photo id from another shop is searched for within the caller's own.
    TV_TRY_ASSIGN(AuthContext caller, resolve_auth_context(state, req.headers));
    std::string_view kind = req.param("kind");
    // Tested before a connection is leased, so an unknown kind costs no pool access and gives 400,
    // a client error, where a failed read gives an internal error.
    if (!read::is_photo_kind(kind)) return api_fail(400, "Type d'entité inconnu.");
    Result<std::optional<std::string>> photo = [&] {
        auto lease = state.pool->acquire_connection();
        return read::read_photo_path(*lease, kind, req.param("id"), caller.commerce_id);
    }();
    if (!photo) return std::unexpected(internal_error(photo.error()));
    // An empty optional is not turned into a 404, unlike in get_product: it passes through
    // json_opt_text and the client still gets an answer with the photo member.
    return single_member_answer("photo", json_opt_text(*photo));
}

}  // namespace

}  // namespace tarveno
