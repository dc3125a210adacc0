// server/http/connection_ledger.hpp
// What open connections and their unfinished requests hold, against one bound
// of bytes and one of connections for the whole server, shared out among the
// callers behind them, with the callers' shares of the body budget.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarveno {

// Each open connection costs ConnectionCosts::kConnectionBytes, and each
// unfinished request (from the first byte of its head until its body is read)
// kRequestBytes more, against one bound (GuardLimits::connection_budget); the
// number of open connections has a bound of its own (the descriptors that the
// process may give them).
//
// What a connection holds counts under a caller: a connection that has sent
// nothing yet under its address; a request under its address while its head
// comes, then under the member that a check named (a cloud account, a local
// session) or else under the stranger's key (the forwarding header's where
// the rate limit trusts one); a connection kept alive for a member, between
// two requests, under that member. Each caller has the same share of the
// bound. A named request counts under its member only while his requests
// stay within his share, and a member's kept connection only while all he
// holds does; past it they count as a stranger's.
//
// When a new cost does not fit, room is made from what makes no progress
// before what does:
//   1. a caller past his share, the one furthest past it: his connections
//      that sent nothing or wait for him between two requests, then his
//      requests, the oldest first;
//   2. requests of strangers whose body waits for room in the budget: the
//      server reads nothing of them, and each holds as much as many
//      connections;
//   3. connections that have sent nothing, and requests, heads and bodies
//      alike, whose last byte came more than kStalledAfter ago (stalled,
//      whoever sent them: a piece that comes a network's round trip after
//      the last one is progress); a connection opened less than
//      kSilentAfter ago may have its first bytes on the way: a stalled
//      request, or a stranger's that began before it opened, goes before it;
//   4. connections waiting between two requests (or draining a body that
//      nobody reads), strangers' only;
//   5. strangers' requests whose bytes are arriving, what has been coming
//      the longest since its first bytes first, whatever its client's rate;
//   6. connections kept for members between two requests (for a member's
//      next request, or out of descriptors), then requests named within
//      their member's share, the slowest first.
// Within steps 1 to 4, what has received nothing for the longest time goes
// first: each connection keeps when its last bytes came (or when the server
// last kept it waiting), and its worker says when it began to wait for its
// client. Only the client's silence counts: a connection whose bytes came
// that its worker has not handled yet (still in the socket, or read by the
// runtime for a worker busy elsewhere: the kernel's count of bytes received
// is beyond what the worker took), or whose worker handles what came (a head
// being checked), makes progress; one that waits between two requests is
// then a request arriving, whatever place it held. The client's end of
// stream, which the kernel counts as a byte, is no progress. A connection
// whose request is being answered is never dropped.
//
// What may go depends on who needs the room. A stranger's newcomer, or a
// request beginning on a connection that no member holds, takes room only
// from strangers and from what makes no progress: never a request named
// within its member's share (stalled or not), nor a connection kept for a
// member within his share, nor a member's connection whose next request has
// begun, nor a stranger's request that its worker handles. Nor does it take
// a young head: an unfinished head whose first line came, or whose bytes
// wait for a busy worker, less than kYoungFor after its first bytes, which
// a client sending its head in a few writes a round trip apart needs whole;
// however many newcomers a flood sends, each such head holds its room that
// long. A stranger's request that finds no room then
// waits for it (begin_request says so), as the requests ahead of it age or
// end, rather than being refused: a flood that opens connections faster
// gains no place from it. The connections waiting so are sheltered while
// they hold no more than half the bound; past it, a request waits exposed:
// it goes in the order of first bytes like a stranger's request that is
// neither young nor handled. A member's next request may take any room, in
// the order above: strangers' requests and connections, young or waiting
// or not, before a fellow member's kept connection. What may go is chosen,
// in that order, before anything goes: when it cannot make the room,
// nothing is dropped and the newcomer is refused (or waits).
//
// The ledger does not end connections itself: the dropped ones are handed,
// outside its lock, to the function given at construction, with the owner
// and the worker that the connection registered. A kept connection whose
// next request came before its worker could end it is taken back.
class ConnectionLedger {
  public:
    // A caller: what his connections and unfinished requests hold in the
    // ledger, and his bodies in the body budget.
    struct Caller;
    struct Entry;
    struct Link {
        Entry* prev = nullptr;
        Entry* next = nullptr;
    };
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();
    // Where a connection stands; each place but `none` is a list, in the
    // order its entries last received bytes, oldest first.
    enum class Place : uint8_t {
        none,         // being answered (or gone): never dropped
        silent,       // opened, nothing received yet; under its address
        idle,         // answered, waiting for the next request, or draining; counted under nobody
        member_idle,  // the same, kept for a member within his share; under the member
        waiting,      // a stranger's request whose body waits for room; under its caller
        arriving,     // a stranger's request whose bytes are arriving; under its caller
        named,        // a request named within its member's share, or the next one beginning on
                      // a connection kept for him; under its caller
    };
    // A connection's place in the ledger; it lives in its connection, which
    // sets `owner` and `worker` before opening.
    struct Entry {
        Link own;    // among what its caller holds
        Link ranks;  // in the list of its place
        Link age;    // among unfinished requests, in the order their first bytes came
        Place place = Place::none;
        bool requesting = false;   // a request of it is unfinished
        bool draining = false;     // it drains a body that nobody reads
        bool headed = false;       // its unfinished request's head is read
        bool chosen = false;       // chosen to go for a newcomer, not gone yet
        bool aged = false;         // it is among unfinished requests (`age`)
        bool waits = false;        // its request waits for room (counted in `waiting_`)
        bool exposed = false;      // its request waits for room unsheltered, past half the bound
        Clock::time_point last{};  // when its last bytes came, or it was last kept waiting
        Clock::time_point began{};  // when its unfinished request's first bytes came
        uint64_t charged = 0;      // what the connection counts now
        Caller* home = nullptr;    // the connection's address
        Caller* caller = nullptr;  // whom the unfinished request counts under
        Caller* member = nullptr;  // the member served on it, once one was
        // Its socket: a connection counted silent whose first bytes already
        // came there, unhandled by its worker, is not one that sent nothing.
        int socket = -1;
        std::weak_ptr<void> owner;
        void* worker = nullptr;

