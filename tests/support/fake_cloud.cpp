/*
 * Serves a small imitation of a hosted backend (sign-in, table access, remote functions and a push
 * relay) over HTTP on the loopback address, with its data in memory. One thread accepts
 * connections and starts a thread for each, which reads requests through a rate-limited stream and
 * turns them into recorded calls. A call then meets a planned fault or a random one, or goes on to
 * its route, which reads or changes the shared tables under one mutex. The public methods take
 * that same mutex to set up data, plan failures and read back what was received. Journal pushes
 * get strictly increasing reception times, and some may be acknowledged first and stored later, to
 * imitate reordering. Stopping ends the accepting thread before the connection threads.
 */
#include "tests/support/fake_cloud.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/base/dates.hpp"
#include "core/base/json.hpp"

namespace tarveno::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// The lookup is exact, and the server stores header names in lower case, so a name asked with
// capitals finds nothing.
std::optional<std::string> RecordedCall::header(std::string_view lower_name) const {
    auto it = headers.find(std::string(lower_name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

namespace {

// Encodes without padding, as the parts of a JWT require. Three bytes make 24 bits, cut into four
// indexes of six; one byte left over gives two characters and two give three. For example "Ma"
// becomes "TWE", with no "=" after it.
std::string base64url(std::string_view in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    while (i + 3 <= in.size()) {
        uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += table[(n >> 6) & 63];
        out += table[n & 63];
        i += 3;
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        uint32_t n = uint8_t(in[i]) << 16;
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
    } else if (rest == 2) {
        uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += table[(n >> 18) & 63];
        out += table[(n >> 12) & 63];
        out += table[(n >> 6) & 63];
    }
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Decodes a query value, where "+" stands for a blank. A percent sign without two hex digits after
// it is kept as it is, so "50%" stays "50%" while "a%2Cb" becomes "a,b".
std::string percent_decode(std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Splits at separators outside parentheses, so a group stays in one piece:
// "a.eq.1,and(b.eq.2,c.eq.3)" split at commas gives two parts, not three. Empty input gives one
// empty part, which callers have to expect.
std::vector<std::string> split_top(std::string_view s, char sep) {
    std::vector<std::string> parts;
    int depth = 0;
    std::string cur;
    for (char c : s) {
        if (c == '(') depth++;
        if (c == ')') depth--;
        if (c == sep && depth == 0) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    parts.push_back(cur);
    return parts;
}

// Postgres-like text of a stored time with microseconds.
std::string micro_time(std::chrono::system_clock::time_point t) {
    // Seconds and the remainder are taken from one count of microseconds, so they cannot disagree:
    // 1,500,000 gives 00:00:01 and .500000. The fraction is padded to six digits, which gives the
    // stamps a fixed width and lets their text order follow their time order.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    time_t secs = static_cast<time_t>(us / 1'000'000);
    long frac = static_cast<long>(us % 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld+00:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    return buf;
}

// parse_time of a stored or asked text, remembered per thread: a filter
// reads the same few thousand stamps at every request, and parsing them again
// each time made the fake cloud, not the client, the cost of large journals.
const std::optional<TimePoint>& parsed_time(const std::string& text) {
    // Texts that do not parse are remembered too, as empty optionals. The returned reference
    // points into this map, and a later call may clear the map, so a caller that needs two results
    // must copy the first.
    thread_local std::unordered_map<std::string, std::optional<TimePoint>> seen;
    if (seen.size() > 200'000) seen.clear();
    auto it = seen.find(text);
    if (it == seen.end()) it = seen.emplace(text, parse_time(text)).first;
    return it->second;
}

// -1, 0, 1; times are compared as instants when both sides read as times.
int compare_values(const json& cell, const std::string& value) {
    // For a number cell the asked text is read as a number, so 10 is above "9", which a comparison
    // of texts would turn round. The result -2 means that the two sides cannot be ordered, as with
    // a text that is no number.
    if (cell.is_number()) {
        double a = cell.get<double>();
        double b = 0;
        try {
            b = std::stod(value);
        } catch (...) {
            return -2;
        }
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    if (cell.is_boolean()) {
        std::string s = cell.get<bool>() ? "true" : "false";
        return s == value ? 0 : -2;
    }
    if (!cell.is_string()) return -2;
    const std::string& s = cell.get_ref<const std::string&>();
    // Both results are copied rather than bound by reference, because the second call may empty
    // the cache that holds the first.
    const std::optional<TimePoint> ta = parsed_time(s);
    const std::optional<TimePoint> tb = parsed_time(value);
    // Comparing instants lets two spellings of the same moment match, such as one time written
    // with two different offsets. If either side does not read as a time, both are compared as
    // plain text.
    if (ta && tb) return *ta < *tb ? -1 : (*ta > *tb ? 1 : 0);
    return s < value ? -1 : (s > value ? 1 : 0);
}

// The values of an in.(...) list: separated by commas, each either bare or
// in double quotes (where a backslash takes the next character as it is).
std::vector<std::string> in_list_items(std::string_view inner) {
    std::vector<std::string> items;
    // An empty list has no items at all, so "in.()" matches no row; without this return it would
    // hold one empty string.
    if (inner.empty()) return items;
    std::string cur;
    bool quoted = false;
    bool was_quoted = false;
    for (size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (quoted) {
            // The increment takes the escaped character along with its backslash, so a quote or a
            // backslash inside quotes is kept as text and does not end the item.
            if (c == '\\' && i + 1 < inner.size()) {
                cur.push_back(inner[++i]);
            } else if (c == '"') {
                quoted = false;
            } else {
                cur.push_back(c);
            }
        } else if (c == '"' && cur.empty() && !was_quoted) {
            // A quote opens a quoted item at its start alone; later in a bare item it is an
            // ordinary character. The item `"a,b",c` thus gives "a,b" and "c", the first comma
            // being inside quotes.
            quoted = was_quoted = true;
        } else if (c == ',') {
            items.push_back(std::move(cur));
            cur.clear();
            was_quoted = false;
        } else {
            cur.push_back(c);
        }
    }
    if (quoted) throw std::invalid_argument("guillemet non fermé dans une liste in.");
    items.push_back(std::move(cur));
    return items;
}

// One condition "col.op.value" applied to a row.
bool condition_holds(const json& row, const std::string& column, const std::string& op_value) {
    // Cuts at the first dot and leaves the others to the value: "gt.1.5" gives "gt" and "1.5".
    // With a leading "not" the rest is cut once more, so "not.is.null" becomes a negated "is" with
    // the value "null".
    auto dot = op_value.find('.');
    std::string op = op_value.substr(0, dot);
    std::string value = dot == std::string::npos ? "" : op_value.substr(dot + 1);
    bool negate = false;
    if (op == "not") {
        negate = true;
        auto d2 = value.find('.');
        op = value.substr(0, d2);
        value = d2 == std::string::npos ? "" : value.substr(d2 + 1);
    }
    static const std::set<std::string> known = {"eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "is", "in"};
    // An unknown operator throws instead of matching nothing, and the router turns that into a 400
    // answer, so a mistyped filter shows up in a test.
    if (!known.contains(op)) throw std::invalid_argument("opérateur inconnu : " + op);
    // A column that the row lacks reads as null, so "is.null" holds for it.
    json cell = row.contains(column) ? row[column] : json(nullptr);
    bool r = false;
    if (op == "is") {
        r = (value == "null" && cell.is_null()) || (value == "true" && cell == true) ||
            (value == "false" && cell == false);
    } else if (op == "in") {
        // The parentheses are checked here because the item reader gets the text between them.
        if (value.size() < 2 || value.front() != '(' || value.back() != ')')
            throw std::invalid_argument("liste in. sans parenthèses : " + value);
        for (const auto& v : in_list_items(value.substr(1, value.size() - 2))) {
            if (compare_values(cell, v) == 0) r = true;
        }
    } else {
        if (cell.is_null()) {
            r = false;
        } else {
            int c = compare_values(cell, value);
            if (op == "eq")
                r = c == 0;
            else if (op == "neq")
                r = c != 0 && c != -2;
            else if (op == "gt")
                r = c == 1;
            else if (op == "gte")
                r = c == 1 || c == 0;
            else if (op == "lt")
                r = c == -1;
            else if (op == "lte")
                r = c == -1 || c == 0;
            else if (op == "like" || op == "ilike")
                r = false;
        }
    }
    return negate ? !r : r;
}

// A logic tree: "and(...)"/"or(...)" groups or "col.op.value" leaves.
bool logic_holds(const json& row, const std::string& item) {
    // Groups nest through recursion: "and(a.eq.1,or(b.eq.2,c.gt.3))" is split into the leaf
    // "a.eq.1" and the group "or(b.eq.2,c.gt.3)", which comes back here as an item of its own.
    for (std::string kind : {"and", "or"}) {
        if (item.rfind(kind + "(", 0) == 0 && item.back() == ')') {
            // Drops the word with its opening parenthesis and the closing one. For "or(x.eq.1)",
            // ten characters long, it takes six characters from position 3, which is "x.eq.1".
            std::string inner = item.substr(kind.size() + 1, item.size() - kind.size() - 2);
            auto parts = split_top(inner, ',');
            if (kind == "and") {
                return std::all_of(parts.begin(), parts.end(),
                                   [&](const auto& p) { return logic_holds(row, p); });
            }
            return std::any_of(parts.begin(), parts.end(),
                               [&](const auto& p) { return logic_holds(row, p); });
        }
    }
    auto dot = item.find('.');
    // A leaf without a dot has no operator to apply and does not hold; an empty group has one such
    // leaf.
    if (dot == std::string::npos) return false;
    return condition_holds(row, item.substr(0, dot), item.substr(dot + 1));
}

// What a route hands back to the connection loop. With `drop` set, the connection is closed
// without a response and the status is not read, which is why dropped answers can carry status 0.
struct Answer {
    int status = 200;
    std::string body;
    bool drop = false;
    std::vector<std::pair<std::string, std::string>> headers{};  // besides the content type
};

Answer json_answer(int status, const json& body) {
    return {status, dump_json(body), false};
}
Answer error_answer(int status, const std::string& code, const std::string& message) {
    return json_answer(status, json{{"code", code}, {"message", message}});
}

// The primary key columns of a table.
std::vector<std::string> key_columns(const std::string& table) {
    // These columns decide whether a pushed record meets a stored row when the request names no
    // conflict columns of its own.
    if (table == "commerce_members") return {"commerce_id", "user_id"};
    if (table == "invitations") return {"commerce_id", "email"};
    return {"id"};
}

// One way of the line: bytes pass at `rate` per second at most, whichever
// connection carries them, in the order they come.
class LineWay {
  public:
    void set_rate(size_t bytes_per_second) {
        std::lock_guard<std::mutex> g(lock_);
        rate_ = bytes_per_second;
        // Resets the time at which the line is free, so bytes booked at the old rate do not hold
        // back traffic at the new one.
        free_at_ = std::chrono::steady_clock::now();
    }
    bool limited() const {
        std::lock_guard<std::mutex> g(lock_);
        return rate_ != 0;
    }
    // The most bytes worth moving in one step (a twentieth of a second), or
    // `wanted` on a line without a limit.
    size_t step(size_t wanted) const {
        std::lock_guard<std::mutex> g(lock_);
        if (rate_ == 0) return wanted;
        // At 1000 bytes per second a step is 50 bytes. The lower bound of one byte keeps a very
        // slow line moving, since a rate below 20 would divide to zero.
        return std::max<size_t>(1, std::min(wanted, rate_ / 20));
    }
    // Waits until `n` bytes have had their time on the line, or the cloud stops.
    void pass(size_t n, const std::atomic<bool>& stopping) {
        std::chrono::steady_clock::time_point until;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (rate_ == 0 || n == 0) return;
            const auto now = std::chrono::steady_clock::now();
            // Books the bytes behind those already on the line: 500 bytes at 1000 per second take
            // half a second from now, or from the end of the previous booking if that is later.
            // This is how connections share one rate.
            free_at_ = std::max(free_at_, now) +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
            until = free_at_;
        }
        // Sleeps outside the lock, so that other connections can book their turn meanwhile, and in
        // slices of at most 50 ms, so that a stop is noticed soon.
        while (!stopping && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                until - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }

  private:
    mutable std::mutex lock_;
    size_t rate_ = 0;
    std::chrono::steady_clock::time_point free_at_{};
};

// A connection's socket seen through the line: what it reads and writes
// takes the line's time each way.
class LineStream {
  public:
    using executor_type = tcp::socket::executor_type;
    // Keeps references alone, so the socket, both lines and the stop flag must outlive the stream.
    // The two read and two write forms with get_executor are what Beast asks of a synchronous
    // stream.
    LineStream(tcp::socket& sock, LineWay& up, LineWay& down, const std::atomic<bool>& stopping)
        : sock_(sock), up_(up), down_(down), stopping_(stopping) {}
    executor_type get_executor() { return sock_.get_executor(); }

    template <class Buffers>
    size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        if (!small_window_ && up_.limited()) {
            // On a slowed line the socket's receive window stays small, so
            // that the sender's side sees its bytes acknowledged as the line
            // carries them, not as a large kernel buffer takes them in.
            const int bytes = 4096;
            ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
            small_window_ = true;
        }
        // Reads no more than one step and then waits for the time of the bytes that really
        // arrived. The delay therefore spreads over the transfer instead of falling in one block
        // at its end.
        const size_t n = sock_.read_some(beast::buffers_prefix(up_.step(asio::buffer_size(buffers)), buffers), ec);
        up_.pass(n, stopping_);
        return n;
    }
    template <class Buffers>
    size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        const size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class Buffers>
    size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        // The bytes go to the socket first and their time is waited out afterwards, so the next
        // step leaves once the line has carried this one.
        const size_t n = sock_.write_some(beast::buffers_prefix(down_.step(asio::buffer_size(buffers)), buffers), ec);
        down_.pass(n, stopping_);
        return n;
    }
    template <class Buffers>
    size_t write_some(const Buffers& buffers) {
        beast::error_code ec;
        const size_t n = write_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

  private:
    tcp::socket& sock_;
    LineWay& up_;
    LineWay& down_;
    const std::atomic<bool>& stopping_;
    bool small_window_ = false;
};

}  // namespace

// Holds the state behind the public class. `mu` guards the data and the random faults, `conn_mu`
// the list of connections, and `wait_mu` serves the delays alone, so a delayed call does not block
// the others. Helpers and routes expect `mu` to be held already; it is not recursive, so they must
// not call the public methods that lock it.
struct FakeCloud::Impl {
    // data
    mutable std::mutex mu;
    std::vector<FakeUser> users;
    // A token is accepted as long as it stands in this map. The lifetime told to the client is not
    // checked here, so a token ends when a test revokes it.
    std::map<std::string, std::pair<std::string, std::string>> access_tokens;  // token -> user id, aal
    std::map<std::string, std::string> refresh_tokens;                         // token -> user id
    std::map<std::string, std::vector<json>> tables;
    // Faults are found by the exact path without the query, with at most one for a path. The chaos
    // rates further down use the same key.
    std::map<std::string, Fault> faults;
    std::map<std::string, RpcHandler> rpcs;
    std::optional<RelayRule> relay;
    size_t relay_refused = 0;
    std::vector<RecordedCall> recorded;
    std::map<std::string, ServedCounts> served;  // per table, GET answers
    std::optional<int64_t> expires_in = 3600;
    size_t answer_limit = 0;  // GET answers larger fail with 500; 0: none
    bool autoconfirm = false;
    // Shared by user ids and both kinds of token, so the numbers in them do not repeat, and the
    // ids of two users need not follow each other.
    uint64_t counter = 0;
    // The latest reception time given out. The next one must lie after it even if the clock stands
    // still or is moved back.
    std::chrono::sys_time<std::chrono::microseconds> last_received{};
    std::chrono::microseconds clock_offset{0};
    // How the records of each push are put in the journal; none: by id, at
    // one reception instant.
    PushArrangement arrangement;

    // random faults
    std::mt19937 chaos_rng{0};
    std::map<std::string, ChaosRates> chaos;
    struct HeldPush {
        RecordedCall call;
        std::optional<std::chrono::system_clock::time_point> stamp;  // reception time kept from arrival
        uint64_t overtaken_by = 0;  // the journal call that stored a later push; 0 while none did
    };
    // Numbers the journal calls that reach their route, reads and pushes alike. A push that is
    // held back returns before it gets a number.
    uint64_t journal_calls = 0;
    std::vector<HeldPush> held_pushes;  // acknowledged journal pushes not stored yet
    // Set just around the replay of a held push, so that its records take the stamp of their
    // arrival. While it is empty, a push takes a fresh reception time.
    std::optional<std::chrono::system_clock::time_point> forced_stamp;  // for the push being stored
    ChaosCounts chaos_counts;

    // server
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> accepted{0};
    std::thread accept_thread;
    struct Conn {
        std::shared_ptr<tcp::socket> socket;
        std::thread thread;
        // Shared with the connection's thread, which sets it as its last act; the accepting thread
        // then knows that a join will not wait on a client.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex conn_mu;
    std::list<Conn> conns;
    std::mutex wait_mu;
    std::condition_variable wait_cv;
    LineWay line_up;    // requests on their way to the cloud
    LineWay line_down;  // answers on their way back

    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as this returns. With port 0 the system picks a free one, which is why the real number is
    // read back. A port that cannot be bound throws.
    void start(uint16_t wanted) {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), wanted);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        accept_thread = std::thread([this] { accept_loop(); });
    }

    void accept_loop() {
        while (!stopping) {
            auto sock = std::make_shared<tcp::socket>(ioc);
            beast::error_code ec;
            acceptor.accept(*sock, ec);
            // A stop wakes the blocked accept, so the flag is looked at before the result; a
            // connection that comes in just then is let go.
            if (stopping) break;
            if (ec) continue;
            accepted++;
            std::lock_guard<std::mutex> g(conn_mu);
            // Joins finished connections whenever a new one arrives, which keeps a long test from
            // piling up ended threads. Holding the lock here does not block those threads, since
            // they do not take it to end.
            for (auto it = conns.begin(); it != conns.end();) {
                if (*it->done) {
                    it->thread.join();
                    it = conns.erase(it);
                } else {
                    ++it;
                }
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            // The thread holds its own reference to the socket, so the socket lives on whatever
            // happens to the list entry.
            conns.push_back(Conn{sock, std::thread([this, sock, done] {
                                     serve(*sock);
                                     *done = true;
                                 }),
                                 done});
        }
    }

    void stop() {
        // The exchange lets the first call alone do the work, so the destructor may follow an
        // explicit stop.
        if (stopping.exchange(true)) return;
        wait_cv.notify_all();
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        // The accepting thread must be gone before the list is taken, because it is the one that
        // adds connections; otherwise a late one could be missed and its thread left unjoined.
        if (accept_thread.joinable()) accept_thread.join();
        beast::error_code ec;
        acceptor.close(ec);
        std::list<Conn> all;
        {
            std::lock_guard<std::mutex> g(conn_mu);
            all.swap(conns);
        }
        // Shutting the sockets down makes blocked reads return, so the joins after it can end even
        // when clients keep their connections open.
        for (auto& c : all) ::shutdown(c.socket->native_handle(), SHUT_RDWR);
        for (auto& c : all) {
            if (c.thread.joinable()) c.thread.join();
        }
    }

    void serve(tcp::socket& sock) {
        // Lives across requests because a read may bring in the first bytes of the next request; a
        // new buffer for each would lose them.
        beast::flat_buffer buffer;
        beast::error_code ec;
        LineStream line(sock, line_up, line_down, stopping);
        while (!stopping) {
            http::request_parser<http::string_body> parser;
            // Beast limits request bodies to 1 MiB unless told otherwise, which a large journal
            // push would pass; this raises it to 256 MiB.
            parser.body_limit(256u * 1024u * 1024u);
            http::read(line, buffer, parser, ec);
            if (ec) break;
            auto req = parser.release();
            RecordedCall call;
            call.method = std::string(req.method_string());
            call.target = std::string(req.target());
            auto q = call.target.find('?');
            // The path is kept apart from the query, since routes, faults and chaos rates are
            // looked up by path alone. Without a question mark, `q` is npos and the whole target
            // is the path.
            call.path = call.target.substr(0, q);
            call.query = q == std::string::npos ? "" : call.target.substr(q + 1);
            for (const auto& f : req)
                call.headers[lower(std::string(f.name_string()))] = std::string(f.value());
            call.body = req.body();
            Answer a = handle(call);
            // Leaving the loop closes the socket with no response at all, which the client sees as
            // a lost connection.
            if (a.drop || stopping) break;
            http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
            res.set(http::field::content_type, "application/json; charset=utf-8");
            for (const auto& [name, value] : a.headers) res.set(name, value);
            res.keep_alive(req.keep_alive());
            res.body() = a.body;
            res.prepare_payload();
            // The count includes the response headers and is taken when the write ends, whereas
            // the byte count made in the route covers the JSON body alone. The nine characters cut
            // from the path are "/rest/v1/".
            const size_t sent = http::write(line, res, ec);
            if (call.method == "GET" && call.path.rfind("/rest/v1/", 0) == 0) {
                std::lock_guard<std::mutex> g(mu);
                served[call.path.substr(9)].sent += sent;
            }
            if (ec || !req.keep_alive()) break;
        }
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
    }

    enum class Chance { None, Drop, Duplicate, Reorder, LoseAck };

    static bool is_journal(const RecordedCall& call) { return call.path == "/rest/v1/sync_operations"; }

    // Draws the random fault of one call (mu held).
    Chance draw_chance(const RecordedCall& call, std::chrono::milliseconds& delay) {
        // Paths without rates draw nothing, so extra calls to them leave the random sequence of
        // the others as it was.
        auto it = chaos.find(call.path);
        if (it == chaos.end()) return Chance::None;
        const ChaosRates& r = it->second;
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        // The delay has its own draw and can come on top of any of the outcomes below. It is a
        // whole number of milliseconds from 1 to the maximum, and without a maximum no delay is
        // made.
        if (r.delay > 0 && unit(chaos_rng) < r.delay && r.max_delay.count() > 0) {
            std::uniform_int_distribution<long> wait(1, static_cast<long>(r.max_delay.count()));
            delay = std::chrono::milliseconds(wait(chaos_rng));
            chaos_counts.delayed++;
        }
        // One draw picks at most one outcome by taking the rates off in turn. With drop 0.1 and
        // duplicate 0.2, a draw of 0.25 leaves 0.15 after the first and falls below zero at the
        // second, so the call is duplicated. If the rates add up to more than 1, the later ones
        // lose their share.
        double u = unit(chaos_rng);
        if ((u -= r.drop) < 0) return Chance::Drop;
        if ((u -= r.duplicate) < 0) return Chance::Duplicate;
        // Reordering makes sense for the journal alone; on another path the same draw leaves the
        // call untouched, and the share of the later outcomes stays the same.
        if ((u -= r.reorder) < 0) return is_journal(call) ? Chance::Reorder : Chance::None;
        if ((u -= r.lose_ack) < 0) return Chance::LoseAck;
        return Chance::None;
    }

    Answer guarded_route(const RecordedCall& call) {
        // Filters, numbers and JSON fields throw on input they cannot read. Turning that into a
        // 400 here answers the client and keeps the exception from ending the connection's thread,
        // and with it the test program.
        try {
            return route(call);
        } catch (const std::exception& e) {
            return error_answer(400, "PGRST100", std::string("bad request: ") + e.what());
        }
    }

    // Stores held pushes, oldest first (mu held): every one when `all`, else
    // those that a push stored by an earlier journal call overtook. Their rows
    // get the reception time of now, after those of the pushes that overtook
    // them (or the time of their arrival, before those).
    void flush_held_pushes(bool all, uint64_t current_call = 0) {
        std::vector<HeldPush> keep;
        std::vector<HeldPush> now;
        for (auto& h : held_pushes) {
            // The comparison is strict, so a push overtaken at call 5 is not stored by call 5
            // itself but by the next journal call, number 6.
            if (all || (h.overtaken_by != 0 && h.overtaken_by < current_call)) {
                now.push_back(std::move(h));
            } else {
                keep.push_back(std::move(h));
            }
        }
        // The list is settled before the replay starts. The replay goes to the route directly, so
        // a held push is neither recorded again nor hit by another fault.
        held_pushes = std::move(keep);
        for (const auto& h : now) {
            // Without a stamp from its arrival this is empty, and the records get the time of the
            // replay, later than the pushes that went ahead of them.
            forced_stamp = h.stamp;
            (void)guarded_route(h.call);
            forced_stamp.reset();
        }
        chaos_counts.held = held_pushes.size();
    }

    // Shuffles the records of a journal page (mu held); other answers pass.
    void shuffle_page(Answer& a) {
        if (a.status != 200) return;
        auto page = parse_body(a.body);
        // Fewer than two records have no other order, and a body that is not an array is no page.
        if (!page || !page->is_array() || page->size() < 2) return;
        std::vector<json> rows(page->begin(), page->end());
        std::shuffle(rows.begin(), rows.end(), chaos_rng);
        a.body = dump_json(json(rows));
    }

    Answer handle(const RecordedCall& call) {
        std::optional<Fault> fault;
        Chance chance = Chance::None;
        std::chrono::milliseconds chaos_delay{0};
        {
            std::lock_guard<std::mutex> g(mu);
            // Recorded before any fault is applied, so tests also see the calls that were dropped,
            // refused or held back.
            recorded.push_back(call);
            auto it = faults.find(call.path);
            // A fault whose condition does not match counts as absent for this call: its counters
            // stay, and a random fault may be drawn instead.
            if (it != faults.end() && it->second.matches && !it->second.matches(call)) it = faults.end();
            // Calls let through first: with `after` at 2 and `times` at 1, two calls pass without
            // a random fault, the third fails, and the fourth is back to the random draw.
            if (it != faults.end() && it->second.times != 0 && it->second.after > 0) {
                it->second.after--;
            } else if (it != faults.end() && it->second.times != 0) {
                fault = it->second;
                // A negative count is not lowered, so such a fault lasts until it is replaced or
                // cleared.
                if (it->second.times > 0) it->second.times--;
            } else {
                chance = draw_chance(call, chaos_delay);
            }
        }
        // Works on a copy taken under the lock, so the wait that follows holds up neither other
        // calls nor a test that changes its faults. The cases are tried in order: drop, status,
        // broken JSON. A fault with a delay alone goes on to the normal route.
        if (fault) {
            if (fault->delay.count() > 0) {
                std::unique_lock<std::mutex> lk(wait_mu);
                wait_cv.wait_for(lk, fault->delay, [this] { return stopping.load(); });
            }
            if (fault->drop) return {0, "", true};
            if (fault->status) return {*fault->status, fault->body, false};
            if (fault->broken_json) return {200, "{\"access_token\": [tronqué", false};
        }
        if (chaos_delay.count() > 0) {
            std::unique_lock<std::mutex> lk(wait_mu);
            wait_cv.wait_for(lk, chaos_delay, [this] { return stopping.load(); });
        }
        std::lock_guard<std::mutex> g(mu);
        const bool push = is_journal(call) && call.method == "POST";
        switch (chance) {
            case Chance::None:
                break;
            case Chance::Drop:
                chaos_counts.dropped++;
                return {0, "", true};
            // The call is applied twice and the second answer is sent. For a push without a
            // resolution for duplicates that answer is a 409 for keys the first run stored, and
            // for a refresh token it is a refusal, the token being used up.
            case Chance::Duplicate:
                chaos_counts.duplicated++;
                (void)guarded_route(call);
                break;
            case Chance::Reorder:
                chaos_counts.reordered++;
                // The push is acknowledged with 201 but not stored, and its content is not looked
                // at yet. It waits for a later push to go ahead of it.
                if (push) {
                    HeldPush h{call, std::nullopt};
                    auto rates = chaos.find(call.path);
                    // A stamp taken now makes the records appear later with a time before those of
                    // the pushes that overtook them, which tests a reader whose cursor has already
                    // moved past that time.
                    if (rates != chaos.end() && rates->second.stamp_on_arrival) h.stamp = next_receive_time();
                    held_pushes.push_back(std::move(h));
                    chaos_counts.held = held_pushes.size();
                    return {201, "", false};
                }
                break;
            case Chance::LoseAck:
                chaos_counts.acks_lost++;
                break;
        }
        Answer a = guarded_route(call);
        if (is_journal(call)) {
            // A push held earlier shows only after the answer of the journal
            // call that follows the push that overtook it: a pull in between
            // sees the later push without the earlier one.
            const uint64_t seq = ++journal_calls;
            // Comes after the route, so this call's answer does not show the held records yet.
            // Example: push A is held, push B as call 5 marks it, call 6 reads B alone and stores
            // A afterwards, and call 7 sees both.
            flush_held_pushes(false, seq);
            if (push && a.status / 100 == 2) {
                for (auto& h : held_pushes) {
                    // The first push that goes ahead sets the mark, and later ones leave it, so a
                    // held push is not put off again and again.
                    if (h.overtaken_by == 0) h.overtaken_by = seq;
                }
            }
        }
        if (chance == Chance::Reorder && !push) shuffle_page(a);
        if (chance == Chance::LoseAck) {
            // The work is done by now and only the answer is lost, half the time as a closed
            // connection and half as a 503. A client that retries must cope with data that is
            // already there.
            if (std::uniform_int_distribution<int>(0, 1)(chaos_rng) == 0) return {0, "", true};
            return error_answer(503, "PGRST000", "Service temporairement indisponible");
        }
        return a;
    }

    // ---------------------------------------------------------------- helpers (mu held)

    FakeUser* find_user_by_id(const std::string& id) {
        // The pointer leads into the vector of users and is good until a user is added, so it must
        // not be kept beyond the lock.
        for (auto& u : users) {
            if (u.id == id) return &u;
        }
        return nullptr;
    }
    FakeUser* find_user_by_email(const std::string& email) {
        for (auto& u : users) {
            // Addresses match whatever their case, so "A@x" and "a@x" are one user both at sign-in
            // and at sign-up.
            if (lower(u.email) == lower(email)) return &u;
        }
        return nullptr;
    }

    // The token has the three parts of a JWT, so a client can read its claims, but the last part
    // is a plain number. What makes it valid is its entry in the token map. The counter in the
    // claims keeps two tokens of one user apart.
    std::string new_access_token(const FakeUser& u, const std::string& aal) {
        ++counter;
        std::string header = base64url(R"({"alg":"HS256","typ":"JWT"})");
        json claims = {
            {"sub", u.id}, {"aal", aal}, {"email", u.email}, {"role", "authenticated"}, {"n", counter}};
        std::string token = header + "." + base64url(dump_json(claims)) + ".sig" + std::to_string(counter);
        access_tokens[token] = {u.id, aal};
        return token;
    }
    std::string new_refresh_token(const FakeUser& u) {
        ++counter;
        std::string token = "rt-" + std::to_string(counter) + "-" + u.id;
        refresh_tokens[token] = u.id;
        return token;
    }

    json user_json(const FakeUser& u) {
        json j = {{"id", u.id}, {"aud", "authenticated"}, {"role", "authenticated"}, {"email", u.email}};
        // The field appears for confirmed users alone, so a client can tell a pending address by
        // its absence.
        if (u.confirmed) j["email_confirmed_at"] = "2026-01-01T00:00:00Z";
        if (u.factors_json) j["factors"] = json::parse(*u.factors_json);
        return j;
    }

    json session_json(const FakeUser& u) {
        // Registers a new pair of tokens on every call; earlier access tokens of the user stay
        // valid beside it.
        json j = {{"access_token", new_access_token(u, "aal1")},
                  {"token_type", "bearer"},
                  {"refresh_token", new_refresh_token(u)},
                  {"user", user_json(u)}};
        if (expires_in) {
            // The expiry comes from the real clock, not from the shifted one that stamps
            // receptions. Without a lifetime the field is sent as null and no expiry is given, for
            // clients that must do without it.
            j["expires_in"] = *expires_in;
            j["expires_at"] = static_cast<int64_t>(std::time(nullptr)) + *expires_in;
        } else {
            j["expires_in"] = nullptr;
        }
        return j;
    }

    static std::optional<json> parse_body(const std::string& body) {
        try {
            return json::parse(body);
        } catch (const json::exception&) {
            return std::nullopt;
        }
    }

    // Gives the first parameter of that name. An absent parameter and one with an empty value both
    // come back as an empty string, so callers treat the two alike.
    static std::string query_param(const std::string& query, const std::string& name) {
        for (const auto& part : split_top(query, '&')) {
            auto eq = part.find('=');
            if (part.substr(0, eq) == name)
                return eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1));
        }
        return "";
    }

    static std::string text_of(const json& body, const char* key) {
        // A missing key or a value that is no string reads as empty, so the routes can test for
        // emptiness instead of handling odd types.
        if (body.is_object() && body.contains(key) && body[key].is_string())
            return body[key].get<std::string>();
        return "";
    }

    // Who calls: the service role, a user, or anonymous; nothing when refused.
    struct Caller {
        bool service = false;
        std::string user_id;  // empty for anon and service
    };
    // Checks the API key first and the bearer second, as both are needed for a user. The refusal
    // is filled in just when nothing is returned, so the caller must look at the result before
    // using it.
    std::optional<Caller> caller_of(const RecordedCall& call, Answer& refusal) {
        auto apikey = call.header("apikey");
        if (!apikey || (*apikey != kAnonKey && *apikey != kServiceKey)) {
            refusal = json_answer(401, json{{"message", "Invalid API key"}});
            return std::nullopt;
        }
        Caller c;
        auto auth = call.header("authorization");
        // An empty bearer (the header's trailing blank is not part of its value) counts as anonymous.
        if (!auth || *auth == "Bearer") return c;
        if (auth->rfind("Bearer ", 0) != 0) {
            refusal = error_answer(401, "PGRST301", "No suitable key or wrong key type");
            return std::nullopt;
        }
        std::string token = auth->substr(7);
        if (token == kServiceKey) {
            c.service = true;
            return c;
        }
        // The public key sent as bearer also counts as anonymous: neither service nor user.
        if (token == kAnonKey) return c;
        auto it = access_tokens.find(token);
        // A revoked token and one that was not issued here get the same "expired" answer, which
        // lets a test provoke a refresh by revoking a token.
        if (it == access_tokens.end()) {
            refusal = error_answer(401, "PGRST301", "JWT expired");
            return std::nullopt;
        }
        c.user_id = it->second.first;
        return c;
    }

    // Read from the membership table at each question, so a member added or removed in the middle
    // of a test counts from the next row check on.
    std::set<std::string> member_commerces(const std::string& user_id) {
        std::set<std::string> out;
        for (const auto& row : tables["commerce_members"]) {
            if (row.value("user_id", "") == user_id) out.insert(row.value("commerce_id", ""));
        }
        return out;
    }

    // Stands for the row rules of the database. Journal rows show to members of their commerce,
    // and membership rows to the user they belong to. Other tables are open to whoever passed the
    // key check, and the service role sees everything.
    bool visible(const std::string& table, const json& row, const Caller& c) {
        if (c.service) return true;
        if (table == "sync_operations") {
            if (c.user_id.empty()) return false;
            return member_commerces(c.user_id).contains(row.value("commerce_id", ""));
        }
        if (table == "commerce_members") return !c.user_id.empty() && row.value("user_id", "") == c.user_id;
        return true;
    }

    // ---------------------------------------------------------------- routes (mu held)

    Answer route(const RecordedCall& call) {
        const std::string& p = call.path;
        if (p == "/auth/v1/token" && call.method == "POST") return auth_token(call);
        if (p == "/auth/v1/user" && call.method == "GET") return auth_user(call);
        if (p == "/auth/v1/signup" && call.method == "POST") return auth_signup(call);
        if (p == "/auth/v1/resend" && call.method == "POST") return auth_resend(call);
        // Tested before the general table prefix, which would otherwise take a function call for a
        // table named "rpc/...".
        if (p.rfind("/rest/v1/rpc/", 0) == 0 && call.method == "POST") return rpc(call, p.substr(13));
        if (p.rfind("/rest/v1/", 0) == 0) return rest(call, p.substr(9));
        // Before a rule is set this path falls through to the 404, as on a server without a relay.
        if (p == "/api/sync/push" && call.method == "POST" && relay) return relay_push(call);
        return json_answer(404, json{{"message", "no route"}});
    }

    Answer auth_token(const RecordedCall& call) {
        if (!call.header("apikey") ||
            (*call.header("apikey") != kAnonKey && *call.header("apikey") != kServiceKey)) {
            return json_answer(401, json{{"message", "Invalid API key"}});
        }
        auto body = parse_body(call.body);
        if (!body || !body->is_object()) {
            return json_answer(
                400, json{{"error", "invalid_request"}, {"error_description", "Could not read body"}});
        }
        std::string grant = query_param(call.query, "grant_type");
        if (grant == "password") {
            FakeUser* u = find_user_by_email(text_of(*body, "email"));
            // An unknown address and a wrong password give the same answer. The confirmation is
            // looked at after the password, so a wrong password on a pending account reports the
            // credentials.
            if (!u || u->password != text_of(*body, "password")) {
                return json_answer(400, json{{"error", "invalid_grant"},
                                             {"error_description", "Invalid login credentials"},
                                             {"error_code", "invalid_credentials"}});
            }
            if (!u->confirmed) {
                return json_answer(400, json{{"error", "invalid_grant"},
                                             {"error_description", "Email not confirmed"},
                                             {"error_code", "email_not_confirmed"}});
            }
            return json_answer(200, session_json(*u));
        }
        if (grant == "refresh_token") {
            // A second use of the same refresh token finds nothing and gets the "not found"
            // answer, since the first use removed it from the map.
            std::string rt = text_of(*body, "refresh_token");
            auto it = refresh_tokens.find(rt);
            if (it == refresh_tokens.end()) {
                return json_answer(
                    400, json{{"error", "invalid_grant"},
                              {"error_description", "Invalid Refresh Token: Refresh Token Not Found"}});
            }
            std::string user_id = it->second;
            refresh_tokens.erase(it);  // single use: the answer carries the next one
            FakeUser* u = find_user_by_id(user_id);
            if (!u) return json_answer(400, json{{"error", "invalid_grant"}});
            return json_answer(200, session_json(*u));
        }
        return json_answer(400, json{{"error", "unsupported_grant_type"}});
    }

    Answer auth_user(const RecordedCall& call) {
        auto auth = call.header("authorization");
        if (!call.header("apikey") || !auth || auth->rfind("Bearer ", 0) != 0) {
            return json_answer(401, json{{"code", 401}, {"msg", "This endpoint requires a Bearer token"}});
        }
        auto it = access_tokens.find(auth->substr(7));
        // An unknown token gives 403 here, whereas the table routes answer 401 for the same token,
        // so a client has to handle both.
        if (it == access_tokens.end()) return json_answer(403, json{{"code", 403}, {"msg", "invalid JWT"}});
        FakeUser* u = find_user_by_id(it->second.first);
        if (!u) return json_answer(403, json{{"code", 403}, {"msg", "User not found"}});
        return json_answer(200, user_json(*u));
    }

    Answer auth_signup(const RecordedCall& call) {
        auto body = parse_body(call.body);
        std::string email = body ? text_of(*body, "email") : "";
        std::string password = body ? text_of(*body, "password") : "";
        if (email.empty() || password.size() < 6) {
            return json_answer(422, json{{"code", 422}, {"msg", "Signup requires a valid password"}});
        }
        if (FakeUser* existing = find_user_by_email(email)) {
            // An existing address gets a user-shaped answer without a session.
            return json_answer(200, json{{"id", existing->id}, {"email", existing->email}});
        }
        ++counter;
        // The new user is confirmed exactly when automatic confirmation is on, and then the answer
        // is a full session; otherwise it is the user alone, without tokens. The reference below
        // is taken after the insertion, which may move the vector.
        users.push_back(
            FakeUser{"user-" + std::to_string(counter), email, password, autoconfirm, std::nullopt});
        FakeUser& u = users.back();
        if (autoconfirm) return json_answer(200, session_json(u));
        return json_answer(200, user_json(u));
    }

    Answer auth_resend(const RecordedCall& call) {
        auto body = parse_body(call.body);
        // Sends nothing; an empty object acknowledges any address given, known or not.
        if (!body || text_of(*body, "email").empty()) {
            return json_answer(400, json{{"code", 400}, {"msg", "email required"}});
        }
        return json_answer(200, json::object());
    }

    Answer rpc(const RecordedCall& call, const std::string& name) {
        Answer refusal;
        auto caller = caller_of(call, refusal);
        if (!caller) return refusal;
        auto body = parse_body(call.body);
        if (!body) return error_answer(400, "PGRST102", "Empty or invalid json");
        auto custom = rpcs.find(name);
        if (custom != rpcs.end()) {
            // A handler set by a test comes before the built-in functions, even under the same
            // name. It runs with the data lock held, so it must not call back into the cloud's
            // locking methods. Its user id is empty for the anonymous and the service caller.
            auto [status, text] = custom->second(call.body, caller->user_id);
            return {status, text, false};
        }
        if (name == "bootstrap_premier_membre") {
            if (!caller->service) return error_answer(403, "42501", "permission denied for function");
            std::string commerce = text_of(*body, "p_commerce");
            std::string user_id = text_of(*body, "p_user");
            auto& members = tables["commerce_members"];
            // The first member can be made once for a commerce: a second call finds a row and
            // answers false without changing anything.
            bool has_member = std::any_of(members.begin(), members.end(), [&](const json& r) {
                return r.value("commerce_id", "") == commerce;
            });
            if (has_member) return {200, "false", false};
            FakeUser* u = find_user_by_id(user_id);
            members.push_back(json{{"commerce_id", commerce},
                                   {"user_id", user_id},
                                   {"email", u ? u->email : ""},
                                   {"role", "Propriétaire"}});
            return {200, "true", false};
        }
        if (name == "revoke_member_access") {
            std::string commerce = text_of(*body, "p_commerce_id");
            std::string email = lower(text_of(*body, "p_email"));
            auto& members = tables["commerce_members"];
            // The answer is 204 whether or not a row was removed, so the call can be repeated.
            std::erase_if(members, [&](const json& r) {
                return r.value("commerce_id", "") == commerce && lower(r.value("email", "")) == email;
            });
            return {204, "", false};
        }
        return error_answer(404, "PGRST202",
                            "Could not find the function public." + name + " in the schema cache");
    }

    Answer rest(const RecordedCall& call, const std::string& table) {
        // Identity is settled before the method is looked at, so a bad key is answered 401 even
        // for a method that is not supported.
        Answer refusal;
        auto caller = caller_of(call, refusal);
        if (!caller) return refusal;
        if (call.method == "GET") return rest_get(call, table, *caller);
        if (call.method == "HEAD") return rest_head(call, table, *caller);
        if (call.method == "POST") return rest_post(call, table, *caller);
        if (call.method == "DELETE") return rest_delete(call, table, *caller);
        return error_answer(405, "PGRST117", "Unsupported HTTP method");
    }

    // The filters of a query string (column and condition), read once per
    // request rather than once per row.
    using Filters = std::vector<std::pair<std::string, std::string>>;
    static Filters filters_of(const std::string& query) {
        // These names steer the answer and are no columns; left in, "limit=5" would be tried as a
        // condition on a column called "limit".
        static const std::set<std::string> reserved = {"select", "order", "limit", "offset", "on_conflict"};
        Filters filters;
        for (const auto& part : split_top(query, '&')) {
            // An empty query, or two "&" in a row, gives an empty part that is not a filter.
            if (part.empty()) continue;
            auto eq = part.find('=');
            std::string key = percent_decode(part.substr(0, eq));
            std::string value = eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1));
            if (!reserved.contains(key)) filters.emplace_back(std::move(key), std::move(value));
        }
        return filters;
    }

    bool row_matches(const json& row, const Filters& filters) {
        for (const auto& [key, value] : filters) {
            // For a group the parameter name is the operator, so "or=(a.eq.1,b.eq.2)" is put
            // together again as "or(a.eq.1,b.eq.2)" for the logic reader. Separate filters must
            // hold together.
            if (key == "or" || key == "and") {
                if (!logic_holds(row, key + value)) return false;
                continue;
            }
            if (!condition_holds(row, key, value)) return false;
        }
        return true;
    }
    bool row_matches(const json& row, const std::string& query) { return row_matches(row, filters_of(query)); }

    // The records of one push in the arranged order, if one is set: the
    // order of the records that the arrangement lists, then the others as
    // they came.
    void arrange(std::vector<json>& records) {
        if (!arrangement) return;
        std::vector<RelayedRecord> sent;
        for (const json& r : records) {
            sent.push_back({r.value("id", ""), r.value("entity_type", ""), r.value("entity_id", ""),
                            r.contains("payload") && r["payload"].is_string()
                                ? r["payload"].get<std::string>()
                                : std::string(),
                            r.value("created_at", "")});
        }
        // The test's function reorders the list in place, with the data lock held, so it must not
        // use the cloud's locking methods. It works on copies of a few fields; the records
        // themselves are matched to it by id below.
        arrangement(sent);
        std::vector<json> ordered;
        std::vector<bool> taken(records.size(), false);
        for (const RelayedRecord& r : sent) {
            for (size_t i = 0; i < records.size(); ++i) {
                // The flag keeps a record from being taken twice, so records that share an id are
                // used one after the other.
                if (taken[i] || records[i].value("id", "") != r.id) continue;
                taken[i] = true;
                ordered.push_back(std::move(records[i]));
                break;
            }
        }
        // Records that the function left out are still stored: from a, b, c and the answer c, a
        // the order becomes c, a, b.
        for (size_t i = 0; i < records.size(); ++i)
            if (!taken[i]) ordered.push_back(std::move(records[i]));
        records = std::move(ordered);
    }

    // The reception of the records of one push: one instant for all, as the
    // cloud stamps one transaction, by which the journal serves them by id;
    // arranged, one microsecond after the other in the arranged order, by
    // which the journal serves them in that order (the client takes the
    // records of one instant in id order only).
    void stamp_reception(std::vector<json>& records, std::chrono::system_clock::time_point first) {
        for (size_t i = 0; i < records.size(); ++i) {
            // Overwrites any reception time sent by the client. The first record gets the time
            // already taken for the push, and with an arrangement the others take later ones.
            records[i]["server_received_at"] =
                micro_time(i == 0 || !arrangement ? first : next_receive_time());
        }
    }

    Answer rest_get(const RecordedCall& call, const std::string& table, const Caller& caller) {
        // The matching rows by address: a journal of large records is not
        // copied whole for each page asked.
        std::vector<const json*> out;
        const Filters filters = filters_of(call.query);
        for (const auto& row : tables[table]) {
            if (visible(table, row, caller) && row_matches(row, filters)) out.push_back(&row);
        }
        std::string order = query_param(call.query, "order");
        if (!order.empty()) {
            std::vector<std::pair<std::string, bool>> keys;  // column, descending
            for (const auto& k : split_top(order, ',')) {
                auto dot = k.find('.');
                // A column without a suffix sorts upwards; "created_at.desc" gives the column
                // "created_at" sorted downwards.
                keys.emplace_back(k.substr(0, dot),
                                  dot != std::string::npos && k.substr(dot + 1).rfind("desc", 0) == 0);
            }
            // Rows equal in every key keep the order in which they were inserted, so pages asked
            // in turn do not shuffle them.
            std::stable_sort(out.begin(), out.end(), [&](const json* pa, const json* pb) {
                const json& a = *pa;
                const json& b = *pb;
                for (const auto& [col, desc] : keys) {
                    static const json null_value;
                    auto ia = a.find(col);
                    auto ib = b.find(col);
                    const json& va = ia != a.end() ? *ia : null_value;
                    const json& vb = ib != b.end() ? *ib : null_value;
                    if (va == vb) continue;
                    // Nulls come last in ascending order, first in descending order.
                    if (va.is_null()) return desc;
                    if (vb.is_null()) return !desc;
                    bool less = va < vb;
                    return desc ? !less : less;
                }
                return false;
            });
        }
        std::string offset = query_param(call.query, "offset");
        if (!offset.empty()) {
            // Order, offset and limit apply in this sequence: ten rows with offset 2 and limit 3
            // give the third to the fifth. An offset past the end is cut to the size and gives an
            // empty page. A text that is no number throws and becomes a 400.
            size_t n = std::min<size_t>(std::stoul(offset), out.size());
            out.erase(out.begin(), out.begin() + static_cast<long>(n));
        }
        std::string limit = query_param(call.query, "limit");
        if (!limit.empty() && std::stoul(limit) < out.size()) out.resize(std::stoul(limit));
        std::string select = query_param(call.query, "select");
        json array = json::array();
        for (const json* row : out) {
            if (select.empty() || select == "*") {
                array.push_back(*row);
                continue;
            }
            json projected = json::object();
            for (const auto& col : split_top(select, ','))
                projected[col] = row->contains(col) ? (*row)[col] : json(nullptr);
            array.push_back(std::move(projected));
        }
        Answer answer = json_answer(200, array);
        // Measured on the finished body and refused before the counts below, so a refused answer
        // does not appear among the rows and bytes served.
        if (answer_limit != 0 && answer.body.size() > answer_limit)
            return error_answer(500, "54000", "the answer of " + std::to_string(answer.body.size()) +
                                                  " bytes passes the limit of the database");
        ServedCounts& counts = served[table];
        counts.requests++;
        counts.rows += array.size();
        if (select.empty() || select == "*") counts.whole_rows += array.size();
        counts.bytes += answer.body.size();
        return answer;
    }

    // The headers of the GET, no rows: with "Prefer: count=exact", the number
    // of rows that the filters keep, in Content-Range ("0-9/10", "*/0").
    Answer rest_head(const RecordedCall& call, const std::string& table, const Caller& caller) {
        size_t total = 0;
        // Offset and limit are not filters and do not change the count: ten visible matches give
        // "0-9/10" even when a limit of 5 is asked.
        const Filters filters = filters_of(call.query);
        for (const auto& row : tables[table]) {
            if (visible(table, row, caller) && row_matches(row, filters)) ++total;
        }
        // A count request adds to the requests of the table but not to its rows or bytes, as no
        // row leaves the cloud.
        served[table].requests++;
        Answer a{200, "", false, {}};
        if (call.header("prefer").value_or("").find("count=exact") != std::string::npos) {
            a.headers.emplace_back("Content-Range", total == 0 ? std::string("*/0")
                                                               : "0-" + std::to_string(total - 1) + "/" +
                                                                     std::to_string(total));
        }
        return a;
    }

    Answer rest_post(const RecordedCall& call, const std::string& table, const Caller& caller) {
        auto body = parse_body(call.body);
        if (!body || (!body->is_array() && !body->is_object())) {
            return error_answer(400, "PGRST102", "Empty or invalid json");
        }
        std::vector<json> incoming;
        // A single object is treated as a batch of one, so the rest of the route has one case to
        // handle.
        if (body->is_array()) {
            for (const auto& r : *body) incoming.push_back(r);
        } else {
            incoming.push_back(*body);
        }
        std::string prefer = call.header("prefer").value_or("");
        bool ignore = prefer.find("resolution=ignore-duplicates") != std::string::npos;
        bool merge = prefer.find("resolution=merge-duplicates") != std::string::npos;
        bool represent = prefer.find("return=representation") != std::string::npos;
        // One time is taken for the whole request, except that a replayed push may bring the stamp
        // of its arrival.
        const auto reception = forced_stamp ? *forced_stamp : next_receive_time();
        std::string received = micro_time(reception);
        auto& rows = tables[table];
        std::vector<std::string> keys = key_columns(table);
        std::string on_conflict = query_param(call.query, "on_conflict");
        if (!on_conflict.empty()) keys = split_top(on_conflict, ',');
        // This pass checks the batch and fills in fields before anything is stored, so a refusal
        // at the last record leaves the table as it was.
        for (auto& r : incoming) {
            if (!r.is_object()) return error_answer(400, "PGRST102", "All object keys must match");
            if (table == "sync_operations") {
                r["server_received_at"] = received;
                // One record for a commerce that the caller does not belong to refuses the whole
                // push, as a row rule does within a transaction. The service role is exempt.
                if (!caller.service &&
                    !member_commerces(caller.user_id).contains(r.value("commerce_id", ""))) {
                    return error_answer(
                        403, "42501",
                        "new row violates row-level security policy for table \"sync_operations\"");
                }
            }
            if (table == "commerce_members" && !caller.service) {
                if (caller.user_id.empty()) return error_answer(401, "42501", "permission denied");
                // The identity comes from the token and replaces what the body says, so a user can
                // enter nobody else as a member.
                r["user_id"] = caller.user_id;
                if (FakeUser* u = find_user_by_id(caller.user_id)) r["email"] = u->email;
                if (!r.contains("role")) r["role"] = "Propriétaire";
            }
        }
        if (table == "sync_operations" && arrangement) {
            arrange(incoming);
            stamp_reception(incoming, reception);
        }
        // Rows found by their key columns through an index built once per
        // request (a journal of many thousand rows stays quick to insert into).
        auto key_of = [&](const json& r) -> std::optional<std::string> {
            std::string k;
            for (const auto& c : keys) {
                // A record without one of the key columns has no key: it meets no stored row and
                // is inserted as new.
                if (!r.contains(c)) return std::nullopt;
                k += r[c].dump();
                // The separator keeps the columns apart; without it the numbers 1 and 23 would
                // make the same key as 12 and 3.
                k.push_back('\x1f');
            }
            return k;
        };
        std::unordered_map<std::string, size_t> index;
        for (size_t i = 0; i < rows.size(); ++i) {
            // If the table already holds a key twice, emplace keeps the first row, which is the
            // one a merge will change.
            if (auto k = key_of(rows[i])) index.emplace(*k, i);
        }
        // All or nothing: refuse the whole batch on a conflict without a resolution.
        if (!ignore && !merge) {
            for (const auto& r : incoming) {
                if (auto k = key_of(r); k && index.contains(*k)) {
                    return error_answer(409, "23505", "duplicate key value violates unique constraint");
                }
            }
        }
        json stored = json::array();
        for (auto& r : incoming) {
            auto k = key_of(r);
            auto it = k ? index.find(*k) : index.end();
            if (it != index.end()) {
                if (merge) {
                    // Columns missing from the record keep their stored values, so a partial
                    // record changes just what it names.
                    for (auto& [name, v] : r.items()) rows[it->second][name] = v;
                    stored.push_back(rows[it->second]);
                }
                // When duplicates are ignored the stored row stays as it is, and the record is
                // absent from a returned representation; that is how a client can tell which
                // records were new.
                continue;
            }
            rows.push_back(r);
            // The index grows along with the table, so a later record of the same batch also finds
            // this one.
            if (k) index.emplace(*k, rows.size() - 1);
            stored.push_back(r);
        }
        if (represent) return json_answer(201, stored);
        return {201, "", false};
    }

    // The relay stand-in: 413 over its size, else each record judged alone;
    // the records it takes are stored as one reception, a record already in
    // the journal left as it is.
    Answer relay_push(const RecordedCall& call) {
        // The size counts the raw body, and a maximum of 0 means that there is none. A body of
        // exactly the maximum still passes.
        if (relay->max_body != 0 && call.body.size() > relay->max_body)
            return json_answer(413, json{{"message", "Corps de requête trop volumineux."}});
        auto body = parse_body(call.body);
        if (!body || !body->is_object() || !body->contains("ops") || !(*body)["ops"].is_array())
            return json_answer(400, json{{"message", "Corps invalide."}});
        const auto reception = next_receive_time();
        auto& rows = tables["sync_operations"];
        std::set<std::string> held;
        for (const json& r : rows) held.insert(r.value("id", ""));
        json accepted = json::array();
        json rejected = json::array();
        std::vector<json> taken;
        // Works on copies so that accepted records can be moved out. Rows are stored after the
        // loop, so an entry that is no object throws, is answered 400 and leaves the journal
        // unchanged.
        for (json op : (*body)["ops"]) {
            RelayedRecord record{op.value("id", ""), op.value("entity_type", ""), op.value("entity_id", ""),
                                 op.contains("payload") && op["payload"].is_string() ? op["payload"].get<std::string>()
                                                                                    : std::string(),
                                 op.value("created_at", "")};
            if (relay->refuse) {
                // The test's rule runs under the data lock and must not call locking methods. A
                // returned reason refuses this record alone, and the others go on.
                if (std::optional<std::string> reason = relay->refuse(record)) {
                    ++relay_refused;
                    rejected.push_back(json{{"id", record.id}, {"reason", *reason}});
                    continue;
                }
            }
            accepted.push_back(record.id);
            // The failed insertion tells that the id is in the journal or came earlier in this
            // body. Such a record is reported as accepted but not stored twice, which makes a
            // repeated push harmless.
            if (!held.insert(record.id).second) continue;
            taken.push_back(std::move(op));
        }
        arrange(taken);
        stamp_reception(taken, reception);
        for (json& op : taken) rows.push_back(std::move(op));
        return json_answer(200, json{{"accepted", std::move(accepted)}, {"rejected", std::move(rejected)}});
    }

    Answer rest_delete(const RecordedCall& call, const std::string& table, const Caller& caller) {
        auto& rows = tables[table];
        // Removes just the rows that the caller can see, so a request without filters empties the
        // table for the service role but leaves a user's hidden journal rows. The answer is 204
        // even if no row matched.
        std::erase_if(rows,
                      [&](const json& r) { return visible(table, r, caller) && row_matches(r, call.query); });
        return {204, "", false};
    }

    std::chrono::system_clock::time_point next_receive_time() {
        auto now =
            std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) + clock_offset;
        // Keeps the times strictly increasing: two pushes in the same microsecond, or a clock
        // moved back, get the last time plus one microsecond. Readers that page by reception time
        // rely on this.
        if (now <= last_received) now = last_received + std::chrono::microseconds(1);
        last_received = now;
        return last_received;
    }
};

// The cloud is listening when the constructor returns, and a port that cannot be bound makes it
// throw.
FakeCloud::FakeCloud(uint16_t port) : impl_(std::make_unique<Impl>()) {
    impl_->start(port);
}

// Joins the threads before the state they use is destroyed.
FakeCloud::~FakeCloud() {
    impl_->stop();
}

uint16_t FakeCloud::port() const {
    return impl_->port;
}

std::string FakeCloud::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeCloud::stop() {
    impl_->stop();
}

// The address is not checked against existing users. A lookup by email gives the first match, so a
// second user with the same address is reached by id alone.
std::string FakeCloud::add_user(const std::string& email, const std::string& password, bool confirmed,
                                std::optional<std::string> factors_json) {
    std::lock_guard<std::mutex> g(impl_->mu);
    ++impl_->counter;
    std::string id = "user-" + std::to_string(impl_->counter);
    impl_->users.push_back(FakeUser{id, email, password, confirmed, std::move(factors_json)});
    return id;
}

void FakeCloud::confirm_user(const std::string& email) {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (FakeUser* u = impl_->find_user_by_email(email)) u->confirmed = true;
}

std::optional<FakeUser> FakeCloud::user_by_email(const std::string& email) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Returns a copy, so it stays valid after the lock is released but does not follow later
    // changes.
    if (FakeUser* u = impl_->find_user_by_email(email)) return *u;
    return std::nullopt;
}

std::string FakeCloud::issue_access_token(const std::string& user_id, const std::string& aal) {
    std::lock_guard<std::mutex> g(impl_->mu);
    FakeUser* u = impl_->find_user_by_id(user_id);
    // An unknown id gives an empty string instead of an exception. Confirmation is not asked for,
    // so a test can get a token for a pending user.
    if (!u) return {};
    return impl_->new_access_token(*u, aal);
}

std::string FakeCloud::issue_refresh_token(const std::string& user_id) {
    std::lock_guard<std::mutex> g(impl_->mu);
    FakeUser* u = impl_->find_user_by_id(user_id);
    if (!u) return {};
    return impl_->new_refresh_token(*u);
}

void FakeCloud::revoke_access_token(const std::string& token) {
    std::lock_guard<std::mutex> g(impl_->mu);
    // The next table request with this token is answered 401, while refresh tokens of the user
    // keep working.
    impl_->access_tokens.erase(token);
}

void FakeCloud::revoke_refresh_token(const std::string& token) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->refresh_tokens.erase(token);
}

void FakeCloud::set_expires_in(std::optional<int64_t> seconds) {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Applies to sessions opened from now on; an empty value makes them report a null lifetime.
    impl_->expires_in = seconds;
}

void FakeCloud::set_signup_autoconfirm(bool on) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->autoconfirm = on;
}

void FakeCloud::add_member(const std::string& commerce_id, const std::string& user_id,
                           const std::string& role) {
    std::lock_guard<std::mutex> g(impl_->mu);
    // The row is added without a check for an existing membership, and an unknown user gets an
    // empty email.
    FakeUser* u = impl_->find_user_by_id(user_id);
    impl_->tables["commerce_members"].push_back(json{
        {"commerce_id", commerce_id}, {"user_id", user_id}, {"email", u ? u->email : ""}, {"role", role}});
}

void FakeCloud::advance_clock(std::chrono::seconds by) {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Shifts add up over several calls and affect the reception times alone.
    impl_->clock_offset += by;
}

void FakeCloud::insert_row(const std::string& table, const std::string& row_json) {
    std::lock_guard<std::mutex> g(impl_->mu);
    // The row goes in as written, with no reception time and no check of its key, so a journal row
    // needs its own "server_received_at" to be found by time. Invalid JSON throws to the test.
    impl_->tables[table].push_back(json::parse(row_json));
}

std::vector<std::string> FakeCloud::rows(const std::string& table) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::vector<std::string> out;
    // Looked up without creating the table. The rows come in insertion order, with no visibility
    // rule applied, and pushes still held back are not among them.
    auto it = impl_->tables.find(table);
    if (it == impl_->tables.end()) return out;
    for (const auto& r : it->second) out.push_back(dump_json(r));
    return out;
}

