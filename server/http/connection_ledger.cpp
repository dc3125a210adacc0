#include "server/http/connection_ledger.hpp"

#include <algorithm>
#include <utility>

#include "server/http/protection.hpp"

namespace tarveno {

struct ConnectionLedger::Caller {
    std::string key;
    size_t refs = 0;         // entries (as home or caller) and body shares naming it
    uint64_t held = 0;       // bytes of its unfinished requests
    uint64_t kept = 0;       // of which those kept within its share
    uint64_t body = 0;       // bytes of the body budget claimed for it
    uint64_t first_seq = 0;  // its oldest unfinished request's
    List unfinished;         // its unfinished requests, oldest first
    // Its place in the order while it holds something; kept between two
    // places, so that moving it costs no allocation.
    std::set<Caller*, MostFirst>::node_type node;
    bool ordered = false;
};

bool ConnectionLedger::MostFirst::operator()(const Caller* a, const Caller* b) const {
    if (a->held != b->held) return a->held > b->held;
    if (a->first_seq != b->first_seq) return a->first_seq < b->first_seq;
    return std::less<const Caller*>{}(a, b);
}

ConnectionLedger::ConnectionLedger(uint64_t budget, DropConnections drop)
    : budget_(budget),
      share_(std::max<uint64_t>(budget / kShareParts,
                                ConnectionCosts::kConnectionBytes + ConnectionCosts::kRequestBytes)),
      drop_(drop) {}

ConnectionLedger::~ConnectionLedger() = default;

namespace {

void unlink(ConnectionLedger::Entry& e, ConnectionLedger::Entry*& oldest, ConnectionLedger::Entry*& newest) {
    if (e.prev)
        e.prev->next = e.next;
    else
        oldest = e.next;
    if (e.next)
        e.next->prev = e.prev;
    else
        newest = e.prev;
    e.prev = e.next = nullptr;
}

void link_newest(ConnectionLedger::Entry& e, ConnectionLedger::Entry*& oldest,
                 ConnectionLedger::Entry*& newest) {
    e.prev = newest;
    e.next = nullptr;
    if (newest)
        newest->next = &e;
    else
        oldest = &e;
    newest = &e;
}

}  // namespace

bool ConnectionLedger::open(Entry& entry, std::string_view home) {
    std::vector<Dropped> dropped;
    bool fits;
    {
        std::lock_guard lock(mutex_);
        Caller* c = find_or_add(home);
        entry.home = entry.caller = c;
        hold(c);
        hold(c);
        fits = make_room(ConnectionCosts::kConnectionBytes, &entry, true, true, dropped);
        if (fits) {
            held_ += ConnectionCosts::kConnectionBytes;
            entry.charged = ConnectionCosts::kConnectionBytes;
            attach(entry, Place::unfinished);
        } else {
            entry.home = entry.caller = nullptr;
            let_go(c);
            let_go(c);
        }
    }
    if (!dropped.empty()) drop_(dropped);
    return fits;
}

bool ConnectionLedger::begin_request(Entry& entry) {
    return charge(entry, ConnectionCosts::kRequestBytes, true);
}

bool ConnectionLedger::charge(Entry& entry, uint64_t bytes, bool request) {
    std::vector<Dropped> dropped;
    bool fits;
    {
        std::lock_guard lock(mutex_);
        fits = make_room(bytes, &entry, true, true, dropped);
        if (fits) {
            held_ += bytes;
            if (entry.place == Place::unfinished) {
                // Still unfinished since it opened: it keeps its age.
                Caller& c = *entry.caller;
                entry.charged += bytes;
                recount(c, static_cast<int64_t>(bytes));
                if (entry.kept) c.kept += bytes;
            } else {
                detach(entry);
                entry.charged += bytes;
                attach(entry, Place::unfinished);
            }
            entry.requesting = request;
        }
    }
    if (!dropped.empty()) drop_(dropped);
    return fits;
}

void ConnectionLedger::count_under(Entry& entry, std::string_view key, bool named) {
    std::lock_guard lock(mutex_);
    if (entry.place != Place::unfinished) return;
    Caller* to = find_or_add(key);
    if (to != entry.caller) {
        detach(entry);
        hold(to);
        let_go(entry.caller);
        entry.caller = to;
        attach(entry, Place::unfinished);
    }
    if (named && !entry.kept && to->kept + entry.charged <= share_) {
        entry.kept = true;
        to->kept += entry.charged;
    }
}

void ConnectionLedger::mark_member(Entry& entry) {
    std::lock_guard lock(mutex_);
    entry.member = true;
}

void ConnectionLedger::end_request(Entry& entry) {
    std::lock_guard lock(mutex_);
    detach(entry);
    if (entry.requesting) {
        entry.requesting = false;
        entry.charged -= ConnectionCosts::kRequestBytes;
        held_ -= ConnectionCosts::kRequestBytes;
    }
    if (entry.caller != entry.home) {
        hold(entry.home);
        let_go(entry.caller);
        entry.caller = entry.home;
    }
}

void ConnectionLedger::wait_next(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.place == Place::none && entry.charged > 0) attach(entry, Place::idle);
}

