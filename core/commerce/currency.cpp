/*
 * Answers currency questions by scanning two constant tables, one giving the decimals of each
 * currency code, the other the currency of each country code. Incoming codes pass through
 * normalize_code first because rows are compared exactly, and a code without a row gives false, 0
 * or no value rather than an error. The two functions that take a connection build on this: the
 * stored code of a commerce goes to currency_decimals, and the decimals then become a tolerance. A
 * failed read travels up through both as an error, while a missing commerce simply counts as 0
 * decimals.
 */
#include "core/commerce/currency.hpp"

#include "core/commerce/money.hpp"
#include "core/base/text.hpp"
#include "core/base/text_upper.hpp"

namespace tarveno {

namespace {

// Codes must be upper case without spaces, the form normalize_code produces, or the lookups would
// never match them. Decimals stay within kMoneyGridDecimals (3), since round_amount clamps
// anything above it. The tolerance follows from this figure: JPY with 0 gives 0.5, USD with 2
// gives 0.005, KWD with 3 gives 0.0005.
static constexpr CurrencyRow kCurrencies[] = {
    {"AED", 2}, {"AFN", 0}, {"ALL", 0}, {"AMD", 2}, {"AOA", 2}, {"ARS", 2}, {"AUD", 2}, {"AWG", 2},
    {"AZN", 2}, {"BAM", 2}, {"BBD", 2}, {"BDT", 2}, {"BGN", 2}, {"BHD", 3}, {"BIF", 0}, {"BMD", 2},
    {"BND", 2}, {"BOB", 2}, {"BRL", 2}, {"BSD", 2}, {"BTN", 2}, {"BWP", 2}, {"BYN", 2}, {"BZD", 2},
    {"CAD", 2}, {"CDF", 2}, {"CHF", 2}, {"CLP", 0}, {"CNY", 2}, {"COP", 0}, {"CRC", 2}, {"CUP", 2},
    {"CVE", 2}, {"CZK", 2}, {"DJF", 0}, {"DKK", 2}, {"DOP", 2}, {"DZD", 2}, {"EGP", 2}, {"ERN", 2},
    {"ETB", 2}, {"EUR", 2}, {"FJD", 2}, {"GBP", 2}, {"GEL", 2}, {"GHS", 2}, {"GIP", 2}, {"GMD", 2},
    {"GNF", 0}, {"GTQ", 2}, {"GYD", 2}, {"HKD", 2}, {"HNL", 2}, {"HTG", 2}, {"HUF", 0}, {"IDR", 0},
    {"ILS", 2}, {"INR", 2}, {"IQD", 0}, {"IRR", 0}, {"ISK", 0}, {"JMD", 2}, {"JOD", 3}, {"JPY", 0},
    {"KES", 2}, {"KGS", 2}, {"KHR", 2}, {"KMF", 0}, {"KPW", 0}, {"KRW", 0}, {"KWD", 3}, {"KYD", 2},
    {"KZT", 2}, {"LAK", 0}, {"LBP", 0}, {"LKR", 2}, {"LRD", 2}, {"LSL", 2}, {"LYD", 3}, {"MAD", 2},
    {"MDL", 2}, {"MGA", 0}, {"MKD", 2}, {"MMK", 0}, {"MNT", 2}, {"MOP", 2}, {"MRU", 2}, {"MUR", 2},
    {"MVR", 2}, {"MWK", 2}, {"MXN", 2}, {"MYR", 2}, {"MZN", 2}, {"NAD", 2}, {"NGN", 2}, {"NIO", 2},
    {"NOK", 2}, {"NPR", 2}, {"NZD", 2}, {"OMR", 3}, {"PAB", 2}, {"PEN", 2}, {"PGK", 2}, {"PHP", 2},
    {"PKR", 0}, {"PLN", 2}, {"PYG", 0}, {"QAR", 2}, {"RON", 2}, {"RSD", 2}, {"RUB", 2}, {"RWF", 0},
    {"SAR", 2}, {"SBD", 2}, {"SCR", 2}, {"SDG", 2}, {"SEK", 2}, {"SGD", 2}, {"SLE", 2}, {"SOS", 0},
    {"SRD", 2}, {"SSP", 2}, {"STN", 2}, {"SYP", 0}, {"SZL", 2}, {"THB", 2}, {"TJS", 2}, {"TMT", 2},
    {"TND", 3}, {"TOP", 2}, {"TRY", 2}, {"TTD", 2}, {"TWD", 2}, {"TZS", 2}, {"UAH", 2}, {"UGX", 0},
    {"USD", 2}, {"UYU", 2}, {"UZS", 2}, {"VES", 2}, {"VND", 0}, {"VUV", 0}, {"WST", 2}, {"XAF", 0},
    {"XCD", 2}, {"XCG", 2}, {"XOF", 0}, {"XPF", 0}, {"YER", 0}, {"ZAR", 2}, {"ZMW", 2}, {"ZWG", 2},
};
// Many countries share a currency (AD, AT and BE all give EUR), so the table cannot be read
// backwards to find one country. Nothing here checks the second column against kCurrencies: a
// currency added here needs its row there too, or currency_decimals gives 0 for it.
static constexpr CountryRow kCountries[] = {
    {"AD", "EUR"}, {"AE", "AED"}, {"AF", "AFN"}, {"AG", "XCD"}, {"AI", "XCD"}, {"AL", "ALL"}, {"AM", "AMD"},
    {"AO", "AOA"}, {"AR", "ARS"}, {"AS", "USD"}, {"AT", "EUR"}, {"AU", "AUD"}, {"AW", "AWG"}, {"AX", "EUR"},
    {"AZ", "AZN"}, {"BA", "BAM"}, {"BB", "BBD"}, {"BD", "BDT"}, {"BE", "EUR"}, {"BF", "XOF"}, {"BG", "BGN"},
    {"BH", "BHD"}, {"BI", "BIF"}, {"BJ", "XOF"}, {"BL", "EUR"}, {"BM", "BMD"}, {"BN", "BND"}, {"BO", "BOB"},
    {"BQ", "USD"}, {"BR", "BRL"}, {"BS", "BSD"}, {"BT", "BTN"}, {"BW", "BWP"}, {"BY", "BYN"}, {"BZ", "BZD"},
    {"CA", "CAD"}, {"CC", "AUD"}, {"CD", "CDF"}, {"CF", "XAF"}, {"CG", "XAF"}, {"CH", "CHF"}, {"CI", "XOF"},
    {"CK", "NZD"}, {"CL", "CLP"}, {"CM", "XAF"}, {"CN", "CNY"}, {"CO", "COP"}, {"CR", "CRC"}, {"CU", "CUP"},
    {"CV", "CVE"}, {"CW", "XCG"}, {"CX", "AUD"}, {"CY", "EUR"}, {"CZ", "CZK"}, {"DE", "EUR"}, {"DJ", "DJF"},
    {"DK", "DKK"}, {"DM", "XCD"}, {"DO", "DOP"}, {"DZ", "DZD"}, {"EC", "USD"}, {"EE", "EUR"}, {"EG", "EGP"},
    {"EH", "MAD"}, {"ER", "ERN"}, {"ES", "EUR"}, {"ET", "ETB"}, {"FI", "EUR"}, {"FJ", "FJD"}, {"FM", "USD"},
    {"FO", "DKK"}, {"FR", "EUR"}, {"GA", "XAF"}, {"GB", "GBP"}, {"GD", "XCD"}, {"GE", "GEL"}, {"GF", "EUR"},
    {"GG", "GBP"}, {"GH", "GHS"}, {"GI", "GIP"}, {"GL", "DKK"}, {"GM", "GMD"}, {"GN", "GNF"}, {"GP", "EUR"},
    {"GQ", "XAF"}, {"GR", "EUR"}, {"GT", "GTQ"}, {"GU", "USD"}, {"GW", "XOF"}, {"GY", "GYD"}, {"HK", "HKD"},
    {"HN", "HNL"}, {"HR", "EUR"}, {"HT", "HTG"}, {"HU", "HUF"}, {"ID", "IDR"}, {"IE", "EUR"}, {"IL", "ILS"},
    {"IM", "GBP"}, {"IN", "INR"}, {"IQ", "IQD"}, {"IR", "IRR"}, {"IS", "ISK"}, {"IT", "EUR"}, {"JE", "GBP"},
    {"JM", "JMD"}, {"JO", "JOD"}, {"JP", "JPY"}, {"KE", "KES"}, {"KG", "KGS"}, {"KH", "KHR"}, {"KI", "AUD"},
    {"KM", "KMF"}, {"KN", "XCD"}, {"KP", "KPW"}, {"KR", "KRW"}, {"KW", "KWD"}, {"KY", "KYD"}, {"KZ", "KZT"},
    {"LA", "LAK"}, {"LB", "LBP"}, {"LC", "XCD"}, {"LI", "CHF"}, {"LK", "LKR"}, {"LR", "LRD"}, {"LS", "LSL"},
    {"LT", "EUR"}, {"LU", "EUR"}, {"LV", "EUR"}, {"LY", "LYD"}, {"MA", "MAD"}, {"MC", "EUR"}, {"MD", "MDL"},
    {"ME", "EUR"}, {"MF", "EUR"}, {"MG", "MGA"}, {"MH", "USD"}, {"MK", "MKD"}, {"ML", "XOF"}, {"MM", "MMK"},
    {"MN", "MNT"}, {"MO", "MOP"}, {"MP", "USD"}, {"MQ", "EUR"}, {"MR", "MRU"}, {"MS", "XCD"}, {"MT", "EUR"},
    {"MU", "MUR"}, {"MV", "MVR"}, {"MW", "MWK"}, {"MX", "MXN"}, {"MY", "MYR"}, {"MZ", "MZN"}, {"NA", "NAD"},
    {"NC", "XPF"}, {"NE", "XOF"}, {"NF", "AUD"}, {"NG", "NGN"}, {"NI", "NIO"}, {"NL", "EUR"}, {"NO", "NOK"},
    {"NP", "NPR"}, {"NR", "AUD"}, {"NU", "NZD"}, {"NZ", "NZD"}, {"OM", "OMR"}, {"PA", "PAB"}, {"PE", "PEN"},
    {"PF", "XPF"}, {"PG", "PGK"}, {"PH", "PHP"}, {"PK", "PKR"}, {"PL", "PLN"}, {"PM", "EUR"}, {"PR", "USD"},
    {"PS", "ILS"}, {"PT", "EUR"}, {"PW", "USD"}, {"PY", "PYG"}, {"QA", "QAR"}, {"RO", "RON"}, {"RS", "RSD"},
    {"RU", "RUB"}, {"RW", "RWF"}, {"SA", "SAR"}, {"SB", "SBD"}, {"SC", "SCR"}, {"SD", "SDG"}, {"SE", "SEK"},
    {"SG", "SGD"}, {"SI", "EUR"}, {"SJ", "NOK"}, {"SK", "EUR"}, {"SL", "SLE"}, {"SM", "EUR"}, {"SN", "XOF"},
    {"SO", "SOS"}, {"SR", "SRD"}, {"SS", "SSP"}, {"ST", "STN"}, {"SV", "USD"}, {"SX", "XCG"}, {"SY", "SYP"},
    {"SZ", "SZL"}, {"TC", "USD"}, {"TD", "XAF"}, {"TG", "XOF"}, {"TH", "THB"}, {"TJ", "TJS"}, {"TK", "NZD"},
    {"TL", "USD"}, {"TM", "TMT"}, {"TN", "TND"}, {"TO", "TOP"}, {"TR", "TRY"}, {"TT", "TTD"}, {"TV", "AUD"},
    {"TW", "TWD"}, {"TZ", "TZS"}, {"UA", "UAH"}, {"UG", "UGX"}, {"US", "USD"}, {"UY", "UYU"}, {"UZ", "UZS"},
    {"VA", "EUR"}, {"VC", "XCD"}, {"VE", "VES"}, {"VG", "USD"}, {"VI", "USD"}, {"VN", "VND"}, {"VU", "VUV"},
    {"WF", "XPF"}, {"WS", "WST"}, {"XK", "EUR"}, {"YE", "YER"}, {"ZA", "ZAR"}, {"ZM", "ZMW"}, {"ZW", "ZWG"},
};

// Compares byte for byte, so the caller must normalise first: "EUR" finds its row, "eur" does not.
// The pointer leads into the static table and stays valid for the whole run; null means no such
// row.
const CurrencyRow* find_currency(std::string_view normalised) {
    for (const auto& row : kCurrencies) {
        if (row.code == normalised) return &row;
    }
    return nullptr;
}

}  // namespace

// The span views the static array without copying it, so it may be kept for as long as the program
// runs.
std::span<const CurrencyRow> currency_table() {
    return kCurrencies;
}
std::span<const CountryRow> country_table() {
    return kCountries;
}

// Trimming and upper-casing turn " eur " into "EUR". The result is a new string because the full
// mapping can change the length, as when "ß" becomes "SS".
std::string normalize_code(std::string_view code) {
    return upper_unicode(trim_unicode(code));
}

// An empty or blank code normalises to empty text, which no row holds, so it is unknown.
bool is_known_currency(std::string_view code) {
    return find_currency(normalize_code(code)) != nullptr;
}

// A result of 0 has two meanings, a currency without decimals such as JPY or a code not in the
// table; is_known_currency tells them apart.
uint8_t currency_decimals(std::string_view code) {
    // The normalised string is a temporary that ends with this statement, but the row stays usable
    // because it points into the table and not into that string.
    const CurrencyRow* row = find_currency(normalize_code(code));
    return row ? row->decimals : 0;
}

std::optional<std::string> country_currency(std::string_view country_code) {
    std::string normalised = normalize_code(country_code);
    for (const auto& row : kCountries) {
        // Copied into a string of its own, so the caller does not depend on the table's view: "fr"
        // gives "EUR".
        if (row.code == normalised) return std::string(row.currency);
    }
    return std::nullopt;
}

Result<uint8_t> commerce_currency_decimals(db::Connection& conn, const std::string& commerce_id) {
    TV_TRY_ASSIGN(auto currency, db::query_text(conn, "SELECT currency FROM commerces WHERE id=?1", commerce_id));
    // No stored currency ends here with 0 decimals, as a success. A stored but unrecognised code
    // goes on to the next line and also ends at 0, through the lookup.
    if (!currency) return uint8_t{0};
    return currency_decimals(*currency);
}

Result<double> money_tolerance(db::Connection& conn, const std::string& commerce_id) {
    // A read error returns here, before any tolerance is computed. Otherwise the fallback to 0
    // decimals carries over, so a commerce without a usable currency gets the widest tolerance,
    // 0.5.
    TV_TRY_ASSIGN(const uint8_t decimals, commerce_currency_decimals(conn, commerce_id));
    return tolerance_for_decimals(decimals);
}

}  // namespace tarveno