void FakeCloud::clear_table(const std::string& table) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->tables.erase(table);
}

void FakeCloud::arrange_pushes(PushArrangement arrange) {
    std::lock_guard lock(impl_->mu);
    // An empty function brings back the single reception time for the whole push.
    impl_->arrangement = std::move(arrange);
}

PushArrangement FakeCloud::reversed() {
    // A push of a, b, c is stored as c, b, a with rising times, so a reader meets the records in
    // the opposite order to the one they were sent in.
    return [](std::vector<RelayedRecord>& records) { std::reverse(records.begin(), records.end()); };
}

void FakeCloud::serve_relay(RelayRule rule) {
    std::lock_guard lock(impl_->mu);
    // A new rule replaces the old one, but the number of refusals goes on counting.
    impl_->relay = std::move(rule);
}

size_t FakeCloud::relay_refusals() const {
    std::lock_guard lock(impl_->mu);
    return impl_->relay_refused;
}

void FakeCloud::set_rpc(const std::string& name, RpcHandler handler) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->rpcs[name] = std::move(handler);
}

void FakeCloud::set_fault(const std::string& path, Fault fault) {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Replaces any earlier fault on the path together with what was left of its counters. The path
    // is compared exactly, so it must be given without a query.
    impl_->faults[path] = std::move(fault);
}