void ConnectionLedger::begin_drain(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.charged == 0 || entry.place == Place::unfinished) return;
    detach(entry);
    attach(entry, Place::unfinished);
}

void ConnectionLedger::close(Entry& entry) {
    std::lock_guard lock(mutex_);
    detach(entry);
    held_ -= entry.charged;
    entry.charged = 0;
    entry.requesting = false;
    if (entry.caller) let_go(entry.caller);
    if (entry.home) let_go(entry.home);
    entry.caller = entry.home = nullptr;
}

bool ConnectionLedger::drop_one() {
    std::vector<Dropped> dropped;
    {
        std::lock_guard lock(mutex_);
        if (Entry* e = victim(nullptr, true, false)) drop_entry(*e, dropped);
    }
    if (dropped.empty()) return false;
    drop_(dropped);
    return true;
}

ConnectionLedger::BodyShare ConnectionLedger::claim_body(Entry& entry, uint64_t bytes, uint64_t share) {
    std::lock_guard lock(mutex_);
    Caller* c = entry.caller;
    if (!c || entry.place != Place::unfinished) return {};
    if (c->body > 0 && c->body + bytes > share) return {};
    c->body += bytes;
    hold(c);
    return BodyShare(this, c, bytes);
}

void ConnectionLedger::give_back_body(Caller* c, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    c->body -= bytes;
    let_go(c);
}

ConnectionLedger::BodyShare::BodyShare(BodyShare&& other) noexcept
    : ledger_(other.ledger_), caller_(std::exchange(other.caller_, nullptr)), bytes_(other.bytes_) {}

