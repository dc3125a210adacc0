#include "server/http/server.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstring>
#include <unistd.h>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include "server/http/async_semaphore.hpp"
#include "server/http/body_pipe.hpp"
#include "server/http/connection_ledger.hpp"
#include "server/http/device.hpp"
#include "server/http/security_headers.hpp"
#include "server/http/static_site.hpp"
#include "core/base/log.hpp"
#include "server/http/api_error.hpp"
#include "core/base/lender.hpp"
#include "server/http/runtime.hpp"

namespace tarveno {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr uint32_t kHeaderLimit = ConnectionCosts::kHeadBytes;
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kWriteTimeout = std::chrono::seconds(300);
constexpr auto kDrainTimeout = std::chrono::seconds(5);
constexpr size_t kDrainLimit = 64u * 1024 * 1024;
// How often a request's reads tell the ledger that its bytes still come: the
// order of what makes no progress needs no finer clock, and a head or body
// read in pieces costs a look into the shared ledger at most this often.
constexpr auto kNoteBytesEvery = std::chrono::milliseconds(50);

// Units taken from a semaphore, given back when the holder goes.
struct Permit {
    AsyncSemaphore* sem = nullptr;
    uint64_t units = 0;
    Permit() = default;
    explicit Permit(AsyncSemaphore* s, uint64_t u = 1) : sem(s), units(u) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() {
        if (sem && units > 0) sem->release(units);
    }
};

// What a request's body holds of the body budget until the request is done:
// its caller's share, the strangers' share, the budget.
struct BodyRoom {
    ConnectionLedger::BodyShare caller;
    Permit strangers;
    Permit budget;
};

std::string endpoint_text(const tcp::endpoint& ep) {
    auto addr = ep.address();
    std::string host = addr.to_string();
    if (addr.is_v6()) host = "[" + host + "]";
    return host + ":" + std::to_string(ep.port());
}

Response call_handler(const Handler& handler, AppState& state, const Request& req) {
    try {
        ApiResult<Response> answer = handler(state, req);
        if (!answer) return answer.error().to_response();
        return std::move(*answer);
    } catch (const std::exception& e) {
        return internal_error(std::string("gestionnaire : ") + e.what()).to_response();
    } catch (...) {
        return internal_error("gestionnaire : exception inconnue").to_response();
    }
}

// Runs a handler with the request's deadline bound to the thread, so that the
// transactions of an abandoned request neither begin nor commit.
Response call_handler_until(const Handler& handler, AppState& state, const Request& req,
                            std::shared_ptr<db::RequestDeadline> deadline) {
    db::DeadlineScope scope(std::move(deadline));
    return call_handler(handler, state, req);
}

// The status with which a route's check of the head lets the request go on;
// no answer of a route has it.
constexpr uint16_t kHeadPassed = 0;
// The status with which the naming of a caller finds a stranger; no answer
// of a route has it either.
constexpr uint16_t kCallerUnnamed = 1;
// Namings of callers that may wait on the cloud at once.
constexpr size_t kNamingsOnThePool = 2;

bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The client's address as "host:port", or empty when the socket has none.
std::string peer_of(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto ep = socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint_text(ep);
}

// Descriptors that connections never take: what the process opens as it goes
// (the database's files in a backup or a restore, calls to the cloud, the
// connections dropped but not yet closed by their workers) finds them free.
constexpr size_t kDescriptorReserve = 128;
// Connections dropped at once when the listener runs out of descriptors all
// the same.
constexpr size_t kDescriptorsFreedAtOnce = 32;
// The fewest connections that the bound on descriptors leaves.
constexpr size_t kFewestConnections = 16;

// Descriptors open in the process now; none known when it cannot tell.
std::optional<size_t> descriptors_in_use() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    size_t count = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++count;
    ::closedir(dir);
    // The directory's own descriptor was among them.
    return count > 0 ? count - 1 : 0;
}

// The connections that the process may hold at once: its limit of open
// descriptors less those it holds already and the reserve.
size_t connection_descriptors() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<size_t>::max();
    const size_t limit = static_cast<size_t>(lim.rlim_cur);
    const size_t kept = descriptors_in_use().value_or(kDescriptorReserve) + kDescriptorReserve;
    return limit > kept + kFewestConnections ? limit - kept : kFewestConnections;
}

// Where a connection goes after one step of its loop.
enum class Next {
    go_on,           // the step is done: carry on with the request, or read the next one
    close,           // close the connection now
    drain_and_close  // let the client finish sending, then close
};

// One client connection: its stream, its read buffer and its peer's address,
// its place in the ledger, and what ends its waits when it is dropped.
struct ClientConnection {
    explicit ClientConnection(tcp::socket socket) : peer(peer_of(socket)), stream(std::move(socket)) {}
    // A connection leaves the ledger however its coroutine ends (the runtime
    // stopping included).
    ~ClientConnection() {
        if (ledger) ledger->close(entry);
        if (sockets) --*sockets;
    }
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;
    std::string peer;
    beast::tcp_stream stream;
    beast::flat_buffer buffer{ConnectionCosts::kReadBufferBytes};
    // The server that owns the ledger, kept until the connection has left it
    // (a coroutine frame destroyed when the runtime stops may go after it).
    std::shared_ptr<void> server;
    ConnectionLedger* ledger = nullptr;      // set once the ledger counts the connection
    std::atomic<size_t>* sockets = nullptr;  // the server's count of open connections
    ConnectionLedger::Entry entry;
    // When the ledger last heard that bytes of the unfinished request came,
    // and what that request counts there (its own worker's copies).
    std::chrono::steady_clock::time_point noted{};
    uint64_t counted = 0;
    asio::cancellation_signal stop_waiting;
    bool dropped = false;

    // Bytes of the unfinished request came.
    void note_bytes() {
        const auto now = std::chrono::steady_clock::now();
        if (now - noted < kNoteBytesEvery) return;
        noted = now;
        if (ledger) ledger->received(entry);
    }

    // Its worker waits for the client's bytes from now on.
    void listen() { entry.listening(std::chrono::steady_clock::now()); }
    // A read through `parser` ended: the buffer holds `before` bytes less
    // than it did, plus what the parser used; the difference came from the
    // socket.
    void took_since(size_t before, size_t used) { entry.took(buffer.size() + used - before); }

