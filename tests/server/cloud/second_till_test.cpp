// A shop's first till, its file fresh, sets the shop up and sells before its
// first synchronisation: the owner's account and membership, rice in stock,
// the owner's drawer, ten sales paid in cash. A second till, its file fresh
// too, then joins the shop, and both synchronise again and again, through the
// real push, pull and apply against the fake cloud. The records of one push
// reach the journal in whatever order their random ids give: each case
// arranges one (the owner's membership before its account, the account
// before it, the sales and audit lines before the membership, ...). Whatever
// the order, the second till ends with every sale of the first, the same
// stock and the same cash, every audit line, nothing held or refused, and
// the owner signs in there.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/base/log.hpp"
#include "core/cash/session.hpp"
#include "core/catalogue/products.hpp"
#include "core/commerce/commerce.hpp"
#include "core/sales/sale.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/far_write_tills.hpp"

namespace tarveno {
namespace {

using testing::NewTill;
using testing::PushArrangement;
using testing::RelayedRecord;

constexpr const char* kEmail = "awa@boutique.test";

// The records of the listed types first, in the order of the list, each
// type's records in the order they were sent; the others after them, as sent.
PushArrangement first(std::initializer_list<const char*> types) {
    const std::vector<std::string> order(types.begin(), types.end());
    return [order](std::vector<RelayedRecord>& records) {
        auto place = [&](const RelayedRecord& r) {
            return static_cast<size_t>(std::find(order.begin(), order.end(), r.entity_type) - order.begin());
        };
        std::stable_sort(records.begin(), records.end(),
                         [&](const RelayedRecord& x, const RelayedRecord& y) { return place(x) < place(y); });
    };
}

// The records of the listed types last, in the order of the list; the others
// before them, as sent.
PushArrangement last(std::initializer_list<const char*> types) {
    const std::vector<std::string> order(types.begin(), types.end());
    return [order](std::vector<RelayedRecord>& records) {
        auto place = [&](const RelayedRecord& r) {
            const auto at = std::find(order.begin(), order.end(), r.entity_type);
            return at == order.end() ? size_t{0} : static_cast<size_t>(at - order.begin()) + 1;
        };
        std::stable_sort(records.begin(), records.end(),
                         [&](const RelayedRecord& x, const RelayedRecord& y) { return place(x) < place(y); });
    };
}

// The shop's first till sets the shop up and sells; the second joins it.
class SecondTill : public ::testing::Test {
  protected:
    testing::FakeCloud cloud;
    CloudClient client = testing::client_for(cloud);
    std::string user = cloud.add_user(kEmail, "x");
    std::string token = cloud.issue_access_token(user);

    void SetUp() override { set_log_sink([](std::string_view) {}); }
    void TearDown() override { set_log_sink({}); }

    void cycle(NewTill& till, const std::string& shop) {
        const SyncCycleOutcome done = run_sync_cycle(*till.pool, client, shop, token);
        ASSERT_TRUE(done) << done.error();
    }

    // The owner creates the shop on `till`, with rice (50 in stock), opens
    // a drawer with 1,000 and sells one rice at 250 cash ten times; gives the
    // shop's id.
    std::string set_up_and_sell(NewTill& till) {
        const CreateCommerceInput input = testing::awa_shop(kEmail);
        auto lease = till.pool->acquire_connection();
        const Result<CreatedCommerce> created = create_commerce(*lease, input);
        if (!created) throw std::runtime_error(fmt_core_error(created.error()));
        const std::string shop = created->commerce_id;
        const MemberContext owner{created->account_id,
                                  till.text("SELECT id FROM memberships WHERE commerce_id='" + shop + "'"),
                                  shop,
                                  "Propriétaire",
                                  "Awa",
                                  "Boutique Awa"};
        catalogue::CreateProductInput rice;
        rice.code = "RIZ";
        rice.name = "Riz";
        rice.price = 250;
        rice.stock = 50;
        const auto product = catalogue::create_product(*lease, owner, rice);
        if (!product) throw std::runtime_error(fmt_core_error(product.error()));
        const std::string product_id = till.text("SELECT id FROM products WHERE code='RIZ'");
        const auto drawer = open_cash_session(*lease, owner, 1000);
        if (!drawer) throw std::runtime_error(fmt_core_error(drawer.error()));
        for (int i = 0; i < 10; ++i) {
            const auto sold = sales::create_sale(*lease, owner, testing::one_rice_sale(product_id, 250, "Espèces"));
            if (!sold) throw std::runtime_error(fmt_core_error(sold.error()));
        }
        cloud.add_member(shop, user, "Propriétaire");
        return shop;
    }

    // What a till holds of the shop: its sales, its stock, the cash of its
    // sales, its drawer's cash, its audit lines.
    static std::string held(NewTill& till) {
        return till.text(
            "SELECT (SELECT count(*) FROM sales) || ' ventes, stock ' || (SELECT stock FROM products) || "
            "', ventes en espèces ' || (SELECT total(amount) FROM cash_movements WHERE root_type='sale') || "
            "', caisse ' || (SELECT total(amount) FROM cash_movements) || ', ' || "
            "(SELECT count(*) FROM audit_log) || ' traces'");
    }

    // The records that a till holds or refused, by type, with one reason.
    static std::string troubles(NewTill& till) {
        return till.text(
            "SELECT COALESCE(group_concat(what, ' ; '), '') FROM (SELECT kind || ' ' || entity_type || "
            "' x' || count(*) || ' (' || min(why) || ')' AS what FROM (SELECT 'en attente' AS kind, "
            "entity_type, COALESCE(last_error, '') AS why FROM sync_unknown_ops UNION ALL SELECT 'refusé', "
            "entity_type, reason FROM sync_refused_ops) GROUP BY kind, entity_type)");
    }
};

// Whatever order the first till's records reach the journal in, the second
// till holds every sale, the stock and the cash, every audit line, and the
// owner signs in there.
TEST_F(SecondTill, HoldsEveryRecordOfTheFirstWhateverOrderOnePushReachesTheJournalIn) {
    struct Case {
        const char* name;
        PushArrangement arrange;
    };
    const std::vector<Case> cases = {
        {"l'adhésion du propriétaire avant son compte", first({"membership", "account"})},
        {"le compte avant l'adhésion", first({"account", "membership"})},
        {"les ventes et les traces avant l'adhésion", last({"membership"})},
        {"les traces avant l'adhésion, avant son compte", first({"audit", "membership", "account"})},
        {"les mouvements de caisse avant leurs ventes, avant l'adhésion",
         first({"cash_movement", "sale", "account", "audit"})},
        {"à rebours", testing::FakeCloud::reversed()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NewTill a('a');
        NewTill b('b');
        cloud.arrange_pushes(c.arrange);
        const std::string shop = set_up_and_sell(a);
        cycle(a, shop);
        for (int round = 0; round < 2; ++round) {
            cycle(b, shop);
            cycle(a, shop);
        }
        cycle(b, shop);
        EXPECT_EQ(held(a), "10 ventes, stock 40.0, ventes en espèces 2500.0, caisse 3500.0, 12 traces");
        EXPECT_EQ(held(b), held(a));
        EXPECT_EQ(troubles(b), "");
        EXPECT_EQ(troubles(a), "");
        auto lease = b.pool->acquire_connection();
        const auto account = find_active_account_by_email(*lease, kEmail, shop);
        ASSERT_TRUE(account) << fmt_core_error(account.error());
        EXPECT_TRUE(account->has_value()) << "le propriétaire ne se connecte pas";
    }
}

}  // namespace
}  // namespace tarveno
