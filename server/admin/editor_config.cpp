/*
 * Keeps one configuration document in step between a local row, a parsed copy in memory and a
 * cloud row. Reads go through the local row and reuse the parsed copy while the text is the same;
 * a save replaces both. A pull overwrites the local document with the cloud's, and a push sends a
 * given document the other way. Merging only computes the new document, so the caller has to save
 * or push it.
 */
#include "server/admin/editor_config.hpp"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "records/frame.hpp"

namespace tarveno::admin {

namespace {

// The last document text read or written, with its parsed value: the console
// and the guard read the document on every request, and it seldom changes.
struct ParsedCache {
    // Guards both fields below, which must change together: value is the parse of exactly this
    // text.
    std::mutex lock;
    std::string text;
    std::shared_ptr<const nlohmann::json> value;
};

// A function-local static is initialised once even when threads race to it, and all connections
// share this one cache.
ParsedCache& parsed_cache() {
    static ParsedCache cache;
    return cache;
}

// Compares the whole text with the cached one, so a row changed by another writer is noticed
// without any invalidation.
nlohmann::json parse_stored(const std::string& text) {
    ParsedCache& cache = parsed_cache();
    {
        std::lock_guard guard(cache.lock);
        // The pointer is null until the first fill. A copy is returned, so callers may alter their
        // document without touching the cache.
        if (cache.value && cache.text == text) return *cache.value;
    }
    // Stored text went through our own writer, but the row may have been
    // written by anything: read it with the strict reader, which has no
    // nesting limit problem.
    auto parsed = records::decode_cloud_value(text);
    // Unreadable text becomes an empty object and is cached as such, so the same bad text is not
    // parsed on each request. Parsing runs outside the lock; two threads may both do it, and the
    // last one fills the cache.
    nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json::object();
    std::lock_guard guard(cache.lock);
    cache.text = text;
    cache.value = std::make_shared<const nlohmann::json>(value);
    return value;
}

}  // namespace

nlohmann::json load_editor_config(db::Connection& conn) {
    auto text = db::query_text(conn, "SELECT data FROM editor_config WHERE id=1");
    // The outer test covers a failed query, the inner one a missing row or value.
    std::string stored = (text && *text) ? **text : std::string("{}");
    return parse_stored(stored);
}

void save_editor_config(db::Connection& conn, const nlohmann::json& document) {
    std::string text = dump_json(document);
    auto st = db::execute(conn,
                          "INSERT INTO editor_config (id, data) VALUES (1, ?1) "
                          "ON CONFLICT(id) DO UPDATE SET data=excluded.data",
                          text);
    // The cache is replaced only after the write succeeded, so a failed save does not make it hold
    // a document that was not stored.
    if (!st) return;
    ParsedCache& cache = parsed_cache();
    std::lock_guard guard(cache.lock);
    cache.text = std::move(text);
    cache.value = std::make_shared<const nlohmann::json>(document);
}

nlohmann::json merge_editor_config(db::Connection& conn, const nlohmann::json& patch) {
    nlohmann::json stored = load_editor_config(conn);
    if (!patch.is_object()) return stored;
    if (!stored.is_object()) stored = nlohmann::json::object();
    // Members are replaced whole, not merged inside: {"a":{"x":1},"b":2} with the patch
    // {"a":{"y":3}} gives {"a":{"y":3},"b":2}. A null in the patch is stored as null and does not
    // remove the key.
    for (const auto& [key, value] : patch.items()) stored[key] = value;
    return stored;
}

std::string normalise_email(std::string_view email) {
    return lower_unicode(trim_unicode(email));
}

std::vector<std::string> normalised_email_list(const nlohmann::json& document, const char* key) {
    std::vector<std::string> list;
    if (!document.is_object()) return list;
    auto it = document.find(key);
    if (it == document.end() || !it->is_array()) return list;
    for (const auto& item : *it) {
        if (!item.is_string()) continue;
        // The test for emptiness comes after trimming, so an item of blanks alone is dropped too.
        std::string email = normalise_email(item.get_ref<const std::string&>());
        if (!email.empty()) list.push_back(std::move(email));
    }
    return list;
}

std::vector<std::string> editor_platform_admins(const nlohmann::json& document) {
    return normalised_email_list(document, "platform_admins");
}

CloudResult<std::optional<nlohmann::json>> fetch_editor_config(const CloudClient& client,
                                                               std::string_view access_token) {
    HttpAnswer answer =
        cloud_send(client, "GET", client.config.url + "/rest/v1/editor_config?id=eq.1&select=data",
                   key_headers(client, KeyMode::ServiceIfConfigured, access_token), std::nullopt);
    if (!answer.received) return cloud_fail("lecture config éditeur : " + answer.error);
    if (answer.status < 200 || answer.status > 299)
        return cloud_fail("config éditeur : " + status_text(answer.status) + " " + answer.body);
    auto rows = records::decode_cloud_value(answer.body);
    if (!rows || !rows->is_array())
        return cloud_fail("config éditeur illisible : " +
                          (rows ? std::string("un tableau JSON est attendu") : rows.error()));
    if (rows->empty()) return std::optional<nlohmann::json>{};
    const nlohmann::json& first = (*rows)[0];
    // The check for data must come first: operator[] on a const JSON object has no defined result
    // for a missing key.
    if (!first.is_object() || !first.contains("data")) return std::optional<nlohmann::json>{};
    // A data member that is JSON null counts as a cloud copy and is returned as a value, not as
    // "nothing".
    return std::optional<nlohmann::json>(first["data"]);
}

void pull_editor_config(DbPool& pool, const CloudClient& client, std::string_view access_token) {
    auto fetched = fetch_editor_config(client, access_token);
    // The first test is for a failed request, the second for a cloud without a document; both
    // leave the local one as it is.
    if (!fetched || !*fetched) return;
    // Taken only after the request, so that a slow cloud does not hold a connection.
    ConnLease lease = pool.acquire_connection();
    save_editor_config(*lease, **fetched);
}

void start_editor_config_pull(std::shared_ptr<DbPool> pool, std::shared_ptr<CloudClient> client) {
    if (!pool || !client) return;
    // The std::thread constructor throws when the system cannot start a thread. Start-up then goes
    // on with the stored document.
    try {
        std::thread([pool = std::move(pool), client = std::move(client)] {
            // No user is signed in at start-up, hence the empty access token.
            pull_editor_config(*pool, *client, "");
        }).detach();
    } catch (const std::system_error& e) {
        log_line("config", std::string("copie de la configuration éditeur non lancée : ") + e.what());
    }
}

CloudStatus push_editor_config(const CloudClient& client, const nlohmann::json& document) {
    if (!client.config.service_role_key)
        return cloud_fail("config éditeur cloud indisponible (SUPABASE_SERVICE_ROLE_KEY absente)");
    nlohmann::json body = nlohmann::json::object();
    body["id"] = 1;
    body["data"] = document;
    HttpHeaders headers = key_headers(client, KeyMode::Service, {});
    // With on_conflict=id this makes the POST an upsert: row 1 is created the first time and
    // overwritten afterwards.
    headers.emplace_back("Prefer", "return=minimal, resolution=merge-duplicates");
    HttpAnswer answer = cloud_send(client, "POST", client.config.url + "/rest/v1/editor_config?on_conflict=id",
                                   headers, dump_json(body));
    if (!answer.received) return cloud_fail("écriture config éditeur : " + answer.error);
    if (answer.status < 200 || answer.status > 299)
        return cloud_fail("config éditeur push : " + status_text(answer.status) + " " + answer.body);
    return {};
}

}  // namespace tarveno::admin
