// Three tills of one shop upgraded from an earlier build, through the real
// push, pull and apply against the fake cloud: each till's file is put back
// to that build's schema with the rows that its rules left, then upgraded to
// this build. Once every till is upgraded and has synchronised, each holds
// what a till that ran this build all along would hold: of a member's row,
// the write of highest rank among those it made or took, and of a credit,
// what its payments and its sale's cancellation leave.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/auth/credentials.hpp"
#include "core/base/log.hpp"
#include "core/catalogue/stock.hpp"
#include "core/members/membership.hpp"
#include "core/partners/credits.hpp"
#include "core/sales/cancel.hpp"
#include "core/sales/sale.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/far_write_tills.hpp"

namespace tarveno {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;
using testing::kTillOwner;
using testing::kYear;
using testing::Till;

constexpr minutes k0{0};

// The last migration step of the earlier builds that the tills ran.
constexpr std::string_view kFarStampsJudgedByTheClock = "0111_rows_by_their_dates";
constexpr std::string_view kRanksReadInRecords = "0113_ranks_from_records";

template <class T>
T must(Result<T> r) {
    if (!r) throw std::runtime_error(fmt_core_error(r.error()));
    return std::move(*r);
}

void must(const Status& r) {
    if (!r) throw std::runtime_error(fmt_core_error(r.error()));
}

class UpgradedTills : public ::testing::Test, protected testing::ShopTills {
  protected:
    void SetUp() override { set_log_sink([](std::string_view) {}); }
    void TearDown() override { set_log_sink({}); }

    Till& till(char name) { return *tills[static_cast<size_t>(name - 'a')]; }

