// server/http/connection_ledger.hpp
// What open connections and their unfinished requests hold, against one bound
// for the whole server, shared out among the callers behind them, with the
// callers' shares of the body budget.
#pragma once

#include <cstdint>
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
// kRequestBytes more, against one bound (GuardLimits::connection_budget).
//
// Every unfinished request counts under a caller: the address of its
// connection while its head comes; once the head is read and the request
// waits for its body, the member that a check named (a cloud account, a local
// session), or else the stranger's key (the forwarding header's where the
// rate limit trusts one). A named request is kept only within its caller's
// share of the bound; past it, it counts as a stranger's.
//
// When a new cost does not fit, room is made from the caller who holds the
// most, his oldest requests first, never one kept within its share; only when
// no caller has one left to give, connections waiting between two requests
// go, the longest idle first, those on which a member was served last of
// all. A connection whose request is being answered is never dropped. When
// none is left to drop, the newcomer is refused.
//
// The ledger does not end connections itself: the dropped ones are handed,
// outside its lock, to the function given at construction, with the owner
// and the worker that the connection registered.
class ConnectionLedger {
  public:
    // A caller: what his unfinished requests hold in the ledger, and his
    // bodies in the body budget.
    struct Caller;
    enum class Place { none, unfinished, idle };
    // A connection's place in the ledger; it lives in its connection, which
    // sets `owner` and `worker` before opening.
    struct Entry {
        Entry* prev = nullptr;
        Entry* next = nullptr;
        Place place = Place::none;
        bool kept = false;         // named, within its caller's share: never dropped
        bool member = false;       // a member was served on it: dropped last when idle
        bool requesting = false;   // a request of it is unfinished
        uint64_t charged = 0;      // what the connection counts now
        uint64_t seq = 0;          // when it became unfinished, in the ledger's count
        Caller* home = nullptr;    // the connection's address
        Caller* caller = nullptr;  // whom the unfinished request counts under
        std::weak_ptr<void> owner;
        void* worker = nullptr;
    };
    struct Dropped {
        std::weak_ptr<void> owner;
        void* worker = nullptr;
    };
    using DropConnections = void (*)(std::vector<Dropped>&);

    // One caller's unfinished requests are kept within this part of the bound.
    static constexpr uint64_t kShareParts = 32;

    ConnectionLedger(uint64_t budget, DropConnections drop);
    ~ConnectionLedger();
    ConnectionLedger(const ConnectionLedger&) = delete;
    ConnectionLedger& operator=(const ConnectionLedger&) = delete;

    // A new connection from `home` (its address key), unfinished until its
    // first request is read; false (nothing counted) when it cannot be held.
    bool open(Entry& entry, std::string_view home);
    // A request's first bytes came; false when it cannot be held.
    bool begin_request(Entry& entry);
    // The unfinished request waits for its body: it counts under `key`, kept
    // when `named` and its caller's share has room for it.
    void count_under(Entry& entry, std::string_view key, bool named);
    // A member's request was answered on the connection.
    void mark_member(Entry& entry);
    // The request was read (or will not be): its cost ends, and the
    // connection is kept while the request is answered.
    void end_request(Entry& entry);
    // The connection, answered, waits for its client's next request.
    void wait_next(Entry& entry);
    // The connection drains a body that nobody reads.
    void begin_drain(Entry& entry);
    // The connection ends: what it counted is given back (nothing when it
    // was dropped).
    void close(Entry& entry);
    // Drops one connection, an unfinished one or a stranger's idle one, as
    // room is made (the listener ran out of descriptors); false when none
    // could go.
    bool drop_one();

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

    // What all connections hold, and a caller's unfinished requests (tests).
    uint64_t held();
    uint64_t held_by(std::string_view key);
    size_t callers();
    uint64_t share() const { return share_; }

  private:
    struct List {
        Entry* oldest = nullptr;
        Entry* newest = nullptr;
    };
    struct MostFirst {
        bool operator()(const Caller* a, const Caller* b) const;
    };
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    bool charge(Entry& entry, uint64_t bytes, bool request);
    bool make_room(uint64_t bytes, const Entry* self, bool idle_too, bool members_too,
                   std::vector<Dropped>& dropped);
    Entry* victim(const Entry* self, bool idle_too, bool members_too);
    void drop_entry(Entry& e, std::vector<Dropped>& dropped);
    void attach(Entry& e, Place to);
    void detach(Entry& e);
    void recount(Caller& c, int64_t bytes);
    Caller* find_or_add(std::string_view key);
    void hold(Caller* c);
    void let_go(Caller* c);
    void give_back_body(Caller* c, uint64_t bytes);

    std::mutex mutex_;
    const uint64_t budget_;
    const uint64_t share_;
    const DropConnections drop_;
    uint64_t held_ = 0;
    uint64_t next_seq_ = 0;
    List idle_;
    std::unordered_map<std::string, std::unique_ptr<Caller>, KeyHash, std::equal_to<>> callers_;
    // The callers whose unfinished requests hold something, who holds the
    // most first (the oldest request first among equals).
    std::set<Caller*, MostFirst> order_;
};

}  // namespace tarveno
