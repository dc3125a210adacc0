#include "server/http/connection_ledger.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#include <algorithm>
#include <utility>

#include "server/http/protection.hpp"

namespace tarveno {

// A shop's members who hold some of the members' part are listed through
// their `next_holder`; the shops that hold some, through their `next`.
struct ConnectionLedger::Shop {
    std::string key;            // empty for a member who is a shop of his own
    size_t refs = 0;            // members named with it (a shop of several)
    uint64_t part = 0;          // bytes of the members' part that its members hold
    uint64_t giving = 0;        // of which chosen to give their room, not given yet
    size_t holders = 0;         // of its members, those who hold some
    Caller* first_holder = nullptr;
    Shop* prev = nullptr;
    Shop* next = nullptr;
};

struct ConnectionLedger::Caller {
    std::string key;
    size_t refs = 0;        // entries (as home, caller or member) and body shares naming it
    uint64_t number = 0;    // in the order callers came, among equals
    uint64_t held = 0;      // bytes of what counts under him
    uint64_t requests = 0;  // of which his unfinished requests
    uint64_t body = 0;      // bytes of the body budget claimed for it
    uint64_t going = 0;     // bytes of what counts under him chosen to go, not gone yet
    List quiet;             // his connections that sent nothing or are kept for him, oldest first
    List unfinished;        // his unfinished requests, oldest first
    // Its place in the order while it holds something; kept between two
    // places, so that moving it costs no allocation.
    std::set<Caller*, MostFirst>::node_type node;
    bool ordered = false;
    // A member: what he holds in the members' part (his requests named and
    // his kept connections), and the shop he serves (his own unless named
    // with one).
    uint64_t part = 0;
    uint64_t giving = 0;  // of which chosen to give their room, not given yet
    Shop own_shop;
    Shop* shop = &own_shop;
    Caller* prev_holder = nullptr;
    Caller* next_holder = nullptr;
};

bool ConnectionLedger::MostFirst::operator()(const Caller* a, const Caller* b) const {
    if (a->held != b->held) return a->held > b->held;
    return a->number < b->number;
}

void ConnectionLedger::Line::push(Entry& e, Link Entry::*link) {
    Link& l = e.*link;
    l.prev = newest;
    l.next = nullptr;
    if (newest)
        (newest->*link).next = &e;
    else
        oldest = &e;
    newest = &e;
}

void ConnectionLedger::Line::remove(Entry& e, Link Entry::*link) {
    Link& l = e.*link;
    if (l.prev)
        (l.prev->*link).next = l.next;
    else
        oldest = l.next;
    if (l.next)
        (l.next->*link).prev = l.prev;
    else
        newest = l.prev;
    l.prev = l.next = nullptr;
}

void ConnectionLedger::Line::insert_after(Entry* before, Entry& e, Link Entry::*link) {
    Link& l = e.*link;
    l.prev = before;
    l.next = before ? (before->*link).next : oldest;
    if (l.next)
        (l.next->*link).prev = &e;
    else
        newest = &e;
    if (before)
        (before->*link).next = &e;
    else
        oldest = &e;
}

void ConnectionLedger::List::insert_by_last(Entry& e, Link Entry::*link) {
    Entry* before = newest;
    while (before && before->last > e.last) before = (before->*link).prev;
    Line::insert_after(before, e, link);
    bytes += e.charged;
    ++count;
}

void ConnectionLedger::List::push(Entry& e, Link Entry::*link) {
    Line::push(e, link);
    bytes += e.charged;
    ++count;
}

void ConnectionLedger::List::remove(Entry& e, Link Entry::*link) {
    Line::remove(e, link);
    bytes -= e.charged;
    --count;
}

namespace {

constexpr uint64_t kHeld = ConnectionCosts::kConnectionBytes + ConnectionCosts::kRequestBytes;

size_t index_of(ConnectionLedger::Place p) {
    return static_cast<size_t>(p);
}

// The kernel's states of a TCP connection (its `tcpi_state`) that follow the
// peer's end of stream, and the one of a connection that is over.
constexpr uint8_t kTcpTimeWait = 6, kTcpClose = 7, kTcpCloseWait = 8, kTcpLastAck = 9, kTcpClosing = 11;

// The bytes that the socket received beyond the `taken` bytes that its
// worker took from it: the kernel's count of bytes received less `taken`,
// or, on a socket that keeps no such count (not TCP), the bytes that wait
// unread in it. The kernel counts the client's end of stream as a byte: it
// is not one, and a connection that is over brings nothing.
uint64_t bytes_come(int socket, uint64_t taken) {
    if (socket < 0) return 0;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
        size >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        uint64_t received = info.tcpi_bytes_received;
        switch (info.tcpi_state) {
            case kTcpClose:
                return 0;
            case kTcpCloseWait:
            case kTcpLastAck:
            case kTcpClosing:
            case kTcpTimeWait:
                if (received > 0) --received;
                break;
            default:
                break;
        }
        return received > taken ? received - taken : 0;
    }
    int n = 0;
    return ::ioctl(socket, FIONREAD, &n) == 0 && n > 0 ? static_cast<uint64_t>(n) : 0;
}

}  // namespace

