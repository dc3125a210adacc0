// tests/support/fake_cloud.hpp
// A stand-in for the cloud back end, for tests and for trying web mode by hand.
//
// It serves HTTP/1.1 on 127.0.0.1 (a port chosen by the system) from its own
// threads and implements what the cloud client calls:
//   /auth/v1/token?grant_type=password|refresh_token   sign-in and refresh, with
//                                rotating single-use refresh tokens and
//                                unconfirmed e-mails refused
//   /auth/v1/user                the user behind a Bearer token, with factors
//   /auth/v1/signup, /auth/v1/resend
//   /rest/v1/<table>             a small PostgREST: filters col=eq.|neq.|gt.|gte.|
//                                lt.|lte.|is.|in.(..) (values bare or in double
//                                quotes), or=(..,and(..)), and=(..), select=,
//                                order=col.asc|desc,.., limit=; HEAD with
//                                "Prefer: count=exact" (Content-Range); an
//                                unknown operator is refused (400); inserts with
//                                Prefer resolution=ignore-duplicates|merge-duplicates
//   /rest/v1/rpc/bootstrap_premier_membre, /rest/v1/rpc/revoke_member_access,
//   /rest/v1/rpc/<other>         (answers null unless a handler is set)
// The line to the cloud can be slowed each way (set_line_rates).
// Tables are kept in memory. Rows of sync_operations get server_received_at
// (with microseconds) when stored, one instant for the records of one push,
// which the journal serves by id, unless the test arranges their order
// (arrange_pushes). A user token sees the journal rows of its
// commerces and its own memberships; the service key sees everything.
//
// Access tokens look like "a.b.c" where b is base64url JSON with "sub", "aal"
// and "email". Every call is recorded with its headers, and any route can be
// told to fail (status and body, broken JSON, a dropped connection, a delay).
// Besides those set faults, random faults ("chaos") can be switched on per
// path, drawn from one seeded generator: dropped, doubled, delayed and
// reordered requests and lost acknowledgements.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarveno::testing {

struct RecordedCall {
    std::string method;
    std::string target;                          // path and query as received
    std::string path;                            // path alone
    std::string query;                           // text after "?", empty when none
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The header's value, or nothing.
    std::optional<std::string> header(std::string_view lower_name) const;
};

// What a route does instead of its normal answer. The first of these that is
// set applies: drop, then delay (after which the normal or faulty answer
// follows), then status/body or broken JSON.
struct Fault {
    std::optional<int> status;           // answer this status ...
    std::string body;                    // ... with this body (application/json)
    bool broken_json = false;            // answer 200 with text that is not JSON
    bool drop = false;                   // close the connection without answering
    std::chrono::milliseconds delay{0};  // wait before answering (or dropping)
    int times = -1;                      // how many calls it applies to; -1 = all
    int after = 0;                       // calls of the path let through before it applies
    // Only the calls of the path that this accepts count (for `after` and
    // `times`) and get the fault; empty: every call of the path.
    std::function<bool(const RecordedCall&)> matches{};

    static Fault answer(int status, std::string body = {}) {
        Fault f;
        f.status = status;
        f.body = std::move(body);
        return f;
    }
    static Fault broken() {
        Fault f;
        f.broken_json = true;
        return f;
    }
    static Fault dropped() {
        Fault f;
        f.drop = true;
        return f;
    }
    static Fault delayed(std::chrono::milliseconds wait) {
        Fault f;
        f.delay = wait;
        return f;
    }
    // Applies to the next `n` calls only.
    Fault& only(int n) {
        times = n;
        return *this;
    }
    // Lets the next `n` calls through first.
    Fault& skip(int n) {
        after = n;
        return *this;
    }
    // Applies to the calls that `accept` accepts only (a page pull of the
    // journal rather than its pushes or counts, one commerce's calls, ...).
    Fault& when(std::function<bool(const RecordedCall&)> accept) {
        matches = std::move(accept);
        return *this;
    }
};