    // Ends the connection where it stands (on its own worker), unless it was
    // kept for a next request that came meanwhile and the ledger holds it
    // again.
    void drop(bool kept) {
        if (kept && ledger && ledger->take_back(entry)) return;
        dropped = true;
        stop_waiting.emit(asio::cancellation_type::all);
        boost::system::error_code ignored;
        stream.socket().close(ignored);
    }
};

// Ends the connections that the ledger dropped, each on its own worker.
void drop_connections(std::vector<ConnectionLedger::Dropped>& dropped) {
    for (auto& d : dropped) {
        asio::post(*static_cast<asio::io_context*>(d.worker), [owner = std::move(d.owner), kept = d.kept] {
            if (auto conn = owner.lock()) static_cast<ClientConnection*>(conn.get())->drop(kept);
        });
    }
}

// The request's cost in the ledger, from its first bytes (`bytes`: what it
// holds then), grown as its head grows, ended when the request is read or
// gone.
class UnfinishedRequest {
  public:
    UnfinishedRequest(ClientConnection& conn, uint64_t bytes, bool near_end = false)
        : conn_(conn), begun_(conn.ledger->begin_request(conn.entry, bytes, near_end)), admitted_(begun_) {
        conn.counted = begun_ ? std::max(bytes, ConnectionCosts::kHeadStartBytes) : 0;
    }
    ~UnfinishedRequest() { end(); }
    UnfinishedRequest(const UnfinishedRequest&) = delete;
    UnfinishedRequest& operator=(const UnfinishedRequest&) = delete;
    bool admitted() const { return admitted_; }
    // The request holds `bytes` now (`near_end`: see the ledger's grow):
    // false when no room could be made for them, and the request must go.
    bool grow(uint64_t bytes, bool near_end = false) {
        if (!admitted_) return false;
        if (bytes <= conn_.counted) return true;
        if (!conn_.ledger->grow(conn_.entry, bytes, near_end)) return false;
        conn_.counted = bytes;
        return true;
    }
    void end() {
        if (begun_) conn_.ledger->end_request(conn_.entry);
        begun_ = admitted_ = false;
        conn_.counted = 0;
    }

  private:
    ClientConnection& conn_;
    bool begun_ = false;     // the ledger counts it
    bool admitted_ = false;  // and held all it grew to
};

using RequestParser = bhttp::request_parser<bhttp::string_body>;
// The parser of a body read by pieces, taken over from RequestParser once
// the header is read.
using PieceParser = bhttp::request_parser<bhttp::buffer_body>;

bool expects_continue(const Request& req) {
    auto expect = req.headers.get("expect");
    return expect && iequals_ascii(*expect, "100-continue");
}

awaitable<bool> send_continue(beast::tcp_stream& stream, unsigned version) {
    bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, version};
    stream.expires_after(std::chrono::seconds(30));
    auto [ec, n] = co_await bhttp::async_write(stream, cont, use_tuple);
    co_return !ec;
}

// An answer of the connection itself (unreadable request); the client has
// sent bytes that nobody read, so the connection drains them before closing.
awaitable<Next> refuse(beast::tcp_stream& stream, unsigned status) {
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), 11};
    res.keep_alive(false);
    res.content_length(0);
    stream.expires_after(std::chrono::seconds(10));
    co_await bhttp::async_write(stream, res, use_tuple);
    co_return Next::drain_and_close;
}

// Waits, within the idle time-out, for the first bytes of the next request.
// Between requests the connection keeps a small buffer only, so that the
// connections that a client keeps open hold little.
awaitable<Next> await_request(ClientConnection& conn) {
    if (conn.buffer.size() > 0) co_return Next::go_on;
    if (conn.buffer.capacity() > ConnectionCosts::kIdleBufferBytes) conn.buffer.shrink_to_fit();
    conn.stream.expires_after(kIdleTimeout);
    auto [ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(ConnectionCosts::kIdleBufferBytes),
                                                        use_tuple);
    conn.entry.took(n);
    if (ec) co_return Next::close;
    conn.buffer.commit(n);
    co_return Next::go_on;
}

// What the connection has read and not parsed yet, parsed now (a parser
// that needs more is no error).
boost::system::error_code parse_buffered(ClientConnection& conn, RequestParser& parser) {
    boost::system::error_code ec;
    if (conn.buffer.size() == 0) return ec;
    conn.buffer.consume(parser.put(conn.buffer.data(), ec));
    if (ec == bhttp::error::need_more) ec = {};
    return ec;
}

// What a head being read holds once the connection's buffer has `room` more
// bytes prepared: its parser, and the buffer as it grows (Beast's flat
// buffer doubles when it must grow, within its bound).
uint64_t head_cost(const beast::flat_buffer& buffer, size_t room) {
    const size_t size = buffer.size();
    const size_t capacity = room <= buffer.capacity() - size
                                ? buffer.capacity()
                                : std::min(buffer.max_size(), std::max(2 * size, size + room));
    return std::max<uint64_t>(ConnectionCosts::kHeadStartBytes, capacity);
}

// One read of what the client sends next, parsed at once (a body as far as
// it goes): the ledger hears the connection as waiting for its client while
// the read waits, and hears of the bytes as soon as its worker took them.
// (Beast's own read of a message would read the socket again and again
// while a head is unfinished, and tell of the bytes only once it ends.)
awaitable<boost::system::error_code> read_more(ClientConnection& conn, RequestParser& parser,
                                               UnfinishedRequest* head = nullptr) {
    const size_t room = beast::read_size(conn.buffer, 65536);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    if (head && !head->grow(head_cost(conn.buffer, room))) co_return asio::error::connection_aborted;
    conn.listen();
    auto [ec, n] = co_await conn.stream.async_read_some(conn.buffer.prepare(room), use_tuple);
    conn.entry.took(n);
    if (ec) co_return ec;
    conn.buffer.commit(n);
    conn.note_bytes();
    co_return parse_buffered(conn, parser);
}

// The rest of a body: what the connection has read of it already is parsed
// at once, so that each read after it waits for the client alone (the ledger
// hears the connection as quiet only while it does), then read by reads.
awaitable<boost::system::error_code> read_body_rest(ClientConnection& conn, RequestParser& parser) {
    parser.eager(true);
    auto ec = parse_buffered(conn, parser);
    while (!ec && !parser.is_done()) ec = co_await read_more(conn, parser);
    co_return ec;
}