// Each way has its own lock, so `mu` is not needed here. A rate of 0 lifts the limit, and
// connections that are already open follow the new rates from their next step.
void FakeCloud::set_line_rates(size_t up, size_t down) {
    impl_->line_up.set_rate(up);
    impl_->line_down.set_rate(down);
}

void FakeCloud::fail_answers_over(size_t bytes) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->answer_limit = bytes;
}

void FakeCloud::clear_faults() {
    std::lock_guard<std::mutex> g(impl_->mu);
    // The chaos rates and the answer limit are separate and stay in force.
    impl_->faults.clear();
}

void FakeCloud::seed_chaos(uint32_t seed) {
    std::lock_guard<std::mutex> g(impl_->mu);
    // The same seed repeats the same outcomes only if the calls also arrive in the same order,
    // since they share one generator.
    impl_->chaos_rng.seed(seed);
}

void FakeCloud::set_chaos(const std::string& path, ChaosRates rates) {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->chaos[path] = rates;
}

void FakeCloud::stop_chaos() {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->chaos.clear();
    // Held pushes were acknowledged to the client, so they are stored now instead of being lost. A
    // test should do this before it compares the final state on both sides.
    impl_->flush_held_pushes(true);
}

ChaosCounts FakeCloud::chaos_counts() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    return impl_->chaos_counts;
}

