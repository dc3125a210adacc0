/*
 * Writes audit lines and reads them back, then makes the writing fail to see what trace is left. A
 * failed write leaves no line in audit_log but a row in audit_failures and a console line, which
 * the fixture collects through the log sink. The last test covers the listing: filters, bounds and
 * the permission it needs.
 */
#include <gtest/gtest.h>

#include "audit.hpp"
#include "commerce_fixture.hpp"
#include "dates.hpp"
#include "log.hpp"

namespace tarveno {
namespace {

// The sink installed here holds a pointer to the fixture, so it must be removed before the fixture
// is destroyed.
class Audit : public testing::CommerceTest {
  protected:
    void SetUp() override {
        CommerceTest::SetUp();
        owner_ = make_commerce();
        // Listing is refused without this permission, as the clerk of the last test shows.
        granted_[owner_.membership_id] = {"gerer_utilisateurs"};
        set_log_sink([this](std::string_view line) { logs_.emplace_back(line); });
    }
    void TearDown() override {
        // The sink and the clock go before the base is taken down, the reverse of SetUp.
        set_log_sink({});
        set_clock_for_tests({});
        CommerceTest::TearDown();
    }
    // A failed listing is recorded as a test failure and returned as an empty list, so callers can
    // still check sizes.
    std::vector<AuditLine> list(AuditQuery q = {}) {
        auto r = list_audit_lines(conn(), owner_, q);
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? *r : std::vector<AuditLine>{};
    }
    void at(const char* time) {
        auto t = *parse_time(time);
        set_clock_for_tests([t] { return t; });
    }
    MemberCaller owner_;
    std::vector<std::string> logs_;
};

// Amounts are rounded to three decimals, 12.3456 becoming 12.346, and an infinite one is stored as
// none. The milliseconds of the clock are dropped.
TEST_F(Audit, WritesLinesWithAmountsOnTheGrid) {
    at("2024-05-01T10:00:00.123Z");
    append_audit_log(conn(), owner_, "sale", "Vente VTE-5AK-1001", std::string_view("VTE-5AK-1001"), 12.3456);
    append_audit_log(conn(), owner_, "setting", "Paramètre modifié : x", std::string_view("x"), std::nullopt);
    append_audit_log(conn(), owner_, "pin_change", "Changement de son propre code PIN", std::nullopt,
                     std::numeric_limits<double>::infinity());
    auto lines = list();
    ASSERT_EQ(lines.size(), 3u);
    // Same second: the newest insert comes first.
    EXPECT_EQ(lines[0].action, "pin_change");
    EXPECT_EQ(lines[0].ref, "");
    EXPECT_EQ(lines[0].montant, std::nullopt);
    EXPECT_EQ(lines[2].action, "sale");
    EXPECT_EQ(lines[2].at, "2024-05-01T10:00:00Z");
    EXPECT_EQ(lines[2].acteur, "Awa Diallo");
    EXPECT_EQ(lines[2].ref, "VTE-5AK-1001");
    EXPECT_EQ(lines[2].montant, 12.346);
    EXPECT_FALSE(lines[2].provenance_differente);
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "audit"), 3);
    EXPECT_TRUE(logs_.empty());
    // audit_failures is created when a failure first needs it, so it must not exist yet.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='audit_failures'"), 0);
}

TEST_F(Audit, FailuresAreRecordedAndNeverReported) {
    // The insert fails: the commerce does not exist (foreign key).
    MemberCaller ghost = owner_;
    ghost.commerce_id = "COM-none";
    append_audit_log(conn(), ghost, "sale", "Vente X", std::nullopt, 10.0);
    // The capture fails: the line goes back out with it.
    failing_ = {"audit"};
    append_audit_log(conn(), owner_, "expense", "Dépense « loyer »", std::string_view("DEP-1"), 5.0);

    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
    ASSERT_EQ(logs_.size(), 2u);
    EXPECT_EQ(logs_[0].rfind("[audit] ÉCHEC d'écriture d'audit (action=sale, commerce=COM-none) : ", 0), 0u)
        << logs_[0];
    EXPECT_NE(logs_[0].find(" — detail: Vente X"), std::string::npos);
    db::Stmt st = conn().prepare(
        "SELECT id, at, commerce_id, action, detail, error FROM audit_failures ORDER BY rowid");
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(st.text(0).rfind("AUF-", 0), 0u);
    // A time to the second, such as 2024-05-01T10:00:00Z, takes 20 characters.
    EXPECT_EQ(st.text(1).size(), 20u);
    EXPECT_EQ(st.text(2), "COM-none");
    EXPECT_NE(st.text(5).find("FOREIGN KEY"), std::string::npos) << st.text(5);
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(st.text(3), "expense");
    EXPECT_EQ(st.text(4), "Dépense « loyer »");
    EXPECT_EQ(st.text(5).rfind("capture_audit: Base de données : ", 0), 0u) << st.text(5);
    EXPECT_FALSE(*st.step());
    // A transaction left open by a failed write would swallow the caller's next statements.
    EXPECT_FALSE(conn().in_transaction());
}