// Whether a request whose head is whole is one small piece from its end: the
// body that it announces, less what came with the head, is
// ConnectionLedger::kNearEndBytes at most (none at all without a length).
bool near_end(const RequestParser& parser, const beast::flat_buffer& buffer) {
    if (!parser.is_header_done() || parser.chunked()) return false;
    const uint64_t length = parser.content_length().value_or(0);
    return length <= buffer.size() + ConnectionLedger::kNearEndBytes;
}

// What a request whose head is whole holds until its body is read: the
// room that its small body near its end leaves it, else the largest.
uint64_t whole_head_room(const RequestParser& parser, const beast::flat_buffer& buffer) {
    if (!near_end(parser, buffer)) return ConnectionCosts::kRequestBytes;
    return ConnectionCosts::near_end_room(buffer.capacity(), parser.content_length().value_or(0));
}

// Readies the parser for a head, and parses what the connection has read of
// it already: a head that came whole is named in the same turn of its
// worker, not after every other connection's turn.
boost::system::error_code start_head(ClientConnection& conn, RequestParser& parser) {
    parser.header_limit(kHeaderLimit);
    // The route's limit is set once the header names the route.
    parser.body_limit(boost::none);
    return parse_buffered(conn, parser);
}

// The rest of the request line and the header fields, within the header
// limit and the time that a head has from its first byte; the ledger hears
// of the pieces as they come and counts the buffer as it grows, and the head
// takes its request's full room once whole. A header that cannot be read, or
// for which no room can be made, closes the connection.
awaitable<Next> read_head(ClientConnection& conn, RequestParser& parser, boost::system::error_code ec,
                          std::chrono::milliseconds within, UnfinishedRequest& unfinished) {
    conn.stream.expires_after(within);
    while (!ec && !parser.is_header_done()) ec = co_await read_more(conn, parser, &unfinished);
    if (!ec && !unfinished.grow(whole_head_room(parser, conn.buffer), near_end(parser, conn.buffer)))
        co_return Next::close;
    if (!ec) co_return Next::go_on;
    if (ec == bhttp::error::header_limit) co_return co_await refuse(conn.stream, 431);
    if (is_parse_error(ec)) co_return co_await refuse(conn.stream, 400);
    co_return Next::close;
}

// A body that the connection read whole with its head, and small enough to
// be read without a claim on the budget, parsed from the buffer; anything
// else is left as it is (the connection then drains and closes).
void take_arrived_body(ClientConnection& conn, RequestParser& parser) {
    const auto declared = parser.content_length();
    if (!declared || *declared > BodyBudgetRules::kFreeBodyBytes || conn.buffer.size() < *declared) return;
    parser.body_limit(*declared);
    parser.eager(true);
    (void)parse_buffered(conn, parser);
}

// The request as the router sees it, from the header just read.
std::shared_ptr<Request> request_of(const RequestParser& parser, const std::string& peer) {
    const auto& msg = parser.get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    std::string_view target = msg.target();
    size_t q = target.find('?');
    req->path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req->query = std::string(target.substr(q + 1));
    for (const auto& field : msg) req->headers.add(field.name_string(), field.value());
    req->peer = peer;
    return req;
}

// Writes an answer whose body comes by pieces from its source, with the
// length that the source announces; each piece has the write time-out of
// its own. A source that fails or gives another length than it announced
// ends the connection, the answer cut short.
awaitable<boost::system::error_code> write_pieces(beast::tcp_stream& stream,
                                                  bhttp::response<bhttp::buffer_body>& out, BodySource& source) {
    const uint64_t size = source.size();
    out.content_length(size);
    out.body().data = nullptr;
    out.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> sr{out};
    stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
    if (ec) co_return ec;
    std::string piece(BodyPipe::kPieceBytes, '\0');
    uint64_t sent = 0;
    while (true) {
        auto got = source.read(piece.data(), piece.size());
        if (!got) {
            log_line("serveur", "réponse interrompue : " + got.error());
            co_return make_error_code(boost::system::errc::io_error);
        }
        if (*got == 0) break;
        sent += *got;
        if (sent > size) break;
        out.body().data = piece.data();
        out.body().size = *got;
        out.body().more = true;
        stream.expires_after(kWriteTimeout);
        std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, sr, use_tuple);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return ec;
    }
    if (sent != size) {
        log_line("serveur", "réponse interrompue : " + std::to_string(sent) + " octets au lieu de " +
                                std::to_string(size));
        co_return make_error_code(boost::system::errc::io_error);
    }
    out.body().data = nullptr;
    out.body().size = 0;
    out.body().more = false;
    stream.expires_after(kWriteTimeout);
    std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, sr, use_tuple);
    co_return ec;
}

// Writes the route's answer; a HEAD answer carries the header alone, with the
// length of the body it stands for.
awaitable<boost::system::error_code> write_answer(beast::tcp_stream& stream, Response res, unsigned version,
                                                  bool keep_alive, bool head_only) {
    stream.expires_after(kWriteTimeout);
    boost::system::error_code ec;
    if (head_only) {
        bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), version};
        for (const auto& [name, value] : res.headers.fields()) out.insert(name, value);
        out.keep_alive(keep_alive);
        out.content_length(res.body_source ? res.body_source->size() : res.body.size());
        bhttp::response_serializer<bhttp::empty_body> sr{out};
        sr.split(true);
        std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, sr, use_tuple);
    } else if (res.body_source) {
        bhttp::response<bhttp::buffer_body> out{static_cast<bhttp::status>(res.status), version};
        for (const auto& [name, value] : res.headers.fields()) out.insert(name, value);
        out.keep_alive(keep_alive);
        ec = co_await write_pieces(stream, out, *res.body_source);
    } else {
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
        for (const auto& [name, value] : res.headers.fields()) out.insert(name, value);
        out.body() = std::move(res.body);
        out.keep_alive(keep_alive);
        out.prepare_payload();
        std::tie(ec, std::ignore) = co_await bhttp::async_write(stream, out, use_tuple);
    }
    co_return ec;
}

// What the connection and the body pump of a streamed request share: the
// pump waits on `wake` for the handler, the answer on `finished` for the pump.
struct Pump {
    explicit Pump(const asio::any_io_executor& ex) : wake(ex), finished(ex) {}
    asio::steady_timer wake;
    asio::steady_timer finished;
    bool done = false;
};

awaitable<void> wait_on(asio::steady_timer& timer) {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(use_tuple);
}

// How much of a streamed body one read from the socket may take.
constexpr size_t kStreamedReadBytes = 64 * 1024;