        // Told by the connection's own worker, without the ledger's lock: it
        // waits for its client's bytes from `now` on (before it reads, and
        // before the connection waits for its next request).
        void listening(Clock::time_point now) {
            listened.store(now.time_since_epoch().count(), std::memory_order_release);
        }
        // It took `bytes` from its socket and handles them: until it listens
        // again, the turn is the server's, not the client's.
        void took(uint64_t bytes) {
            listened.store(kHandling, std::memory_order_relaxed);
            taken.fetch_add(bytes, std::memory_order_release);
        }
        // The first line of its unfinished request came (said once per
        // request, after it began).
        void line_came() { lined.store(true, std::memory_order_release); }

      private:
        friend class ConnectionLedger;
        static constexpr int64_t kHandling = -1;
        // The bytes that its worker took from the socket: what the kernel
        // received beyond them came, whether it still waits in the socket or
        // the runtime read it for a worker busy elsewhere.
        std::atomic<uint64_t> taken{0};
        // When the worker last began to wait for the client (the clock's
        // count), or kHandling.
        std::atomic<int64_t> listened{0};
        // Whether the first line of its unfinished request came.
        std::atomic<bool> lined{false};
    };
    struct Dropped {
        std::weak_ptr<void> owner;
        void* worker = nullptr;
        // It waited for its next request, kept after an answer: see take_back.
        bool kept = false;
    };
    using DropConnections = void (*)(std::vector<Dropped>&);

    // A caller's share is this part of the bound, and never less than room
    // for kShareFloorRequests connections with their requests (nor more than
    // the bound): a shop's tills, sending at once through one account or one
    // address, fit in it.
    static constexpr uint64_t kShareParts = 32;
    static constexpr uint64_t kShareFloorRequests = 32;
    // A request whose worker has waited this long for its client, and
    // received nothing, makes no progress: longer than a network's round
    // trip, so that a head or a body whose pieces come a round trip apart (a
    // client's two writes on a slow line) makes progress. A stranger's
    // unfinished head whose first line came is young for kYoungFor after its
    // first bytes: a head sent in two or three writes is whole by then. A
    // connection opened less than kSilentAfter ago that has sent nothing may
    // have its first bytes on the way.
    static constexpr std::chrono::milliseconds kStalledAfter{250};
    static constexpr std::chrono::milliseconds kYoungFor{250};
    static constexpr std::chrono::milliseconds kSilentAfter{20};

