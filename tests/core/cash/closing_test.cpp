// Closing a cash session and validating its handover.
#include <gtest/gtest.h>

#include "core/cash/closing.hpp"
#include "core/cash/session.hpp"
#include "tests/core/cash/cash_fixture.hpp"

namespace tarveno {
namespace {

// Checks how a cash session is closed and how its handover reaches the treasury, by calling the
// real functions on a test database and reading the rows back with SQL. A test opens a drawer, may
// post movements to it, then closes it with a counted amount. Closing stores the expected cash and
// the gap on the session and creates one handover. That handover stays pending or is validated at
// once, depending on the closer's rights and on whether an account is named. A pending one is
// settled later by validate_cash_handover, which credits the account with what was received.
class Closing : public testing::CashTest {
  protected:
    // Uses EXPECT because the ASSERT macros of GoogleTest only work in functions returning void. A
    // failed opening is reported and yields an empty id, and the test carries on.
    std::string open(const MemberContext& who, double fund) {
        auto s = open_cash_session(conn(), who, fund);
        EXPECT_TRUE(s) << s.error().text;
        return s ? s->id : std::string();
    }
    // close_cash_session answers with the session, so the handover id that validation needs is
    // looked up through the session it belongs to.
    std::string handover_of(const std::string& session) {
        return text("SELECT id FROM cash_handovers WHERE cash_session_id='" + session + "'");
    }
};

TEST_F(Closing, GapOnSessionAndHandover) {
    std::string s = open(cashier, 50000);
    // The sale goes straight into the table, with the mode 'Comptant' so that it counts as cash.
    // Expected cash is then 50000 + 30000 - 5000 = 75000, and a count of 74000 leaves a gap of
    // 74000 - 75000 = -1000.
    exec("INSERT INTO cash_movements (id, cash_session_id, commerce_id, ref, type, mode_label, amount, created_at) "
         "VALUES ('CMV-V', '" + s + "', 'COM-1', 'V1', 'Vente', 'Comptant', 30000, '2026-01-02')");
    ASSERT_TRUE(add_cash_movement(conn(), cashier, {"Sortie", std::nullopt, 5000}));
    auto r = close_cash_session(conn(), cashier, {s, std::nullopt, "10x5000", 74000});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, "closed");
    EXPECT_EQ(r->counted_cash, 74000);
    EXPECT_EQ(r->gap, -1000);
    EXPECT_TRUE(r->closed_at);
    // SQLite writes a REAL joined with || with its decimal point, which is why GNF amounts read
    // "75000.0" here.
    EXPECT_EQ(text("SELECT expected_cash || '|' || counted_cash || '|' || gap || '|' || close_breakdown FROM "
                   "cash_sessions"),
              "75000.0|74000.0|-1000.0|10x5000");
    EXPECT_EQ(text("SELECT expected || '|' || counted || '|' || gap || '|' || status || '|' || seller_id FROM "
                   "cash_handovers"),
              "75000.0|74000.0|-1000.0|pending|ACC-C");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='cash_handover'"), 1);
}

TEST_F(Closing, PendingOrValidatedByPermission) {
    add_account(owner, "TRY-C", 0, "Caisse centrale");
    // A cashier without treasury rights names an account: still pending.
    std::string a = open(cashier, 100);
    // Naming an account without the treasury right is no error: the closing succeeds and only the
    // immediate validation is skipped.
    ASSERT_TRUE(close_cash_session(conn(), cashier, {a, "TRY-C", std::nullopt, 100}));
    EXPECT_EQ(text("SELECT status FROM cash_handovers WHERE cash_session_id='" + a + "'"), "pending");
    // The owner without an account: pending too.
    std::string b = open(owner, 0);
    ASSERT_TRUE(close_cash_session(conn(), owner, {b, std::nullopt, std::nullopt, 0}));
    EXPECT_EQ(text("SELECT status FROM cash_handovers WHERE cash_session_id='" + b + "'"), "pending");
    // The first closing counted 100 and named TRY-C, so a balance of 0 shows that a pending
    // handover moves no money.
    EXPECT_EQ(real("SELECT balance FROM treasury_accounts"), 0);
    // The owner closes another seller's session into the account.
    std::string c = open(cashier2, 0);
    // GNF has no decimals, so the 250.4 counted is credited as 250. The handover keeps the
    // drawer's seller ACC-D and records the closer ACC-O as its validator.
    auto r = close_cash_session(conn(), owner, {c, "TRY-C", std::nullopt, 250.4});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(text("SELECT status || '|' || seller_id || '|' || validated_by FROM cash_handovers WHERE "
                   "cash_session_id='" + c + "'"),
              "validated|ACC-D|ACC-O");
    EXPECT_EQ(real("SELECT balance FROM treasury_accounts"), 250);
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements WHERE kind='cash_deposit' AND amount=250 AND "
                    "label='Remise de caisse' AND root_type='cash_handover' AND root_id='" + handover_of(c) + "'"),
              1);
}

