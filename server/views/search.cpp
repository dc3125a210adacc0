#include "server/views/search.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "server/views/frame.hpp"
#include "core/base/text.hpp"

namespace tarveno::read {

using nlohmann::json;

namespace {

constexpr std::string_view kProductsSql =
    "SELECT code, name, stock FROM products\n"
    "WHERE commerce_id=?1 AND active=1 AND (name LIKE ?2 OR code LIKE ?2)\n"
    "ORDER BY name LIMIT 8";

constexpr std::string_view kClientsSql =
    "SELECT name, COALESCE(phone,'') FROM clients\n"
    "WHERE commerce_id=?1 AND status != 'Supprimé' AND (name LIKE ?2 OR phone LIKE ?2)\n"
    "ORDER BY name LIMIT 6";

constexpr std::string_view kSuppliersSql =
    "SELECT name, COALESCE(phone,'') FROM suppliers\n"
    "WHERE commerce_id=?1 AND status != 'Supprimé' AND (name LIKE ?2 OR phone LIKE ?2)\n"
    "ORDER BY name LIMIT 6";

constexpr std::string_view kSalesSql =
    "SELECT ref, total FROM sales\n"
    "WHERE commerce_id=?1 AND ref LIKE ?2 ORDER BY created_at DESC LIMIT 6";

json match(std::string subtitle, std::string title) {
    json o = json::object();
    o["titre"] = std::move(title);
    o["sous"] = std::move(subtitle);
    return o;
}

Params search_params(std::string_view commerce_id, std::string_view pattern) {
    return Params{std::string(commerce_id), std::string(pattern)};
}

[[nodiscard]] Result<json> party_match(const Row& r) {
    TV_TRY_ASSIGN(std::string name, r.text(0));
    TV_TRY_ASSIGN(std::string phone, r.text(1));
    return match(std::move(phone), std::move(name));
}

}  // namespace

std::optional<std::string> search_pattern(const std::optional<std::string>& q) {
    std::string text = q ? trim_unicode(*q) : std::string();
    if (text.size() < 2) return std::nullopt;
    return "%" + text + "%";
}

json empty_search_answer() {
    json o = json::object();
    o["clients"] = json::array();
    o["fournisseurs"] = json::array();
    o["produits"] = json::array();
    o["ventes"] = json::array();
    return o;
}

std::string truncated_total(double total) {
    if (std::isnan(total)) return "0";
    // 2^63 is exactly representable; every double below it fits in int64_t.
    constexpr double kLimit = 9223372036854775808.0;
    if (total >= kLimit) return std::to_string(std::numeric_limits<int64_t>::max());
    if (total < -kLimit) return std::to_string(std::numeric_limits<int64_t>::min());
    return std::to_string(static_cast<int64_t>(std::trunc(total)));
}

Result<json> search_products(db::Connection& conn, std::string_view commerce_id, std::string_view pattern) {
    return read_rows(conn, kProductsSql, search_params(commerce_id, pattern),
                     [](const Row& r) -> Result<json> {
                         TV_TRY_ASSIGN(std::string code, r.text(0));
                         TV_TRY_ASSIGN(std::string name, r.text(1));
                         TV_TRY_ASSIGN(double stock, r.number(2));
                         return match(code + " · stock " + plain_number(stock), std::move(name));
                     });
}

Result<json> search_clients(db::Connection& conn, std::string_view commerce_id, std::string_view pattern) {
    return read_rows(conn, kClientsSql, search_params(commerce_id, pattern), party_match);
}

Result<json> search_suppliers(db::Connection& conn, std::string_view commerce_id, std::string_view pattern) {
    return read_rows(conn, kSuppliersSql, search_params(commerce_id, pattern), party_match);
}

Result<json> search_sales(db::Connection& conn, std::string_view commerce_id, std::string_view pattern) {
    return read_rows(conn, kSalesSql, search_params(commerce_id, pattern), [](const Row& r) -> Result<json> {
        TV_TRY_ASSIGN(std::string ref, r.text(0));
        TV_TRY_ASSIGN(double total, r.number(1));
        return match(truncated_total(total), std::move(ref));
    });
}

Result<json> global_search(db::Connection& conn, std::string_view commerce_id, std::string_view pattern,
                           const PermissionTest& may) {
    const bool products = may(PermissionKey::ViewStock);
    const bool sales = may(PermissionKey::ViewSales);
    const bool suppliers = may(PermissionKey::ManageProducts) || may(PermissionKey::PaySuppliers);

    json answer = empty_search_answer();
    if (products) {
        TV_TRY_ASSIGN(answer["produits"], search_products(conn, commerce_id, pattern));
    }
    if (sales) {
        TV_TRY_ASSIGN(answer["clients"], search_clients(conn, commerce_id, pattern));
    }
    if (suppliers) {
        TV_TRY_ASSIGN(answer["fournisseurs"], search_suppliers(conn, commerce_id, pattern));
    }
    if (sales) {
        TV_TRY_ASSIGN(answer["ventes"], search_sales(conn, commerce_id, pattern));
    }
    return answer;
}

}  // namespace tarveno::read