    // A request waiting for room asks again after kAskAgainEvery, or later
    // when many wait: each waiting connection adds kAskSpacing, so that all
    // of them together ask no more often than once per kAskSpacing however
    // many a flood makes wait. While they are that many, a waiting request
    // that asks again within kFailedWalkLasts of a walk of the ledger that
    // found no room, when nothing was placed or freed since, is told to wait
    // without a walk of its own.
    static constexpr std::chrono::milliseconds kAskAgainEvery{2};
    static constexpr std::chrono::microseconds kAskSpacing{5};
    static constexpr std::chrono::microseconds kFailedWalkLasts{100};

    // What begin_request says of a request: held, waiting for room (its
    // worker asks again `again` later, with its bytes left unread), or
    // refused.
    struct Admission {
        enum Kind : uint8_t { held, wait, refused };
        Kind kind = refused;
        Clock::duration again{};
        explicit operator bool() const { return kind == held; }
    };

    // `now` tells the time (tests set their own clock).
    ConnectionLedger(uint64_t budget, DropConnections drop, Now now = &Clock::now);
    ~ConnectionLedger();
    ConnectionLedger(const ConnectionLedger&) = delete;
    ConnectionLedger& operator=(const ConnectionLedger&) = delete;

    // A new connection from `home` (its address key), silent until its first
    // request begins; false (nothing counted, nothing dropped) when it cannot
    // be held.
    bool open(Entry& entry, std::string_view home);
    // A request's first bytes came: held, or (nothing dropped) waiting for
    // room or refused. A stranger's request waits while the room is held by
    // young requests or by requests that its worker handles, sheltered or
    // exposed (see above): waiting connections never keep all the room that
    // requests need, and none is refused while it can wait. A member's next
    // request is refused when even the strangers' room cannot make it.
    Admission begin_request(Entry& entry);
    // The unfinished request's head is read: it counts under `key`. A named
    // one counts there while its caller's requests stay within his share,
    // else under `stranger` (the key of its connection) as a stranger's; a
    // stranger's waits for its body until receive_body. True when it counts
    // as a named caller's.
    bool count_under(Entry& entry, std::string_view key, bool named, std::string_view stranger);
    // The unfinished request's body is being read: its bytes arrive.
    void receive_body(Entry& entry);
    // Bytes of the unfinished request's head or body came.
    void received(Entry& entry);
    // A member (his key) was served on the connection: between two requests
    // it is kept for him, within his share.
    void mark_member(Entry& entry, std::string_view key);
    // Whether a member was marked on the connection. Only the connection's
    // own worker marks it (and clears it when the connection closes), so
    // that worker reads it without the ledger's lock.
    bool member_marked(const Entry& entry) const { return entry.member != nullptr; }
    // The request was read (or will not be): its cost ends, and the
    // connection is kept while the request is answered.
    void end_request(Entry& entry);
    // The connection, answered, waits for its client's next request.
    void wait_next(Entry& entry);
    // The connection drains a body that nobody reads.
    void begin_drain(Entry& entry);
    // A kept connection was dropped while it waited for its next request,
    // and its worker comes to end it: when the request came meanwhile (its
    // bytes came, unhandled), it is held again as a request arriving, if
    // room can be made for it as for a newcomer (a member's next request,
    // when kept for him), so that no request already sent is cut; true when
    // it is held again.
    bool take_back(Entry& entry);
    // The connection ends: what it counted is given back (nothing when it
    // was dropped).
    void close(Entry& entry);

    // At most `connections` connections are held at once (the descriptors
    // that the process may give them); those over it are dropped as room is
    // made.
    void limit_connections(size_t connections);
    // The listener ran out of descriptors: up to `fewer` connections go at
    // once, in the ledger's order but only what makes no progress (and a
    // caller's past his share), and the bound on connections comes down to
    // those left; the number dropped.
    size_t short_of_descriptors(size_t fewer);

    // A caller's claim on the body budget, given back when it goes.
    class BodyShare {
      public:
        BodyShare() = default;
        BodyShare(ConnectionLedger* ledger, Caller* caller, uint64_t bytes)
            : ledger_(ledger), caller_(caller), bytes_(bytes) {}
        BodyShare(BodyShare&& other) noexcept;
        BodyShare& operator=(BodyShare&& other) noexcept;
        ~BodyShare();
        explicit operator bool() const { return caller_ != nullptr; }

      private:
        ConnectionLedger* ledger_ = nullptr;
        Caller* caller_ = nullptr;
        uint64_t bytes_ = 0;
    };
    // Claims `bytes` of the body budget for the caller of the entry's
    // unfinished request: granted while the caller holds nothing there yet,
    // or when what he holds stays within `share`; an empty share otherwise
    // (the body counts as a stranger's).
    BodyShare claim_body(Entry& entry, uint64_t bytes, uint64_t share);

