#include "core/partners/common.hpp"

#include <uuid/uuid.h>

#include <cmath>
#include <fmt/format.h>

#include "core/auth/hooks.hpp"
#include "core/base/json.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/commerce/money.hpp"

namespace tarveno::partners {

std::string new_record_id(std::string_view prefix) {
    uuid_t raw;
    uuid_generate_random(raw);
    char text[37];
    uuid_unparse_lower(raw, text);
    std::string out(prefix);
    out.append(text, 36);
    return out;
}

Status check_caller(db::Connection& conn, const MemberContext& caller, PermissionKey key) {
    TV_TRY(require_permission(conn, caller, key));
    return ensure_commerce_not_deleted(conn, caller.commerce_id);
}

double MoneyScale::round(double amount) const {
    return round_amount(amount, decimals);
}

MoneyScale money_scale_for_decimals(int decimals) {
    MoneyScale s;
    s.decimals = decimals < 0 ? 0 : decimals;
    s.unit = std::pow(10.0, s.decimals);
    s.tolerance = tolerance_for_decimals(s.decimals);
    return s;
}

MoneyScale money_scale_of(db::Connection& conn, const std::string& commerce_id) {
    return money_scale_for_decimals(commerce_currency_decimals(conn, commerce_id));
}

std::string fixed_amount(double amount, int decimals) {
    if (!std::isfinite(amount)) return plain_number(amount);
    std::string out = fmt::format("{:.{}f}", amount, decimals < 0 ? 0 : decimals);
    // "-0" and "-0.00" read as zero.
    if (out.front() == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
    return out;
}

std::string shortest_amount(double amount) {
    return plain_number(amount);
}

std::optional<std::string> named_account(const std::optional<std::string>& account_id) {
    if (!account_id || account_id->empty()) return std::nullopt;
    return account_id;
}

}  // namespace tarveno::partners