// Reads a streamed body from the socket into the pipe, piece by piece, once
// the handler asks and as long as the pipe has room, until the body ends, the
// handler is done, or the connection fails.
awaitable<void> pump_body(ClientConnection& conn, PieceParser& parser, std::shared_ptr<BodyPipe> pipe,
                          std::shared_ptr<Pump> pump, bool send_100, BodyPipe::Clock::time_point due) {
    try {
        while (!pipe->wanted() && !pipe->closed()) co_await wait_on(pump->wake);
        if (!pipe->closed() && send_100 && !co_await send_continue(conn.stream, parser.get().version()))
            pipe->fail(BodyFault::Cut);
        parser.body_limit(boost::none);
        // The parser reads as much as the connection's buffer has room for:
        // left at the size of the request's head, it would take the body a
        // kilobyte or two per read.
        conn.buffer.max_size(std::max<size_t>(kStreamedReadBytes, ConnectionCosts::kReadBufferBytes));
        conn.buffer.reserve(kStreamedReadBytes);
        while (!pipe->closed()) {
            if (!pipe->has_room()) {
                co_await wait_on(pump->wake);
                continue;
            }
            std::string piece(BodyPipe::kPieceBytes, '\0');
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            parser.get().body().more = true;
            conn.stream.expires_at(due);
            conn.listen();
            const size_t before = conn.buffer.size();
            auto [ec, n] = co_await bhttp::async_read(conn.stream, conn.buffer, parser, use_tuple);
            conn.took_since(before, n);
            if (ec == bhttp::error::need_buffer) ec = {};
            const size_t got = piece.size() - parser.get().body().size;
            if (got > 0) {
                piece.resize(got);
                pipe->push(std::move(piece));
            }
            if (ec) {
                pipe->fail(ec == beast::error::timeout ? BodyFault::TimedOut : BodyFault::Cut);
                break;
            }
            if (parser.is_done()) pipe->end();
        }
    } catch (const std::exception&) {
        pipe->fail(BodyFault::Cut);
    }
    pump->done = true;
    pump->finished.cancel();
}

// Unread request bytes would make the close reset the connection and destroy
// the answer on its way: stop sending, then read and drop what the client
// still sends, within a time and a size.
awaitable<void> drain(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kDrainTimeout);
    // What is drained is thrown away: the connections of a worker share one
    // sink, so that connections being drained hold nothing of their own.
    thread_local std::vector<char> sink(64 * 1024);
    size_t drained = 0;
    while (drained < kDrainLimit) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (ec) break;
        drained += n;
    }
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    Impl(Runtime& runtime_, Router router_, StackOptions options_)
        : runtime(runtime_),
          acceptor(runtime_.worker(0)),
          router(std::move(router_)),
          options(std::move(options_)),
          slots(options.limits.slots),
          body_room(options.limits.body_budget, options.limits.budget_overtake),
          strangers_room(BodyBudgetRules::strangers_share(options.limits.body_budget), options.limits.budget_overtake),
          naming_room(kNamingsOnThePool),
          ledger(options.limits.connection_budget, &drop_connections) {}

    Runtime& runtime;
    tcp::acceptor acceptor;  // on worker 0
    // A listening socket of the same address for each other worker, each
    // with its queue, so that the workers together take connections as fast
    // as they come, and a flood's connections spread over all the queues.
    // Each is owned by what runs on its own worker (its accept loop, its
    // closing), so that it never outlives that worker's loop; until the
    // loops start, by `unstarted`.
    std::vector<std::weak_ptr<tcp::acceptor>> more_acceptors;
    std::vector<std::shared_ptr<tcp::acceptor>> unstarted;
    Router router;
    StackOptions options;
    RateWindows windows;
    AsyncSemaphore slots;
    // The bytes of request bodies held in memory (GuardLimits::body_budget),
    // and the strangers' share of them.
    AsyncSemaphore body_room;
    AsyncSemaphore strangers_room;
    // Namings of callers that wait on the cloud, on the blocking pool.
    AsyncSemaphore naming_room;
    ConnectionLedger ledger;
    // Connections whose socket is open, those that the ledger dropped and
    // their workers have not yet closed included.
    std::atomic<size_t> sockets{0};
    std::string address;
    uint16_t port = 0;

    awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, asio::io_context& owner);
    std::chrono::milliseconds after_failed_accept(const boost::system::error_code& ec);
    awaitable<void> session(std::shared_ptr<ClientConnection> conn);
    awaitable<Next> exchange(ClientConnection& conn);
    bool over_rate_limit(const Request& req);
    awaitable<Next> take_body(ClientConnection& conn, RequestParser& parser, std::shared_ptr<Request> req,
                              const Route& route, BodyRoom& room);
    awaitable<std::optional<CallerName>> check_head(std::shared_ptr<Request> req, const Route& route,
                                                    std::optional<uint64_t> declared, bool arrived);
    awaitable<Next> read_body(ClientConnection& conn, RequestParser& parser, Request& req, const Route& route,
                              bool named, BodyRoom& room);
    awaitable<Next> read_refused_body(ClientConnection& conn, RequestParser& parser, const Request& req);
    awaitable<Next> answer(ClientConnection& conn, const RequestParser& parser, std::shared_ptr<Request> req);
    void note_member(ClientConnection& conn, const Request& req);
    awaitable<Next> answer_streamed(ClientConnection& conn, RequestParser& parser, std::shared_ptr<Request> req);
    awaitable<Response> handle(std::shared_ptr<Request> req);
    awaitable<Response> guarded(std::shared_ptr<Request> req);
    // The answer of the route, or nothing when its time-out came first.
    awaitable<std::optional<Response>> dispatch(std::shared_ptr<Request> req);
    awaitable<std::optional<Response>> run_on_pool(Handler handler, std::shared_ptr<Request> req);
};

