// server/cloud/client.hpp
// The cloud client: configuration, the one HTTP client of the process, and the
// calls on the cloud back end (authentication, journal, memberships).
//
// Every call blocks the calling thread until the answer or a time-out; none
// retries. Failures come back as plain French texts that the callers log or
// answer. The cloud's JSON answers are read strictly: a listed key given twice,
// a value of the wrong type or trailing text makes the read fail; in a page of
// the journal, a record of which a value is of the wrong type is set aside
// alone (read_journal_page).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/record.hpp"        // records: field lists
#include "records/sync.hpp"  // records: RawOp, MfaFactor, MemberRow
#include "core/sync/cursor.hpp"   // core: JournalPosition
#include "core/sync/outbox.hpp"   // core: PendingOp, mark_sync_ops_synced

namespace tarveno {

using sync::PendingOp;

// A cloud call's value, or the French text of its failure.
template <class T>
using CloudResult = std::expected<T, std::string>;
using CloudStatus = std::expected<void, std::string>;

inline std::unexpected<std::string> cloud_fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

// ---------------------------------------------------------------------------
// Configuration and request frame

struct CloudConfig {
    std::string url;                              // SUPABASE_URL, unchanged; empty when unset
    std::string anon_key;                         // SUPABASE_ANON_KEY, same rule
    std::optional<std::string> sync_email;        // TARVENO_SYNC_EMAIL, absent when unset or empty
    std::optional<std::string> sync_password;     // TARVENO_SYNC_PASSWORD
    std::optional<std::string> service_role_key;  // SUPABASE_SERVICE_ROLE_KEY
};

// Reads the five variables afresh at each call. Never fails.
CloudConfig cloud_config_from_env();

// Limits of every cloud request: a stalled connection must never hang
// start-up, a request or a background task. Tests shorten them.
struct CloudTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{60'000};
};

// For its length, every cloud call made by the calling thread ends by
// `until` at the latest, whatever the client's own limits: a call that would
// start later fails at once, one under way is cut off then. A work that
// answers a request within a bound (its on-demand cycle) sets it, so that no
// call outlives that bound. Scopes nest; the inner one holds while it lives.
class CloudCallLimit {
  public:
    explicit CloudCallLimit(std::chrono::steady_clock::time_point until);
    ~CloudCallLimit();
    CloudCallLimit(const CloudCallLimit&) = delete;
    CloudCallLimit& operator=(const CloudCallLimit&) = delete;

  private:
    std::optional<std::chrono::steady_clock::time_point> previous_;
};

// For its length, the calling thread's cloud calls are cut short as soon as
// `stop` says so (checked while they wait and move bytes, and before they
// start): a thread of its own that must end promptly (the server stops, a
// swap of the database waits) sets it. Scopes nest; the inner one holds.
class CloudCallStop {
  public:
    explicit CloudCallStop(std::function<bool()> stop);
    ~CloudCallStop();
    CloudCallStop(const CloudCallStop&) = delete;
    CloudCallStop& operator=(const CloudCallStop&) = delete;

  private:
    const std::function<bool()>* previous_;
    std::function<bool()> stop_;
};

// For its length, the calling thread's cloud calls that send a body may last
// `factor` times the client's own whole-call time (a CloudCallLimit still
// ends them by its instant): a push that a slow line cannot carry in one
// call's time is given longer at its next try, until its bytes arrive.
// Scopes nest; the inner one holds.
class CloudUploadStretch {
  public:
    explicit CloudUploadStretch(unsigned factor);
    ~CloudUploadStretch();
    CloudUploadStretch(const CloudUploadStretch&) = delete;
    CloudUploadStretch& operator=(const CloudUploadStretch&) = delete;

  private:
    unsigned previous_;
};

// The failure of a call that a CloudCallLimit past its instant kept from
// starting.
inline constexpr std::string_view kCallLimitPassedText = "délai imparti à l'appel du cloud écoulé";
// The failure of a call that a CloudCallStop cut short or kept from starting.
inline constexpr std::string_view kCallStoppedText = "appel du cloud interrompu";

// The verdict of the relay consistency check, shared by every copy of a client.
struct RelayCheck {
    enum class Kind { Unchecked, Consistent, Refused };
    Kind kind = Kind::Unchecked;
    std::string refusal;  // the refusal text when Refused
};

class CloudHttp;   // the shared libcurl client (connection cache, handle pool)
struct RelaySlot;  // the relay_check slot with its mutex

// Copies share the HTTP client (and its connections) and the relay slot; the
// configuration is copied.
class CloudClient {
  public:
    CloudConfig config;
    std::shared_ptr<CloudHttp> http;
    std::shared_ptr<RelaySlot> relay_check;

