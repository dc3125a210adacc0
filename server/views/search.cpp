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

// The sales' match, newest first: a walk of the commerce's sales by time
// that stops at the sixth match. It is short when matches are frequent, and
// reads the commerce's whole history when they are rare.
constexpr std::string_view kSalesSql =
    "SELECT ref, total FROM sales\n"
    "WHERE commerce_id=?1 AND ref LIKE ?2 ORDER BY created_at DESC LIMIT 6";

// Rare matches are found through the trigram table of references instead:
// how many references of the whole server hold the pattern's long pieces
// (?1), counted up to a cap (?2)...
constexpr std::string_view kSaleCandidatesCountSql =
    "SELECT count(*) FROM (SELECT 1 FROM sales_ref_search WHERE ref LIKE ?1 LIMIT ?2)";

// ...and, when they are few, those sales read by their id and matched as the
// walk matches them (?3: the long pieces, ?2: the pattern itself). Equal
// times keep the walk's order, that of its index on (commerce_id,
// created_at, ref, total).
constexpr std::string_view kSalesByCandidatesSql =
    "SELECT s.ref, s.total FROM (SELECT DISTINCT sale_id FROM sales_ref_search WHERE ref LIKE ?3) AS c\n"
    "CROSS JOIN sales AS s ON s.id = c.sale_id\n"
    "WHERE s.commerce_id=?1 AND s.ref LIKE ?2\n"
    "ORDER BY s.created_at DESC, s.ref DESC, s.total DESC, s.rowid DESC LIMIT 6";

// Past this many candidates over the server the walk is the cheaper read: a
// piece that frequent is usually frequent among the commerce's recent sales
// too, and the walk stops at their sixth match. Below it, reading every
// candidate (a look-up of the sale by its id each) costs a few milliseconds
// at most, whatever the history's size.
constexpr int64_t kSaleCandidatesCap = 200;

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

// The part of a LIKE pattern that the trigram table can look up: its runs of
// three characters or more without a wildcard, each between "%". Every text
// that the pattern matches also matches this one, since each dropped piece
// (a shorter run, a "_") now lies inside a "%". None when the pattern has no
// such run: the table cannot narrow it, and would be read whole.
std::optional<std::string> trigram_pattern(std::string_view pattern) {
    std::string pieces = "%";
    size_t at = 0;
    while (at < pattern.size()) {
        const size_t start = at;
        size_t characters = 0;
        while (at < pattern.size() && pattern[at] != '%' && pattern[at] != '_') {
            // A character is its first UTF-8 byte and its continuation bytes.
            if ((static_cast<unsigned char>(pattern[at]) & 0xC0) != 0x80) ++characters;
            ++at;
        }
        if (characters >= 3) {
            pieces.append(pattern.substr(start, at - start));
            pieces.push_back('%');
        }
        if (at == start) ++at;  // a wildcard
    }
    if (pieces.size() == 1) return std::nullopt;
    return pieces;
}

// How many references hold the pattern's long pieces, counted up to just
// past the cap.
[[nodiscard]] Result<int64_t> sale_candidates(db::Connection& conn, const std::string& pieces) {
    TV_TRY_ASSIGN(db::Stmt st,
                  prepare_bound(conn, kSaleCandidatesCountSql, Params{pieces, kSaleCandidatesCap + 1}));
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(no_rows_error());
    return st.i64(0);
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
    const RowMapper sale_match = [](const Row& r) -> Result<json> {
        TV_TRY_ASSIGN(std::string ref, r.text(0));
        TV_TRY_ASSIGN(double total, r.number(1));
        return match(truncated_total(total), std::move(ref));
    };
    if (std::optional<std::string> pieces = trigram_pattern(pattern)) {
        TV_TRY_ASSIGN(int64_t candidates, sale_candidates(conn, *pieces));
        // No reference holds the pieces: none matches the pattern either.
        if (candidates == 0) return json::array();
        if (candidates <= kSaleCandidatesCap) {
            return read_rows(conn, kSalesByCandidatesSql,
                             Params{std::string(commerce_id), std::string(pattern), std::move(*pieces)},
                             sale_match);
        }
    }
    return read_rows(conn, kSalesSql, search_params(commerce_id, pattern), sale_match);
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
