/*
 * Drives the audit journal through append_audit_log and checks the rows, the sync captures and the
 * JSON that the read function builds from them. A line that cannot be written does not raise an
 * error for the caller: it is kept in audit_failures and sent to the log sink, and the sink alone
 * remains when that table fails too. The clock and the sink are replaced outside the test object,
 * so each test has to put them back when it ends.
 */
#include <gtest/gtest.h>

#include "core/commerce/audit.hpp"

#include <nlohmann/json.hpp>

#include "tests/core/commerce_fixture.hpp"
#include "core/base/dates.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/log.hpp"
#include "server/views/audit.hpp"

namespace tarveno {
namespace {

class Audit : public testing::CommerceTest {
  protected:
    void SetUp() override {
        CommerceTest::SetUp();
        owner_ = make_commerce();
        granted_[owner_.membership_id] = {"gerer_utilisateurs"};
        // The sink goes in after the commerce is made, so logs_ holds only what the test itself
        // causes.
        set_log_sink([this](std::string_view line) { logs_.emplace_back(line); });
    }
    // The sink refers to this object, so it must be removed before the object dies, or a later log
    // line would write to a vector that no longer exists.
    void TearDown() override {
        set_log_sink({});
        set_clock_for_tests({});
        CommerceTest::TearDown();
    }
    // The journal as the read route lists it.
    nlohmann::json list() {
        std::string text;
        JsonWriter w(text);
        auto r = read::write_audit_rows(conn(), owner_.commerce_id, {}, w);
        EXPECT_TRUE(r) << (r ? "" : r.error().text);
        return r ? nlohmann::json::parse(text) : nlohmann::json::array();
    }
    // time must be a valid timestamp, as the parse result is dereferenced directly. The clock then
    // stands still, giving lines written after it the same time.
    void at(const char* time) {
        auto t = *parse_time(time);
        set_clock_for_tests([t] { return t; });
    }
    MemberContext owner_;
    std::vector<std::string> logs_;
};

TEST_F(Audit, WritesLinesWithAmountsOnTheGrid) {
    at("2024-05-01T10:00:00.123Z");
    append_audit_log(conn(), owner_, "sale", "Vente VTE-5AK-1001", std::string_view("VTE-5AK-1001"), 12.3456);
    append_audit_log(conn(), owner_, "setting", "Paramètre modifié : x", std::string_view("x"), std::nullopt);
    // JSON has no infinity, so a non-finite amount must come out as null. The absent reference is
    // listed as an empty string.
    append_audit_log(conn(), owner_, "pin_change", "Changement de son propre code PIN", std::nullopt,
                     std::numeric_limits<double>::infinity());
    auto lines = list();
    ASSERT_EQ(lines.size(), 3u);
    // Same second: the newest insert comes first.
    EXPECT_EQ(lines[0]["action"], "pin_change");
    EXPECT_EQ(lines[0]["ref"], "");
    EXPECT_TRUE(lines[0]["montant"].is_null());
    // Index 2 is the first line written. Its time loses the .123 fraction, and 12.3456 is rounded
    // to three decimals, 12.346.
    EXPECT_EQ(lines[2]["action"], "sale");
    EXPECT_EQ(lines[2]["at"], "2024-05-01T10:00:00Z");
    EXPECT_EQ(lines[2]["acteur"], "Awa Diallo");
    EXPECT_EQ(lines[2]["ref"], "VTE-5AK-1001");
    EXPECT_EQ(lines[2]["montant"], 12.346);
    EXPECT_EQ(lines[2]["provenance_differente"], false);
    EXPECT_EQ(captures_of("audit"), 3);
    EXPECT_TRUE(logs_.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_failures"), 0);
}

TEST_F(Audit, FailuresAreRecordedAndNeverReported) {
    // The insert fails: the commerce does not exist (foreign key).
    MemberContext ghost = owner_;
    // Only the commerce id changes, so the foreign key is the one thing that can refuse the
    // insert.
    ghost.commerce_id = "COM-none";
    append_audit_log(conn(), ghost, "sale", "Vente X", std::nullopt, 10.0);
    // The capture fails: the line goes back out with it.
    fail_captures_of("audit");
    append_audit_log(conn(), owner_, "expense", "Dépense « loyer »", std::string_view("DEP-1"), 5.0);

    // The second line did reach the insert, so a count of 0 also proves that it was undone
    // together with its failed capture.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
    ASSERT_EQ(logs_.size(), 2u);
    // rfind with position 0 tests for a prefix. The text after it comes from the database and is
    // left open.
    EXPECT_EQ(logs_[0].rfind("[audit] ÉCHEC d'écriture d'audit (action=sale, commerce=COM-none) : ", 0), 0u)
        << logs_[0];
    EXPECT_NE(logs_[0].find(" — detail: Vente X"), std::string::npos);
    db::Stmt st = conn().prepare(
        "SELECT id, at, commerce_id, action, detail, error FROM audit_failures ORDER BY rowid");
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(st.text(0).rfind("AUF-", 0), 0u);
    // Twenty characters is the length of a time in whole seconds, such as 2024-05-01T10:00:00Z.
    EXPECT_EQ(st.text(1).size(), 20u);
    EXPECT_EQ(st.text(2), "COM-none");
    EXPECT_NE(st.text(5).find("FOREIGN KEY"), std::string::npos) << st.text(5);
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(st.text(3), "expense");
    EXPECT_EQ(st.text(4), "Dépense « loyer »");
    // The capture_audit prefix tells a failed capture apart from a failed insert, whose row above
    // holds the foreign key error.
    EXPECT_EQ(st.text(5).rfind("capture_audit: Base de données : ", 0), 0u) << st.text(5);
    EXPECT_FALSE(*st.step());
    EXPECT_FALSE(conn().in_transaction());
}

TEST_F(Audit, FailureRecordSurvivesAMissingTableToo) {
    ASSERT_TRUE(conn().exec("DROP TABLE audit_log"));
    append_audit_log(conn(), owner_, "sale", "Vente", std::nullopt, std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_failures"), 1);
    // With audit_failures unwritable as well, only the console line remains.
    ASSERT_TRUE(conn().exec("DROP TABLE audit_failures; CREATE VIEW audit_failures AS SELECT 1 AS id"));
    append_audit_log(conn(), owner_, "sale", "Vente", std::nullopt, std::nullopt);
    // One console line per call: the first failure was logged as well as recorded.
    EXPECT_EQ(logs_.size(), 2u);
}

}  // namespace
}  // namespace tarveno