    void sync(Till& t, minutes clock) {
        clocks.act(clock);
        const SyncCycleOutcome done = run_sync_cycle(*t.pool, client, "COM-1", token);
        ASSERT_TRUE(done) << t.name << " : " << done.error();
    }
};

// What a till shows of the member whose role A changes and whom B suspends.
constexpr const char* kMemberShown = "SELECT role || '|' || mstatus FROM memberships WHERE id='MBR-C'";

// The last write of the member made on a till, as its record holds it.
struct MemberWrite {
    std::string id, stamp, role, status, date;
};

MemberWrite last_member_write(Till& t) {
    const std::string where = " FROM sync_operations WHERE entity_type='membership' ORDER BY rowid DESC LIMIT 1";
    return {t.text("SELECT id" + where), t.text("SELECT created_at" + where),
            t.text("SELECT json_extract(payload, '$.role')" + where),
            t.text("SELECT json_extract(payload, '$.mstatus')" + where),
            t.text("SELECT json_extract(payload, '$.updated_at')" + where)};
}

// The member's row as that write left it, remembered as its newest write.
void leave_member_on(Till& t, const MemberWrite& w) {
    t.exec("UPDATE memberships SET role='" + w.role + "', mstatus='" + w.status + "', updated_at='" + w.date +
           "' WHERE id='MBR-C'");
    t.exec("UPDATE newest_writes SET record_id='" + w.id + "', written_at='" + w.stamp +
           "' WHERE entity_type='membership' AND entity_id='MBR-C' AND part='row'");
}

// Which earlier build the tills ran, and what its rules left of the member.
struct EarlierBuild {
    const char* name;
    std::string_view last_step;
    bool split;  // A on B's write, B and C on A's
    // The journal went on for half a year after the writes, and the tills
    // forgot the ids of the records they had taken.
    bool long_ago;
};

void PrintTo(const EarlierBuild& e, std::ostream* os) {
    *os << e.name;
}

class UpgradedMember : public UpgradedTills, public ::testing::WithParamInterface<EarlierBuild> {};

// A's clock runs 50 hours ahead when it changes a member's role, B's 2 hours
// ahead when it suspends the member; A synchronises, then B and C, then A
// with its clock set right. The earlier build whose far stamps were judged
// by each till's clock left A on B's suspension and B and C on A's role
// change (also when it happened half a year of the journal before the
// upgrade); the build after it left the suspension everywhere. The tills are
// upgraded one at a time, each synchronising after its upgrade: every till
// ends on B's suspension, which ranks above A's far write.
TEST_P(UpgradedMember, EveryTillEndsOnTheWriteOfHighestRank) {
    const EarlierBuild& earlier = GetParam();
    clocks.act(50h);
    {
        auto lease = till('a').pool->acquire_connection();
        must(members::change_member_role(*lease, kTillOwner, {"MBR-C", "Vendeur"}));
    }
    clocks.act(2h);
    {
        auto lease = till('b').pool->acquire_connection();
        must(members::set_member_status(*lease, kTillOwner, {"MBR-C", "Suspendu"}));
    }
    sync(till('a'), 50h);
    sync(till('b'), 2h);
    sync(till('c'), 2h);
    sync(till('a'), k0);
    if (earlier.long_ago) {
        // Two later writes: the pull of the second forgets what was
        // received half a year before the cursor that the first left.
        cloud.advance_clock(std::chrono::hours(24 * 181));
        clocks.act(k0);
        for (size_t i = 1; i <= 2; ++i) {
            {
                auto lease = till('a').pool->acquire_connection();
                testing::till_values().front().write(*lease, i);
            }
            for (auto& t : tills) sync(*t, k0);
        }
        ASSERT_EQ(till('c').text("SELECT count(*) FROM sync_applied_ops WHERE id IN (SELECT record_id FROM "
                                 "write_ranks WHERE entity_type='membership')"),
                  "0");
    }
    if (earlier.split) {
        const MemberWrite of_a = last_member_write(till('a'));
        const MemberWrite of_b = last_member_write(till('b'));
        leave_member_on(till('a'), of_b);
        leave_member_on(till('b'), of_a);
        leave_member_on(till('c'), of_a);
    }
    for (auto& t : tills) testing::as_left_by_earlier_build(*t, earlier.last_step);
    ASSERT_EQ(till('b').text(kMemberShown), earlier.split ? "Vendeur|Actif" : "Caissier|Suspendu");

    for (auto& t : tills) {
        testing::upgrade(*t);
        sync(*t, k0);
    }
    for (int round = 0; round < 2; ++round) {
        for (auto& t : tills) sync(*t, k0);
    }
    for (char t : {'a', 'b', 'c'}) EXPECT_EQ(till(t).text(kMemberShown), "Caissier|Suspendu") << t;
}

const EarlierBuild kEarlierBuilds[] = {
    {"la règle de l'horloge de chaque caisse", kFarStampsJudgedByTheClock, true, false},
    {"la règle de l'horloge de chaque caisse, six mois de journal plus tôt", kFarStampsJudgedByTheClock, true,
     true},
    {"la règle des rangs lus dans les enregistrements", kRanksReadInRecords, false, false},
};

std::string earlier_build_name(const ::testing::TestParamInfo<EarlierBuild>& info) {
    static const char* const names[] = {"FarStampsJudgedByTheClock", "FarStampsJudgedByTheClockLongAgo",
                                        "RanksReadInRecords"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(EarlierBuilds, UpgradedMember, ::testing::ValuesIn(kEarlierBuilds), earlier_build_name);

// What a till shows of the sale's credit, "remaining|paid|status".
constexpr const char* kCreditShown = "SELECT remaining || '|' || paid || '|' || status FROM customer_credits";

// A sells 250 on credit to Fatou and takes 100, every till applies both; B's
// clock runs a year ahead. A cancels the sale; B pulls the cancel, then
// restarts and pulls again. The earlier build reopened B's credit at 150,
// "Partiel" (the credit's record applied again after the cancel). Every
// till is upgraded, and pulls a later record: B shows the credit settled as
// A and C do, and refuses a payment of 150 on it, its drawer unchanged.
TEST_F(UpgradedTills, ACreditThatAnEarlierBuildReopenedIsSettledAfterTheUpgrade) {
    for (auto& t : tills) {
        t->exec(
            "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at) "
            "VALUES ('CS-1', 'COM-1', 'CAI-1', 'USR-O', 'open', 0, '2026-01-01T00:00:00+00:00')");
    }
    Till& b = till('b');
    clocks.act(k0);
    const std::string sale_id = testing::sell_on_credit(till('a'));
    auto pay = [&](Till& at, double amount) {
        const std::string credit = at.text("SELECT id FROM customer_credits");
        auto lease = at.pool->acquire_connection();
        return pay_customer_credit(*lease, kTillOwner, credit, amount, "Espèces", std::nullopt, std::nullopt);
    };
    ASSERT_TRUE(pay(till('a'), 100));
    sync(till('a'), k0);
    sync(b, k0);
    sync(till('c'), k0);
    {
        auto lease = till('a').pool->acquire_connection();
        ASSERT_TRUE(sales::cancel_sale(*lease, kTillOwner, sale_id, std::string("erreur de caisse")));
    }
    sync(till('a'), k0);
    sync(b, kYear);
    b.pool = DbPool::open_database(b.db.open_another(), b.db.path());
    sync(b, kYear);
    sync(till('c'), k0);

    b.exec("UPDATE customer_credits SET remaining = 150, status = 'Partiel'");
    for (auto& t : tills) testing::as_left_by_earlier_build(*t, kRanksReadInRecords);
    ASSERT_EQ(b.text(kCreditShown), "150.0|100.0|Partiel");

    for (auto& t : tills) testing::upgrade(*t);
    clocks.act(k0);
    {
        auto lease = till('a').pool->acquire_connection();
        testing::till_values().front().write(*lease, 1);
    }
    for (char t : {'a', 'b', 'c'}) sync(till(t), t == 'b' ? kYear : k0);
    for (char t : {'a', 'b', 'c'}) EXPECT_EQ(till(t).text(kCreditShown), "0.0|100.0|Soldé") << t;

    const std::string drawer = "SELECT COALESCE(SUM(amount), 0) FROM cash_movements";
    const std::string drawer_before = b.text(drawer);
    clocks.act(kYear);
    auto refused = pay(b, 150);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Le paiement dépasse le solde restant (0).");
    EXPECT_EQ(b.text(drawer), drawer_before);
}

// A's clock runs three days behind. B suspends the cashier and changes the
// ticket's footer under a right clock; the earlier build's guard, which read
// A's clock alone, refused both on A for good (as refused, and as applied).
// Once upgraded, A takes both at its next synchronisation, its clock still
// behind: the cashier no longer signs in there.
TEST_F(UpgradedTills, WritesThatAnEarlierBuildRefusedUnderAClockBehindAreTakenAfterTheUpgrade) {
    Till& a = till('a');
    clocks.act(k0);
    {
        auto lease = till('b').pool->acquire_connection();
        must(members::set_member_status(*lease, kTillOwner, {"MBR-C", "Suspendu"}));
        testing::till_values().front().write(*lease, 7);
    }
    sync(till('b'), k0);
    for (const std::string& text : cloud.rows("sync_operations")) {
        const nlohmann::json r = nlohmann::json::parse(text);
        const std::string type = r.value("entity_type", "");
        if (type != "membership" && type != "setting") continue;
        const std::string id = r.value("id", "");
        a.exec("INSERT INTO sync_refused_ops (id, commerce_id, entity_type, entity_id, operation, payload, "
               "origin_device, created_at, seen_at, reason) VALUES ('" + id + "', 'COM-1', '" + type + "', '" +
               r.value("entity_id", "") + "', 'update', NULL, NULL, '" + r.value("created_at", "") +
               "', '2026-01-01T00:00:00+00:00', '" + type +
               " : horodatage trop en avance (71 h) : il figerait cette donnée en dernier-arrivé-gagne')");
        a.exec("INSERT INTO sync_applied_ops (id, commerce_id, applied_at) VALUES ('" + id +
               "', 'COM-1', '2026-01-01T00:00:00+00:00')");
    }
    sync(a, -72h);
    ASSERT_EQ(a.text("SELECT mstatus FROM memberships WHERE id='MBR-C'"), "Actif");
    const std::string footer = testing::till_values().front().query;
    ASSERT_NE(a.text(footer), till('b').text(footer));

    testing::as_left_by_earlier_build(a, "0124_last_write_of_a_row");
    testing::upgrade(a);
    sync(a, -72h);
    EXPECT_EQ(a.text("SELECT mstatus FROM memberships WHERE id='MBR-C'"), "Suspendu");
    EXPECT_EQ(a.text(footer), till('b').text(footer));
    EXPECT_EQ(a.text("SELECT count(*) FROM sync_refused_ops"), "0");
    auto lease = a.pool->acquire_connection();
    EXPECT_FALSE(build_login_output(*lease, "USR-C", "Coumba", std::optional<std::string>("COM-1")).has_value());
}

// A's clock runs 50 hours ahead when it changes the ticket's footer, 47
// hours ahead when it changes it again, then right for a third change; it
// synchronises, and so do B and C. The build that kept each record's rank
// without its depth tied the last two at the bound, and every till held the
// second. The tills are upgraded one at a time, each synchronising after its
// upgrade: every till ends on the third.
TEST_F(UpgradedTills, WritesThatAnEarlierBuildTiedAtTheBoundEndOnTheLast) {
    const testing::TillValue footer = testing::till_values().front();
    const std::string where =
        " FROM sync_operations WHERE entity_type='setting' AND entity_id='ticket_footer' ORDER BY rowid";
    for (const minutes clock : {minutes{50h}, minutes{47h}, k0}) {
        clocks.act(clock);
        auto lease = till('a').pool->acquire_connection();
        footer.write(*lease, static_cast<size_t>(clock.count()) + 1);
    }
    const std::string second = " LIMIT 1 OFFSET 1";
    const std::string id = till('a').text("SELECT id" + where + second);
    const std::string stamp = till('a').text("SELECT created_at" + where + second);
    const std::string value = till('a').text("SELECT json_extract(payload, '$.value')" + where + second);
    const std::string date = till('a').text("SELECT json_extract(payload, '$.updated_at')" + where + second);
    for (int round = 0; round < 2; ++round) {
        for (auto& t : tills) sync(*t, k0);
    }
    for (auto& t : tills) {
        ASSERT_EQ(t->text(footer.query), "V1") << t->name;
        t->exec("UPDATE settings SET value='" + value + "', updated_at='" + date +
                "' WHERE key='ticket_footer' AND commerce_id='COM-1'");
        t->exec("UPDATE newest_writes SET record_id='" + id + "', written_at='" + stamp +
                "' WHERE entity_type='setting' AND entity_id='ticket_footer' AND part='row'");
        testing::as_left_by_earlier_build(*t, "0115_write_ranks");
    }
    for (auto& t : tills) {
        testing::upgrade(*t);
        sync(*t, k0);
    }
    for (int round = 0; round < 2; ++round) {
        for (auto& t : tills) sync(*t, k0);
    }
    for (char t : {'a', 'b', 'c'}) EXPECT_EQ(till(t).text(footer.query), "V1") << t;
}

// A sells a unit of rice while its clock reads the first day of 2200; its
// clock is set right and every till synchronises. The earlier build kept
// the sale's stock movement stamped in 2200, on A and on B and C, which took
// it. Every till is upgraded and synchronises; B counts the rice at 10, then
// each till sells one: every till shows 10 after the count and 7 after the
// three sales, and each till's count and sale reach every till alike.
TEST_F(UpgradedTills, AStockMovementThatAnEarlierBuildStampedOutOfReachKeepsTheTillsAlike) {
    for (auto& t : tills) {
        t->exec(
            "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at) "
            "VALUES ('CS-1', 'COM-1', 'CAI-1', 'USR-O', 'open', 0, '2026-01-01T00:00:00+00:00')");
    }
    const minutes in_2200 = std::chrono::ceil<minutes>(std::chrono::sys_days(std::chrono::year(2200) / 1 / 1) -
                                                        std::chrono::system_clock::now());
    const std::string stamp_2200 = "2200-01-01T00:00:00+00:00";
    clocks.act(in_2200);
    const std::string sale = testing::sell_on_credit(till('a'));
    // The earlier build stamped the sale's records and its movement by A's clock.
    till('a').exec("UPDATE sync_operations SET created_at='" + stamp_2200 + "' WHERE synced_at IS NULL");
    till('a').exec("UPDATE stock_movements SET stamp='" + stamp_2200 + "' WHERE product_id='P-1'");
    for (auto& t : tills) sync(*t, k0);
    for (auto& t : tills) sync(*t, k0);
    // ... and so did the tills that took them.
    for (char t : {'b', 'c'}) {
        ASSERT_EQ(till(t).text("SELECT count(*) FROM stock_movements WHERE product_id='P-1'"), "1") << t;
        till(t).exec("UPDATE stock_movements SET stamp='" + stamp_2200 + "' WHERE product_id='P-1'");
    }
    const std::string level = "SELECT stock FROM products WHERE id='P-1'";
    for (char t : {'a', 'b', 'c'}) ASSERT_EQ(till(t).text(level), "9.0") << t;
    for (auto& t : tills) testing::as_left_by_earlier_build(*t, "0120_push_in_order_made");
    for (auto& t : tills) {
        testing::upgrade(*t);
        sync(*t, k0);
    }
    for (char t : {'a', 'b', 'c'}) {
        EXPECT_LT(till(t).text("SELECT max(stamp) FROM stock_movements"), format_rfc3339(now_utc() + 1h))
            << t << " garde un horodatage hors de portée";
    }
    clocks.act(k0);
    {
        auto lease = till('b').pool->acquire_connection();
        catalogue::AdjustStockInput count;
        count.product_id = "P-1";
        count.adjustment_type = "Correction";
        count.qty = 10;
        must(catalogue::adjust_stock(*lease, kTillOwner, count));
    }
    // B stamps its count by its clock, as its peers rank it, not after 2200.
    EXPECT_LT(till('b').text("SELECT max(created_at) FROM sync_operations WHERE synced_at IS NULL"),
              format_rfc3339(now_utc() + 1h));
    for (int round = 0; round < 2; ++round) {
        for (auto& t : tills) sync(*t, k0);
    }
    for (char t : {'a', 'b', 'c'}) EXPECT_EQ(till(t).text(level), "10.0") << t << " après le compte";
    for (auto& t : tills) (void)testing::sell_on_credit(*t);
    for (int round = 0; round < 2; ++round) {
        for (auto& t : tills) sync(*t, k0);
    }
    for (char t : {'a', 'b', 'c'}) EXPECT_EQ(till(t).text(level), "7.0") << t << " après les ventes";
    (void)sale;
}

}  // namespace
}  // namespace tarveno
