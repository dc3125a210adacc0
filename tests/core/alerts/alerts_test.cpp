/*
 * Runs the alert module against a test database under a frozen clock: the seeding and editing of
 * rules, the evaluation that turns rows into alerts, and the statuses kept beside them. The
 * fixture holds two commerces, C1 whose alerts are read and C2 whose rows would alert if a query
 * forgot its commerce filter. A test adds rows by SQL, then compares the alerts, flattened to one
 * text each, or reads the tables back to see what was written. The clock is state outside the
 * fixture, so it is set before anything is evaluated and dropped in teardown.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "core/alerts/evaluate.hpp"
#include "core/alerts/rules.hpp"
#include "core/alerts/states.hpp"
#include "core/base/dates.hpp"
#include "core/commerce/capture_hooks.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::alerts {
namespace {

using ::testing::ElementsAre;
using testing::TestDb;

// Freezes the clock at one instant, so that ages and due dates come out the same on every run. The
// parse result is dereferenced unchecked: the text must be a valid instant. The lambda holds its
// own copy of the time because it outlives this call.
void set_now(const char* instant) {
    TimePoint t = *parse_time(instant);
    set_clock_for_tests([t] { return t; });
}

// Commerce C1 (owner M1, guest M3) with its default rules and one recent open
// cash session; commerce C2 beside it with rows that would alert.
class AlertsTest : public ::testing::Test {
  protected:
    // The work sits in reset() so that a table-driven test can start over between two cases.
    void SetUp() override { reset(); }
    // A fresh database holding the fixture's rows.
    void reset() {
        // The new database is built before the assignment destroys the old one. A reference taken
        // from conn() earlier must not be used after this.
        db_ = std::make_unique<TestDb>();
        // At this instant CS-base, opened at 09:00, is one hour old and CS-old9 of C2 more than
        // nine days. Tests that need another date set it again after reset().
        set_now("2025-05-10T10:00:00Z");
        // CS-base keeps C1 from alerting that no cash session is open. C2 has a session left open
        // for days and a product with no stock, priced 50 against a cost of 100, so rows read
        // across commerces would show up as extra alerts in C1.
        exec(
            "INSERT INTO commerces (id, name, currency) VALUES ('C1', 'Boutique', 'GNF'), ('C2', 'Autre', "
            "'XOF');"
            "INSERT INTO accounts (id, name) VALUES ('A1', 'Alice'), ('A3', 'Chantal'), ('A9', 'Zoé');"
            "INSERT INTO memberships (id, account_id, commerce_id, role) VALUES ('M1', 'A1', 'C1', "
            "'Propriétaire'), ('M3', 'A3', 'C1', 'Invité'), ('M9', 'A9', 'C2', 'Propriétaire');"
            "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) VALUES"
            " ('CS-base', 'C1', 'CA-B', 'A1', 'open', '2025-05-10T09:00:00+00:00'),"
            " ('CS-old9', 'C2', 'CA-9', 'A9', 'open', '2025-05-01T09:00:00+00:00');"
            "INSERT INTO products (id, commerce_id, code, name, stock, stock_min, cost, price) VALUES"
            " ('P9', 'C2', 'X9', 'Ailleurs', 0, 5, 100, 50);");
        // C2 gets its rules as well; without them its rows could stay quiet for the wrong reason.
        // A fatal failure here leaves reset() but not a test body that called it.
        ASSERT_TRUE(ensure_default_alert_rules(conn(), "C1"));
        ASSERT_TRUE(ensure_default_alert_rules(conn(), "C2"));
    }
    // Drops the frozen clock, which would otherwise carry over into the next test of the process.
    void TearDown() override { set_clock_for_tests({}); }

    // Runs one or several statements and puts the SQL in the failure message. The assertion
    // returns from this helper only, so the calling test goes on after a failed statement.
    void exec(const std::string& sql) {
        auto s = conn().exec(sql);
        ASSERT_TRUE(s) << s.error().text << "\n" << sql;
    }
    // Asked for anew at each use because reset() replaces the database.
    db::Connection& conn() { return db_->conn(); }
    // Finds a rule by commerce and type, as its id is generated at seeding. A failed query and an
    // absent value both give an empty string, so a mistyped rule name shows up later, as a
    // mismatch.
    std::string rule_id(const std::string& commerce, const std::string& type) {
        auto id = db::query_text(conn(), "SELECT id FROM alert_rules WHERE commerce_id=?1 AND type=?2",
                                 commerce, type);
        // The result wraps an optional text: the first test covers a failed query, the second an
        // absent value.
        return id && *id ? **id : std::string();
    }

    // "key|severity|title|detail" of every alert of C1.
    std::vector<std::string> alert_lines() {
        auto list = evaluate_alerts(conn(), "C1");
        EXPECT_TRUE(list) << list.error().text;
        std::vector<std::string> out;
        // EXPECT_TRUE only records the failure, so this return keeps the loop from reading a list
        // that is not there.
        if (!list) return out;
        for (const Alert& a : *list) out.push_back(a.key + "|" + a.severity + "|" + a.title + "|" + a.detail);
        return out;
    }

    // Both callers are written by hand to match the memberships that reset() inserts; an id
    // changed there has to change here too.
    const MemberContext owner_{"A1", "M1", "C1", "Propriétaire", "Alice", "Boutique"};
    const MemberContext guest_{"A3", "M3", "C1", "Invité", "Chantal", "Boutique"};
    std::unique_ptr<TestDb> db_;
};

// Checks the seeded rules against kDefaultRules, order included, then the difference between the
// two seedings: ensure_default_alert_rules works once per commerce, while seed_default_alert_rules
// fills in whatever type is missing.
TEST_F(AlertsTest, DefaultRulesAreSeededOncePerCommerce) {
    auto rules = list_alert_rules(conn(), "C1");
    ASSERT_TRUE(rules);
    // Fatal, because the loop indexes kDefaultRules by the size of this list. A new default rule
    // changes this number and the counts in the two tests that follow.
    ASSERT_EQ(rules->size(), 14u);
    for (size_t i = 0; i < rules->size(); ++i) {
        SCOPED_TRACE(kDefaultRules[i].type);
        EXPECT_EQ((*rules)[i].type, kDefaultRules[i].type);
        EXPECT_EQ((*rules)[i].label, kDefaultRules[i].label);
        EXPECT_EQ((*rules)[i].severity, kDefaultRules[i].severity);
        EXPECT_TRUE((*rules)[i].active);
        EXPECT_FALSE((*rules)[i].trigger_config);
        // The prefix takes 4 of the 36 characters and leaves 32 for the rest of the id.
        EXPECT_EQ((*rules)[i].id.size(), 36u);
        EXPECT_EQ((*rules)[i].id.substr(0, 4), "ARL-");
    }
    // Seeding leaves no change record, whereas each accepted edit of a rule does.
    EXPECT_EQ(*db::query_i64(conn(), "SELECT COUNT(*) FROM sync_operations"), 0);

    // Once flagged, a rule deleted since is not seeded again.
    exec("DELETE FROM alert_rules WHERE commerce_id='C1' AND type='cash_gap'");
    // reset() has already seeded C1, so this call adds nothing: 14 rules less the deleted one
    // leave 13.
    ASSERT_TRUE(ensure_default_alert_rules(conn(), "C1"));
    EXPECT_EQ(*db::query_i64(conn(), "SELECT COUNT(*) FROM alert_rules WHERE commerce_id='C1'"), 13);

    // The plain seeding adds only the missing types.
    ASSERT_TRUE(seed_default_alert_rules(conn(), "C1"));
    EXPECT_EQ(*db::query_i64(conn(), "SELECT COUNT(*) FROM alert_rules WHERE commerce_id='C1'"), 14);
    // A total of 14 could also be the 13 remaining rules plus a duplicate of one of them; the
    // distinct count rules that out.
    EXPECT_EQ(*db::query_i64(conn(), "SELECT COUNT(DISTINCT type) FROM alert_rules WHERE commerce_id='C1'"),
              14);
}

// Calls the seeding through its slot in capture_hooks() instead of by name, on a commerce that
// reset() has not seeded. The slot must be filled by then, and must leave the flag in the settings
// as well as the rules.
TEST_F(AlertsTest, CommerceCreationSlotSeedsTheDefaultRules) {
    exec("INSERT INTO commerces (id, name) VALUES ('C3', 'Neuf')");
    ASSERT_TRUE(capture_hooks().seed_default_alert_rules(conn(), "C3"));
    EXPECT_EQ(*db::query_i64(conn(), "SELECT COUNT(*) FROM alert_rules WHERE commerce_id='C3'"), 14);
    EXPECT_EQ(*db::query_i64(conn(),
                             "SELECT COUNT(*) FROM settings WHERE commerce_id='C3' AND "
                             "key='_alert_rules_seeded'"),
              1);
}

// Four threads run the once-only seeding on the same new commerce. Each call has to succeed, even
// when another thread got there first, and the table must look as if one call had run: 14 rows,
// where four full seedings would give 56.
TEST_F(AlertsTest, ConcurrentSeedingsInsertEachRuleOnce) {
    exec("INSERT INTO commerces (id, name) VALUES ('C4', 'Course')");
    std::vector<std::unique_ptr<db::Connection>> conns;
    // Each thread gets a connection of its own, opened before the first thread starts. The vector
    // keeps them alive until after the joins.
    for (int i = 0; i < 4; ++i) conns.push_back(db_->open_another());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (auto& c : conns) {
        // The connection pointer is copied into the lambda, while the counter is shared and
        // therefore atomic. Threads only count failures, and the assertion is left to the main
        // thread.
        threads.emplace_back([&failures, conn = c.get()] {
            if (!ensure_default_alert_rules(*conn, "C4")) ++failures;
        });
    }
    // The joins come before the counter is read and before the connections go away. Destroying a
    // thread that is still joinable would end the process.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(*db::query_i64(conn(), "SELECT COUNT(*) FROM alert_rules WHERE commerce_id='C4'"), 14);
}

// Takes one refused edit after another and checks its kind and message, then that the tables are
// as seeded. The first case breaks two rules at once, which pins the order of the checks: the
// severity is judged before the permission.
TEST_F(AlertsTest, RuleEditsAreCheckedBeforeAnythingIsWritten) {
    const std::string stock_id = rule_id("C1", "stock");
    const std::string gap_id = rule_id("C1", "cash_gap");
    // This rule does exist, so its refusal comes from the commerce it belongs to and not from an
    // unknown id. Both situations give the same NotFound with an empty text.
    const std::string foreign_id = rule_id("C2", "stock");
    struct Case {
        const char* name;
        MemberContext who;
        // Rule id, severity, active flag and optional configuration. An empty optional means that
        // no configuration was sent, which is not the same as sending a blank text.
        UpdateAlertRule input;
        ErrorKind kind;
        std::string text;
    };
    // For the stock rule a numeric threshold is required once a configuration is sent, so "{}" and
    // a bare 5 are refused although both are valid JSON. For cash_gap the threshold may be
    // missing, but if present it must be a number above 0: the text "5" fails on its type and 0 on
    // its value.
    const Case cases[] = {
        {"severity in lower case, even without the permission",
         guest_,
         {stock_id, "critique", false, {}},
         ErrorKind::Validation,
         "Sévérité inconnue."},
        {"no permission",
         guest_,
         {stock_id, "Info", false, {}},
         ErrorKind::Permission,
         "Permission « modifier_parametres » refusée pour le rôle « Invité »"},
        {"unknown rule", owner_, {"ARL-nope", "Info", false, {}}, ErrorKind::NotFound, ""},
        {"rule of another commerce", owner_, {foreign_id, "Info", false, {}}, ErrorKind::NotFound, ""},
        {"not JSON",
         owner_,
         {stock_id, "Info", false, std::string("{threshold:")},
         ErrorKind::Validation,
         "Configuration d'alerte invalide."},
        {"stock rule without threshold",
         owner_,
         {stock_id, "Info", false, std::string("{}")},
         ErrorKind::Validation,
         "Le seuil de stock (threshold) est requis et numérique."},
        {"stock threshold as text",
         owner_,
         {stock_id, "Info", false, std::string(R"({"threshold":"5"})")},
         ErrorKind::Validation,
         "Le seuil de stock (threshold) est requis et numérique."},
        {"other threshold as text",
         owner_,
         {gap_id, "Info", false, std::string(R"({"threshold":"5"})")},
         ErrorKind::Validation,
         "Seuil d'alerte invalide."},
        {"zero threshold",
         owner_,
         {gap_id, "Info", false, std::string(R"({"threshold":0})")},
         ErrorKind::Validation,
         "Le seuil doit être supérieur à 0."},
        {"a JSON number alone",
         owner_,
         {stock_id, "Info", false, std::string("5")},
         ErrorKind::Validation,
         "Le seuil de stock (threshold) est requis et numérique."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The database is not reset between cases, so a case that did write would make the
        // following ones fail too.
        auto r = update_alert_rule(conn(), c.who, c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.text);
        // Nothing written: severity, active flag and change records untouched.
        EXPECT_EQ(*db::query_i64(conn(),
                                 "SELECT COUNT(*) FROM alert_rules WHERE commerce_id='C1' AND "
                                 "(active=0 OR trigger_config IS NOT NULL)"),
                  0);
        // The cases send "Info" or "critique", so the seeded "Attention" would be lost by even a
        // partial write. They also send false for the active flag, which the count above looks
        // for.
        EXPECT_EQ(*db::query_text(conn(), "SELECT severity FROM alert_rules WHERE id=?1", stock_id),
                  "Attention");
        EXPECT_EQ(*db::query_i64(conn(), "SELECT COUNT(*) FROM sync_operations"), 0);
    }

    // Comes after the loop because C1 stays marked as deleted from here on. The owner is refused
    // as well, with an error kind of its own.
    exec("UPDATE commerces SET deleted=1 WHERE id='C1'");
    auto deleted = update_alert_rule(conn(), owner_, {stock_id, "Info", false, {}});
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, ErrorKind::CommerceBlocked);
    EXPECT_EQ(deleted.error().text, "Commerce supprimé.");
}

// Follows the stored configuration through four accepted edits, where padded JSON, blanks, "{}"
// and no configuration are four different inputs. It then makes the change record fail to show
// that the edit and its record are kept or lost together.
TEST_F(AlertsTest, AcceptedEditsCommitWithTheirChangeRecord) {
    const std::string stock_id = rule_id("C1", "stock");
    const std::string gap_id = rule_id("C1", "cash_gap");
    ASSERT_TRUE(update_alert_rule(conn(), owner_,
                                  {stock_id, "Critique", false, std::string("  {\"threshold\": 2.5} ")}));
    // The outer spaces are cut, but the text inside is stored as sent: the space after the colon
    // is still there.
    EXPECT_EQ(*db::query_text(conn(), "SELECT trigger_config FROM alert_rules WHERE id=?1", stock_id),
              "{\"threshold\": 2.5}");
    EXPECT_EQ(*db::query_i64(conn(), "SELECT active FROM alert_rules WHERE id=?1", stock_id), 0);
    // A text made only of blanks clears the configuration to NULL.
    ASSERT_TRUE(update_alert_rule(conn(), owner_, {stock_id, "Info", true, std::string("   ")}));
    EXPECT_EQ(*db::query_text(conn(), "SELECT trigger_config FROM alert_rules WHERE id=?1", stock_id),
              std::nullopt);
    // cash_gap accepts the same "{}" that the stock rule is refused for, and stores it as is
    // instead of clearing the column.
    ASSERT_TRUE(update_alert_rule(conn(), owner_, {gap_id, "Info", true, std::string("{}")}));
    EXPECT_EQ(*db::query_text(conn(), "SELECT trigger_config FROM alert_rules WHERE id=?1", gap_id), "{}");
    // Without a configuration the stored one stays.
    ASSERT_TRUE(update_alert_rule(conn(), owner_, {gap_id, "Attention", true, {}}));
    EXPECT_EQ(*db::query_text(conn(), "SELECT trigger_config FROM alert_rules WHERE id=?1", gap_id), "{}");
    // One record for each accepted edit: two on the stock rule and two on cash_gap.
    EXPECT_EQ(*db::query_i64(conn(),
                             "SELECT COUNT(*) FROM sync_operations WHERE entity_type='alert_rule' AND "
                             "operation='upsert' AND commerce_id='C1'"),
              4);
    // The newest record carries the whole rule, not just what the edit changed: the last edit sent
    // no configuration, yet "{}" is in the payload. Keys are in alphabetical order, the active
    // flag is a number, and channels and trigger_config are JSON held in strings, hence the
    // escaped quotes.
    EXPECT_EQ(
        *db::query_text(conn(),
                        "SELECT payload FROM sync_operations WHERE entity_id=?1 ORDER BY rowid DESC "
                        "LIMIT 1",
                        gap_id),
        R"({"active":1,"channels":"{\"inapp\":true}","id":")" + gap_id +
            R"(","label":"Écart de caisse à la clôture","severity":"Attention","trigger_config":"{}","type":"cash_gap"})");

    // A change record that cannot be written undoes the edit.
    exec(
        "CREATE TEMP TRIGGER no_outbox BEFORE INSERT ON sync_operations BEGIN SELECT RAISE(ABORT, 'plein'); "
        "END;");
    // The trigger blocks the insert of the record, not the update of the rule. ABORT undoes only
    // the statement that raised it, so any rule update made earlier in the transaction has to be
    // rolled back by the module for the old values to be read below.
    auto failed =
        update_alert_rule(conn(), owner_, {gap_id, "Critique", false, std::string(R"({"threshold":3})")});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::Database);
    EXPECT_EQ(*db::query_text(conn(), "SELECT severity FROM alert_rules WHERE id=?1", gap_id), "Attention");
    EXPECT_EQ(*db::query_text(conn(), "SELECT trigger_config FROM alert_rules WHERE id=?1", gap_id), "{}");
}

// One case of the next test: SQL run on top of a fresh fixture, and the complete set of lines C1
// must then give. An empty list means that no alert at all may appear.
struct BlockCase {
    const char* name;
    std::string sql;
    std::vector<std::string> alerts;
};

// Puts rows on both sides of a rule's limits and compares the whole set of alerts, so rows that
// must stay quiet count as much as those that fire. At 10 May, 10:00, sessions opened the day
// before at 21:59 and 22:01 are 12 h 01 and 11 h 59 old, and the first alone alerts. A credit due
// today is due soon, not overdue, and the window ends with 13 May, three days ahead. Unsold goods
// created on 9 April are past the 30 days, and a cancelled sale does not count as a sale.
TEST_F(AlertsTest, EachBlockFiresAtItsThresholdAndNotBelow) {
    // Values are compared before being cut to whole numbers for the text: stock 3 meets a minimum
    // of 3 but 3.1 does not, and a price of 9.5 is below a cost of 9.99 though both print as 9. A
    // threshold in the rule replaces the product's own, so 5.5 against a minimum of 10 stays quiet
    // when the rule says 5. Credits add up per client: 60000 + 40000 reaches the limit of 100000.
    // A cash gap alerts from 5000 and is critical at 20000. Stock-taking sums absolute
    // differences, 2 and -3 giving 5.
    const BlockCase cases[] = {
        {"nothing to say", "", {}},
        {"stock at its minimum, out of stock, below and untracked",
         "INSERT INTO products (id, commerce_id, code, name, stock, stock_min, suivi_stock, active) VALUES"
         " ('P1', 'C1', 'A', 'Riz', 3, 3, 1, 1), ('P2', 'C1', 'B', 'Sel', -2, 1, 1, 1),"
         " ('P3', 'C1', 'C', 'Thé', 2.5, 4, 1, 1), ('P4', 'C1', 'D', 'Lait', 3.1, 3, 1, 1),"
         " ('P5', 'C1', 'E', 'Savon', 0, 0, 1, 1), ('P6', 'C1', 'F', 'Pagne', 0, 5, 0, 1),"
         " ('P7', 'C1', 'G', 'Vieux', 0, 5, 1, 0)",
         {"AL-STK-P1|Attention|Riz sous le seuil|Stock actuel : 3 / seuil 3.",
          "AL-STK-P2|Critique|Sel en rupture|Stock actuel : -2 / seuil 1.",
          "AL-STK-P3|Attention|Thé sous le seuil|Stock actuel : 2 / seuil 4."}},
        {"stock against the commerce's threshold",
         "UPDATE alert_rules SET trigger_config='{\"threshold\":5}' WHERE commerce_id='C1' AND type='stock';"
         "INSERT INTO products (id, commerce_id, code, name, stock, stock_min) VALUES"
         " ('P1', 'C1', 'A', 'Riz', 5, 0), ('P2', 'C1', 'B', 'Sel', 5.5, 10)",
         {"AL-STK-P1|Attention|Riz sous le seuil|Stock actuel : 5 / seuil 5."}},
        {"stock rule switched off",
         "UPDATE alert_rules SET active=0 WHERE commerce_id='C1' AND type='stock';"
         "INSERT INTO products (id, commerce_id, code, name, stock, stock_min) VALUES ('P1', 'C1', 'A', "
         "'Riz', 0, 3)",
         {}},
        {"credits overdue, due soon and later",
         "INSERT INTO clients (id, commerce_id, name) VALUES ('K1', 'C1', 'Rita');"
         "INSERT INTO customer_credits (id, commerce_id, client_id, remaining, status, due_date) VALUES"
         " ('CC1', 'C1', 'K1', 1500.9, 'Crédit', '2025-05-09T08:00:00Z'),"
         " ('CC2', 'C1', 'K1', 100, 'Crédit', '2025-05-10'), ('CC3', 'C1', 'K1', 100, 'Crédit', "
         "'2025-05-13'),"
         " ('CC4', 'C1', 'K1', 100, 'Crédit', '2025-05-14'), ('CC5', 'C1', 'K1', 100, 'Soldé', '2025-05-01'),"
         " ('CC6', 'C1', 'K1', 0, 'Crédit', '2025-05-01'), ('CC7', 'C1', 'K1', 100, 'Crédit', '')",
         {"AL-CRD-CC1|Critique|Crédit en retard — Rita|Échéance dépassée (2025-05-09). Solde restant dû : "
          "1500 GNF.",
          "AL-CRDS-CC2|Attention|Crédit à échéance — Rita|Échéance le 2025-05-10. Solde restant dû : 100 "
          "GNF.",
          "AL-CRDS-CC3|Attention|Crédit à échéance — Rita|Échéance le 2025-05-13. Solde restant dû : 100 "
          "GNF."}},
        {"credit limit below, near and over",
         "INSERT INTO clients (id, commerce_id, name, credit_limit) VALUES ('K1', 'C1', 'Rita', 100000),"
         " ('K2', 'C1', 'Sami', 100000), ('K3', 'C1', 'Tina', 100000);"
         "INSERT INTO customer_credits (id, commerce_id, client_id, remaining, status) VALUES"
         " ('CC1', 'C1', 'K1', 79999, 'Crédit'), ('CC2', 'C1', 'K2', 80000, 'Crédit'),"
         " ('CC3', 'C1', 'K3', 60000, 'Crédit'), ('CC4', 'C1', 'K3', 40000, 'Crédit')",
         {"AL-CLIM-K2|Attention|Plafond de crédit bientôt atteint — Sami|Dû : 80000 GNF / plafond 100000 "
          "GNF.",
          "AL-CLIM-K3|Critique|Plafond de crédit dépassé — Tina|Dû : 100000 GNF / plafond 100000 GNF."}},
        {"supplier debts",
         "INSERT INTO suppliers (id, commerce_id, name) VALUES ('F1', 'C1', 'Rizerie');"
         "INSERT INTO supplier_debts (id, commerce_id, supplier_id, remaining, status, due_date) VALUES"
         " ('D1', 'C1', 'F1', 700, 'Soldé', '2025-05-01'), ('D2', 'C1', 'F1', 300, 'Ouverte', '2025-05-12'),"
         " ('D3', 'C1', 'F1', 300, 'Soldée', '2025-05-01')",
         {"AL-DBT-D1|Critique|Dette fournisseur en retard — Rizerie|Échéance dépassée (2025-05-01). Solde "
          "restant "
          ": 700 GNF.",
          "AL-DBTS-D2|Attention|Dette à échéance — Rizerie|Échéance le 2025-05-12. Solde restant : 300 "
          "GNF."}},
        {"cash sessions open for more or less than 12 hours",
         "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) VALUES"
         " ('CS1', 'C1', 'CA-1', 'A1', 'open', '2025-05-09T21:59:00+00:00'),"
         " ('CS2', 'C1', 'CA-2', 'A1', 'open', '2025-05-09T22:01:00+00:00'),"
         " ('CS3', 'C1', 'CA-3', 'A1', 'open', '2025-05-09 21:00:00')",
         {"AL-CSH-CS1|Attention|Caisse CA-1 ouverte depuis longtemps|La session est ouverte depuis plus de "
          "12 "
          "heures sans clôture.",
          "AL-CSH-CS3|Attention|Caisse CA-3 ouverte depuis longtemps|La session est ouverte depuis plus de "
          "12 "
          "heures sans clôture."}},
        {"no cash session open",
         "UPDATE cash_sessions SET status='closed' WHERE id='CS-base'",
         {"AL-NOCASH|Info|Aucune caisse ouverte|Aucune session de caisse n'est ouverte actuellement."}},
        {"cash gaps",
         "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, gap, opened_at, closed_at) "
         "VALUES"
         " ('G1', 'C1', 'CA-1', 'A1', 'closed', -4999.99, '2025-05-08T08:00:00+00:00', "
         "'2025-05-08T18:00:00+00:00'),"
         " ('G2', 'C1', 'CA-2', 'A1', 'closed', -5000, '2025-05-08T08:00:00+00:00', "
         "'2025-05-08T18:00:00+00:00'),"
         " ('G3', 'C1', 'CA-3', 'A1', 'closed', 20000, '2025-05-08T08:00:00+00:00', "
         "'2025-05-08T18:00:00+00:00'),"
         " ('G4', 'C1', 'CA-4', 'A1', 'closed', -25000.7, '2025-05-08T08:00:00+00:00', "
         "'2025-05-08T18:00:00+00:00'),"
         " ('G5', 'C1', 'CA-5', 'A1', 'closed', -30000, '2025-05-02T08:00:00+00:00', "
         "'2025-05-02T09:00:00+00:00')",
         {"AL-GAP-G2|Attention|Écart de caisse — CA-2|Écart de 5000 GNF (manquant) constaté à la clôture.",
          "AL-GAP-G3|Critique|Écart de caisse — CA-3|Écart de 20000 GNF (excédent) constaté à la clôture.",
          "AL-GAP-G4|Critique|Écart de caisse — CA-4|Écart de 25000 GNF (manquant) constaté à la clôture."}},
        {"sold at a loss",
         "INSERT INTO products (id, commerce_id, code, name, price, cost, active, created_at) VALUES"
         " ('P1', 'C1', 'A', 'Riz', 900, 1000, 1, '2025-05-09T00:00:00+00:00'),"
         " ('P2', 'C1', 'B', 'Sel', 9.5, 9.99, 1, '2025-05-09T00:00:00+00:00'),"
         " ('P3', 'C1', 'C', 'Thé', 0, 0, 1, '2025-05-09T00:00:00+00:00'),"
         " ('P4', 'C1', 'D', 'Lait', 1, 5, 0, '2025-05-09T00:00:00+00:00')",
         {"AL-LOSS-P1|Attention|Vente à perte — Riz|Prix de vente 900 GNF inférieur au coût 1000 GNF.",
          "AL-LOSS-P2|Attention|Vente à perte — Sel|Prix de vente 9 GNF inférieur au coût 9 GNF."}},
        {"dormant stock",
         "INSERT INTO products (id, commerce_id, code, name, stock, created_at) VALUES"
         " ('P1', 'C1', 'A', 'Riz', 5, '2025-04-09T00:00:00+00:00'), ('P2', 'C1', 'B', 'Sel', 5, "
         "'2025-04-09T00:00:00+00:00'), ('P3', 'C1', 'C', 'Thé', 0, '2025-04-09T00:00:00+00:00'),"
         " ('P4', 'C1', 'D', 'Lait', 5, '2025-05-01T00:00:00+00:00'), ('P5', 'C1', 'E', 'Savon', 5, "
         "'2025-04-01 "
         "08:00:00');"
         "INSERT INTO sales (id, commerce_id, ref, seller_id, state, created_at) VALUES"
         " ('S1', 'C1', 'V-1', 'A1', 'Payée', '2025-04-30T10:00:00+00:00'),"
         " ('S2', 'C1', 'V-2', 'A1', 'Annulée', '2025-04-30T10:00:00+00:00');"
         "INSERT INTO sale_items (id, sale_id, product_id, product_code, product_name, qty, unit_price, "
         "line_total)"
         " VALUES ('I1', 'S1', 'P2', 'B', 'Sel', 1, 1, 1), ('I2', 'S2', 'P1', 'A', 'Riz', 1, 1, 1),"
         " ('I3', 'S1', NULL, 'X', 'Divers', 1, 1, 1)",
         {"AL-DORM-P1|Attention|Stock dormant — Riz|Aucune vente depuis 30 jours — 5 en stock.",
          "AL-DORM-P5|Attention|Stock dormant — Savon|Aucune vente depuis 30 jours — 5 en stock."}},
        {"empty payment accounts",
         "INSERT INTO treasury_accounts (id, commerce_id, title, balance, active, as_payment) VALUES"
         " ('T1', 'C1', 'Orange Money', 0, 1, 1), ('T2', 'C1', 'Banque', -1500.5, 1, 1),"
         " ('T3', 'C1', 'Coffre', -10, 1, 0), ('T4', 'C1', 'Ancien', -10, 0, 1), ('T5', 'C1', 'Wave', 1, 1, "
         "1)",
         {"AL-BAL-T1|Attention|Compte à sec — Orange Money|Solde 0 GNF — ce compte de paiement est vide.",
          "AL-BAL-T2|Attention|Compte à sec — Banque|Solde -1500 GNF — ce compte de paiement est vide."}},
        {"stock-taking differences",
         "INSERT INTO products (id, commerce_id, code, name) VALUES ('P1', 'C1', 'A', 'Riz');"
         "INSERT INTO inventory_sessions (id, commerce_id, title, status, closed_at) VALUES"
         " ('IS1', 'C1', 'Mai', 'closed', '2025-05-07T10:00:00+00:00'),"
         " ('IS2', 'C1', 'En cours', 'open', NULL), ('IS3', 'C1', 'Propre', 'closed', "
         "'2025-05-07T10:00:00+00:00');"
         "INSERT INTO inventory_counts (id, session_id, product_id, variance) VALUES"
         " ('N1', 'IS1', 'P1', 2), ('N2', 'IS1', 'P1', -3), ('N3', 'IS1', 'P1', 0), ('N4', 'IS1', 'P1', "
         "NULL),"
         " ('N5', 'IS2', 'P1', 4), ('N6', 'IS3', 'P1', 0)",
         {"AL-INV-IS1|Attention|Écarts d'inventaire — Mai|2 écart(s) détecté(s), 5 unités au total."}},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse ids such as P1 and CC1, and some change or switch off rules, so each
        // needs a database of its own.
        reset();
        // The first case has no SQL: it shows that the fixture alone gives C1 no alert, whatever
        // C2 holds.
        if (!c.sql.empty()) exec(c.sql);
        // A block's statement has no order: its rows come as the database gives them.
        EXPECT_THAT(alert_lines(), ::testing::UnorderedElementsAreArray(c.alerts));
    }
}

// The expected pace is the goal spread evenly over the month. On 10 April that is 3000000 × 10 /
// 30 = 1000000, and the alert comes below 70 % of it: a net of 650000 alerts, 700000 does not.
TEST_F(AlertsTest, MonthGoalFollowsThePaceOfTheMonth) {
    struct Case {
        const char* name;
        const char* now;
        const char* goal;
        // What the month comes to after refunds; the sale inserted below is 200000 higher.
        double net;
        bool alert;
    };
    // On 5 April the pace would be 500000, and a net of 0 is far below it, yet no alert is due:
    // the first days of the month are left alone. A goal of "0" counts as no goal.
    const Case cases[] = {
        {"behind the pace", "2025-04-10T10:00:00Z", "3000000", 650000, true},
        {"exactly 70 % of the pace", "2025-04-10T10:00:00Z", "3000000", 700000, false},
        {"fifth day of the month", "2025-04-05T10:00:00Z", "3000000", 0, false},
        {"no goal", "2025-04-10T10:00:00Z", "0", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The date must fall in April 2025, the month named in the setting's key and used by the
        // rows below.
        set_now(c.now);
        // This loop keeps its database, so the sales and the goal of the previous case are removed
        // first.
        exec(std::string(
                 "DELETE FROM sales; DELETE FROM settings WHERE key LIKE 'dashboard%';"
                 "INSERT INTO settings (key, commerce_id, value) VALUES ('dashboard_month_goal_2025-04', "
                 "'C1', '") +
             c.goal + "');");
        // The net of the month: 200000 more than the goal's check, refunded.
        db::execute(conn(),
                    "INSERT INTO sales (id, commerce_id, ref, seller_id, total, created_at) VALUES"
                    " ('S1', 'C1', 'V-1', 'A1', ?1, '2025-04-02T10:00:00+00:00'),"
                    " ('S2', 'C1', 'V-2', 'A1', 999999, '2025-03-31T10:00:00+00:00'),"
                    " ('S9', 'C2', 'V-9', 'A9', 5, '2025-04-02T10:00:00+00:00')",
                    c.net + 200000)
            .value();
        // The refund belongs to S2, a sale of March, but is dated April and so lowers April's net.
        // For the first case S1 is 850000, and 850000 - 200000 gives the 650000 named in the
        // alert.
        db::execute(conn(),
                    "INSERT INTO sale_returns (id, sale_id, refund_amount, created_at) VALUES ('R1', 'S2', "
                    "200000, '2025-04-03T10:00:00+00:00')")
            .value();
        auto lines = alert_lines();
        // Only the goal's lines are kept, so that other rules may speak at these dates without
        // failing the test.
        std::vector<std::string> goals;
        for (const auto& l : lines)
            if (l.starts_with("AL-GOAL")) goals.push_back(l);
        if (c.alert) {
            EXPECT_THAT(
                goals,
                ElementsAre("AL-GOAL|Attention|Objectif mensuel en retard|CA du mois 650000 GNF, sous la "
                            "cadence attendue (≈ 1000000 GNF) pour l'objectif 3000000 GNF."));
        } else {
            EXPECT_TRUE(goals.empty());
        }
        // Clears the refund before the next round deletes the sale it points at and inserts R1
        // again.
        exec("DELETE FROM sale_returns");
    }
}

// P1 is out of stock and would alert, but the table of another block is gone. The caller must get
// the error, not a shorter list that looks complete.
TEST_F(AlertsTest, EvaluationFailsWholeWhenABlockCannotRun) {
    exec(
        "INSERT INTO products (id, commerce_id, code, name, stock, stock_min) VALUES ('P1', 'C1', 'A', "
        "'Riz', 0, 3);"
        "DROP TABLE treasury_accounts");
    auto list = evaluate_alerts(conn(), "C1");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind, ErrorKind::Database);
    // The table is still missing, yet without rules the evaluation succeeds with an empty list:
    // the block of an absent rule is not run.
    exec("DELETE FROM alert_rules WHERE commerce_id='C1'");
    EXPECT_TRUE(evaluate_alerts(conn(), "C1")->empty());
}

// A failing database is no evidence that the drawer is closed, nor that it is
// open: the evaluation fails rather than say either.
TEST_F(AlertsTest, UnreadableOpenSessionCountFailsTheEvaluation) {
    // Both rules read cash_sessions themselves and would fail on their own account. With them off,
    // the count of open sessions is what meets the missing table.
    exec("UPDATE alert_rules SET active=0 WHERE type IN ('cash_session', 'cash_gap');"
         "ALTER TABLE cash_sessions RENAME TO cash_sessions_gone");
    auto list = evaluate_alerts(conn(), "C1");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind, ErrorKind::Database);
}

// Alerts are computed at each reading, while a status is a row found by the alert's key. The test
// moves AL-NOCASH through several statuses, with a guest as caller for some: setting a status does
// not need the right to edit rules.
TEST_F(AlertsTest, StatusesAttachToAlertKeys) {
    // Closing the only session of C1 gives exactly one alert to follow.
    exec("UPDATE cash_sessions SET status='closed' WHERE id='CS-base'");
    auto first = list_alerts(conn(), "C1");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].status, "open");

    ASSERT_TRUE(set_alert_state(conn(), guest_, "AL-NOCASH", "hidden"));
    EXPECT_EQ((*list_alerts(conn(), "C1"))[0].status, "hidden");
    ASSERT_TRUE(set_alert_state(conn(), guest_, "AL-NOCASH", "watching"));
    EXPECT_EQ((*list_alerts(conn(), "C1"))[0].status, "watching");
    // Going back to "open" removes the row instead of storing the word, since an alert without a
    // row reads as open. The count of 0 below depends on it.
    ASSERT_TRUE(set_alert_state(conn(), owner_, "AL-NOCASH", "open"));
    EXPECT_EQ((*list_alerts(conn(), "C1"))[0].status, "open");
    EXPECT_EQ(*db::query_i64(conn(), "SELECT COUNT(*) FROM alert_states"), 0);

    // Any non-blank key is stored as received; states are never synchronised.
    ASSERT_TRUE(set_alert_state(conn(), owner_, " AL-NOCASH ", "resolved"));
    EXPECT_EQ((*list_alerts(conn(), "C1"))[0].status, "open");
    EXPECT_EQ(*db::query_i64(conn(), "SELECT COUNT(*) FROM sync_operations"), 0);

    struct Case {
        const char* name;
        std::string key, status, text;
    };
    // The second case has both values wrong and gets the status message, so the status is checked
    // before the key. Statuses are matched to the letter, case included.
    const Case refusals[] = {
        {"capital O", "AL-NOCASH", "Open", "Statut d'alerte inconnu."},
        {"both wrong", " ", "fermé", "Statut d'alerte inconnu."},
        {"blank key", " \t", "hidden", "Alerte invalide."},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        auto r = set_alert_state(conn(), owner_, c.key, c.status);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.text);
    }
    // The one row is the key with spaces stored above; the refusals added none.
    EXPECT_EQ(*db::query_i64(conn(), "SELECT COUNT(*) FROM alert_states"), 1);
}

// whole_number cuts toward zero, which is why the alert texts show 1500.9 as 1500. -0.5 gives "0"
// without a sign, and so does NaN. Numbers beyond the signed 64-bit range stop at its limits, as
// converting them directly would be undefined behaviour.
TEST(AlertTexts, WholeNumbers) {
    EXPECT_EQ(whole_number(1234.99), "1234");
    EXPECT_EQ(whole_number(-0.5), "0");
    EXPECT_EQ(whole_number(-2.9), "-2");
    EXPECT_EQ(whole_number(NAN), "0");
    EXPECT_EQ(whole_number(1e300), "9223372036854775807");
    EXPECT_EQ(whole_number(-1e300), "-9223372036854775808");
}

}  // namespace
}  // namespace tarveno::alerts