    RelayCheck read_relay_check() const;
    void store_relay_check(RelayCheck verdict) const;
};

// Builds the client with the default limits (10 s to connect, 60 s in all).
CloudClient new_cloud_client(CloudConfig config, CloudTimeouts timeouts = {});

// "https://abcd.supabase.co" gives "abcd": trimmed, schemes removed, text
// before the first dot.
std::string cloud_project_ref(std::string_view url);

// RFC 3986 unreserved characters kept, every other byte as "%XX" (upper case).
std::string percent_encode_value(std::string_view value);

// "404 Not Found"; "599 <unknown status code>" for a code without a
// registered reason phrase.
std::string status_text(int status);

// The key headers of a call.
enum class KeyMode {
    Public,               // apikey = anon key
    User,                 // apikey = anon key, Bearer = caller's token
    Service,              // both = service key
    ServiceIfConfigured,  // Service when the key is configured, else User
    Relay,                // Bearer = caller's token alone
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

HttpHeaders key_headers(const CloudClient& client, KeyMode mode, std::string_view token);

// One HTTP exchange as the calls see it.
struct HttpAnswer {
    bool received = false;  // false: no answer (connection, TLS, time-out, bad URL or header)
    std::string error;      // the client's description when nothing was received
    int status = 0;
    std::string body;
    HttpHeaders headers{};  // the answer's headers, names in lower case
    // Not received: its body passed the read limit of the call. `body` holds
    // what was read before the limit.
    bool over_limit = false;
    // Not received: the time-out (the client's own, or the thread's call
    // limit) came while the answer was arriving (a line too slow for its
    // size), not before the server answered at all. `status` is the answer's
    // and `body` holds what arrived of it.
    bool timed_out_answering = false;
    // Not received: the time-out came before the line had carried the
    // request's body to the server (its bytes had left, some of them not yet
    // acknowledged): a line too slow for the body's size in that time.
    bool timed_out_sending = false;
};

// The largest answer body that a call reads unless it asks for less: nothing
// the cloud legitimately sends comes near it, and it bounds the memory of one
// answer. A longer body is cut off and the answer counts as not received.
inline constexpr size_t kMaxAnswerBody = 256u * 1024u * 1024u;

// Sends one request (GET when `body` is none, else POST with the JSON body;
// "HEAD" asks for the headers alone) to `url` as it stands, with the given
// headers and "Content-Type: application/json" for a body. Reads at most
// `max_body` bytes of the answer's body (over_limit past them). Never throws.
HttpAnswer cloud_send(const CloudClient& client, std::string_view method, const std::string& url,
                      const HttpHeaders& headers, const std::optional<std::string>& body,
                      size_t max_body = kMaxAnswerBody);

// ---------------------------------------------------------------------------
// Authentication

inline constexpr std::string_view kNoConnectionText =
    "Pas de connexion Internet : le cloud est injoignable. Connectez-vous à Internet puis réessayez.";

struct AuthSession {
    std::string access_token;
    std::string refresh_token;
    std::optional<int64_t> expires_in;
};
namespace records {
TV_DESCRIBE(AuthSession)
}

using records::MfaFactor;

struct CloudUser {
    std::string id;
    std::optional<std::string> email;
    std::optional<std::vector<MfaFactor>> factors;
};
namespace records {
TV_DESCRIBE(CloudUser)
}

// Two-factor state: none (unknown) without a factor list, true when a
// verified "totp" factor is listed, false otherwise.
std::optional<bool> mfa_state(const CloudUser& user);

// The refusal of an e-mail and password by the cloud's sign-in.
inline constexpr std::string_view kCloudCredentialsRefused =
    "Identifiants refusés : e-mail ou mot de passe incorrect.";

CloudResult<AuthSession> sign_in(const CloudClient& client, std::string_view email,
                                 std::string_view password);
CloudResult<AuthSession> refresh_session(const CloudClient& client, std::string_view refresh_token);
std::optional<CloudUser> fetch_cloud_user(const CloudClient& client, std::string_view access_token);
bool is_email_not_confirmed(std::string_view text);
// Seconds during which a session's access token is taken as good.
int64_t session_lifetime(const AuthSession& session);

// Asks the cloud to send the sign-up confirmation e-mail again (address trimmed).
CloudStatus resend_signup_confirmation(const CloudClient& client, std::string_view email);

// The answer of a sign-up: a session when the account is usable at once,
// nothing when it waits for its e-mail confirmation; else the refusal text.
CloudResult<std::optional<AuthSession>> sign_up(const CloudClient& client, std::string_view email,
                                                std::string_view password);

// The join code of a commerce, from the payload of its newest "commerce"
// record in the cloud journal; nothing on any failure.
std::optional<std::string> fetch_commerce_join_code(const CloudClient& client, std::string_view access_token,
                                                    std::string_view commerce_id);

// A commerce's newest "commerce" record in the cloud journal, with the join
// code that its payload holds.
struct CommerceRecord {
    PendingOp record;
    std::string join_code;
};
// The record when the journal gives it and its payload holds a text
// `join_code`; nothing on any failure (as fetch_commerce_join_code, of which
// it is the whole answer).
std::optional<CommerceRecord> fetch_commerce_record(const CloudClient& client, std::string_view access_token,
                                                    std::string_view commerce_id);

// The name of a commerce, from the payload of its newest "commerce" record
// in the cloud journal, when it is a non-empty text; nothing on any failure.
std::optional<std::string> fetch_commerce_name(const CloudClient& client, std::string_view access_token,
                                               std::string_view commerce_id);

// Strict readers of the authentication answers (exposed for the routes that
// find a session inside a larger answer, and for tests).
CloudResult<AuthSession> read_auth_session(std::string_view json_text);
CloudResult<CloudUser> read_cloud_user(std::string_view json_text);

// ---------------------------------------------------------------------------
// Journal records

using records::RawOp;

struct RejectedOp {
    std::string id;
    std::string reason;
};

struct PushResult {
    std::vector<std::string> accepted;
    std::vector<RejectedOp> rejected;
};

PendingOp raw_op_to_pending(RawOp op);

// One record of a journal page, as read. A record that cannot be read (a
// field missing or of another JSON type than the journal writes) is set
// aside: `op.unreadable` says why, and `op` holds what could be read of it.
struct JournalRecord {
    PendingOp op;
    // False when the record's id is no text: `op.id` is then a key of its
    // own (read_journal_page), and the journal places the record at its
    // reception time alone.
    bool id_read = true;
};

// A journal page: a JSON array of records (object or positional form), in
// page order, each with its reception time (`op.received_at`). The strict
// reader reads the page; only when it refuses it is each record read alone,
// and a record that it refuses is set aside (JournalRecord). A record whose
// stamp (created_at) is no text is read with the text of its JSON value as
// its stamp, which no reader takes for a time: it is refused as such when it
// is applied. A text that is not a JSON array of records fails.
CloudResult<std::vector<JournalRecord>> read_journal_page(std::string_view json_text);
// One record (object or positional array of nine values).
CloudResult<RawOp> deserialize_raw_op(std::string_view json_text);

// The eight keys in field order, no white space, payload null when absent.
std::string serialize_pending_op(const PendingOp& op);
// The JSON array of a relay push: one object per record, keys in byte order.
std::string serialize_push_ops(const std::vector<PendingOp>& ops);

// Reads the relay's push answer (JSON text). None when it holds neither an
// "accepted" nor a "rejected" array, or is not JSON at all.
std::optional<PushResult> parse_push_response(std::string_view json_text);

// ---------------------------------------------------------------------------
// Journal calls

struct PulledPage {
    std::vector<PendingOp> ops;
    std::optional<std::string> next_cursor;  // none for an empty page
    // The cloud's reception time of each record, in page order.
    std::vector<std::optional<std::string>> received_at;
    size_t bytes = 0;         // the size of the answers read (of `ops` alone when over_limit)
    // The answers passed the read limit of the call: `ops` holds the records
    // read whole before the limit (none when the first passes it alone), in
    // the answer's order, and fewer records must be asked for at a time.
    bool over_limit = false;
    // Set with over_limit: a time-out (the client's or the call limit) cut the
    // answer while it arrived, not the read limit; `ops` holds the records
    // that arrived whole, `failure` the time-out's text.
    bool timed_out = false;
    // The cloud failed to give the page (a server error, or a time-out while
    // the answer arrived): nothing was kept; a page of fewer records may go
    // through. `failure` holds the failure text.
    bool cloud_failed = false;
    std::string failure{};
    // The records of `ops` whose id is no text (their positions in `ops`,
    // in order): see JournalRecord.
    std::vector<size_t> without_id{};