// Chances (0 to 1) of the random faults of one path. At most one of drop,
// duplicate, reorder and lose_ack applies to a call; a delay can come on top.
struct ChaosRates {
    double drop = 0;       // close the connection without handling the request
    double duplicate = 0;  // handle the request twice, answer the second outcome
    double delay = 0;      // wait up to max_delay before handling it
    // A journal push (POST) is acknowledged at once but stored only once a
    // later push has been stored and another journal call answered after it
    // (or when the chaos stops), so a pull can see the later push first; a
    // journal pull (GET) has its page answered in shuffled order.
    double reorder = 0;
    // Handle the request, then drop the connection or answer 503 instead of
    // its outcome.
    double lose_ack = 0;
    std::chrono::milliseconds max_delay{20};
    // Held pushes keep the reception time of their arrival instead of the time
    // they are stored at: a journal that stamps rows when a transaction starts
    // and shows them when it commits, after rows stamped later.
    bool stamp_on_arrival = false;
};

// How many random faults were dealt so far.
struct ChaosCounts {
    size_t dropped = 0;
    size_t duplicated = 0;
    size_t delayed = 0;
    size_t reordered = 0;
    size_t acks_lost = 0;
    size_t held = 0;  // pushes acknowledged and not stored yet
};

// What the REST tables served to GET requests: rows answered (whole or
// narrowed by select=) and the bytes of those answers' bodies.
struct ServedCounts {
    size_t requests = 0;    // GET and HEAD requests answered
    size_t rows = 0;        // every row answered
    size_t whole_rows = 0;  // rows answered with all their columns (no select=, or select=*)
    size_t bytes = 0;       // bodies of the answers
    // Bytes of those answers (head and body) that went out on their
    // connections: less than their size when the caller stopped reading.
    size_t sent = 0;
};

// A record of a push that the relay stand-in judges.
struct RelayedRecord {
    std::string id;
    std::string entity_type;
    std::string entity_id;
    std::string payload;  // empty when none
    std::string created_at;
};

// The rule of the relay stand-in (FakeCloud::serve_relay): a push body of
// more than `max_body` bytes is answered 413 (0: no limit); a record that
// `refuse` gives a reason for is refused with it, the others are written into
// the journal as the relay's service key writes them. The stand-in judges each
// record alone, as a relay of an earlier version does: it takes a record
// that names one it refused in the same push.
struct RelayRule {
    size_t max_body = 0;
    std::function<std::optional<std::string>(const RelayedRecord&)> refuse{};
};

// The order in which the records of one push reach the journal: it gets
// them in the order they were sent and puts them in the journal's order.
using PushArrangement = std::function<void(std::vector<RelayedRecord>&)>;

struct FakeUser {
    std::string id;
    std::string email;
    std::string password;
    bool confirmed = true;
    // JSON text of the "factors" member of the user answer; none leaves the key out.
    std::optional<std::string> factors_json;
};

class FakeCloud {
  public:
    static constexpr std::string_view kAnonKey = "anon-key-test";
    static constexpr std::string_view kServiceKey = "service-key-test";

    // Starts listening on 127.0.0.1 with a port chosen by the system (or the given one).
    explicit FakeCloud(uint16_t port = 0);
    ~FakeCloud();
    FakeCloud(const FakeCloud&) = delete;
    FakeCloud& operator=(const FakeCloud&) = delete;

    uint16_t port() const;
    // "http://127.0.0.1:<port>"
    std::string url() const;
    // Stops serving (also done by the destructor); open connections are closed.
    void stop();