// Reads the body, within the limit of the route that takes it, once the
// bytes it may take fit in the body budget (a stranger's in the strangers'
// share first; a named caller's as a stranger's once his own share is
// claimed); `room` keeps them until the request is done.
// A body over the limit is left unread and marked on the request, which is
// then answered 413 and ends the connection; so is a body that found no room
// before its route's time-out, answered 408.
awaitable<Next> HttpServer::Impl::read_body(ClientConnection& conn, RequestParser& parser, Request& req,
                                            const Route& route, bool named, BodyRoom& room) {
    if (parser.is_done()) co_return Next::go_on;
    const size_t limit = route.body_limit;
    auto declared = parser.content_length();
    if (declared && *declared > limit) {
        req.body_over_limit = true;
        co_return Next::go_on;
    }
    const auto timeout = route_timeout(req.path, options.limits);
    const auto due = std::chrono::steady_clock::now() + timeout;
    const uint64_t total = options.limits.body_budget;
    const uint64_t length = declared.value_or(limit);
    if (named) {
        if (const auto as_named = BodyBudgetRules::claim(length, total, true); as_named.bytes > 0) {
            room.caller =
                ledger.claim_body(conn.entry, as_named.bytes, BodyBudgetRules::callers_share(total));
            named = static_cast<bool>(room.caller);
        }
    }
    const auto claim = BodyBudgetRules::claim(length, total, named);
    auto claim_from = [&](AsyncSemaphore& sem, uint64_t bytes, uint64_t keep, Permit& permit) -> awaitable<bool> {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        if (!co_await sem.acquire(std::max(left, std::chrono::milliseconds(0)), bytes, keep,
                                  conn.stop_waiting.slot()))
            co_return false;
        permit.sem = &sem;
        permit.units = bytes;
        co_return true;
    };
    if (claim.share > 0 && !co_await claim_from(strangers_room, claim.share, 0, room.strangers)) {
        req.timed_out = true;
        co_return conn.dropped ? Next::close : Next::go_on;
    }
    if (claim.bytes > 0 && !co_await claim_from(body_room, claim.bytes, claim.keep, room.budget)) {
        req.timed_out = true;
        co_return conn.dropped ? Next::close : Next::go_on;
    }
    if (expects_continue(req) && !co_await send_continue(conn.stream, parser.get().version()))
        co_return Next::close;
    ledger.receive_body(conn.entry);
    parser.body_limit(limit);
    conn.stream.expires_at(due);
    const auto ec = co_await read_body_rest(conn, parser);
    if (ec == bhttp::error::body_limit) {
        req.body_over_limit = true;
        co_return Next::go_on;
    }
    if (is_parse_error(ec)) co_return co_await refuse(conn.stream, 400);
    if (ec) co_return Next::close;
    co_return Next::go_on;
}

// Who sent a request with a body, from its head: the caller (his key and
// his shop) when he is named. The route's own check, when it has one, names the caller it lets
// through; its refusal is kept on the request, whose body is then never read.
// Without one, the router's naming names the caller (or not): at once when
// the server already knows him (a live session, a token verified a moment
// ago), whatever the size of his body; on the blocking pool, when only the
// cloud can tell, for a body that needs room in the budget. A small body
// already here needs no naming. The naming refuses nothing.
awaitable<std::optional<CallerName>> HttpServer::Impl::check_head(std::shared_ptr<Request> req,
                                                                  const Route& route,
                                                                  std::optional<uint64_t> declared,
                                                                  bool arrived) {
    const CallerNaming naming = router.caller_naming();
    std::optional<Response> res;
    // The caller named on the way, when he is.
    std::optional<CallerName> named;
    if (route.check_head) {
        auto found = router.match(req->path);
        if (!found || !router.fill_params(*found, *req)) co_return std::nullopt;
        const HeadCheck check = route.check_head;
        auto verdict = [check](AppState& state, const Request& r) -> ApiResult<Response> {
            TV_TRY(check(state, r));
            return Response::empty(kHeadPassed);
        };
        if (route.blocking) {
            res = co_await run_on_pool(verdict, req);
        } else {
            res = call_handler(verdict, router.state(), *req);
        }
        if (res && res->status == kHeadPassed) {
            // The check has just met the caller: the naming knows him now.
            CallerName name = naming ? naming(router.state(), *req, false) : CallerName{};
            if (name.kind != HeadCaller::named) name = {HeadCaller::named, "n:" + client_ip(*req), {}};
            named = std::move(name);
        }
    } else {
        const uint64_t length = declared.value_or(route.body_limit);
        const bool small = length <= BodyBudgetRules::kFreeBodyBytes;
        if (!naming || length > route.body_limit || (small && arrived)) co_return std::nullopt;
        CallerName now = naming(router.state(), *req, false);
        if (now.kind == HeadCaller::named) co_return std::move(now);
        if (now.kind == HeadCaller::stranger || small) co_return std::nullopt;
        // Few such namings hold a thread of the pool at once: a request that
        // finds them all taken is a stranger's.
        if (!co_await naming_room.acquire(std::chrono::milliseconds(0))) co_return std::nullopt;
        Permit naming_held(&naming_room, 1);
        // Written on the pool's thread, read here once the pool answered.
        auto found = std::make_shared<CallerName>();
        auto verdict = [naming, found](AppState& state, const Request& r) -> ApiResult<Response> {
            *found = naming(state, r, true);
            return Response::empty(found->kind == HeadCaller::named ? kHeadPassed : kCallerUnnamed);
        };
        res = co_await run_on_pool(verdict, req);
        if (res && res->status == kCallerUnnamed) co_return std::nullopt;
        if (res && res->status == kHeadPassed) named = std::move(*found);
    }
    if (!res) {
        req->timed_out = true;
    } else if (res->status != kHeadPassed) {
        req->head_refusal = std::make_shared<const Response>(std::move(*res));
    }
    co_return named;
}

namespace {

// A connection on `socket`, to live on `owner`, ready to be counted in the
// ledger.
std::shared_ptr<ClientConnection> connection_of(tcp::socket socket, asio::io_context& owner) {
    auto conn = std::make_shared<ClientConnection>(std::move(socket));
    conn->entry.owner = conn;
    conn->entry.worker = &owner;
    conn->entry.socket = conn->stream.socket().native_handle();
    return conn;
}

}  // namespace

// Each connection is counted in the ledger as it is accepted, room made for
// it at once (or the connection closed when none can be made), and lives on
// the worker that accepted it from its first byte to its last.
awaitable<void> HttpServer::Impl::accept_loop(std::shared_ptr<tcp::acceptor> own, asio::io_context& owner) {
    auto self = shared_from_this();
    tcp::acceptor& listener = own ? *own : acceptor;
    while (listener.is_open()) {
        tcp::socket socket(owner);
        auto [ec] = co_await listener.async_accept(socket, use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !listener.is_open()) break;
            if (const auto pause = after_failed_accept(ec); pause > std::chrono::milliseconds(0)) {
                asio::steady_timer timer(co_await asio::this_coro::executor, pause);
                co_await timer.async_wait(use_tuple);
            }
            continue;
        }
        auto conn = connection_of(std::move(socket), owner);
        // A newcomer that finds no room is closed at once: the listener takes
        // every connection as it comes, so that nobody waits in its queue.
        if (!ledger.open(conn->entry, peer_key(conn->peer))) continue;
        conn->server = self;
        conn->ledger = &ledger;
        conn->sockets = &sockets;
        ++sockets;
        asio::co_spawn(owner, self->session(std::move(conn)), asio::detached);
    }
}

