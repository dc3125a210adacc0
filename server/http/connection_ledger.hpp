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

#include "server/http/protection.hpp"

namespace tarveno {

// What a connection costs is what it holds, as it grows: an open connection
// ConnectionCosts::kConnectionBytes (its socket, its loop, a small buffer);
// an unfinished request besides it, from its first byte, kHeadStartBytes,
// then the buffer that reads its head as that buffer grows (a request line
// costs about a kilobyte), and its full room once its head is whole, until
// its body is read: kRequestBytes, or less for a head whose small body is
// one piece from its end (ConnectionCosts::near_end_room: three times its
// buffer, twice its body and 8 KiB). The costs count against one bound of
// bytes (GuardLimits::connection_budget), and the connections against one
// of their own (the descriptors that the process may give them).
//
// What a connection holds counts under a caller: a connection that has sent
// nothing yet, and a request while its head comes, under its address; then
// the member that a check named from the head (a cloud account, a local
// session), or else the stranger's key (the forwarding header's where the
// rate limit trusts one); a connection kept alive for a member, between two
// requests, under that member. Each caller has the same share of the bound;
// past it, a named caller's requests and kept connections count as a
// stranger's. Shares fit in the bound however many members there are:
// members' requests and kept connections within their shares hold three
// quarters of the bound at most (the members' part, below), and a member
// keeps kKeptPerMember connections at most; beyond either, they count as a
// stranger's, and a quarter of the bound is always room that a newcomer may
// take.
//
// The members' part is shared fairly: equally among the shops (commerces)
// whose members hold some of it, and a shop's equally among those of its
// members who hold some; a member named without a shop is a shop of his
// own, and a member counts in the shop he was named with while he holds
// some of the part. While the part has room, what a member asks within his
// share fits in it. When it is full, what a member within his fair part
// asks (a request, its growth, a kept connection) takes room from the
// member furthest past his fair part in the shop furthest past its own:
// that member's kept connections first (they become strangers' idle ones),
// then his requests (they count as a stranger's from then on), the oldest
// first; never from a member within his part. A member past his fair part
// takes only room that is free and, for a request, his own kept
// connections. So, whatever the callers, shops, requests, growths and kept
// connections:
//   - the part never holds more than its bound (what a newcomer takes is
//     set aside in it while room is made elsewhere);
//   - a member's request within his share is never refused, nor counted as
//     a stranger's, while his own kept connections hold the room it needs
//     in the part;
//   - no member within his fair part loses his place in the part to another
//     member while a member holds more than his own fair part.
// One account holding slow requests, or many accounts of one shop, thus
// never takes the room that another shop's tills hold within their part.
//
// A newcomer (a new connection, a request's first bytes, a head that grows
// or comes whole) that does not fit makes room; what goes is chosen in this
// order, and within each step what has made no progress for the longest
// time first:
//   1. a caller past his share, the one furthest past it: his quiet
//      connections, then his requests, the oldest first;
//   2. strangers' requests whose body waits for room in the body budget;
//   3. what has received nothing for longer than a network's round trip
//      (kStalledAfter) while the server waited for it: connections that
//      have sent nothing, heads and bodies;
//   4. strangers' connections waiting between two requests (or draining);
//   5. strangers' connections and requests still coming, the one whose
//      first bytes (or whose opening, for one that has sent nothing yet)
//      came the longest ago first, whatever its client's rate; but, for a
//      stranger's newcomer, those in their first round trip that are near
//      their end (see below) only after the others;
//   6. for a member's request only: the rest of the strangers' requests,
//      then connections kept for members, then requests named within their
//      member's share, the slowest first.
// A stranger's newcomer stops after step 5: it never takes a request named
// within its member's share, a connection kept for a member within his
// share, nor a request that its worker is handling. Out of descriptors,
// only steps 1 to 4 and members' kept connections go.
// What may go is chosen before anything goes: when it cannot make the room,
// nothing is dropped and the newcomer goes instead (a new connection is
// closed, a request's connection ends).
//
// A flood that reconnects as fast as it is dropped would otherwise set how
// long anything may take to arrive (the room's count over its rate). A
// request in its first round trip (kShelteredFor since it began) that is
// near its end, a head still coming or a head whole whose body still to come
// is kNearEndBytes at most, or a connection that has sent nothing yet, goes
// after a churn of whole heads with larger bodies still to come: a till's
// head in two pieces, or a small body a round trip behind its head, is read
// to its end beside it. (It costs the churn nothing it needs: its own
// requests make the room.)
//
// Only the client's silence counts as no progress: a connection whose bytes
// came that its worker has not handled yet (still in the socket, or read by
// the runtime for a worker busy elsewhere: the kernel's count of bytes
// received is beyond what the worker took), or whose worker handles what
// came (a head being checked), makes progress, and one that waited between
// two requests is then a request arriving. The client's end of stream, which
// the kernel counts as a byte, is no progress. A connection whose request is
// being answered is never dropped.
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
    // A shop: what its members hold in the members' part.
    struct Shop;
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
        Link age;    // among what is coming, in the order it began
        Link far;    // among heads whole with a large body still to come, in the order they began
        Place place = Place::none;
        bool requesting = false;   // a request of it is unfinished
        bool draining = false;     // it drains a body that nobody reads
        bool chosen = false;       // chosen to go for a newcomer, not gone yet
        bool aged = false;         // it is among what is coming (`age`)
        bool far_end = false;      // its head is whole, a large body still to come (`far`)
        Clock::time_point last{};  // when its last bytes came, or it was last kept waiting
        // When what is coming began: its unfinished request's first bytes,
        // or its opening while it has sent nothing.
        Clock::time_point began{};
        uint64_t charged = 0;      // what the connection counts now
        uint64_t request = 0;      // of which its unfinished request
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
    // A connection or a request whose worker has waited this long for its
    // client, and received nothing, makes no progress: longer than a
    // network's round trip, so that a head or a body whose pieces come a
    // round trip apart (a client's two writes on a slow line), or a client
    // that writes a moment after it connects, makes progress.
    static constexpr std::chrono::milliseconds kStalledAfter{250};
    // A member keeps this many connections between two requests at most
    // within his share: a shop's tills, or a browser's few.
    static constexpr uint64_t kKeptPerMember = kShareFloorRequests;
    // How long a request near its end goes after a churn of whole heads
    // with larger bodies (a round trip since it began), and the body still
    // to come that a head whole may have to be near its end (one small
    // piece).
    static constexpr std::chrono::milliseconds kShelteredFor = kStalledAfter;
    static constexpr uint64_t kNearEndBytes = ConnectionCosts::kIdleBufferBytes;

