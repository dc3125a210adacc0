// Installations whose clocks disagree. A write made on an installation after
// it applied another's write is the newer one everywhere, whatever the
// clocks say: B's clock runs ahead, B writes, A pulls B's write and writes
// the same value again (a value written outright, a count, or a row written
// whole); A, B and C (which only pulls) all end with A's write, whichever
// record id the journal serves first. And levels computed from
// records come out the same on every installation.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/alerts/rules.hpp"
#include "core/cash/treasury.hpp"
#include "core/catalogue/inventory.hpp"
#include "core/catalogue/products.hpp"
#include "core/commerce/commerce.hpp"
#include "core/members/membership.hpp"
#include "core/members/overrides.hpp"
#include "core/partners/credits.hpp"
#include "core/partners/customers.hpp"
#include "core/sync/applied_writes.hpp"
#include "tests/core/sync/peers.hpp"

namespace tarveno::testing {
namespace {

using sync::PendingOp;
using namespace std::chrono_literals;

void set_price(SyncPeer& at, double price) {
    catalogue::UpdateProductInput in;
    in.id = "P-1";
    in.code = "RIZ";
    in.name = "Riz";
    in.base_unit = "kg";
    in.cost = 50;
    in.price = price;
    ok(catalogue::update_product(at.conn(), kPeerOwner, in));
}

void set_account_title(SyncPeer& at, const char* title) {
    ok(update_treasury_account(at.conn(), kPeerOwner, {"TA-BANK", title, std::nullopt, "bank", true, std::nullopt}));
}

void set_role(SyncPeer& at, const char* role) {
    ok(members::change_member_role(at.conn(), kPeerOwner, {"MBR-C", role}));
}

void set_client_name(SyncPeer& at, const char* name) {
    ClientFields fields;
    fields.name = name;
    ok(update_client(at.conn(), kPeerOwner, "CL-1", fields));
}

void set_commerce_name(SyncPeer& at, const char* name) {
    UpdateCommerceInput in;
    in.name = name;
    in.currency = "GNF";
    ok(update_commerce_profile(at.conn(), kPeerOwner, in));
}

struct Case {
    const char* name;
    std::function<void(SyncPeer&)> on_b;  // B's write, its clock ahead
    std::function<void(SyncPeer&)> on_a;  // A's write, once it has applied B's
    std::string query;
    std::string expected;
};

std::vector<Case> cases() {
    const std::string stock = "SELECT stock FROM products WHERE id='P-1'";
    return {
        {"a due date", [](SyncPeer& b) { set_due_date(b, "2031-01-01"); },
         [](SyncPeer& a) { set_due_date(a, "2032-02-02"); },
         "SELECT due_date FROM customer_credits WHERE id='CR-1'", "2032-02-02"},
        {"a permission override", [](SyncPeer& b) { set_override(b, true); },
         [](SyncPeer& a) { set_override(a, false); },
         "SELECT group_concat(permission || '=' || granted) FROM membership_permissions WHERE "
         "membership_id='MBR-C'",
         "voir_stock=0"},
        {"an alert rule", [](SyncPeer& b) { set_severity(b, "Critique"); },
         [](SyncPeer& a) { set_severity(a, "Info"); },
         "SELECT severity FROM alert_rules WHERE type='stock'", "Info"},
        {"a count", [](SyncPeer& b) { correct_and_count(b, 30); }, [](SyncPeer& a) { correct_and_count(a, 20); },
         stock, "20.0"},
        {"a sale after a count", [](SyncPeer& b) { correct_and_count(b, 30); }, [](SyncPeer& a) { sell(a, "P-1", 2); },
         stock, "28.0"},
        // Rows that a record writes whole.
        {"a product", [](SyncPeer& b) { set_price(b, 300); }, [](SyncPeer& a) { set_price(a, 400); },
         "SELECT price FROM products WHERE id='P-1'", "400.0"},
        {"a treasury account", [](SyncPeer& b) { set_account_title(b, "B0"); },
         [](SyncPeer& a) { set_account_title(a, "A0"); }, "SELECT title FROM treasury_accounts WHERE id='TA-BANK'",
         "A0"},
        {"a membership", [](SyncPeer& b) { set_role(b, "Vendeur"); },
         [](SyncPeer& a) { set_role(a, "Responsable des ventes"); }, "SELECT role FROM memberships WHERE id='MBR-C'",
         "Responsable des ventes"},
        {"a customer", [](SyncPeer& b) { set_client_name(b, "B0"); }, [](SyncPeer& a) { set_client_name(a, "A0"); },
         "SELECT name FROM clients WHERE id='CL-1'", "A0"},
        {"the commerce's profile", [](SyncPeer& b) { set_commerce_name(b, "B0"); },
         [](SyncPeer& a) { set_commerce_name(a, "A0"); }, "SELECT name FROM commerces WHERE id='COM-1'", "A0"},
    };
}

using Shop = PeerShop;

TEST(ClockAhead, AWriteMadeAfterPullingAnotherIsNewerEverywhere) {
    QuietLog quiet;
    for (const Case& c : cases()) {
        for (const auto ahead : {30000ms, 600000ms}) {
            // Every order of B's push, then of A's, one after the other.
            for (size_t k = 0;; ++k) {
                SCOPED_TRACE(std::string(c.name) + ", B en avance de " + std::to_string(ahead.count()) +
                             " ms, ordre " + std::to_string(k));
                PeerClock clock;
                Shop shop;
                shop.b.ahead = ahead;
                clock.acting(&shop.b);
                c.on_b(shop.b);
                const std::vector<PendingOp> from_b = take_pending(shop.b);
                const auto b_orders = every_order(from_b);
                shop.pull_everywhere(push_in_order(shop.b, from_b, b_orders[k % b_orders.size()], 1));
                clock.pass(5ms);
                clock.acting(&shop.a);
                c.on_a(shop.a);
                EXPECT_EQ(shop.a.text(c.query), c.expected) << "A, its own write";
                const std::vector<PendingOp> from_a = take_pending(shop.a);
                const auto a_orders = every_order(from_a);
                shop.pull_everywhere(push_in_order(shop.a, from_a, a_orders[k % a_orders.size()], 2));
                EXPECT_EQ(shop.a.text(c.query), c.expected) << "A";
                EXPECT_EQ(shop.b.text(c.query), c.expected) << "B";
                EXPECT_EQ(shop.c.text(c.query), c.expected) << "C";
                for (SyncPeer* p : {&shop.a, &shop.b, &shop.c}) EXPECT_EQ(p->troubles(), "");
                if (k + 1 >= std::max(b_orders.size(), a_orders.size())) break;
            }
        }
    }
}

// An installation upgraded from a version that kept no stamp of what it
// applied: A applied B's write, then forgot its stamp. Once A has read B's
// records again from the journal, C's older write of the same value, pushed
// late, changes nothing on A, as on B and C.
TEST(Upgrade, TheWritesAppliedBeforeItStayNewest) {
    QuietLog quiet;
    struct Write {
        const char* name;
        std::function<void(SyncPeer&)> older;  // C's write, pushed late
        std::function<void(SyncPeer&)> newer;  // B's write, applied on A before the upgrade
        std::string query;
        std::string expected;
    };
    const std::vector<Write> table = {
        {"a due date", [](SyncPeer& c) { set_due_date(c, "2031-01-01"); },
         [](SyncPeer& b) { set_due_date(b, "2032-02-02"); }, "SELECT due_date FROM customer_credits WHERE id='CR-1'",
         "2032-02-02"},
        {"a permission override", [](SyncPeer& c) { set_override(c, true); },
         [](SyncPeer& b) { set_override(b, false); },
         "SELECT group_concat(permission || '=' || granted) FROM membership_permissions WHERE "
         "membership_id='MBR-C'",
         "voir_stock=0"},
        {"an alert rule", [](SyncPeer& c) { set_severity(c, "Critique"); },
         [](SyncPeer& b) { set_severity(b, "Info"); }, "SELECT severity FROM alert_rules WHERE type='stock'", "Info"},
        {"a sale before a count", [](SyncPeer& c) { sell(c, "P-1", 1); },
         [](SyncPeer& b) { correct_and_count(b, 30); }, "SELECT stock FROM products WHERE id='P-1'", "30.0"},
    };
    for (const Write& w : table) {
        SCOPED_TRACE(w.name);
        PeerClock clock;
        Shop shop;
        clock.acting(&shop.c);
        w.older(shop.c);
        const std::vector<PendingOp> written_on_c = take_pending(shop.c);
        clock.pass(5ms);
        clock.acting(&shop.b);
        w.newer(shop.b);
        const std::vector<PendingOp> written_on_b = take_pending(shop.b);
        const std::vector<PendingOp> from_b =
            push_in_order(shop.b, written_on_b, every_order(written_on_b).front(), 1);
        pull(shop.a, from_b);
        pull(shop.b, from_b);
        shop.a.exec("DELETE FROM newest_writes; DELETE FROM stock_counts");
        ok(sync::remember_applied_writes(shop.a.conn(), "COM-1", from_b));
        shop.pull_everywhere(push_in_order(shop.c, written_on_c, every_order(written_on_c).front(), 2));
        pull(shop.c, from_b);
        EXPECT_EQ(shop.a.text(w.query), w.expected) << "A";
        EXPECT_EQ(shop.b.text(w.query), w.expected) << "B";
        EXPECT_EQ(shop.c.text(w.query), w.expected) << "C";
    }
}

// A record stamped far ahead of any clock (a day and more) is applied, but
// the installation's later writes of other values are not carried after it:
// they keep their clock's stamps, while one stamped an hour ahead is
// followed. A write of the value it wrote is still stamped after it.
TEST(ClockAhead, AStampFarAheadIsNotFollowed) {
    QuietLog quiet;
    for (const char* ahead : {"2026-03-05T11:00:00+00:00", "2126-03-05T10:00:00+00:00"}) {
        SCOPED_TRACE(ahead);
        PeerClock clock;
        SyncPeer a("0000000000000000000000000000000a");
        take_pending(a);
        PendingOp op{"SYN-far", "COM-1", "customer_credit", "CR-1", "due_date",
                     std::string(R"({"due_date":"2031-01-01","id":"CR-1"})"),
                     std::string("0000000000000000000000000000000b"), ahead};
        pull(a, {op});
        set_override(a, true);
        set_due_date(a, "2032-02-02");
        std::string stamp, other;
        for (const PendingOp& mine : take_pending(a)) {
            if (mine.entity_type == "customer_credit") stamp = mine.created_at;
            if (mine.entity_type == "membership_perms") other = mine.created_at;
        }
        if (std::string(ahead) < "2027") {
            EXPECT_EQ(other, "2026-03-05T11:00:00.000000001+00:00");
        } else {
            EXPECT_EQ(stamp, "2126-03-05T10:00:00.000000001+00:00");
            EXPECT_LT(other, "2027");
            EXPECT_FALSE(other.empty());
        }
    }
}

// A product of 40 whose variants hold 20 and 20 gets 5 more of its own
// level; then a stock-taking counts one variant at 25. The writer sets the
// product to the sum of its variants; every other installation, applying the
// records, comes to the same level.
TEST(StockTaking, WithVariantLinesEndsAlikeEverywhere) {
    QuietLog quiet;
    const std::string levels =
        "SELECT p.stock || ' ' || (SELECT group_concat(value || '=' || stock, ' ') FROM (SELECT value, stock "
        "FROM product_variants WHERE product_id='P-3' ORDER BY value)) FROM products p WHERE p.id='P-3'";
    for (size_t k = 0;; ++k) {
        SCOPED_TRACE("ordre " + std::to_string(k));
        PeerClock clock;
        SyncPeer a("0000000000000000000000000000000a");
        SyncPeer b("0000000000000000000000000000000b");
        for (SyncPeer* p : {&a, &b}) {
            p->exec(
                "INSERT INTO products (id, commerce_id, code, name, base_unit, stock, cost, price, created_at, "
                "updated_at) VALUES ('P-3', 'COM-1', 'PAG', 'Pagne', 'u', 40, 50, 100, "
                "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
                "INSERT INTO product_variants (id, product_id, value, stock, sort_order) VALUES "
                "('V-R', 'P-3', 'R', 20, 1), ('V-V', 'P-3', 'V', 20, 2)");
            take_pending(*p);
        }
        adjust(a, "Entrée", 5, std::nullopt, "P-3");
        catalogue::CreateInventorySessionInput in;
        in.title = "Inventaire";
        in.scope = "all";
        auto session = catalogue::create_inventory_session(a.conn(), kPeerOwner, in);
        ok(session);
        const std::string line = a.text("SELECT id FROM inventory_counts WHERE product_variant_id='V-R'");
        ok(catalogue::save_inventory_count(a.conn(), kPeerOwner, session->id, {line, 25}));
        ok(catalogue::close_inventory_session(a.conn(), kPeerOwner, session->id));
        const std::string on_a = a.text(levels);
        EXPECT_EQ(on_a, "45.0 R=25.0 V=20.0");
        const std::vector<PendingOp> records = take_pending(a);
        const auto orders = every_order(records);
        const std::vector<PendingOp> journal = push_in_order(a, records, orders[k], 1);
        pull(a, journal);
        pull(b, journal);
        EXPECT_EQ(a.text(levels), on_a);
        EXPECT_EQ(b.text(levels), on_a);
        if (k + 1 >= orders.size() || k >= 24) break;
    }
}

}  // namespace
}  // namespace tarveno::testing