    // --- accounts and tokens
    // Adds an account; gives its id ("user-<n>").
    std::string add_user(const std::string& email, const std::string& password, bool confirmed = true,
                         std::optional<std::string> factors_json = std::nullopt);
    void confirm_user(const std::string& email);
    std::optional<FakeUser> user_by_email(const std::string& email) const;
    // A fresh valid access token for the user (as a sign-in would give).
    std::string issue_access_token(const std::string& user_id, const std::string& aal = "aal1");
    // A fresh valid refresh token for the user.
    std::string issue_refresh_token(const std::string& user_id);
    // Makes the token unknown: later calls with it get 401 (an expired session).
    void revoke_access_token(const std::string& token);
    void revoke_refresh_token(const std::string& token);
    // Lifetime announced in "expires_in" (null when none).
    void set_expires_in(std::optional<int64_t> seconds);
    // When on, a sign-up gives a session at once; otherwise the account waits for confirmation.
    void set_signup_autoconfirm(bool on);

    // --- memberships
    void add_member(const std::string& commerce_id, const std::string& user_id,
                    const std::string& role = "Propriétaire");

    // --- tables: rows as JSON object texts
    void insert_row(const std::string& table, const std::string& row_json);
    std::vector<std::string> rows(const std::string& table) const;  // JSON object texts, stored order
    void clear_table(const std::string& table);

    // A remote function's answer: takes the JSON body text and the caller's
    // user id (empty for the service key); gives the status and the body.
    using RpcHandler =
        std::function<std::pair<int, std::string>(const std::string& body, const std::string& user_id)>;
    void set_rpc(const std::string& name, RpcHandler handler);

    // Moves the journal's clock: rows stored from now on are stamped this
    // much later than the system clock says (a cloud whose journal has aged).
    void advance_clock(std::chrono::seconds by);

    // --- the order in which one push's records reach the journal
    // From now on, the records of each push (to the journal or through the
    // relay stand-in) are put in the journal in the order that `arrange`
    // gives, one microsecond after the other from the push's reception, so
    // that the journal serves them in that order. (Within one instant a cloud
    // serves records by id, the only order the client takes there, and ids
    // are random: an arrangement is one of the orders that ids can give.)
    // An empty arrangement stores each push at one instant again.
    void arrange_pushes(PushArrangement arrange);
    // The records of a push in the reverse of the order they were sent.
    static PushArrangement reversed();

    // --- the relay stand-in
    // Serves POST "/api/sync/push" by `rule` from now on (set it again between
    // cycles to change it); every push is recorded among the calls.
    void serve_relay(RelayRule rule);
    // How many records the stand-in refused so far.
    size_t relay_refusals() const;

    // --- faults, keyed by path ("/auth/v1/token", "/rest/v1/sync_operations", ...)
    void set_fault(const std::string& path, Fault fault);
    void clear_faults();
    // The line between the cloud and its callers, as a slow shop line has it:
    // at most `up` bytes per second of requests reach the cloud and `down`
    // bytes per second of answers leave it, shared by every connection (0: no
    // limit that way). A call cut short on the way in is not handled.
    void set_line_rates(size_t up, size_t down);
    // A table's GET answers whose body would pass `bytes` fail with 500 (a
    // cloud that builds an answer as one value, under a statement time-out
    // or a value size limit); 0: no limit.
    void fail_answers_over(size_t bytes);

    // --- random faults; one generator for the whole run, seeded here
    void seed_chaos(uint32_t seed);
    void set_chaos(const std::string& path, ChaosRates rates);
    // The faults stop: no further random fault, and the held pushes are stored now.
    void stop_chaos();
    ChaosCounts chaos_counts() const;

    // --- recorded calls
    std::vector<RecordedCall> calls() const;
    std::vector<RecordedCall> calls_to(std::string_view path) const;
    size_t count(std::string_view path) const;
    // Clears the recorded calls and the served counts.
    void clear_calls();
    // What GET requests on a table ("sync_operations") were answered.
    ServedCounts served(const std::string& table) const;
    // TCP connections accepted since the start (a client that reuses its
    // connections opens one for many calls).
    size_t connections_accepted() const;
    // The threads that the fake cloud runs now (one per open connection, one
    // that accepts): a test of the caller's threads leaves them out.
    size_t threads() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarveno::testing
