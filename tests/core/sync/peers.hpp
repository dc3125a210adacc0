// tests/core/sync/peers.hpp
// Installations of one commerce for the synchronisation tests: the same rows
// everywhere (products, a credit, members, a treasury account), a device of
// their own and, if a test wants it, a clock of their own; the records an
// installation writes are taken from its outbox and applied on the others
// in the order a journal gives them, stamped with the true time at which the
// journal received them.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/dates.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/outbox.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::testing {

inline const MemberContext kPeerOwner{"USR-O", "MBR-O", "COM-1", "Propriétaire", "Awa", "Boutique"};

// One installation of the commerce COM-1.
struct SyncPeer {
    TestDb db;
    // How far this installation's clock runs ahead of the tests' clock.
    std::chrono::milliseconds ahead{0};

    explicit SyncPeer(const std::string& device);
    db::Connection& conn() { return db.conn(); }
    void exec(const std::string& sql);
    std::string text(const std::string& sql);
    // Records refused, held or in conflict, in one text.
    std::string troubles();
    // The conflicts recorded, by kind and detail, in one sorted text.
    std::string conflicts();
};

// A, B and C of one commerce, each with the default alert rules, nothing
// pending.
struct PeerShop {
    SyncPeer a{"0000000000000000000000000000000a"};
    SyncPeer b{"0000000000000000000000000000000b"};
    SyncPeer c{"0000000000000000000000000000000c"};

    PeerShop();
    std::vector<SyncPeer*> all() { return {&a, &b, &c}; }
    void pull_everywhere(const std::vector<sync::PendingOp>& journal);
};

// A clock that moves one millisecond at every reading, so that each write has
// a time of its own, as on a real machine; read as the installation that
// `acting` names (its own clock), the tests' clock when none.
class PeerClock {
  public:
    PeerClock();
    ~PeerClock();
    PeerClock(const PeerClock&) = delete;
    PeerClock& operator=(const PeerClock&) = delete;
    // Moves the clock on, as time passes between two writes.
    void pass(std::chrono::milliseconds by) { ticks_ += by.count(); }
    // The installation whose clock the next readings are.
    void acting(const SyncPeer* peer) { acting_ = peer; }
    // The true time, as the journal reads it when it receives records.
    TimePoint journal_time() const { return true_time(ticks_); }

  private:
    static TimePoint true_time(int64_t ticks);

    int64_t ticks_ = 0;
    const SyncPeer* acting_ = nullptr;
};

// Silences the log for the scope: the apply engine's lines are not what the
// tests look at.
class QuietLog {
  public:
    QuietLog();
    ~QuietLog();
};

// The records that an installation has not pushed yet, oldest first; they
// count as pushed from now on.
// Of records stamped alike, by id, or in the order they were written (ids
// are random: a history replayed then runs the same every time).
enum class PendingOrder { ById, AsWritten };
std::vector<sync::PendingOp> take_pending(SyncPeer& from, PendingOrder order = PendingOrder::ById);

// One push of the writer's records into a journal that stamps them with one
// time: `order` (indexes into the records, oldest first) tells which id sorts
// first, as the journal serves them by id. Audit lines follow the others.
std::vector<sync::PendingOp> push_in_order(SyncPeer& writer, std::vector<sync::PendingOp> records,
                                           const std::vector<size_t>& order, int push_number);

// Applies a pulled batch.
void pull(SyncPeer& into, const std::vector<sync::PendingOp>& journal);

// Every order of the records (their audit lines aside), as indexes.
std::vector<std::vector<size_t>> every_order(const std::vector<sync::PendingOp>& records);

// A core call that must succeed: its failure throws, with the core's text.
template <class T>
void ok(const Result<T>& r) {
    if (!r) throw std::runtime_error(fmt_core_error(r.error()));
}

// Writes through the core, as the routes do; a failure throws.
void adjust(SyncPeer& at, const std::string& type, double qty, std::optional<std::string> variant = {},
            const std::string& product = "P-1");
void count_stock(SyncPeer& at, const std::string& product = "P-1");
void sell(SyncPeer& at, const std::string& product, double qty, std::optional<std::string> variant = {});
// Sets P-1's level by a correction, then counts it.
void correct_and_count(SyncPeer& at, double to);
// The due date of the credit CR-1.
void set_due_date(SyncPeer& at, const std::string& date);
// The cashier MBR-C's override of "voir_stock".
void set_override(SyncPeer& at, bool granted);
// The severity of the stock alert rule.
void set_severity(SyncPeer& at, const std::string& severity);

}  // namespace tarveno::testing
