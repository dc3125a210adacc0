// core/commerce/currency.hpp
// The built-in currency and country tables and the lookups on them, and the
// decimals and money tolerance of a commerce's currency.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/db.hpp"

namespace tarveno {

struct CurrencyRow {
    std::string_view code;  // ISO 4217 alphabetic code
    uint8_t decimals;       // 0, 2 or 3
};

struct CountryRow {
    std::string_view code;      // ISO 3166-1 alpha-2, plus XK
    std::string_view currency;  // a code of the currency table
};

// The tables, in alphabetical order of code.
std::span<const CurrencyRow> currency_table();
std::span<const CountryRow> country_table();

// A code as the lookups compare it: Unicode white space trimmed at both ends,
// then upper-cased (full Unicode mapping).
std::string normalize_code(std::string_view code);

// True when the normalised code is in the currency table.
bool is_known_currency(std::string_view code);
// Decimals of the normalised code; 0 for a code missing from the table.
uint8_t currency_decimals(std::string_view code);
// The currency of the normalised country code, or none for an unknown country.
std::optional<std::string> country_currency(std::string_view country_code);

// Decimals of the commerce's currency; 0 when the commerce does not exist or
// its currency is NULL or unknown. A failed read is its error: amounts are
// never rounded to a guessed currency.
Result<uint8_t> commerce_currency_decimals(db::Connection& conn, const std::string& commerce_id);
// Half of the smallest unit of the commerce's currency: 0.5 × 10^-decimals.
Result<double> money_tolerance(db::Connection& conn, const std::string& commerce_id);

}  // namespace tarveno