ConnectionLedger::BodyShare& ConnectionLedger::BodyShare::operator=(BodyShare&& other) noexcept {
    if (this != &other) {
        if (caller_) ledger_->give_back_body(caller_, bytes_);
        ledger_ = other.ledger_;
        caller_ = std::exchange(other.caller_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

ConnectionLedger::BodyShare::~BodyShare() {
    if (caller_) ledger_->give_back_body(caller_, bytes_);
}

uint64_t ConnectionLedger::held() {
    std::lock_guard lock(mutex_);
    return held_;
}

uint64_t ConnectionLedger::held_by(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto it = callers_.find(key);
    return it == callers_.end() ? 0 : it->second->held;
}

size_t ConnectionLedger::callers() {
    std::lock_guard lock(mutex_);
    return callers_.size();
}

// Drops connections (`self` aside) until `bytes` more fit, or nothing is left
// to drop (mutex held).
bool ConnectionLedger::make_room(uint64_t bytes, const Entry* self, bool idle_too, bool members_too,
                                 std::vector<Dropped>& dropped) {
    while (held_ + bytes > budget_) {
        Entry* e = victim(self, idle_too, members_too);
        if (!e) break;
        drop_entry(*e, dropped);
    }
    return held_ + bytes <= budget_;
}

// The next connection to drop (mutex held): the oldest unfinished request
// that is not kept, of the caller who holds the most; then the longest idle
// connection of a stranger; then of a member.
ConnectionLedger::Entry* ConnectionLedger::victim(const Entry* self, bool idle_too, bool members_too) {
    for (Caller* c : order_) {
        for (Entry* e = c->unfinished.oldest; e; e = e->next)
            if (e != self && !e->kept) return e;
    }
    if (!idle_too) return nullptr;
    for (Entry* e = idle_.oldest; e; e = e->next)
        if (e != self && !e->member) return e;
    if (!members_too) return nullptr;
    for (Entry* e = idle_.oldest; e; e = e->next)
        if (e != self) return e;
    return nullptr;
}

void ConnectionLedger::drop_entry(Entry& e, std::vector<Dropped>& dropped) {
    dropped.push_back(Dropped{e.owner, e.worker});
    detach(e);
    held_ -= e.charged;
    e.charged = 0;
    e.requesting = false;
    if (e.caller != e.home) {
        hold(e.home);
        let_go(e.caller);
        e.caller = e.home;
    }
}

// Puts a detached entry at the newest end of its list (mutex held).
void ConnectionLedger::attach(Entry& e, Place to) {
    e.place = to;
    if (to == Place::idle) {
        link_newest(e, idle_.oldest, idle_.newest);
        return;
    }
    Caller& c = *e.caller;
    e.seq = ++next_seq_;
    const bool was_empty = c.unfinished.oldest == nullptr;
    link_newest(e, c.unfinished.oldest, c.unfinished.newest);
    if (was_empty) {
        // Its first request: the caller's age is this one's.
        if (c.ordered) {
            c.node = order_.extract(&c);
            c.ordered = false;
        }
        c.first_seq = e.seq;
    }
    recount(c, static_cast<int64_t>(e.charged));
}

// Takes an entry out of its list (mutex held).
void ConnectionLedger::detach(Entry& e) {
    if (e.place == Place::idle) {
        unlink(e, idle_.oldest, idle_.newest);
    } else if (e.place == Place::unfinished) {
        Caller& c = *e.caller;
        const bool was_oldest = c.unfinished.oldest == &e;
        if (was_oldest && c.ordered) {
            c.node = order_.extract(&c);
            c.ordered = false;
        }
        unlink(e, c.unfinished.oldest, c.unfinished.newest);
        if (was_oldest) c.first_seq = c.unfinished.oldest ? c.unfinished.oldest->seq : 0;
        if (e.kept) c.kept -= e.charged;
        e.kept = false;
        recount(c, -static_cast<int64_t>(e.charged));
    }
    e.place = Place::none;
}

// Changes what a caller's unfinished requests hold, and his place in the
// order with it (mutex held).
void ConnectionLedger::recount(Caller& c, int64_t bytes) {
    if (c.ordered) {
        c.node = order_.extract(&c);
        c.ordered = false;
    }
    c.held = static_cast<uint64_t>(static_cast<int64_t>(c.held) + bytes);
    if (c.held == 0) return;
    if (c.node.empty()) {
        order_.insert(&c);
    } else {
        order_.insert(std::move(c.node));
    }
    c.ordered = true;
}

ConnectionLedger::Caller* ConnectionLedger::find_or_add(std::string_view key) {
    auto it = callers_.find(key);
    if (it != callers_.end()) return it->second.get();
    auto c = std::make_unique<Caller>();
    c->key = std::string(key);
    Caller* raw = c.get();
    callers_.emplace(raw->key, std::move(c));
    return raw;
}

void ConnectionLedger::hold(Caller* c) {
    ++c->refs;
}

// A caller that nobody names any more is forgotten (mutex held).
void ConnectionLedger::let_go(Caller* c) {
    if (--c->refs > 0) return;
    if (c->ordered) order_.erase(c);
    callers_.erase(callers_.find(std::string_view(c->key)));
}

}  // namespace tarveno