    // `now` tells the time (tests set their own clock).
    ConnectionLedger(uint64_t budget, DropConnections drop, Now now = &Clock::now);
    ~ConnectionLedger();
    ConnectionLedger(const ConnectionLedger&) = delete;
    ConnectionLedger& operator=(const ConnectionLedger&) = delete;

    // A new connection from `home` (its address key), silent until its first
    // request begins; false (nothing counted, nothing dropped) when it cannot
    // be held.
    bool open(Entry& entry, std::string_view home);
    // A request's first bytes came: it is held, counting `bytes` more (what
    // it holds then: ConnectionCosts::kHeadStartBytes, or its full room when
    // its head came whole at once), or (nothing dropped) refused, and its
    // connection ends. `near_end`, for a head that came whole: the body
    // still to come is kNearEndBytes at most.
    bool begin_request(Entry& entry, uint64_t bytes = ConnectionCosts::kHeadStartBytes, bool near_end = false);
    // The unfinished request holds `bytes` now (its head's buffer grew, or its
    // head is whole: its full room, `near_end` as for begin_request); false
    // (nothing dropped) when no room can be made for the growth: the request
    // goes.
    bool grow(Entry& entry, uint64_t bytes, bool near_end = false);
    // The unfinished request's head is read: it counts under `key`. A named
    // one counts there while its caller's requests stay within his share,
    // else under `stranger` (the key of its connection) as a stranger's; a
    // stranger's whose body may wait for room (`body_waits`) waits for it
    // until receive_body, one whose body is read at once arrives from now.
    // True when it counts as a named caller's. `shop`: the shop that a named
    // caller serves (none: he is a shop of his own).
    bool count_under(Entry& entry, std::string_view key, bool named, std::string_view stranger,
                     bool body_waits = true, std::string_view shop = {});
    // The unfinished request's body is being read: its bytes arrive.
    void receive_body(Entry& entry);
    // Bytes of the unfinished request's head or body came.
    void received(Entry& entry);
    // A member (his key, and the shop he serves: none, a shop of his own)
    // was served on the connection: between two requests it is kept for him,
    // within his share.
    void mark_member(Entry& entry, std::string_view key, std::string_view shop = {});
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

