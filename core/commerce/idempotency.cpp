/*
 * Remembers in the idempotency_keys table which record a keyed request produced. The check belongs
 * before the operation and the recording after it, since recording needs the new record's ref_id.
 * Blankness is judged on trimmed text, but the key is bound untrimmed, so "k" and " k" are two
 * keys.
 */
#include "core/commerce/idempotency.hpp"

#include "core/base/text.hpp"

namespace tarveno {

bool is_blank_idempotency_key(std::string_view key) {
    return trim_unicode(key).empty();
}

std::optional<std::string> idempotency_key_or_null(const std::optional<std::string>& key) {
    if (!key || is_blank_idempotency_key(*key)) return std::nullopt;
    return key;
}

Result<std::optional<std::string>> check_idempotency_key(db::Connection& conn, const std::string& commerce_id,
                                                         std::string_view scope, std::string_view key,
                                                         std::string_view request_hash) {
    if (is_blank_idempotency_key(key)) return std::optional<std::string>{};
    db::Stmt st = conn.prepare(
        "SELECT ref_id, request_hash FROM idempotency_keys WHERE commerce_id=?1 AND scope=?2 AND key=?3");
    st.bind_all(commerce_id, scope, key);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    const std::string stored_hash = st.opt_text(1).value_or("");
    if (stored_hash != request_hash) return fail(CoreError::validation(std::string(kIdempotencyReusedText)));
    // A NULL ref_id becomes an empty string inside a filled optional, so callers must test for a
    // value, not for text, to recognise a repeat.
    return std::optional<std::string>(st.opt_text(0).value_or(""));
}

Status record_idempotency_key(db::Connection& conn, const std::string& commerce_id, std::string_view scope,
                              std::string_view key, std::string_view ref_id, std::string_view request_hash) {
    if (is_blank_idempotency_key(key)) return {};
    // With OR IGNORE a second insert for a recorded key succeeds without changing ref_id.
    return db::execute(
        conn,
        "INSERT OR IGNORE INTO idempotency_keys (commerce_id, scope, key, ref_id, request_hash) "
        "VALUES (?1,?2,?3,?4,?5)",
        commerce_id, scope, key, ref_id, request_hash);
}

}  // namespace tarveno