    // What all connections hold, what a caller holds, the callers known, the
    // connections held and their bound (tests).
    uint64_t held();
    uint64_t held_by(std::string_view key);
    size_t callers();
    size_t connections();
    size_t connection_limit();
    uint64_t share() const { return share_; }

  private:
    // Entries linked through one of their links, oldest first.
    struct Line {
        Entry* oldest = nullptr;
        Entry* newest = nullptr;
        // At the newest end, through the entry's `link`.
        void push(Entry& e, Link Entry::*link);
        void remove(Entry& e, Link Entry::*link);
    };
    // The same, with what its entries count.
    struct List : Line {
        uint64_t bytes = 0;
        size_t count = 0;
        void push(Entry& e, Link Entry::*link);
        void remove(Entry& e, Link Entry::*link);
    };
    struct MostFirst {
        bool operator()(const Caller* a, const Caller* b) const;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    // What is short: bytes and connections.
    struct Need {
        uint64_t bytes = 0;
        size_t connections = 0;
        bool met() const { return bytes == 0 && connections == 0; }
    };
    // What a newcomer may take: what makes no progress (out of descriptors),
    // besides it strangers' requests (a stranger's newcomer), or anything
    // but a connection being answered (a member's next request).
    enum class Reach : uint8_t { no_progress, stranger, member };
    // What the ledger hears of a connection's client, without its worker:
    // bytes came that its worker has not handled, or its worker handles what
    // came (progress); else the client has sent nothing since `quiet_since`.
    struct Hearing {
        bool progress = false;
        bool handling = false;  // its worker handles what came: the server's turn
        Clock::time_point quiet_since{};
    };
    static Hearing hear(const Entry& e);
    Need need(uint64_t bytes, size_t connections) const;
    bool make_room(Need need, const Entry* self, Reach reach, std::vector<Dropped>& dropped);
    Entry* victim(const Entry* self, Reach reach);
    Entry* past_share(const Entry* self);
    Entry* stalled_or_silent(const Entry* self, Reach reach);
    Entry* idle_one(const Entry* self, Place p);
    Entry* longest_coming(const Entry* self, bool young_too);
    Entry* slowest_first(const Entry* self, Place p);
    void line_up(Entry& e);
    void leave_line(Entry& e);
    void stop_waiting(Entry& e);
    bool request_waits(Entry& e);
    void touch(Entry& e);
    void requeue(Entry& e, Clock::time_point last);
    bool named_member(const Entry& e) const;
    void drop_entry(Entry& e, std::vector<Dropped>& dropped);
    void place(Entry& e, Place to, Caller* under);
    void unplace(Entry& e);
    Caller* counted_under(const Entry& e) const;
    void recount(Caller& c, int64_t bytes);
    void rehome(Entry& e);
    Caller* find_or_add(std::string_view key);
    void hold(Caller* c);
    void let_go(Caller* c);
    void give_back_body(Caller* c, uint64_t bytes);

    // Held a moment by every request of the server, a few times each: a
    // waiter spins a little before it sleeps, rather than going through the
    // kernel each time two workers meet.
    struct SpinningMutex {
        pthread_mutex_t m = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
        void lock() { pthread_mutex_lock(&m); }
        void unlock() { pthread_mutex_unlock(&m); }
    };
    SpinningMutex mutex_;
    const uint64_t budget_;
    const uint64_t share_;
    const DropConnections drop_;
    const Now now_;
    size_t connection_limit_ = std::numeric_limits<size_t>::max();
    uint64_t held_ = 0;
    // What the connections whose request waits for room sheltered hold, and
    // how many connections wait, sheltered or not.
    uint64_t waiting_ = 0;
    size_t waiters_ = 0;
    // Counts every change of place (something placed, freed or moved), and
    // the count and time of the last walk that found no room for a
    // stranger's request.
    uint64_t changes_ = 0;
    uint64_t failed_walk_changes_ = 0;
    Clock::time_point failed_walk_at_{};
    size_t connections_ = 0;
    uint64_t next_caller_ = 0;
    std::array<List, 7> places_{};
    // Unfinished requests (waiting, arriving or named), in the order their
    // first bytes came.
    Line ages_;
    std::unordered_map<std::string, std::unique_ptr<Caller>, KeyHash, std::equal_to<>> callers_;
    // The callers who hold something, who holds the most first.
    std::set<Caller*, MostFirst> order_;
};

}  // namespace tarveno
