#include "core/commerce/refs.hpp"

#include <algorithm>
#include <cstdio>

#include "core/commerce/capture_hooks.hpp"

namespace tarveno {

namespace {

constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

[[nodiscard]] Result<int64_t> max_number(db::Connection& conn, const std::string& sql,
                                         const std::string& strip, const std::string& commerce_id,
                                         const std::string& like, const std::string* not_like) {
    db::Stmt st = conn.prepare(sql);
    st.bind(1, strip).bind(2, commerce_id).bind(3, like);
    if (not_like) st.bind(4, *not_like);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(CoreError::database(0, "aucune ligne pour le maximum des références"));
    return st.i64(0);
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

Result<std::string> installation_code(db::Connection& conn) {
    TV_TRY_ASSIGN(std::string device_id, capture_hooks().get_device_id(conn));
    return installation_code_of(device_id);
}

Result<std::string> next_document_ref(db::Connection& conn, std::string_view table, std::string_view prefix,
                                      const std::string& commerce_id, int64_t floor) {
    if (!conn.in_transaction()) {
        return fail(CoreError::internal("référence de document tirée hors d'une transaction d'écriture"));
    }
    TV_TRY_ASSIGN(std::string code, installation_code(conn));
    const std::string a = std::string(prefix) + "-";
    const std::string b = a + code + "-";

    const std::string old_sql =
        "SELECT COALESCE(MAX(CAST(REPLACE(ref, ?1, '') AS INTEGER)), 0)\n             FROM " +
        std::string(table) + " WHERE commerce_id=?2 AND ref LIKE ?3 AND ref NOT LIKE ?4";
    const std::string old_not_like = a + "%-%";
    TV_TRY_ASSIGN(int64_t old_max, max_number(conn, old_sql, a, commerce_id, a + "%", &old_not_like));

    const std::string own_sql =
        "SELECT COALESCE(MAX(CAST(REPLACE(ref, ?1, '') AS INTEGER)), 0)\n             FROM " +
        std::string(table) + " WHERE commerce_id=?2 AND ref LIKE ?3";
    TV_TRY_ASSIGN(int64_t own_max, max_number(conn, own_sql, b, commerce_id, b + "%", nullptr));

    const int64_t highest = std::max({old_max, own_max, floor});
    if (highest == INT64_MAX) return fail(CoreError::internal("numérotation des références épuisée"));
    char number[32];
    std::snprintf(number, sizeof number, "%04lld", static_cast<long long>(highest + 1));
    return b + number;
}

}  // namespace tarveno