TEST_F(Audit, FailureRecordSurvivesAMissingTableToo) {
    ASSERT_TRUE(conn().exec("DROP TABLE audit_log"));
    append_audit_log(conn(), owner_, "sale", "Vente", std::nullopt, std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_failures"), 1);
    // With audit_failures unwritable as well, only the console line remains.
    ASSERT_TRUE(conn().exec("DROP TABLE audit_failures; CREATE VIEW audit_failures AS SELECT 1 AS id"));
    append_audit_log(conn(), owner_, "sale", "Vente", std::nullopt, std::nullopt);
    EXPECT_EQ(logs_.size(), 2u);
}

TEST_F(Audit, ListingFiltersAndBounds) {
    const char* times[] = {"2024-04-30T23:59:59Z", "2024-05-01T00:00:00Z", "2024-05-01T23:59:59Z",
                           "2024-05-02T00:00:00Z"};
    for (const char* t : times) {
        at(t);
        // Character 9 is the last digit of the day: the two times of 1 May give "sale", the others
        // "expense".
        append_audit_log(conn(), owner_, t[9] == '1' ? "sale" : "expense", "d", std::nullopt, std::nullopt);
    }
    // Inserted by hand to have a line whose pushed_by differs from its account.
    ASSERT_TRUE(
        db::execute(conn(),
                    "INSERT INTO audit_log (id, commerce_id, account_id, account_name, action, detail, "
                    "created_at, pushed_by) VALUES ('A1', ?1, 'USR-a', 'X', 'sync', 'd', "
                    "'2024-01-01T00:00:00Z', 'USR-b')",
                    owner_.commerce_id));
    struct Case {
        AuditQuery q;
        size_t expected;
    };
    using S = std::optional<std::string>;
    using N = std::optional<int64_t>;
    auto q = [](S action, S from, S to, N offset, N limit) { return AuditQuery{action, from, to, offset, limit}; };
    // Five lines exist. An empty action filters nothing, the end date includes its whole day, and
    // an unreadable date matches no line instead of failing. A limit of 0 is raised to 1, an
    // offset of -3 to 0, and an offset of 4 leaves one line.
    const Case cases[] = {
        {q({}, {}, {}, {}, {}), 5},
        {q("", {}, {}, {}, {}), 5},
        {q("sale", {}, {}, {}, {}), 2},
        {q({}, "2024-05-01", "2024-05-01", {}, {}), 2},
        {q({}, "pas une date", {}, {}, {}), 0},
        {q({}, {}, {}, {}, 0), 1},
        {q({}, {}, {}, {}, 5000), 5},
        {q({}, {}, {}, -3, 2), 2},
        {q({}, {}, {}, 4, {}), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(list(c.q).size(), c.expected);
    EXPECT_EQ(audit_limit(std::nullopt), 100);
    EXPECT_EQ(audit_limit(5000), 1000);
    EXPECT_EQ(audit_limit(-4), 1);
    EXPECT_EQ(audit_offset(-3), 0);
    auto synced = list(q("sync", {}, {}, {}, {}));
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_TRUE(synced[0].provenance_differente);
    EXPECT_EQ(synced[0].provenance, "USR-b");

    auto clerk = add_member(owner_, "Vendeur");
    auto refused = list_audit_lines(conn(), clerk, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Permission);
    EXPECT_EQ(refused.error().text, "Permission « gerer_utilisateurs » refusée pour le rôle « Vendeur »");
}

}  // namespace
}  // namespace tarveno