    // What all connections hold, what a caller holds, the callers and shops
    // known, the connections held and their bound, what members' shares
    // protect and its bound (tests).
    uint64_t held();
    uint64_t protected_bytes();
    uint64_t protected_bound() const { return protected_cap_; }
    uint64_t held_by(std::string_view key);
    size_t callers();
    size_t shops();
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
        // Right after `before` (at the oldest end when null).
        void insert_after(Entry* before, Entry& e, Link Entry::*link);
    };
    // The same, with what its entries count.
    struct List : Line {
        uint64_t bytes = 0;
        size_t count = 0;
        void push(Entry& e, Link Entry::*link);
        void remove(Entry& e, Link Entry::*link);
        // In the order of the entries' last bytes, from the newest end.
        void insert_by_last(Entry& e, Link Entry::*link);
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
    Entry* stalled(const Entry* self, Reach reach);
    Entry* idle_one(const Entry* self, Place p);
    Entry* longest_coming(const Entry* self, Reach reach);
    Entry* slowest_first(const Entry* self, Place p);
    void line_up(Entry& e);
    void leave_line(Entry& e);
    void mark_far(Entry& e, bool near_end);
    static bool in_part(const Entry& e);
    bool part_fits(uint64_t more) const;
    bool make_part_room(Caller& member, const Entry* self, uint64_t more, bool own_kept);
    Entry* part_victim(Caller& member, const Entry* self, uint64_t more, bool own_kept);
    uint64_t shop_part(const Caller& joining) const;
    uint64_t member_part(const Shop& shop, const Caller& joining) const;
    void leave_part(Entry& e);
    void add_part(Caller& c, int64_t bytes);
    bool kept_for_member(Entry& e);
    bool request_waits(Entry& e);
    void requeue(Entry& e, Clock::time_point last);
    bool members_request(Entry& e, uint64_t more);
    void count_for(Entry& e, Caller* c);
    void drop_entry(Entry& e, std::vector<Dropped>& dropped);
    void place(Entry& e, Place to, Caller* under);
    void unplace(Entry& e);
    Caller* counted_under(const Entry& e) const;
    void recount(Caller& c, int64_t bytes);
    void rehome(Entry& e);
    Caller* find_or_add(std::string_view key);
    void join_shop(Caller& c, std::string_view shop);
    void leave_shop(Caller& c);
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
    // What members' shares protect together (the members' part), at most.
    const uint64_t protected_cap_;
    // Of the part, what a newcomer takes once room is made elsewhere for it.
    uint64_t part_set_aside_ = 0;
    const DropConnections drop_;
    const Now now_;
    size_t connection_limit_ = std::numeric_limits<size_t>::max();
    uint64_t held_ = 0;
    size_t connections_ = 0;
    uint64_t next_caller_ = 0;
    std::array<List, 7> places_{};
    // What is coming (connections that have sent nothing, unfinished
    // requests), in the order it began; of which the heads whole with a
    // large body still to come.
    Line ages_;
    Line far_;
    std::unordered_map<std::string, std::unique_ptr<Caller>, KeyHash, std::equal_to<>> callers_;
    // The callers who hold something, who holds the most first.
    std::set<Caller*, MostFirst> order_;
    // The shops that members named with one serve, and those whose members
    // hold some of the part (a list through the shops' links).
    std::unordered_map<std::string, std::unique_ptr<Shop>, KeyHash, std::equal_to<>> shops_;
    Shop* holding_ = nullptr;
    size_t shops_holding_ = 0;
};

}  // namespace tarveno
