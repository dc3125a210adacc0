// server/routes/views.hpp
// The read routes of the list views whose guard and tables exist: the global
// search, the catalogue of the point of sale, the sale, customer, supplier,
// stock, stock-taking, treasury and payment lists, and the stored photo of a
// record.
#pragma once

#include <vector>

#include "server/app_state.hpp"
#include "server/http/router.hpp"

namespace tarveno {

// The routes of this module, for the route table.
std::vector<Route> view_routes();

Response global_search_route(AppState& state, const Request& req);   // GET /api/recherche
Response get_catalogue(AppState& state, const Request& req);         // GET /api/catalogue
Response list_sales(AppState& state, const Request& req);            // GET /api/ventes
Response list_clients(AppState& state, const Request& req);          // GET /api/clients
Response list_suppliers(AppState& state, const Request& req);        // GET /api/fournisseurs
Response list_inventories(AppState& state, const Request& req);      // GET /api/inventaires
Response list_inventory_lines(AppState& state, const Request& req);  // GET /api/inventaires/:id/lignes
Response get_photo(AppState& state, const Request& req);             // GET /api/photo/:kind/:id

}  // namespace tarveno
