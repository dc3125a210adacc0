// server/views/search.hpp
// The global search: products, customers, suppliers and sales matching one
// text, each list searched only when the caller may see it.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/permissions.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::read {

// The LIKE pattern of a search: "%" + the text trimmed of Unicode white space
// + "%"; none when the trimmed text is shorter than 2 bytes (nothing is
// searched then, and no permission is tested).
std::optional<std::string> search_pattern(const std::optional<std::string>& q);

// {"clients": [], "fournisseurs": [], "produits": [], "ventes": []}
nlohmann::json empty_search_answer();

// Answers whether the caller holds a permission. A test that meets an error
// answers false.
using PermissionTest = std::function<bool(PermissionKey key)>;

// Runs the permission tests (all of them first, in the order voir_stock,
// voir_ventes, gerer_produits then paiement_fournisseur only when
// gerer_produits is refused), then the sections that they allow, in the
// order products, customers, suppliers, sales. A failed section fails all.
[[nodiscard]] Result<nlohmann::json> global_search(db::Connection& conn, std::string_view commerce_id,
                                                   std::string_view pattern, const PermissionTest& may);

// The four sections, each returning its array of {"sous", "titre"} objects.
[[nodiscard]] Result<nlohmann::json> search_products(db::Connection& conn, std::string_view commerce_id,
                                                     std::string_view pattern);
[[nodiscard]] Result<nlohmann::json> search_clients(db::Connection& conn, std::string_view commerce_id,
                                                    std::string_view pattern);
[[nodiscard]] Result<nlohmann::json> search_suppliers(db::Connection& conn, std::string_view commerce_id,
                                                      std::string_view pattern);
[[nodiscard]] Result<nlohmann::json> search_sales(db::Connection& conn, std::string_view commerce_id,
                                                  std::string_view pattern);

// The whole-number text of a sale total: cut toward zero, saturating at the
// bounds of a signed 64-bit integer (NaN gives 0).
std::string truncated_total(double total);

}  // namespace tarveno::read