ConnectionLedger::ConnectionLedger(uint64_t budget, DropConnections drop, Now now)
    : budget_(budget),
      share_(std::max<uint64_t>(
          std::min<uint64_t>(std::max<uint64_t>(budget / kShareParts, kShareFloorRequests * kHeld), budget),
          kHeld)),
      protected_cap_(budget - budget / 4),
      drop_(drop),
      now_(now) {}

ConnectionLedger::~ConnectionLedger() = default;

bool ConnectionLedger::open(Entry& entry, std::string_view home) {
    std::vector<Dropped> dropped;
    bool fits;
    {
        std::lock_guard lock(mutex_);
        Caller* c = find_or_add(home);
        entry.home = entry.caller = c;
        hold(c);
        hold(c);
        fits = make_room(need(ConnectionCosts::kConnectionBytes, 1), &entry, Reach::stranger, dropped);
        if (fits) {
            held_ += ConnectionCosts::kConnectionBytes;
            ++connections_;
            entry.charged = ConnectionCosts::kConnectionBytes;
            place(entry, Place::silent, c);
        } else {
            entry.home = entry.caller = nullptr;
            let_go(c);
            let_go(c);
        }
    }
    if (!dropped.empty()) drop_(dropped);
    return fits;
}

bool ConnectionLedger::begin_request(Entry& entry, uint64_t bytes, bool near_end) {
    bytes = std::max(bytes, ConnectionCosts::kHeadStartBytes);
    std::vector<Dropped> dropped;
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        // A dropped connection is on its way out.
        if (entry.charged > 0 && !entry.requesting) {
            // The next request on a connection kept for a member is his
            // until its head says otherwise: its room in the members' part is
            // set aside while room is made for it in the bound.
            const uint64_t own = in_part(entry) ? 0 : entry.charged;
            const bool members = members_request(entry, bytes);
            part_set_aside_ = members ? own + bytes : 0;
            const bool fits = make_room(need(bytes, 0), &entry, members ? Reach::member : Reach::stranger, dropped);
            part_set_aside_ = 0;
            if (fits) {
                // A connection that has sent nothing keeps its place among
                // what is coming: its request began when it opened.
                unplace(entry);
                if (members) {
                    count_for(entry, entry.member);
                } else {
                    rehome(entry);
                }
                entry.request = bytes;
                entry.charged += entry.request;
                held_ += entry.request;
                entry.requesting = true;
                place(entry, members ? Place::named : Place::arriving, entry.caller);
                mark_far(entry, near_end);
                held = true;
            }
        }
    }
    if (!dropped.empty()) drop_(dropped);
    return held;
}

bool ConnectionLedger::grow(Entry& entry, uint64_t bytes, bool near_end) {
    std::vector<Dropped> dropped;
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        if (entry.charged > 0 && entry.requesting) {
            // A member's request grows within what members' shares protect,
            // or goes on as a stranger's.
            const uint64_t more = bytes > entry.request ? bytes - entry.request : 0;
            const bool members =
                entry.place == Place::named && make_part_room(*entry.caller, &entry, more, true);
            part_set_aside_ = members ? more : 0;
            if (bytes <= entry.request) {
                held = true;
            } else if (make_room(need(more, 0), &entry, members ? Reach::member : Reach::stranger, dropped)) {
                Place at = entry.place;
                Caller* under = counted_under(entry);
                unplace(entry);
                if (at == Place::named && !members) {
                    rehome(entry);
                    at = Place::arriving;
                    under = entry.caller;
                }
                held_ += more;
                entry.charged += more;
                entry.request = bytes;
                if (at != Place::none) place(entry, at, under);
                held = true;
            }
            part_set_aside_ = 0;
            if (held) mark_far(entry, near_end);
        }
    }
    if (!dropped.empty()) drop_(dropped);
    return held;
}

bool ConnectionLedger::count_under(Entry& entry, std::string_view key, bool named,
                                   std::string_view stranger, bool body_waits, std::string_view shop) {
    std::lock_guard lock(mutex_);
    if (entry.place != Place::arriving && entry.place != Place::waiting && entry.place != Place::named)
        return false;
    unplace(entry);
    Place to = body_waits ? Place::waiting : Place::arriving;
    Caller* c = nullptr;
    if (named) {
        Caller* member = find_or_add(key);
        hold(member);
        join_shop(*member, shop);
        if (member->requests + entry.charged <= share_ && make_part_room(*member, &entry, entry.charged, true)) {
            to = Place::named;
            c = member;
        }
        count_for(entry, c ? c : find_or_add(stranger));
        let_go(member);
    } else {
        count_for(entry, find_or_add(key));
    }
    place(entry, to, entry.caller);
    return to == Place::named;
}