    // The journal position of record `i`: its reception time (empty when
    // none) and its id, or its time alone for a record whose id is no text.
    sync::JournalPosition position(size_t i) const;
};

// The page of at most `page_size` records after the cursor. Reads at most
// `max_bytes` of the answer: past them, the records read whole before the
// limit come back, over_limit. A `filter` (a query condition, "col=op.value")
// keeps only the records that meet it.
CloudResult<PulledPage> pull_operations(const CloudClient& client, std::string_view access_token,
                                        std::string_view commerce_id, std::string_view cursor,
                                        uint32_t page_size, size_t max_bytes = kMaxAnswerBody,
                                        std::string_view filter = {});
std::string cursor_filter(std::string_view cursor);

// The id and reception time of a journal record, without the record itself.
struct JournalStamp {
    std::string id;
    std::optional<std::string> server_received_at;
    // False when the journal gave no text as the record's id (id then
    // empty): it cannot be asked for by id. A reception time that is no text
    // is read as none.
    bool id_read = true;
};
namespace records {
TV_DESCRIBE(JournalStamp)
}

// The query filter of the journal's records after the position `after` and
// before the position `before` (each "time|id", or a time alone), both ends
// left out: "and=(<after>,<before>)". A time alone as `before` keeps the
// records received at that very time, which a pull from it leaves out.
std::string window_filter(std::string_view after, std::string_view before);

// The ids and reception times of one page of the commerce's records between
// two positions (window_filter), in the journal's order; a row whose id or
// time is of another JSON type than a text is read as JournalStamp says.
// Fails with the texts of pull_operations, and when the answer is not a JSON
// array.
CloudResult<std::vector<JournalStamp>> pull_stamps(const CloudClient& client, std::string_view access_token,
                                                   std::string_view commerce_id, std::string_view after,
                                                   std::string_view before, uint32_t page_size);

// How many of the commerce's records lie between two positions
// (window_filter), as the cloud counts them exactly (a HEAD request with
// "Prefer: count=exact", read from Content-Range); nothing when the answer
// gives no count. Fails with the texts of pull_operations.
CloudResult<std::optional<uint64_t>> count_window(const CloudClient& client, std::string_view access_token,
                                                  std::string_view commerce_id, std::string_view after,
                                                  std::string_view before);

// Longest URL of one request for records by id; more ids take more requests.
inline constexpr size_t kMaxJournalUrl = 8 * 1024 - 1;

// "id=in.(...)": each id percent-encoded, in double quotes when it holds a
// character that the list gives a meaning to (comma, parenthesis, quote,
// backslash, dot, colon, blank).
std::string id_list_filter(const std::vector<std::string>& ids);

// The commerce's records of the given ids, whole, in the journal's order
// within each request; as many requests as keep each URL within
// kMaxJournalUrl. Ids that the journal does not hold are missing from the
// answer. Fails with the texts of pull_operations. Reads at most `max_bytes`
// of answers in all: past them, the records read whole before the limit come
// back, over_limit.
CloudResult<PulledPage> fetch_operations(const CloudClient& client, std::string_view access_token,
                                         std::string_view commerce_id, const std::vector<std::string>& ids,
                                         size_t max_bytes = kMaxAnswerBody);
// The entity id of a journal record, without the record itself.
struct JournalEntity {
    std::string entity_id;
};
namespace records {
TV_DESCRIBE(JournalEntity)
}
// The ids among `entity_ids` of which the journal holds a record of this
// entity type (of this operation, when one is given), in that commerce when
// one is given, else in any commerce (asked with the service key, as many
// requests as keep each URL within kMaxJournalUrl). The service key sees
// every commerce: an answer that can refuse or change a commerce's record
// must name the commerce, or any commerce's owner could write it. Fails
// with a "journal : " text.
CloudResult<std::set<std::string>> journal_entity_ids(const CloudClient& client, std::string_view entity_type,
                                                      const std::vector<std::string>& entity_ids,
                                                      std::string_view operation = {},
                                                      std::string_view commerce_id = {});
CloudResult<std::vector<std::string>> upsert_sync_operations(const CloudClient& client,
                                                             const std::vector<PendingOp>& ops,
                                                             std::string_view access_token);
// The request of upsert_sync_operations, its answer as received: for the
// push, which tells an answer 413 (a body too large for the cloud) from the
// other failures.
HttpAnswer send_sync_operations(const CloudClient& client, const std::vector<PendingOp>& ops,
                                std::string_view access_token);
std::string split_brain_error(std::string_view local_ref, std::string_view relay,
                              std::string_view remote_ref);

// ---------------------------------------------------------------------------
// Membership calls

CloudResult<std::vector<std::string>> fetch_member_commerce_ids(const CloudClient& client,
                                                                std::string_view access_token);
std::optional<std::string> fetch_commerce_role(const CloudClient& client, std::string_view access_token,
                                               std::string_view commerce_id);
CloudStatus invite_member_cloud(const CloudClient& client, std::string_view access_token,
                                std::string_view commerce_id, std::string_view email);
CloudStatus revoke_member_access_cloud(const CloudClient& client, std::string_view access_token,
                                       std::string_view commerce_id, std::string_view email);
CloudStatus push_commerce_member(const CloudClient& client, std::string_view access_token,
                                 std::string_view commerce_id);
CloudStatus bootstrap_first_member(const CloudClient& client, std::string_view access_token,
                                   std::string_view commerce_id);

// Reads a membership list answer (array of rows, object or positional form).
CloudResult<std::vector<std::string>> read_member_rows(std::string_view json_text);

}  // namespace tarveno
