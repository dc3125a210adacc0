/*
 * Keeps the settings of each commerce as text and turns that text into integers or booleans on
 * request. set_setting checks the caller, then commits the row, its captured change and its audit
 * line in one transaction. The typed getters share read_setting_text: an empty result leads to the
 * caller's default, while a database error is passed up. The listing for members is the full
 * listing with the internal keys filtered out.
 */
#include "core/commerce/settings.hpp"

#include <charconv>

#include "core/commerce/audit.hpp"
#include "core/commerce/capture_hooks.hpp"
#include "core/commerce/commerce.hpp"
#include "core/base/dates.hpp"
#include "core/base/text.hpp"

namespace tarveno {

namespace {

Result<std::optional<std::string>> read_setting_text(db::Connection& conn, const std::string& commerce_id,
                                                     std::string_view key) {
    return db::query_text(conn, "SELECT value FROM settings WHERE key=?1 AND commerce_id=?2", key, commerce_id);
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> list_settings(db::Connection& conn,
                                                                       const std::string& commerce_id) {
    db::Stmt st = conn.prepare("SELECT key, value FROM settings WHERE commerce_id=?1");
    st.bind(1, commerce_id);
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        // A failed step returns its error at once, so a list cut short is never given as complete.
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        out.emplace_back(st.text(0), st.opt_text(1).value_or(""));
    }
    return out;
}

Result<std::map<std::string, std::string>> list_visible_settings(db::Connection& conn,
                                                                 const std::string& commerce_id) {
    TV_TRY_ASSIGN(auto rows, list_settings(conn, commerce_id));
    std::map<std::string, std::string> out;  // std::string compares byte by byte
    for (auto& [key, value] : rows) {
        if (is_internal_setting_key(key)) continue;
        // The key is moved only after the test above has read it. Keys are unique within a
        // commerce, as the conflict target in set_setting requires, so no entry replaces another.
        out[std::move(key)] = std::move(value);
    }
    return out;
}

Status set_setting(db::Connection& conn, const MemberContext& caller, const SetSettingInput& input) {
    TV_TRY(require_permission(conn, caller, PermissionKey::EditSettings));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    if (is_internal_setting_key(input.key)) {
        return fail(CoreError::validation(std::string(kReservedSettingKeyText)));
    }
    // One time serves both the row and its captured change, so the two agree.
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(db::execute(conn,
                       "INSERT INTO settings (key, commerce_id, value, updated_at)\n"
                       "         VALUES (?1,?2,?3,?4)\n"
                       "         ON CONFLICT(key, commerce_id) DO UPDATE SET value=?3, updated_at=?4",
                       input.key, caller.commerce_id, input.value, now));
    // The capture and the audit line come before the commit: if either fails, the function returns
    // without committing the new value.
    TV_TRY(capture_hooks().capture_setting(conn, caller.commerce_id, input.key, now));
    TV_TRY(write_audit_line(conn, caller, "setting", "Paramètre modifié : " + input.key, input.key, std::nullopt));
    return txn.commit();
}

// Trims, splits off one sign, requires digits only, then converts. " -42 " gives -42; "", "+",
// "4.2" and "12a" give nothing.
std::optional<int64_t> parse_setting_i64(std::string_view text) {
    std::string t = trim_unicode(text);
    std::string_view s = t;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Read with the sign so that the smallest 64-bit value is accepted.
    std::string signed_text;
    // std::from_chars accepts a leading '-' but no '+', so a plus sign is dropped: "+7" is read as
    // "7".
    if (negative) signed_text.push_back('-');
    signed_text.append(s);
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // Only digits remain by now, so this catches numbers out of range, such as
    // 9223372036854775808.
    if (ec != std::errc() || ptr != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

Result<int64_t> get_setting_i64(db::Connection& conn, const std::string& commerce_id, std::string_view key,
                                int64_t default_value) {
    TV_TRY_ASSIGN(const auto& text, read_setting_text(conn, commerce_id, key));
    if (!text) return default_value;
    return parse_setting_i64(*text).value_or(default_value);
}

Result<bool> get_setting_bool(db::Connection& conn, const std::string& commerce_id, std::string_view key,
                              bool default_value) {
    TV_TRY_ASSIGN(const auto& text, read_setting_text(conn, commerce_id, key));
    if (!text) return default_value;
    // The comparison is exact: "TRUE" or " 1" falls through to the default.
    if (*text == "1" || *text == "true") return true;
    if (*text == "0" || *text == "false") return false;
    return default_value;
}

}  // namespace tarveno
