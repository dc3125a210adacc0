#include "core/commerce/refs.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include <sqlite3.h>

#include "core/base/text.hpp"

namespace tarveno {

namespace {

constexpr std::string_view kDeviceIdSql = "SELECT device_id FROM sync_state WHERE id = 1";
constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

// The largest number that one query finds, or nothing when no row matches.
[[nodiscard]] Result<std::optional<int64_t>> max_number(db::Connection& conn, const std::string& sql,
                                                        const std::string& commerce_id, const std::string* series) {
    db::Stmt st = conn.prepare(sql);
    st.bind(1, commerce_id);
    if (series) st.bind(2, *series);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(CoreError::database(0, "aucune ligne pour le maximum des références"));
    return st.opt_i64(0);
}

bool plain_prefix(std::string_view prefix) {
    return !prefix.empty() && std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::string installation_code_of(std::string_view device_id) {
    uint64_t hash = 0x14650FB0739D0383ULL;
    for (unsigned char b : device_id) {
        hash ^= b;
        hash *= 0x100000001B3ULL;
    }
    std::string code;
    for (int group = 0; group < 3; ++group) {
        code.push_back(kCodeAlphabet[(hash >> (5 * group)) & 0x1F]);
    }
    return code;
}

Result<std::string> read_device_id(db::Connection& conn) {
    db::Stmt st = conn.prepare(kDeviceIdSql);
    TV_TRY_ASSIGN(bool has_row, st.step());
    // A missing row is reported as every read of one row reports it: the
    // code of a finished statement.
    if (!has_row) return fail(CoreError::database(SQLITE_DONE, "aucune ligne retournée par la requête"));
    if (st.type(0) != db::ColType::Text || !is_valid_utf8(st.text(0))) {
        return fail(CoreError::database(0, "identifiant d'appareil illisible"));
    }
    return st.text(0);
}

Result<std::string> installation_code(db::Connection& conn) {
    TV_TRY_ASSIGN(std::string device_id, read_device_id(conn));
    return installation_code_of(device_id);
}

Result<std::string> next_document_ref(db::Connection& conn, std::string_view table, std::string_view prefix,
                                      const std::string& commerce_id, int64_t floor) {
    if (!conn.in_transaction()) {
        return fail(CoreError::internal("référence de document tirée hors d'une transaction d'écriture"));
    }
    if (floor < 0 || !plain_prefix(prefix)) {
        return fail(CoreError::internal("numérotation des références mal paramétrée"));
    }
    TV_TRY_ASSIGN(std::string code, installation_code(conn));
    const std::string a = std::string(prefix) + "-";
    const std::string b = a + code + "-";
    const std::string from = " FROM " + std::string(table) + " WHERE commerce_id=?1 AND ";

    // Each series is read from the top of an index of the numbers as the
    // numbering has always computed them: the text after the series' start
    // with every further copy of that start removed, read as an integer up
    // to its first non-digit. References whose start differs only in letter
    // case count as 0, which never raises the result, since the floor is
    // never negative. The indexes' expressions are written the same way
    // here, lengths and prefix included.
    const std::string own_len = std::to_string(b.size());
    const std::string own_rest = std::to_string(b.size() + 1);
    const std::string own_sql = "SELECT MAX(CAST(REPLACE(substr(ref," + own_rest + "), substr(ref,1," + own_len +
                                "), '') AS INTEGER))" + from + "substr(ref,1," + own_len + ")=?2";
    TV_TRY_ASSIGN(std::optional<int64_t> own_max, max_number(conn, own_sql, commerce_id, &b));

    // Older references carry no installation code: the prefix, "-" and
    // nothing with a further "-".
    const std::string old_len = std::to_string(a.size());
    const std::string old_rest = std::to_string(a.size() + 1);
    const std::string old_sql = "SELECT MAX(CAST(substr(ref," + old_rest + ") AS INTEGER))" + from +
                                "substr(ref,1," + old_len + ")='" + a + "' AND instr(substr(ref," + old_rest +
                                "),'-')=0";
    TV_TRY_ASSIGN(std::optional<int64_t> old_max, max_number(conn, old_sql, commerce_id, nullptr));

    const int64_t highest = std::max({old_max.value_or(0), own_max.value_or(0), floor});
    if (highest == INT64_MAX) return fail(CoreError::internal("numérotation des références épuisée"));
    char number[32];
    std::snprintf(number, sizeof number, "%04lld", static_cast<long long>(highest + 1));
    return b + number;
}

}  // namespace tarveno