std::vector<RecordedCall> FakeCloud::calls() const {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Copies the whole history with its bodies, including calls that were dropped or refused.
    return impl_->recorded;
}

std::vector<RecordedCall> FakeCloud::calls_to(std::string_view path) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    std::vector<RecordedCall> out;
    for (const auto& c : impl_->recorded) {
        if (c.path == path) out.push_back(c);
    }
    return out;
}

size_t FakeCloud::count(std::string_view path) const {
    return calls_to(path).size();
}

size_t FakeCloud::connections_accepted() const {
    return impl_->accepted.load();
}

size_t FakeCloud::threads() const {
    std::lock_guard<std::mutex> g(impl_->conn_mu);
    // Ended connections may still be in the list until the next accept joins them, so their flag
    // is checked rather than the length of the list.
    size_t n = 1;  // the accepting thread
    for (const auto& c : impl_->conns) n += *c.done ? 0 : 1;
    return n;
}

void FakeCloud::clear_calls() {
    std::lock_guard<std::mutex> g(impl_->mu);
    // Starts the calls and the served counts afresh, while the chaos counts, the relay refusals
    // and the number of connections go on.
    impl_->recorded.clear();
    impl_->served.clear();
}

ServedCounts FakeCloud::served(const std::string& table) const {
    std::lock_guard<std::mutex> g(impl_->mu);
    auto it = impl_->served.find(table);
    // A table that was not asked for gives zero counts and gets no entry.
    return it == impl_->served.end() ? ServedCounts{} : it->second;
}

}  // namespace tarveno::testing