TEST_F(Closing, Refusals) {
    add_account(owner, "TRY-I", 0, "Inactif", false);
    std::string mine = open(cashier, 0);
    std::string other = open(cashier2, 0);
    struct Case {
        const char* name;
        MemberContext who;
        CloseCashSessionInput in;
        ErrorKind kind;
        std::string text;
    };
    // The rows share the same two sessions, so each refusal must leave them open for the next row.
    // The seller aims at another member's drawer and still gets the role message, so the role is
    // checked before ownership. A session of another commerce is refused with the same kind as an
    // unknown id.
    const Case cases[] = {
        {"negative count", cashier, {mine, {}, {}, -1}, ErrorKind::Validation,
         "Le montant compté ne peut pas être négatif."},
        {"someone else's", cashier, {other, {}, {}, 0}, ErrorKind::Permission,
         "Vous ne pouvez clôturer que votre propre caisse."},
        {"unknown", cashier, {"CSH-x", {}, {}, 0}, ErrorKind::NotFound, ""},
        {"other commerce", euro, {mine, {}, {}, 0}, ErrorKind::NotFound, ""},
        {"inactive account", owner, {other, "TRY-I", {}, 0}, ErrorKind::Validation,
         "Compte de trésorerie introuvable, inactif ou supprimé."},
        {"no right", seller, {mine, {}, {}, 0}, ErrorKind::Permission,
         "Permission « ouvrir_fermer_caisse » refusée pour le rôle « Vendeur »"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = close_cash_session(conn(), c.who, c.in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.text);
    }
    // Covers the inactive account too: the owner may close that drawer, but the bad account stops
    // the whole closing and not just the deposit.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_sessions WHERE status='open'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_handovers"), 0);
    ASSERT_TRUE(close_cash_session(conn(), cashier, {mine, {}, {}, 0}));
    EXPECT_EQ(close_cash_session(conn(), cashier, {mine, {}, {}, 0}).error().text, "Cette caisse est déjà clôturée.");
    // The ownership refusal comes first, even on a closed session.
    EXPECT_EQ(close_cash_session(conn(), cashier2, {mine, {}, {}, 0}).error().text,
              "Vous ne pouvez clôturer que votre propre caisse.");
}

TEST_F(Closing, LaterValidation) {
    add_account(owner, "TRY-C", 0, "Caisse centrale");
    std::string s = open(cashier, 50000);
    // Without an account the handover stays pending, which validate_cash_handover requires.
    ASSERT_TRUE(close_cash_session(conn(), cashier, {s, {}, {}, 50000}));
    std::string h = handover_of(s);
    EXPECT_EQ(validate_cash_handover(conn(), cashier, {49000, h, "TRY-C"}).error().kind, ErrorKind::Permission);
    EXPECT_EQ(validate_cash_handover(conn(), owner, {-1, h, "TRY-C"}).error().text,
              "Le montant reçu ne peut pas être négatif.");
    // The amount received may differ from the amount declared: 49000 - 50000 = -1000 becomes the
    // validation gap, and only the 49000 received is credited.
    auto r = validate_cash_handover(conn(), owner, {49000, h, "TRY-C"});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->received, 49000);
    EXPECT_EQ(r->validation_gap, -1000);
    EXPECT_EQ(real("SELECT balance FROM treasury_accounts"), 49000);
    // The movement id is built from the handover id, so one handover maps to one fixed treasury
    // movement id.
    EXPECT_EQ(text("SELECT label FROM treasury_movements WHERE id='TMV-HOV-" + h + "'"),
              "Remise de caisse (reçu 49000 / déclaré 50000, écart -1000)");
    EXPECT_EQ(text("SELECT status || '|' || received || '|' || validation_gap || '|' || validated_by FROM "
                   "cash_handovers"),
              "validated|49000.0|-1000.0|ACC-O");
    // A second validation finds nothing pending; the account is credited once.
    auto again = validate_cash_handover(conn(), owner, {std::nullopt, h, "TRY-C"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(real("SELECT balance FROM treasury_accounts"), 49000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_movements"), 1);
}

TEST_F(Closing, ValidationRoundingAtTwoDecimals) {
    add_account(euro, "TRY-E", 0);
    std::string s = open(euro, 0);
    ASSERT_TRUE(close_cash_session(conn(), euro, {s, {}, {}, 100.006}));
    // The session keeps the count as it was typed, third decimal included. Rounding to the
    // currency's decimals happens on validation.
    EXPECT_EQ(real("SELECT counted_cash FROM cash_sessions"), 100.006);
    std::string h = handover_of(s);
    // With no received amount, the declared count is taken and rounded: 100.006 becomes 100.01.
    // The gap is zero after rounding, so the label carries no received and declared figures.
    auto r = validate_cash_handover(conn(), euro, {std::nullopt, h, "TRY-E"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->received, 100.01);
    EXPECT_EQ(r->validation_gap, 0);  // 0.004 rounds to 0.00
    EXPECT_EQ(text("SELECT label FROM treasury_movements"), "Remise de caisse");
}

TEST_F(Closing, SumsWithBinaryNoiseStayOnTheMoneyGrid) {
    // 0.1 + 0.2 is 0.30000000000000004 in binary: stored as such, the money
    // columns would refuse the closing.
    std::string s = open(euro, 0.1);
    ASSERT_TRUE(add_cash_movement(conn(), euro, {"Apport", std::nullopt, 0.2}));
    auto r = close_cash_session(conn(), euro, {s, std::nullopt, std::nullopt, 0.3});
    ASSERT_TRUE(r) << r.error().text;
    // The exact comparison is deliberate: an unrounded sum of 0.30000000000000004 would fail it,
    // and would also leave a tiny gap against the counted 0.3.
    EXPECT_EQ(real("SELECT expected_cash FROM cash_sessions"), 0.3);
    EXPECT_EQ(real("SELECT gap FROM cash_handovers"), 0);
}

}  // namespace
}  // namespace tarveno