void ConnectionLedger::receive_body(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.place != Place::waiting) return;
    unplace(entry);
    place(entry, Place::arriving, entry.caller);
}

void ConnectionLedger::received(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.place != Place::arriving && entry.place != Place::named) return;
    requeue(entry, now_());
}

// An entry that was heard of later than its place in its lists says (bytes
// came, or its worker began to wait for its client later): last heard at
// `last`, back in its place's list where that time puts it (the list stays
// in the order of last bytes, whatever order entries are heard in), and at
// the newest end of its caller's (mutex held).
void ConnectionLedger::requeue(Entry& e, Clock::time_point last) {
    if (Caller* c = counted_under(e)) {
        const bool unfinished = e.place == Place::waiting || e.place == Place::arriving || e.place == Place::named;
        List& own = unfinished ? c->unfinished : c->quiet;
        own.remove(e, &Entry::own);
        own.push(e, &Entry::own);
    }
    List& l = places_[index_of(e.place)];
    l.remove(e, &Entry::ranks);
    e.last = last;
    l.insert_by_last(e, &Entry::ranks);
}

void ConnectionLedger::mark_member(Entry& entry, std::string_view key, std::string_view shop) {
    std::lock_guard lock(mutex_);
    if (entry.member) return;
    entry.member = find_or_add(key);
    hold(entry.member);
    join_shop(*entry.member, shop);
}


void ConnectionLedger::end_request(Entry& entry) {
    std::lock_guard lock(mutex_);
    unplace(entry);
    leave_line(entry);
    if (entry.requesting) {
        entry.requesting = false;
        entry.charged -= entry.request;
        held_ -= entry.request;
        entry.request = 0;
    }
    rehome(entry);
}

void ConnectionLedger::wait_next(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.place != Place::none || entry.charged == 0) return;
    if (kept_for_member(entry)) {
        place(entry, Place::member_idle, entry.member);
    } else {
        place(entry, Place::idle, nullptr);
    }
}

void ConnectionLedger::begin_drain(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.charged == 0 || entry.requesting) return;
    unplace(entry);
    entry.draining = true;
    place(entry, Place::idle, nullptr);
}

void ConnectionLedger::close(Entry& entry) {
    std::lock_guard lock(mutex_);
    unplace(entry);
    leave_line(entry);
    if (entry.charged > 0) {
        held_ -= entry.charged;
        --connections_;
        entry.charged = 0;
    }
    entry.request = 0;
    entry.requesting = false;
    entry.draining = false;
    for (Caller** c : {&entry.caller, &entry.home, &entry.member}) {
        if (*c) let_go(*c);
        *c = nullptr;
    }
}

bool ConnectionLedger::take_back(Entry& entry) {
    std::vector<Dropped> dropped;
    bool fits = false;
    {
        std::lock_guard lock(mutex_);
        if (entry.charged > 0 || entry.place != Place::none || !entry.home || !hear(entry).progress) return false;
        const bool members = members_request(entry, ConnectionCosts::kConnectionBytes);
        part_set_aside_ = members ? ConnectionCosts::kConnectionBytes : 0;
        fits = make_room(need(ConnectionCosts::kConnectionBytes, 1), &entry,
                         members ? Reach::member : Reach::stranger, dropped);
        part_set_aside_ = 0;
        if (fits) {
            held_ += ConnectionCosts::kConnectionBytes;
            ++connections_;
            entry.charged = ConnectionCosts::kConnectionBytes;
            if (members) count_for(entry, entry.member);
            place(entry, members ? Place::named : Place::arriving, entry.caller);
        }
    }
    if (!dropped.empty()) drop_(dropped);
    return fits;
}

void ConnectionLedger::limit_connections(size_t connections) {
    std::lock_guard lock(mutex_);
    connection_limit_ = connections;
}

size_t ConnectionLedger::short_of_descriptors(size_t fewer) {
    std::vector<Dropped> dropped;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < fewer; ++i) {
            Entry* e = victim(nullptr, Reach::no_progress);
            if (!e) break;
            drop_entry(*e, dropped);
        }
        // The bound learnt stays: the descriptors that the process needs
        // besides its connections are more than it was told.
        connection_limit_ = std::min(connection_limit_, connections_);
    }
    if (!dropped.empty()) drop_(dropped);
    return dropped.size();
}

