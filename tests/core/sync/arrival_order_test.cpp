// Two installations of one commerce, A and B, and the records that A writes.
// The journal stamps the records of one push with one time and serves them by
// that stamp then by id, and record ids are random: the records of one push
// reach every installation, A itself included, in any order. Each case makes
// A write, pushes its records with every choice of which id sorts first, and
// applies them on both: B must end as A, and both must hold the last write.
// Then two installations that worked offline, each counting, adjusting and
// selling the same products, push in either order: both end with the same
// stock, the newest count plus what was written after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>

#include "core/catalogue/products.hpp"
#include "core/catalogue/stock.hpp"
#include "core/members/membership.hpp"
#include "core/members/overrides.hpp"
#include "core/partners/credits.hpp"
#include "core/sales/sale.hpp"
#include "core/sync/outbox.hpp"
#include "tests/core/sync/peers.hpp"

namespace tarveno::testing {
namespace {

using sync::PendingOp;
using Installation = SyncPeer;
using SteppingClock = PeerClock;
const MemberContext& kOwner = kPeerOwner;

struct Case {
    const char* name;
    // A's writes, all in one push.
    std::function<void(Installation&)> write;
    // What both installations must hold, and the query that reads it.
    std::string query;
    std::string expected;
};

const std::string kStock = "SELECT stock FROM products WHERE id='P-1'";

std::vector<Case> cases() {
    return {
        {"a count, then an adjustment",
         [](Installation& a) {
             count_stock(a);
             adjust(a, "Entrée", 5);
         },
         kStock, "15.0"},
        {"an adjustment, then a count",
         [](Installation& a) {
             adjust(a, "Entrée", 5);
             count_stock(a);
         },
         kStock, "15.0"},
        {"a correction, then a count of a variant, then a sale of it",
         [](Installation& a) {
             adjust(a, "Correction", 30, "blanc", "P-2");
             count_stock(a, "P-2");
             sell(a, "P-2", 4, "blanc");
         },
         "SELECT p.stock || '/' || v.stock FROM products p JOIN product_variants v ON v.product_id = p.id "
         "WHERE p.id='P-2'",
         "986.0/26.0"},
        {"a product created with its stock, then adjusted",
         [](Installation& a) {
             catalogue::CreateProductInput in;
             in.code = "HUI";
             in.name = "Huile";
             in.price = 800;
             in.stock = 100;
             ok(catalogue::create_product(a.conn(), kOwner, in));
             const std::string id = a.text("SELECT id FROM products WHERE code='HUI'");
             adjust(a, "Entrée", 5, std::nullopt, id);
         },
         "SELECT stock FROM products WHERE code='HUI'", "105.0"},
        {"a due date set twice",
         [](Installation& a) {
             ok(set_credit_due_date(a.conn(), kOwner, "CR-1", std::string("2031-01-01")));
             ok(set_credit_due_date(a.conn(), kOwner, "CR-1", std::string("2032-02-02")));
         },
         "SELECT due_date FROM customer_credits WHERE id='CR-1'", "2032-02-02"},
        {"an override granted, then refused",
         [](Installation& a) {
             ok(members::set_permission_override(a.conn(), kOwner, {"MBR-C", "voir_stock", true}));
             ok(members::set_permission_override(a.conn(), kOwner, {"MBR-C", "voir_stock", false}));
         },
         "SELECT COALESCE(group_concat(permission || '=' || granted), 'aucune') FROM membership_permissions "
         "WHERE membership_id='MBR-C'",
         "voir_stock=0"},
        {"an override granted, then taken away",
         [](Installation& a) {
             ok(members::set_permission_override(a.conn(), kOwner, {"MBR-C", "voir_stock", true}));
             ok(members::set_permission_override(a.conn(), kOwner, {"MBR-C", "voir_stock", std::nullopt}));
         },
         "SELECT COALESCE(group_concat(permission || '=' || granted), 'aucune') FROM membership_permissions "
         "WHERE membership_id='MBR-C'",
         "aucune"},
        {"a member added, then removed",
         [](Installation& a) {
             members::AddMemberInput in{.name = "Dior",
                                        .role = "Vendeur",
                                        .password = "motdepasse-dior",
                                        .phone = std::string("620000009"),
                                        .email = {},
                                        .pin = {}};
             auto checked = members::check_new_member(a.conn(), kOwner, in);
             ok(checked);
             auto secrets = members::hash_new_member_secrets(*checked);
             ok(secrets);
             auto added = members::insert_new_member(a.conn(), kOwner, *checked, *secrets);
             ok(added);
             ok(members::remove_member(a.conn(), kOwner, added->membership_id));
         },
         "SELECT COUNT(*) FROM memberships m JOIN accounts a ON a.id = m.account_id WHERE a.name='Dior'",
         "0"},
    };
}

std::string names_of(const std::vector<PendingOp>& journal) {
    std::string out;
    for (const auto& op : journal) out += op.entity_type + "/" + op.operation + " ";
    return out;
}

TEST(ArrivalOrder, BothInstallationsEndWithTheLastWriteWhicheverIdSortsFirst) {
    QuietLog quiet;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // How many records of A's push the case reads, and so its orders.
        size_t orders = 0;
        {
            SteppingClock clock;
            Installation a("0000000000000000000000000000000a");
            take_pending(a);
            c.write(a);
            orders = every_order(take_pending(a)).size();
        }
        ASSERT_GE(orders, 2u);
        for (size_t k = 0; k < orders; ++k) {
            SteppingClock clock;
            Installation a("0000000000000000000000000000000a");
            Installation b("0000000000000000000000000000000b");
            take_pending(a);
            take_pending(b);
            c.write(a);
            ASSERT_EQ(a.text(c.query), c.expected);
            std::vector<PendingOp> records = take_pending(a);
            const std::vector<PendingOp> journal = push_in_order(a, records, every_order(records)[k], 1);
            SCOPED_TRACE(names_of(journal));
            pull(a, journal);
            pull(b, journal);
            EXPECT_EQ(a.text(c.query), c.expected) << "A, its own records pulled back";
            EXPECT_EQ(b.text(c.query), c.expected) << "B";
            EXPECT_EQ(a.troubles(), "");
            EXPECT_EQ(b.troubles(), "");
        }
    }
}

// A and B work offline on the same products: sales, entries, exits,
// corrections and counts, each at its own time. Then one pushes, the other
// pushes, and both pull everything (each push in the order the journal gives
// it, its ids chosen at random). Whichever pushes first, both end with the
// same stock: the newest count of each level plus the movements written
// after it.
TEST(OfflineInstallations, EndWithTheNewestCountPlusWhatWasWrittenAfterIt) {
    QuietLog quiet;
    for (uint32_t seed : {1u, 7u, 42u, 2026u}) {
        for (bool a_first : {true, false}) {
            SCOPED_TRACE("graine " + std::to_string(seed) + (a_first ? ", A d'abord" : ", B d'abord"));
            SteppingClock clock;
            Installation a("0000000000000000000000000000000a");
            Installation b("0000000000000000000000000000000b");
            take_pending(a);
            take_pending(b);
            std::mt19937 rng(seed);
            // What the rule says each level ends at: the newest count and what
            // was written after it, in the order the writes were made.
            std::map<std::string, double> expected = {{"P-1", 10}, {"P-2", 1000}, {"P-2/blanc", 40}};
            const std::string levels[] = {"P-1", "P-2", "P-2/blanc"};
            for (int step = 0; step < 30; ++step) {
                Installation& at = rng() % 2 ? a : b;
                clock.pass(std::chrono::milliseconds(10));
                const std::string& level = levels[rng() % 3];
                const std::string product = level.substr(0, 3);
                std::optional<std::string> variant;
                if (level.size() > 3) variant = "blanc";
                const std::string query = variant ? "SELECT stock FROM product_variants WHERE id='V-1'"
                                                  : "SELECT stock FROM products WHERE id='" + product + "'";
                const double here = std::stod(at.text(query));
                switch (rng() % 4) {
                    case 0: {  // a sale of what this installation holds
                        const double qty = 1 + rng() % 3;
                        if (here < qty) break;
                        sell(at, product, qty, variant);
                        if (variant) expected["P-2"] -= qty;
                        expected[level] -= qty;
                        break;
                    }
                    case 1: {  // an entry
                        const double qty = 1 + rng() % 5;
                        adjust(at, "Entrée", qty, variant, product);
                        if (variant) expected["P-2"] += qty;
                        expected[level] += qty;
                        break;
                    }
                    case 2: {  // a correction: a delta to the level this installation sees
                        // (P-2 itself follows its variant and its sales only:
                        // a variant's correction never takes it below zero here.)
                        if (level == "P-2") break;
                        const double to = 20 + rng() % 20;
                        adjust(at, "Correction", to, variant, product);
                        if (variant) expected["P-2"] += to - here;
                        expected[level] += to - here;
                        break;
                    }
                    default: {  // a count of the product and its variants as this installation sees them
                        count_stock(at, product);
                        if (product == "P-2") {
                            expected["P-2"] = std::stod(at.text("SELECT stock FROM products WHERE id='P-2'"));
                            expected["P-2/blanc"] =
                                std::stod(at.text("SELECT stock FROM product_variants WHERE id='V-1'"));
                        } else {
                            expected["P-1"] = here;
                        }
                        break;
                    }
                }
            }
            auto shuffled = [&](Installation& writer, int number) {
                std::vector<PendingOp> records = take_pending(writer);
                std::vector<size_t> order(records.size());
                std::iota(order.begin(), order.end(), 0);
                std::erase_if(order, [&](size_t i) { return records[i].entity_type == "audit"; });
                std::shuffle(order.begin(), order.end(), rng);
                return push_in_order(writer, records, order, number);
            };
            Installation& first = a_first ? a : b;
            Installation& second = a_first ? b : a;
            const std::vector<PendingOp> one = shuffled(first, 1);
            const std::vector<PendingOp> two = shuffled(second, 2);
            for (Installation* at : {&a, &b}) {
                pull(*at, one);
                pull(*at, two);
            }
            const std::string query =
                "SELECT (SELECT stock FROM products WHERE id='P-1') || '/' || (SELECT stock FROM products "
                "WHERE "
                "id='P-2') || '/' || (SELECT stock FROM product_variants WHERE id='V-1')";
            EXPECT_EQ(a.text(query), b.text(query));
            auto shown = [](double v) {
                std::string t = std::to_string(v);
                return t.substr(0, t.find('.')) + ".0";
            };
            EXPECT_EQ(a.text(query), shown(expected["P-1"]) + "/" + shown(expected["P-2"]) + "/" +
                                         shown(expected["P-2/blanc"]));
            EXPECT_EQ(a.troubles(), "");
            EXPECT_EQ(b.troubles(), "");
        }
    }
}

}  // namespace
}  // namespace tarveno::testing
