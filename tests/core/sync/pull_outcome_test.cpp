// The records of one pull leave every installation alike whatever order they
// come in: the conflicts raised are judged on what the whole pull leaves, and
// two writes of one row at one instant end with the same one everywhere.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/members/membership.hpp"
#include "core/members/overrides.hpp"
#include "core/sync/capture/catalogue.hpp"
#include "core/sync/capture/member.hpp"
#include "core/sync/capture/treasury.hpp"
#include "tests/core/sync/peers.hpp"

namespace tarveno::testing {
namespace {

using sync::PendingOp;
using namespace std::chrono_literals;

// The records of one pull from two writers, the ids chosen so that the
// journal serves them in `order` (indexes into the records of the first
// writer, then of the second).
std::vector<PendingOp> one_pull(SyncPeer& first, const std::vector<PendingOp>& from_first, SyncPeer& second,
                                const std::vector<PendingOp>& from_second, const std::vector<size_t>& order) {
    std::vector<size_t> of_first, of_second;
    for (size_t i : order) (i < from_first.size() ? of_first : of_second).push_back(i);
    for (size_t& i : of_second) i -= from_first.size();
    // Push numbers 1 and 2 name the ids; the position in `order` sorts them.
    std::vector<PendingOp> one = push_in_order(first, from_first, of_first, 1);
    std::vector<PendingOp> two = push_in_order(second, from_second, of_second, 2);
    std::vector<PendingOp> all;
    size_t a = 0, b = 0;
    for (size_t i : order) all.push_back(i < from_first.size() ? one[a++] : two[b++]);
    for (; a < one.size(); ++a) all.push_back(one[a]);  // audit lines
    for (; b < two.size(); ++b) all.push_back(two[b]);
    return all;
}

std::vector<std::vector<size_t>> every_order_of(const std::vector<PendingOp>& first,
                                                const std::vector<PendingOp>& second) {
    std::vector<PendingOp> both = first;
    both.insert(both.end(), second.begin(), second.end());
    return every_order(both);
}

// A sells 45 of 50 offline; B, offline too, either corrects the product to 10
// and counts it, or sells 10. One pull brings both: the stock settles at 10
// (no conflict) or at -5 (the same conflict on both), whatever the order.
TEST(OnePull, RaisesTheSameConflictsInEveryOrder) {
    QuietLog quiet;
    struct Case {
        const char* name;
        void (*on_b)(SyncPeer&);
        const char* stock;
        bool conflict;
    };
    const Case cases[] = {
        {"une correction et un comptage", [](SyncPeer& b) { adjust(b, "Correction", 10); count_stock(b); }, "10.0",
         false},
        {"une autre vente", [](SyncPeer& b) { sell(b, "P-1", 10); }, "-5.0", true},
    };
    for (const Case& c : cases) {
        std::string conflicts_seen;
        for (size_t k = 0;; ++k) {
            SCOPED_TRACE(std::string(c.name) + ", ordre " + std::to_string(k));
            PeerClock clock;
            SyncPeer a("0000000000000000000000000000000a");
            SyncPeer b("0000000000000000000000000000000b");
            for (SyncPeer* p : {&a, &b}) {
                p->exec("UPDATE products SET stock = 50 WHERE id = 'P-1'");
                take_pending(*p);
            }
            sell(a, "P-1", 45);
            clock.pass(10ms);
            c.on_b(b);
            const std::vector<PendingOp> from_a = take_pending(a);
            const std::vector<PendingOp> from_b = take_pending(b);
            const auto orders = every_order_of(from_a, from_b);
            const std::vector<PendingOp> journal = one_pull(a, from_a, b, from_b, orders[k]);
            pull(a, journal);
            pull(b, journal);
            EXPECT_EQ(a.text("SELECT stock FROM products WHERE id='P-1'"), c.stock);
            EXPECT_EQ(b.text("SELECT stock FROM products WHERE id='P-1'"), c.stock);
            EXPECT_EQ(a.conflicts(), b.conflicts());
            EXPECT_EQ(a.conflicts().empty(), !c.conflict) << a.conflicts();
            if (k == 0) conflicts_seen = a.conflicts();
            EXPECT_EQ(a.conflicts(), conflicts_seen) << "the same in every order";
            if (k + 1 >= orders.size()) break;
        }
    }
}

// Two records write one row with one updated_at, from two installations
// that did not see each other: every installation keeps the same one, in
// either order.
TEST(OnePull, TwoWritesOfOneInstantKeepTheSameRow) {
    QuietLog quiet;
    const std::string at = "2026-03-05T09:00:00+00:00";
    struct Case {
        const char* name;
        std::string (*write)(SyncPeer&, const std::string& value, const std::string& at);
        const char* query;
    };
    const Case cases[] = {
        {"un produit",
         [](SyncPeer& p, const std::string& value, const std::string& at) {
             p.exec("UPDATE products SET name='" + value + "', updated_at='" + at + "' WHERE id='P-1'");
             ok(sync::capture_product(p.conn(), "COM-1", "P-1", "update", at));
             return std::string();
         },
         "SELECT name FROM products WHERE id='P-1'"},
        {"un compte de trésorerie",
         [](SyncPeer& p, const std::string& value, const std::string& at) {
             p.exec("UPDATE treasury_accounts SET title='" + value + "', updated_at='" + at + "' WHERE id='TA-BANK'");
             ok(sync::capture_treasury_account(p.conn(), "COM-1", "TA-BANK", at));
             return std::string();
         },
         "SELECT title FROM treasury_accounts WHERE id='TA-BANK'"},
        {"une adhésion",
         [](SyncPeer& p, const std::string& value, const std::string& at) {
             p.exec("UPDATE memberships SET role='" + value + "', updated_at='" + at + "' WHERE id='MBR-C'");
             ok(sync::capture_membership(p.conn(), "COM-1", "MBR-C", at));
             return std::string();
         },
         "SELECT role FROM memberships WHERE id='MBR-C'"},
    };
    for (const Case& c : cases) {
        std::string kept;
        for (size_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(std::string(c.name) + ", ordre " + std::to_string(k));
            PeerClock clock;
            SyncPeer a("0000000000000000000000000000000a");
            SyncPeer b("0000000000000000000000000000000b");
            SyncPeer other("0000000000000000000000000000000c");
            for (SyncPeer* p : {&a, &b, &other}) {
                p->exec("UPDATE treasury_accounts SET updated_at='2026-01-01T00:00:00+00:00'");
                take_pending(*p);
            }
            c.write(a, "Caissier", at);
            c.write(b, "Vendeur", at);
            const std::vector<PendingOp> from_a = take_pending(a);
            const std::vector<PendingOp> from_b = take_pending(b);
            const auto orders = every_order_of(from_a, from_b);
            ASSERT_EQ(orders.size(), 2u);
            const std::vector<PendingOp> journal = one_pull(a, from_a, b, from_b, orders[k]);
            for (SyncPeer* p : {&a, &b, &other}) pull(*p, journal);
            EXPECT_EQ(a.text(c.query), other.text(c.query));
            EXPECT_EQ(b.text(c.query), other.text(c.query));
            // Whichever arrives first, the same record wins: the one whose id
            // sorts last (B's).
            EXPECT_EQ(other.text(c.query), "Vendeur");
        }
    }
}

// B removes a membership; A, which has not seen the removal yet, changes the
// member's overrides. One pull brings both: in either order the write is
// refused with the same conflict, and the membership stays removed.
TEST(OnePull, AWriteOfARemovedMembershipIsRefusedInEitherOrder) {
    QuietLog quiet;
    std::string seen;
    for (size_t k = 0;; ++k) {
        SCOPED_TRACE("ordre " + std::to_string(k));
        PeerClock clock;
        SyncPeer a("0000000000000000000000000000000a");
        SyncPeer b("0000000000000000000000000000000b");
        SyncPeer other("0000000000000000000000000000000c");
        for (SyncPeer* p : {&a, &b, &other}) take_pending(*p);
        ok(members::remove_member(b.conn(), kPeerOwner, "MBR-C"));
        clock.pass(10ms);
        ok(members::set_permission_override(a.conn(), kPeerOwner, {"MBR-C", "voir_stock", true}));
        const std::vector<PendingOp> from_a = take_pending(a);
        const std::vector<PendingOp> from_b = take_pending(b);
        const auto orders = every_order_of(from_a, from_b);
        const std::vector<PendingOp> journal = one_pull(a, from_a, b, from_b, orders[k]);
        for (SyncPeer* p : {&a, &b, &other}) pull(*p, journal);
        for (SyncPeer* p : {&a, &b, &other}) {
            EXPECT_EQ(p->text("SELECT COUNT(*) FROM memberships WHERE id='MBR-C'"), "0");
            EXPECT_EQ(p->text("SELECT COUNT(*) FROM membership_permissions WHERE membership_id='MBR-C'"), "0");
        }
        EXPECT_NE(other.conflicts(), "");
        EXPECT_EQ(a.conflicts(), other.conflicts());
        EXPECT_EQ(b.conflicts(), other.conflicts());
        if (k == 0) seen = other.conflicts();
        EXPECT_EQ(other.conflicts(), seen) << "the same in every order";
        if (k + 1 >= orders.size()) break;
    }
}

}  // namespace
}  // namespace tarveno::testing