// What the accept loop does when an accept fails, and how long it then
// waits. Out of descriptors, room is made at once: the connections that may
// go for a newcomer go by a batch, in the ledger's order, and the bound on
// connections comes down to what the process can hold; the loop waits only
// for their workers to close them (while connections dropped earlier are
// still being closed, it waits for those without dropping more), or, when
// none could go, for a connection to end. Other failures (a client that left
// before its connection was taken) cost no wait.
std::chrono::milliseconds HttpServer::Impl::after_failed_accept(const boost::system::error_code& ec) {
    const bool out_of_descriptors =
        ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
    if (out_of_descriptors) {
        if (sockets.load() > ledger.connections()) return std::chrono::milliseconds(2);
        if (ledger.short_of_descriptors(kDescriptorsFreedAtOnce) > 0) return std::chrono::milliseconds(2);
        return std::chrono::milliseconds(100);
    }
    if (ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
        return std::chrono::milliseconds(100);
    return std::chrono::milliseconds(0);
}

// The connection's loop: read a request and answer it until the client or an
// answer ends the connection; then drain what the client still sends when
// bytes were left unread, and close.
awaitable<void> HttpServer::Impl::session(std::shared_ptr<ClientConnection> conn) {
    auto self = shared_from_this();
    try {
        Next next = Next::go_on;
        while (next == Next::go_on) next = co_await exchange(*conn);
        if (next == Next::drain_and_close && !conn->dropped) {
            conn->buffer.clear();
            conn->buffer.shrink_to_fit();
            ledger.begin_drain(conn->entry);
            co_await drain(conn->stream);
        }
    } catch (const std::exception& e) {
        log_line("serveur", std::string("connexion interrompue : ") + e.what());
    }
    boost::system::error_code ignored;
    conn->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    conn->stream.socket().close(ignored);
}

// One request: its head, its body, its answer. The rate limit counts the
// request on its head; a request over it, that no route takes, or that its
// route refuses from the head, is answered with its body unread. From its
// first byte until its body is read, the request counts in the ledger of
// what connections hold.
awaitable<Next> HttpServer::Impl::exchange(ClientConnection& conn) {
    // From here the turn is the client's, until its next bytes come.
    if (conn.buffer.size() == 0) {
        conn.listen();
        ledger.wait_next(conn.entry);
    }
    if (Next next = co_await await_request(conn); next != Next::go_on) co_return next;
    // What came of the head is parsed before the request is counted: it is
    // in the connection's small buffer already, and a head that came whole
    // takes its full room at once.
    RequestParser parser;
    const auto parsed = start_head(conn, parser);
    UnfinishedRequest unfinished(
        conn, parser.is_header_done() ? whole_head_room(parser, conn.buffer) : ConnectionCosts::kHeadStartBytes,
        near_end(parser, conn.buffer));
    if (!unfinished.admitted()) co_return Next::close;
    conn.noted = std::chrono::steady_clock::now();
    if (Next next = co_await read_head(conn, parser, parsed, options.limits.head_timeout, unfinished);
        next != Next::go_on)
        co_return next;
    auto req = request_of(parser, conn.peer);
    req->rate_limited = over_rate_limit(*req);
    const Route* route = router.find(req->path, req->method);
    if (route && route->streams()) {
        unfinished.end();
        co_return co_await answer_streamed(conn, parser, std::move(req));
    }
    BodyRoom room;
    // A request without a body has its caller checked by its handler alone.
    if (route && !req->rate_limited && !parser.is_done()) {
        Next next = co_await take_body(conn, parser, req, *route, room);
        if (next != Next::go_on) co_return next;
    } else if (req->rate_limited && !parser.is_done()) {
        Next next = co_await read_refused_body(conn, parser, *req);
        if (next != Next::go_on) co_return next;
    }
    // Answered from its head (over the rate limit, taken by no route, refused
    // by its route's check), a request whose small body came whole with it
    // leaves the connection open: the body is taken from what was read.
    if (!parser.is_done() && !req->body_over_limit && !req->timed_out) take_arrived_body(conn, parser);
    unfinished.end();
    if (parser.is_done()) req->body = std::move(parser.get().body());
    co_return co_await answer(conn, parser, std::move(req));
}

// The body of a request that a route takes: its caller checked or named from
// the head and the request counted under him in the ledger, then the body
// read once it has room. A small body already in the buffer is read at once:
// its caller needs no naming.
awaitable<Next> HttpServer::Impl::take_body(ClientConnection& conn, RequestParser& parser,
                                            std::shared_ptr<Request> req, const Route& route,
                                            BodyRoom& room) {
    std::optional<uint64_t> declared;
    if (auto length = parser.content_length()) declared = *length;
    const bool arrived = declared && conn.buffer.size() >= *declared;
    const std::optional<CallerName> caller = co_await check_head(req, route, declared, arrived);
    if (conn.dropped) co_return Next::close;
    // Past his share in the ledger, a named caller's request counts as a
    // stranger's, its body too.
    bool named = false;
    if (caller || !arrived) {
        const std::string stranger = client_ip(*req);
        // A small body is read at once, outside the budget: it never waits
        // for room, so its request is never one that a newcomer takes as such.
        const bool body_waits = !declared || *declared > BodyBudgetRules::kFreeBodyBytes;
        named = ledger.count_under(conn.entry, caller ? caller->key : stranger, caller.has_value(), stranger,
                                   body_waits, caller ? std::string_view(caller->shop) : std::string_view());
    }
    if (req->timed_out || req->head_refusal) co_return Next::go_on;
    co_return co_await read_body(conn, parser, *req, route, named, room);
}

// The small body of a request over the rate limit, still on its way, read
// before the answer as a route's small body is: a shop's tills behind one
// address go over the limit as a matter of course, and an answer that leaves
// a body unread ends the connection, sending the till to a new one,
// anonymous until its head is read. The request counts in the ledger under
// its caller, named as far as the server knows him without waiting, and the
// body has what is left of the head's time. A large body, or one that waits
// for a go-ahead, is left unread.
awaitable<Next> HttpServer::Impl::read_refused_body(ClientConnection& conn, RequestParser& parser,
                                                    const Request& req) {
    const auto declared = parser.content_length();
    if (!declared || *declared > BodyBudgetRules::kFreeBodyBytes || expects_continue(req)) co_return Next::go_on;
    if (conn.buffer.size() >= *declared) co_return Next::go_on;  // taken from the buffer with the others
    const std::string stranger = client_ip(req);
    std::optional<CallerName> caller;
    if (const CallerNaming naming = router.caller_naming()) {
        CallerName name = naming(router.state(), req, false);
        if (name.kind == HeadCaller::named) caller = std::move(name);
    }
    (void)ledger.count_under(conn.entry, caller ? caller->key : stranger, caller.has_value(), stranger, false,
                             caller ? std::string_view(caller->shop) : std::string_view());
    parser.body_limit(*declared);
    const auto ec = co_await read_body_rest(conn, parser);
    if (is_parse_error(ec)) co_return co_await refuse(conn.stream, 400);
    if (ec) co_return Next::close;
    co_return Next::go_on;
}

bool HttpServer::Impl::over_rate_limit(const Request& req) {
    if (options.local || !rate_limited_path(req.path)) return false;
    return windows.count(client_ip(req), options.limits.rate_limit, std::chrono::steady_clock::now(),
                         std::chrono::duration_cast<std::chrono::seconds>(options.limits.window));
}

// A connection kept alive for a member counts under him, within his share,
// while it waits for the next request, and goes after strangers' idle ones.
// Its caller is named as a body's caller is, from what the server already
// knows (a local session, a cloud token verified a moment ago), once per
// connection.
void HttpServer::Impl::note_member(ClientConnection& conn, const Request& req) {
    // A request that names nobody costs no look into the shared ledger.
    if (!req.headers.get("authorization") && !req.headers.get("cookie")) return;
    if (ledger.member_marked(conn.entry)) return;
    const CallerNaming naming = router.caller_naming();
    if (!naming) return;
    CallerName name = naming(router.state(), req, false);
    if (name.kind == HeadCaller::named) ledger.mark_member(conn.entry, name.key, name.shop);
}

// Runs the request through the layers and the route, and writes the answer.
// The connection stays open for the next request when the client keeps it
// alive and the whole body was read; a body left unread is drained.
awaitable<Next> HttpServer::Impl::answer(ClientConnection& conn, const RequestParser& parser,
                                         std::shared_ptr<Request> req) {
    const auto& msg = parser.get();
    const bool whole = parser.is_done();
    const bool keep_alive = msg.keep_alive() && whole;
    const unsigned version = msg.version();
    const bool head_only = req->method == "HEAD";
    conn.stream.expires_never();

    Response res = co_await handle(req);
    if (keep_alive) note_member(conn, *req);

    auto ec = co_await write_answer(conn.stream, std::move(res), version, keep_alive, head_only);
    if (ec) co_return Next::close;
    if (keep_alive) co_return Next::go_on;
    co_return whole ? Next::close : Next::drain_and_close;
}

// A request whose handler reads the body as it arrives: the body is pumped
// from the socket beside the handler, and only as far as the handler asks.
// The connection closes after the answer; a body left unread is drained.
awaitable<Next> HttpServer::Impl::answer_streamed(ClientConnection& conn, RequestParser& head,
                                                  std::shared_ptr<Request> req) {
    const unsigned version = head.get().version();
    const bool head_only = req->method == "HEAD";
    const auto due = BodyPipe::Clock::now() + route_timeout(req->path, options.limits);
    std::optional<uint64_t> announced;
    if (auto length = head.content_length()) announced = *length;
    auto pipe = std::make_shared<BodyPipe>(announced, due);
    req->body_stream = pipe;
    auto executor = co_await asio::this_coro::executor;
    auto pump = std::make_shared<Pump>(executor);
    pipe->set_wake([executor, pump] { asio::post(executor, [pump] { pump->wake.cancel(); }); });
    conn.stream.expires_never();

    PieceParser parser{std::move(head)};
    if (parser.is_done()) {
        pipe->end();
        pump->done = true;
    } else {
        asio::co_spawn(executor, pump_body(conn, parser, pipe, pump, expects_continue(*req), due), asio::detached);
    }

    // The pump uses the connection: it must end before this frame does,
    // whatever happens to the request.
    Response res;
    try {
        res = co_await handle(req);
    } catch (const std::exception& e) {
        res = internal_error(std::string("réponse : ") + e.what()).to_response();
    }

    // The handler is done: the pump stops where it is.
    pipe->close();
    if (!pump->done) conn.stream.cancel();
    while (!pump->done) co_await wait_on(pump->finished);
    const bool whole = pipe->complete();
    auto ec = co_await write_answer(conn.stream, std::move(res), version, false, head_only);
    if (ec) co_return Next::close;
    co_return whole ? Next::close : Next::drain_and_close;
}

awaitable<Response> HttpServer::Impl::handle(std::shared_ptr<Request> req) {
    SecurityFacts facts = security_facts(*req);
    Response res;
    if (options.site_served && !router.match(req->path)) {
        res = serve_static(options.web_dir, *req);
    } else {
        res = co_await guarded(req);
    }
    apply_security_headers(res, facts, options.site_served);
    co_return res;
}

awaitable<Response> HttpServer::Impl::guarded(std::shared_ptr<Request> req) {
    if (req->rate_limited) co_return too_many_requests_answer();
    if (req->timed_out) {
        log_request_timeout(req->path);
        co_return request_timeout_answer();
    }
    if (!co_await slots.acquire(options.limits.slot_wait)) co_return server_busy_answer();
    Permit permit(&slots, 1);

    if (auto preflight = cors_preflight(options.cors, *req)) co_return std::move(*preflight);
    std::optional<Response> res = co_await dispatch(req);
    if (!res) {
        log_request_timeout(req->path);
        co_return request_timeout_answer();
    }
    cors_decorate(options.cors, *req, *res);
    co_return std::move(*res);
}

awaitable<std::optional<Response>> HttpServer::Impl::dispatch(std::shared_ptr<Request> req) {
    auto found = router.match(req->path);
    if (!found) co_return Response::empty(404);
    const Route* route = router.route_for(*found, req->method);
    if (!route) {
        Response r = Response::empty(405);
        r.headers.set("allow", router.allow(*found));
        co_return r;
    }
    bool params_ok = router.fill_params(*found, *req);
    AppState& state = router.state();
    DeviceStep device = device_layer_enter(state, *req);
    Response res;
    if (req->head_refusal) {
        res = *req->head_refusal;
    } else if (req->body_over_limit) {
        res = Response::text(413, "Failed to buffer the request body: length limit exceeded");
    } else if (!params_ok) {
        res = Response::text(400, "Chemin invalide : un paramètre n'est pas du texte UTF-8 valide.");
    } else if (route->blocking || (route->may_wait_on_cloud && route->may_wait_on_cloud(state, *req))) {
        std::optional<Response> pooled = co_await run_on_pool(route->handler, req);
        if (!pooled) co_return std::nullopt;
        res = std::move(*pooled);
    } else {
        // On this worker: its loop runs nothing else meanwhile, so the
        // time-out cannot overtake the handler and needs no timer.
        res = call_handler(route->handler, state, *req);
    }
    device_layer_leave(device, res);
    co_return res;
}

// One handler call on the blocking pool, raced against the route's time-out.
// The connection's coroutine waits on a timer of its own worker; the pool
// posts the answer back to that worker.
awaitable<std::optional<Response>> HttpServer::Impl::run_on_pool(Handler handler, std::shared_ptr<Request> req) {
    struct Call {
        explicit Call(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        std::optional<Response> result;
        std::shared_ptr<db::RequestDeadline> deadline = std::make_shared<db::RequestDeadline>();
    };
    auto call = std::make_shared<Call>(co_await asio::this_coro::executor);
    const auto timeout = route_timeout(req->path, options.limits);
    call->deadline->set_due(std::chrono::steady_clock::now() + timeout);
    call->timer.expires_after(timeout);
    asio::post(runtime.blocking(), [self = shared_from_this(), handler = std::move(handler), req, call] {
        Response r = call_handler_until(handler, self->router.state(), *req, call->deadline);
        asio::post(call->timer.get_executor(), [call, r = std::move(r)]() mutable {
            call->result = std::move(r);
            call->timer.cancel();
        });
    });
    co_await call->timer.async_wait(use_tuple);
    if (call->result) co_return std::move(call->result);
    // The handler may still run: from now on its transactions roll back, and
    // it gives its connection back when it ends; its late answer is dropped.
    if (call->deadline->expire()) co_return std::nullopt;
    // Unless it settled the request first, to do work that cannot be left
    // half-done: then its answer is the one sent, however late. The pool's
    // post cancels the timer when the answer comes.
    while (!call->result) {
        call->timer.expires_at(asio::steady_timer::time_point::max());
        co_await call->timer.async_wait(use_tuple);
    }
    co_return std::move(call->result);
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

size_t HttpServer::slot_waiters() const {
    return impl_->slots.waiting();
}

uint64_t HttpServer::body_bytes_held() const {
    return impl_->options.limits.body_budget - impl_->body_room.available();
}

HttpServer::~HttpServer() {
    stop();
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(Runtime& runtime,
                                                                         const std::string& host,
                                                                         uint16_t port, Router router,
                                                                         StackOptions options) {
    std::string address_text = host + ":" + std::to_string(port);
    auto impl = std::make_shared<Impl>(runtime, std::move(router), std::move(options));
    boost::system::error_code ec;
    tcp::resolver resolver(runtime.worker(0));
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec) return std::unexpected("liaison de " + address_text + " impossible : " + ec.message());
    boost::system::error_code last = asio::error::host_not_found;
    bool bound = false;
    for (const auto& entry : results) {
        // The address must be free: a socket bound alone tells (a server
        // already listening there refuses it), and gives the port when none
        // was asked for. The listening sockets then share that port, one a
        // worker.
        boost::system::error_code e;
        tcp::endpoint at = entry.endpoint();
        {
            tcp::acceptor probe(runtime.worker(0));
            probe.open(at.protocol(), e);
            if (!e) probe.set_option(asio::socket_base::reuse_address(true), e);
            if (!e) probe.bind(at, e);
            if (!e) at.port(probe.local_endpoint(e).port());
        }
        for (size_t i = 0; !e && i < runtime.worker_count(); ++i) {
            std::shared_ptr<tcp::acceptor> more;
            if (i > 0) more = std::make_shared<tcp::acceptor>(runtime.worker(i));
            tcp::acceptor& acc = i == 0 ? impl->acceptor : *more;
            acc.open(at.protocol(), e);
            if (!e) acc.set_option(asio::socket_base::reuse_address(true), e);
            if (!e) acc.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), e);
            if (!e) acc.bind(at, e);
            if (!e) acc.listen(asio::socket_base::max_listen_connections, e);
            if (more) impl->unstarted.push_back(std::move(more));
        }
        if (!e) {
            bound = true;
            break;
        }
        last = e;
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        impl->unstarted.clear();
    }
    if (!bound) return std::unexpected("liaison de " + address_text + " impossible : " + last.message());
    auto local = impl->acceptor.local_endpoint(ec);
    if (ec) return std::unexpected("adresse liée illisible : " + ec.message());
    impl->address = endpoint_text(local);
    impl->port = local.port();
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

const std::string& HttpServer::local_address() const {
    return impl_->address;
}
uint16_t HttpServer::port() const {
    return impl_->port;
}

void HttpServer::start() {
    auto impl = impl_;
    impl->ledger.limit_connections(connection_descriptors());
    auto on_end = [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log_line("serveur", std::string("arrêt sur erreur : ") + ex.what());
        }
    };
    asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(nullptr, impl->runtime.worker(0)), on_end);
    for (size_t i = 0; i < impl->unstarted.size(); ++i) {
        impl->more_acceptors.push_back(impl->unstarted[i]);
        asio::co_spawn(impl->runtime.worker(i + 1),
                       impl->accept_loop(std::move(impl->unstarted[i]), impl->runtime.worker(i + 1)), on_end);
    }
    impl->unstarted.clear();
}

void HttpServer::stop() {
    if (!impl_) return;
    // Closing happens on the runtime so that it never races with a pending accept.
    auto impl = impl_;
    asio::post(impl->acceptor.get_executor(), [impl] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
    for (auto& weak : impl->more_acceptors) {
        auto listener = weak.lock();
        if (!listener) continue;
        asio::post(listener->get_executor(), [listener] {
            boost::system::error_code ignored;
            listener->close(ignored);
        });
    }
}

}  // namespace tarveno