ConnectionLedger::BodyShare ConnectionLedger::claim_body(Entry& entry, uint64_t bytes, uint64_t share) {
    std::lock_guard lock(mutex_);
    Caller* c = entry.caller;
    if (!c || (entry.place != Place::waiting && entry.place != Place::arriving && entry.place != Place::named))
        return {};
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

uint64_t ConnectionLedger::protected_bytes() {
    std::lock_guard lock(mutex_);
    return places_[index_of(Place::named)].bytes + places_[index_of(Place::member_idle)].bytes;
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

size_t ConnectionLedger::shops() {
    std::lock_guard lock(mutex_);
    return shops_.size();
}

size_t ConnectionLedger::connections() {
    std::lock_guard lock(mutex_);
    return connections_;
}

size_t ConnectionLedger::connection_limit() {
    std::lock_guard lock(mutex_);
    return connection_limit_;
}

// What must go for `bytes` and `connections` more to fit (mutex held).
ConnectionLedger::Need ConnectionLedger::need(uint64_t bytes, size_t connections) const {
    Need n;
    if (held_ + bytes > budget_) n.bytes = held_ + bytes - budget_;
    if (connections_ + connections > connection_limit_)
        n.connections = connections_ + connections - connection_limit_;
    return n;
}

// Drops connections (`self` aside) within `reach`, in the ledger's order,
// until the need is met; drops nothing when what may go, counted as the
// victims it would be, cannot meet it (mutex held).
bool ConnectionLedger::make_room(Need n, const Entry* self, Reach reach, std::vector<Dropped>& dropped) {
    if (n.met()) return true;
    // Every connection in a list that the newcomer reaches may go, `self`
    // aside. (A request found waiting on the way may leave that reach, and a
    // stranger's newcomer leaves the requests that the server handles: then
    // what went made no progress.)
    auto reached = [reach](Place p) {
        if (p == Place::none) return false;
        if (p == Place::named) return reach == Reach::member;
        if (p == Place::member_idle) return reach != Reach::stranger;
        return true;
    };
    uint64_t bytes = 0;
    size_t count = 0;
    for (size_t p = 0; p < places_.size(); ++p) {
        if (!reached(static_cast<Place>(p))) continue;
        bytes += places_[p].bytes;
        count += places_[p].count;
    }
    if (reached(self->place)) {
        bytes -= self->charged;
        --count;
    }
    // A caller past his share may lose anything he holds (counted twice at
    // most: this only tells when to try).
    if (reach == Reach::stranger) {
        for (const Caller* c : order_) {
            if (c->held <= share_) break;
            bytes += c->held;
            count += c->quiet.count + c->unfinished.count;
        }
    }
    if (bytes < n.bytes || count < n.connections) return false;
    // What goes is chosen in the ledger's order before anything goes, each
    // counted as the room it gives (and off its caller's holding), so that
    // nothing goes for a newcomer that is then refused.
    std::vector<std::pair<Entry*, Caller*>> going;
    while (!n.met()) {
        Entry* e = victim(self, reach);
        if (!e) break;
        Caller* c = counted_under(*e);
        e->chosen = true;
        if (c) c->going += e->charged;
        going.emplace_back(e, c);
        n.bytes -= std::min(n.bytes, e->charged);
        n.connections -= std::min<size_t>(n.connections, 1);
    }
    for (auto [e, c] : going) {
        e->chosen = false;
        if (c) c->going -= e->charged;
    }
    if (!n.met()) return false;
    for (auto [e, c] : going) drop_entry(*e, dropped);
    return true;
}

// Whether an entry stays out of the choice of what goes: the newcomer
// itself, or one chosen to go already.
static bool passed_over(const ConnectionLedger::Entry* e, const ConnectionLedger::Entry* self) {
    return e == self || e->chosen;
}

// Whether the connection's next request, holding `more` besides the
// connection, is a member's: one was served on it, he holds no more than his
// share, and room is made for it in the members' part (mutex held).
bool ConnectionLedger::members_request(Entry& e, uint64_t more) {
    if (!e.member) return false;
    // A connection in the part counts under him, and in it, already.
    const uint64_t own = in_part(e) ? 0 : e.charged;
    return e.member->held + own <= share_ && make_part_room(*e.member, &e, own + more, true);
}

// Whether a connection answered for its member is kept for him, between two
// requests: within his share, his kKeptPerMember, and the members' part
// (mutex held).
bool ConnectionLedger::kept_for_member(Entry& e) {
    return e.member && e.member->held + e.charged <= share_ && e.member->quiet.count < kKeptPerMember &&
           make_part_room(*e.member, &e, e.charged, false);
}

// Whether the entry counts in the members' part: a request named, or a
// connection kept for a member.
bool ConnectionLedger::in_part(const Entry& e) {
    return e.place == Place::named || e.place == Place::member_idle;
}

// Whether `more` bytes fit in the members' part, besides what was set aside
// in it for a newcomer (mutex held).
bool ConnectionLedger::part_fits(uint64_t more) const {
    return places_[index_of(Place::named)].bytes + places_[index_of(Place::member_idle)].bytes +
               part_set_aside_ + more <=
           protected_cap_;
}

// A shop's fair part: the members' part shared equally among the shops that
// hold some of it, the shop of `joining` (a member about to take some)
// counted among them (mutex held).
uint64_t ConnectionLedger::shop_part(const Caller& joining) const {
    return protected_cap_ / (shops_holding_ + (joining.shop->part == 0 ? 1 : 0));
}

// A member's fair part in `shop`: its fair part shared equally among those
// of its members who hold some, `joining` counted among them (mutex held).
uint64_t ConnectionLedger::member_part(const Shop& shop, const Caller& joining) const {
    const size_t members = shop.holders + (&shop == joining.shop && joining.part == 0 ? 1 : 0);
    return shop_part(joining) / std::max<size_t>(members, 1);
}

// Makes `more` bytes of `member`'s fit in the members' part, when they do
// not, as the header says; whether they fit (mutex held). What gives its
// room is chosen before any gives it, so that nothing of another member's
// leaves the part for bytes that do not fit then. `own_kept`: his own kept
// connections may give their room (for a request of his).
bool ConnectionLedger::make_part_room(Caller& member, const Entry* self, uint64_t more, bool own_kept) {
    if (part_fits(more)) return true;
    std::vector<Entry*> giving;
    uint64_t given = 0;
    while (!part_fits(more - std::min(more, given))) {
        Entry* e = part_victim(member, self, more, own_kept);
        if (!e) break;
        Caller* c = counted_under(*e);
        e->chosen = true;
        c->giving += e->charged;
        c->shop->giving += e->charged;
        given += e->charged;
        giving.push_back(e);
    }
    const bool fits = part_fits(more - std::min(more, given));
    for (Entry* e : giving) {
        Caller* c = counted_under(*e);
        e->chosen = false;
        c->giving -= e->charged;
        c->shop->giving -= e->charged;
    }
    // A request that does not fit even so still takes his own kept
    // connections' room: as a stranger's it may then take them as a
    // newcomer would.
    for (Entry* e : giving)
        if (fits || counted_under(*e) == &member) leave_part(*e);
    return fits;
}

// What gives its room in the members' part for `more` bytes of `member`'s,
// what was chosen already set aside: when he is within his fair part, the
// oldest kept connection, else the oldest request, of the member furthest
// past his fair part in the shop furthest past its own; else, with
// `own_kept`, his own oldest kept connection (`self` aside); none when
// nothing may (mutex held).
ConnectionLedger::Entry* ConnectionLedger::part_victim(Caller& member, const Entry* self, uint64_t more,
                                                       bool own_kept) {
    auto keeps = [](const auto& holder) { return holder.part - holder.giving; };
    if (keeps(member) + more <= member_part(*member.shop, member)) {
        const uint64_t fair_shop = shop_part(member);
        Shop* furthest = nullptr;
        uint64_t furthest_by = 0;
        for (Shop* s = holding_; s; s = s->next) {
            const uint64_t holds = keeps(*s) + (s == member.shop ? more : 0);
            if (holds > fair_shop && holds - fair_shop > furthest_by) {
                furthest = s;
                furthest_by = holds - fair_shop;
            }
        }
        Caller* past = nullptr;
        if (furthest) {
            const uint64_t fair = member_part(*furthest, member);
            uint64_t past_by = 0;
            for (Caller* c = furthest->first_holder; c; c = c->next_holder) {
                if (c != &member && keeps(*c) > fair && keeps(*c) - fair > past_by) {
                    past = c;
                    past_by = keeps(*c) - fair;
                }
            }
        }
        if (past) {
            for (const List* l : {&past->quiet, &past->unfinished})
                for (Entry* e = l->oldest; e; e = e->own.next)
                    if (!passed_over(e, self) && in_part(*e)) return e;
        }
    }
    if (own_kept)
        for (Entry* e = member.quiet.oldest; e; e = e->own.next)
            if (!passed_over(e, self) && e->place == Place::member_idle) return e;
    return nullptr;
}

// The entry gives its room in the members' part: a kept connection becomes
// a stranger's idle one, a request counts as a stranger's (mutex held).
void ConnectionLedger::leave_part(Entry& e) {
    const bool request = e.place == Place::named;
    unplace(e);
    if (request) {
        rehome(e);
        place(e, Place::arriving, e.caller);
    } else {
        place(e, Place::idle, nullptr);
    }
}

// What a member holds in the members' part changes by `bytes`, his shop's
// with it, and the lists of those who hold some follow (mutex held).
void ConnectionLedger::add_part(Caller& c, int64_t bytes) {
    Shop& s = *c.shop;
    const bool held_some = c.part > 0;
    c.part = static_cast<uint64_t>(static_cast<int64_t>(c.part) + bytes);
    s.part = static_cast<uint64_t>(static_cast<int64_t>(s.part) + bytes);
    if (!held_some && c.part > 0) {
        c.prev_holder = nullptr;
        c.next_holder = s.first_holder;
        if (s.first_holder) s.first_holder->prev_holder = &c;
        s.first_holder = &c;
        if (s.holders++ == 0) {
            s.prev = nullptr;
            s.next = holding_;
            if (holding_) holding_->prev = &s;
            holding_ = &s;
            ++shops_holding_;
        }
    } else if (held_some && c.part == 0) {
        if (c.prev_holder) {
            c.prev_holder->next_holder = c.next_holder;
        } else {
            s.first_holder = c.next_holder;
        }
        if (c.next_holder) c.next_holder->prev_holder = c.prev_holder;
        c.prev_holder = c.next_holder = nullptr;
        if (--s.holders == 0) {
            if (s.prev) {
                s.prev->next = s.next;
            } else {
                holding_ = s.next;
            }
            if (s.next) s.next->prev = s.prev;
            s.prev = s.next = nullptr;
            --shops_holding_;
        }
    }
}

// The taken bytes are read before the kernel's count, and the worker's
// listening after: a worker that took the bytes the kernel counted marked
// its turn before, so that a connection whose bytes are being handled is
// never heard as silent.
ConnectionLedger::Hearing ConnectionLedger::hear(const Entry& e) {
    const uint64_t taken = e.taken.load(std::memory_order_acquire);
    const bool come = bytes_come(e.socket, taken) > 0;
    const int64_t listened = e.listened.load(std::memory_order_acquire);
    if (listened == Entry::kHandling) return {true, true, {}};
    if (come) return {true, false, {}};
    return {false, false, std::max(e.last, Clock::time_point(Clock::duration(listened)))};
}

// Whether an entry that waits (a connection that sent nothing, an idle one)
// has its next bytes come, unhandled by its worker: then it is a request
// arriving, moved among those, a member's with the named ones (mutex held).
// A connection that drains is never one.
bool ConnectionLedger::request_waits(Entry& e) {
    if (e.draining || !hear(e).progress) return false;
    // Found on the way of making room: a member's only within what is free
    // in the part (room made for the newcomer set aside).
    const uint64_t own = in_part(e) ? 0 : e.charged;
    const bool members = e.member && e.member->held + own <= share_ && part_fits(own);
    unplace(e);
    if (members) {
        count_for(e, e.member);
    } else {
        rehome(e);
    }
    place(e, members ? Place::named : Place::arriving, e.caller);
    return true;
}

// The next connection to drop within `reach`, `self` and those chosen
// already aside, in the order of the header's steps (mutex held).
ConnectionLedger::Entry* ConnectionLedger::victim(const Entry* self, Reach reach) {
    if (Entry* e = past_share(self)) return e;
    // Strangers' requests whose body waits for room.
    for (Entry* e = places_[index_of(Place::waiting)].oldest; e; e = e->ranks.next)
        if (!passed_over(e, self)) return e;
    if (Entry* e = stalled(self, reach)) return e;
    if (Entry* e = idle_one(self, Place::idle)) return e;
    // Out of descriptors, only what makes no progress goes: members' kept
    // connections too, but no request.
    if (reach == Reach::no_progress) return idle_one(self, Place::member_idle);
    if (Entry* e = longest_coming(self, reach)) return e;
    // A stranger's newcomer never takes what the server handles, nor a
    // member's room.
    if (reach == Reach::stranger) return nullptr;
    if (Entry* e = slowest_first(self, Place::arriving)) return e;
    if (Entry* e = idle_one(self, Place::member_idle)) return e;
    return slowest_first(self, Place::named);
}

// A caller past his share, the one furthest past it once what was chosen
// is set aside: his quiet connections, then his requests, the oldest first.
// Moving an entry recounts its caller, whose place in `order_` is then taken
// anew: the walk of the callers starts again (each move leaves one waiting
// connection fewer) (mutex held).
ConnectionLedger::Entry* ConnectionLedger::past_share(const Entry* self) {
    for (bool moved = true; moved;) {
        moved = false;
        std::vector<Caller*> past;
        for (Caller* c : order_) {
            if (c->held <= share_) break;
            if (c->held - c->going > share_) past.push_back(c);
        }
        std::stable_sort(past.begin(), past.end(),
                         [](const Caller* a, const Caller* b) { return a->held - a->going > b->held - b->going; });
        for (auto it = past.begin(); it != past.end() && !moved; ++it) {
            Caller* c = *it;
            for (const List* l : {&c->quiet, &c->unfinished}) {
                Entry* e = l->oldest;
                while (e && passed_over(e, self)) e = e->own.next;
                if (!e) continue;
                if (l == &c->unfinished || !request_waits(*e)) return e;
                moved = true;
                break;
            }
        }
    }
    return nullptr;
}

// What has sent nothing, or nothing more, for longer than a round trip: the
// oldest last byte first. Out of descriptors, a connection that has sent
// nothing at all goes whatever its age (mutex held).
ConnectionLedger::Entry* ConnectionLedger::stalled(const Entry* self, Reach reach) {
    const Clock::time_point now = now_();
    const Clock::time_point stalled_at = now - kStalledAfter;
    // The entry of a list that has received nothing for the longest time
    // before `since` (in the order of last bytes). One whose bytes came
    // unhandled, or that its worker handles, makes progress: a request goes
    // to the newest end, a connection that had sent nothing becomes a request
    // arriving; one whose worker began to wait for it later than its place
    // says is heard as quiet since then and goes to the newest end.
    auto first_stalled = [&](Place p, Clock::time_point since) -> Entry* {
        Entry* const newest = places_[index_of(p)].newest;
        for (Entry* e = places_[index_of(p)].oldest; e && e->last <= since;) {
            Entry* next = e == newest ? nullptr : e->ranks.next;
            if (!passed_over(e, self)) {
                const Hearing h = hear(*e);
                if (!h.progress && h.quiet_since <= since) return e;
                if (h.progress && p == Place::silent) {
                    request_waits(*e);
                } else {
                    requeue(*e, h.progress ? now : h.quiet_since);
                }
            }
            e = next;
        }
        return nullptr;
    };
    Entry* best = nullptr;
    for (Place p : {Place::silent, Place::arriving, Place::named}) {
        if (p == Place::named && reach != Reach::member) continue;
        Entry* e = first_stalled(p, p == Place::silent && reach == Reach::no_progress ? now : stalled_at);
        if (e && (!best || e->last < best->last)) best = e;
    }
    return best;
}

// The first connection of an idle list (strangers' or members') whose next
// request has not come; one whose bytes came is a request arriving, moved
// among those (mutex held).
ConnectionLedger::Entry* ConnectionLedger::idle_one(const Entry* self, Place p) {
    for (Entry* e = places_[index_of(p)].oldest; e;) {
        Entry* next = e->ranks.next;
        if (!passed_over(e, self) && !request_waits(*e)) return e;
        e = next;
    }
    return nullptr;
}

// Of strangers' connections and requests still coming (sent nothing yet, or
// their bytes arriving), whose worker does not handle what came, the one
// that began the longest ago, whether its client's turn it is or its bytes
// wait for a worker behind: how fast a client sends earns it no later place,
// nor does the server's delay. For a stranger's newcomer, those that began
// less than a round trip ago go only after the heads whole with a large
// body still to come (mutex held).
ConnectionLedger::Entry* ConnectionLedger::longest_coming(const Entry* self, Reach reach) {
    auto takes = [self](Entry* e) {
        return (e->place == Place::arriving || e->place == Place::silent) && !passed_over(e, self) &&
               !hear(*e).handling;
    };
    const Clock::time_point young = now_() - kShelteredFor;
    Entry* e = ages_.oldest;
    for (; e && (reach != Reach::stranger || e->began <= young); e = e->age.next)
        if (takes(e)) return e;
    for (Entry* f = far_.oldest; f; f = f->far.next)
        if (takes(f)) return f;
    for (; e; e = e->age.next)
        if (takes(e)) return e;
    return nullptr;
}

// Requests of a place, for a member's next request: one found whose
// client's turn it is goes first, else the first of those that are the
// server's turn (bytes unhandled, or handled by their worker), in the order
// of last bytes. One pass over the list: what makes progress goes behind
// its newest (mutex held).
ConnectionLedger::Entry* ConnectionLedger::slowest_first(const Entry* self, Place p) {
    Entry* progress = nullptr;
    Entry* const newest = places_[index_of(p)].newest;
    for (Entry* e = places_[index_of(p)].oldest; e;) {
        Entry* next = e == newest ? nullptr : e->ranks.next;
        if (!passed_over(e, self)) {
            if (!hear(*e).progress) return e;
            if (!progress) progress = e;
            requeue(*e, now_());
        }
        e = next;
    }
    return progress;
}

void ConnectionLedger::drop_entry(Entry& e, std::vector<Dropped>& dropped) {
    const bool kept = !e.draining && (e.place == Place::idle || e.place == Place::member_idle);
    dropped.push_back(Dropped{e.owner, e.worker, kept});
    unplace(e);
    leave_line(e);
    held_ -= e.charged;
    --connections_;
    e.charged = 0;
    e.request = 0;
    e.requesting = false;
    rehome(e);
}

// Whom an entry counts under in its place (mutex held).
ConnectionLedger::Caller* ConnectionLedger::counted_under(const Entry& e) const {
    switch (e.place) {
        case Place::silent:
            return e.home;
        case Place::waiting:
        case Place::arriving:
        case Place::named:
            return e.caller;
        case Place::member_idle:
            return e.member;
        case Place::none:
        case Place::idle:
            return nullptr;
    }
    return nullptr;
}

// Puts an entry out of any list at the newest end of its place's list and,
// counted under `under`, of his, as the last to have received bytes (mutex
// held): a wait of the server's making (for the head's check, for room in
// the body budget) is not the client's silence. What it counts stays as it
// is while it is placed.
void ConnectionLedger::place(Entry& e, Place to, Caller* under) {
    e.place = to;
    e.last = now_();
    places_[index_of(to)].push(e, &Entry::ranks);
    const bool unfinished = to == Place::waiting || to == Place::arriving || to == Place::named;
    if (unfinished || to == Place::silent) {
        line_up(e);
    } else {
        leave_line(e);
    }
    if (!under) return;
    if (in_part(e)) add_part(*under, static_cast<int64_t>(e.charged));
    if (unfinished) {
        under->unfinished.push(e, &Entry::own);
        under->requests += e.charged;
    } else {
        under->quiet.push(e, &Entry::own);
    }
    recount(*under, static_cast<int64_t>(e.charged));
}

// What is coming takes its place in line, as the last to have begun, unless
// it holds one already (mutex held).
void ConnectionLedger::line_up(Entry& e) {
    if (e.aged) return;
    e.aged = true;
    e.began = e.last;
    ages_.push(e, &Entry::age);
}

// The entry is coming no more (mutex held).
void ConnectionLedger::leave_line(Entry& e) {
    if (e.far_end) {
        e.far_end = false;
        far_.remove(e, &Entry::far);
    }
    if (!e.aged) return;
    e.aged = false;
    ages_.remove(e, &Entry::age);
}

// A request whose head is whole and whose body still to come is large (not
// `near_end`) joins the heads whole with a large body still to come, in the
// order the requests began (mutex held).
void ConnectionLedger::mark_far(Entry& e, bool near_end) {
    if (e.far_end || near_end || !e.aged || e.request < ConnectionCosts::kRequestBytes) return;
    Entry* before = far_.newest;
    while (before && before->began > e.began) before = before->far.prev;
    far_.insert_after(before, e, &Entry::far);
    e.far_end = true;
}

// Takes an entry out of its lists (mutex held).
void ConnectionLedger::unplace(Entry& e) {
    if (e.place == Place::none) return;
    Caller* c = counted_under(e);
    places_[index_of(e.place)].remove(e, &Entry::ranks);
    if (c && in_part(e)) add_part(*c, -static_cast<int64_t>(e.charged));
    if (c) {
        if (e.place == Place::waiting || e.place == Place::arriving || e.place == Place::named) {
            c->unfinished.remove(e, &Entry::own);
            c->requests -= e.charged;
        } else {
            c->quiet.remove(e, &Entry::own);
        }
        recount(*c, -static_cast<int64_t>(e.charged));
    }
    e.place = Place::none;
}

// The entry's requests count under its address again (mutex held).
void ConnectionLedger::rehome(Entry& e) {
    count_for(e, e.home);
}

// The entry's requests count under `c` (mutex held).
void ConnectionLedger::count_for(Entry& e, Caller* c) {
    if (e.caller == c) return;
    hold(c);
    let_go(e.caller);
    e.caller = c;
}

// Changes what a caller holds, and his place in the order with it (mutex
// held).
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
    c->number = ++next_caller_;
    Caller* raw = c.get();
    callers_.emplace(raw->key, std::move(c));
    return raw;
}

// A member named with `shop` serves it from now on, unless he holds some of
// the members' part for the shop he serves: he stays there until he holds
// none (mutex held).
void ConnectionLedger::join_shop(Caller& c, std::string_view shop) {
    if (shop.empty() || c.part > 0 || (c.shop != &c.own_shop && c.shop->key == shop)) return;
    leave_shop(c);
    auto it = shops_.find(shop);
    if (it == shops_.end()) {
        auto s = std::make_unique<Shop>();
        s->key = std::string(shop);
        it = shops_.emplace(s->key, std::move(s)).first;
    }
    ++it->second->refs;
    c.shop = it->second.get();
}

// The member serves his own shop again; a shop that no member serves is
// forgotten (mutex held).
void ConnectionLedger::leave_shop(Caller& c) {
    Shop* s = std::exchange(c.shop, &c.own_shop);
    if (s == &c.own_shop || --s->refs > 0) return;
    shops_.erase(shops_.find(std::string_view(s->key)));
}

void ConnectionLedger::hold(Caller* c) {
    ++c->refs;
}

// A caller that nobody names any more is forgotten (mutex held).
void ConnectionLedger::let_go(Caller* c) {
    if (--c->refs > 0) return;
    if (c->ordered) order_.erase(c);
    leave_shop(*c);
    callers_.erase(callers_.find(std::string_view(c->key)));
}

}  // namespace tarveno
