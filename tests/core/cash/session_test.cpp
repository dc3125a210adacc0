// Cash sessions: the open-session rule, the cash rule, the cash-out guard,
// opening and the seller's deposits and withdrawals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/cash/session.hpp"
#include "tests/core/cash/cash_fixture.hpp"

namespace tarveno {
namespace {

// Checks the life of a cash drawer from opening to report, and above all how much cash it is held
// to contain. A member has at most one open session on this installation, and deposits and
// withdrawals find that session through the member and not through an id. The cash sum starts from
// the opening fund and adds the movements that count as cash. The withdrawal check,
// check_cash_available and the session report all depend on that figure, after rounding to the
// currency's decimals. Some tests insert sales, payments and movements by SQL to stand for other
// parts of the program.
class CashSession : public testing::CashTest {
  protected:
    // On failure it reports the error and returns an empty id, since ASSERT can't be used in a
    // function that returns a value.
    std::string open(const MemberContext& who, double fund) {
        auto s = open_cash_session(conn(), who, fund);
        EXPECT_TRUE(s) << s.error().text;
        return s ? s->id : std::string();
    }
    // Takes the amount before the optional detail so that calls can leave the detail out. The
    // struct itself has the detail in second place.
    AddMovementInput move(std::string type, double amount, std::optional<std::string> detail = {}) {
        return AddMovementInput{std::move(type), std::move(detail), amount};
    }
    // A movement written as another subsystem writes it.
    void add_raw_movement(const std::string& session, const std::string& commerce, const std::string& type,
                          double amount, const std::string& mode, const std::string& account = "",
                          const std::string& ref = "") {
        // Being static, the counter runs on across calls and tests, so ids never clash within one
        // database. Empty account and ref arguments are written as NULL and not as empty text.
        static int n = 0;
        exec("INSERT INTO cash_movements (id, cash_session_id, commerce_id, ref, type, mode_label, "
             "treasury_account_id, amount, created_at) VALUES ('RAW-" +
             std::to_string(++n) + "', '" + session + "', '" + commerce + "', " +
             (ref.empty() ? "NULL" : "'" + ref + "'") + ", '" + type + "', '" + mode + "', " +
             (account.empty() ? "NULL" : "'" + account + "'") + ", " + std::to_string(amount) +
             ", '2026-02-01T00:00:00+00:00')");
    }
};

TEST_F(CashSession, OpeningWithAndWithoutFund) {
    auto empty = open_cash_session(conn(), cashier, 0);
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_EQ(empty->status, "open");
    EXPECT_EQ(empty->seller_name, "Binta Sow");
    EXPECT_EQ(empty->cash_expected, 0);
    EXPECT_FALSE(empty->closed_at);
    EXPECT_FALSE(empty->counted_cash);
    // A match at position 0 means the reference starts with this prefix.
    EXPECT_EQ(empty->session_ref.rfind("CAISSE-", 0), 0u) << empty->session_ref;
    // Four characters of prefix and then 36, the length of a UUID in text form.
    EXPECT_EQ(empty->id.size(), 4u + 36u);
    // A zero fund leaves no 'Fond initial' movement.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements"), 0);

    auto full = open_cash_session(conn(), cashier2, 50000);
    ASSERT_TRUE(full) << full.error().text;
    EXPECT_EQ(full->cash_expected, 50000);  // the fund is not counted twice
    // A non-zero fund is also recorded as a movement. The cash sum has to leave this row out,
    // because it already starts from the fund: adding it would give 100000 instead of 50000.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements WHERE type='Fond initial' AND amount=50000 AND "
                    "root_type='cash_session' AND root_id='" +
                    full->id + "' AND detail='Espèces présentes dans le tiroir à l''ouverture'"),
              1);
    // Two openings but only one fund, so two session records and a single movement record.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='cash_session'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='cash_movement'"), 1);
}

TEST_F(CashSession, OneOpenSessionPerSeller) {
    std::string first = open(cashier, 100);
    auto again = open_cash_session(conn(), cashier, 5);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text,
              "Vous avez déjà une caisse ouverte (peut-être sur un autre appareil). Clôturez-la avant d'en "
              "ouvrir une nouvelle.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_sessions"), 1);
    // The two records are the session and its fund movement from the first opening. The refused
    // attempt adds none; audit entries are left out of the count.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type<>'audit'"), 2);

    // A session pulled from another installation is never the seller's here.
    exec("UPDATE cash_sessions SET device_id='elsewhere' WHERE id='" + first + "'");
    // The result wraps an optional: value() takes off the outer layer, and what remains is empty
    // because no session was found. That is an answer, not an error.
    EXPECT_FALSE(find_open_cash_session(conn(), "COM-1", "ACC-C").value());
    std::string second = open(cashier, 0);
    // The first session still has the status open, yet it no longer blocks a new one, since the
    // lookup considers only sessions of this device.
    EXPECT_EQ(find_open_cash_session(conn(), "COM-1", "ACC-C"), second);
    EXPECT_FALSE(find_open_cash_session(conn(), "COM-2", "ACC-C").value());
}

TEST_F(CashSession, OpeningRefusals) {
    struct Case {
        const char* name;
        MemberContext who;
        double fund;
        ErrorKind kind;
        std::string text;
    };
    // Infinity and NaN are refused as invalid amounts, and so is 1e15, which is finite: the amount
    // has an upper bound as well.
    const Case cases[] = {
        {"no right", seller, 10, ErrorKind::Permission,
         "Permission « ouvrir_fermer_caisse » refusée pour le rôle « Vendeur »"},
        {"negative", cashier, -1, ErrorKind::Validation, "Le fond de caisse ne peut pas être négatif."},
        {"infinite", cashier, std::numeric_limits<double>::infinity(), ErrorKind::Validation, "Montant invalide."},
        {"not a number", cashier, std::nan(""), ErrorKind::Validation, "Montant invalide."},
        {"absurd", cashier, 1e15, ErrorKind::Validation, "Montant invalide."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = open_cash_session(conn(), c.who, c.fund);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.text);
    }
    // The cashier has the right and a fund of 0 is valid, so the deleted commerce is the only
    // thing left to refuse the opening.
    exec("UPDATE commerces SET deleted=1 WHERE id='COM-1'");
    auto r = open_cash_session(conn(), cashier, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::CommerceBlocked);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_sessions"), 0);
}

TEST_F(CashSession, WithdrawalBoundaryAtNoDecimals) {
    std::string s = open(cashier, 200);
    ASSERT_TRUE(add_cash_movement(conn(), cashier, move("Apport", 50)));
    // The drawer holds the fund plus the deposit, 200 + 50 = 250, and the message quotes both that
    // and the 300 asked for.
    auto over = add_cash_movement(conn(), cashier, move("Sortie", 300));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text, "Sortie impossible : caisse disponible 250, sortie demandée 300.");
    // 250.4 rounds to 250: still within the drawer.
    auto exact = add_cash_movement(conn(), cashier, move("Sortie", 250.4, "Banque"));
    ASSERT_TRUE(exact) << exact.error().text;
    // The caller gives a positive amount and a 'Sortie' is stored as negative, after rounding.
    EXPECT_EQ(exact->amount, -250);
    EXPECT_EQ(exact->mode_label, "Espèces");
    EXPECT_EQ(exact->seller_name, "Binta Sow");
    EXPECT_FALSE(exact->sale_ref);
    // 200 + 50 - 250 = 0: a withdrawal may empty the drawer completely.
    EXPECT_EQ(sum_cash_session_movements(conn(), s, 200), 0);
    // A manual movement has no source document, so its root is its own id. The fund movement has
    // the root type cash_session and isn't counted here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements WHERE root_type='manual' AND root_id=id"), 2);
}

TEST_F(CashSession, WithdrawalBoundaryAtTwoDecimals) {
    std::string s = open(euro, 10);
    // 10.004 rounds to 10.00, exactly what the drawer holds. Compared before rounding, it would be
    // refused.
    auto r = add_cash_movement(conn(), euro, move("Sortie", 10.004));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->amount, -10.0);
    ASSERT_TRUE(add_cash_movement(conn(), euro, move("Apport", 0.01)));
    // The drawer was emptied and then given 0.01, so the limit is tested one cent above what is
    // available.
    auto over = add_cash_movement(conn(), euro, move("Sortie", 0.02));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text, "Sortie impossible : caisse disponible 0.01, sortie demandée 0.02.");
}

TEST_F(CashSession, MovementRefusals) {
    // The open drawer makes sure that the refusals below come from the input and not from a
    // missing session.
    open(cashier, 100);
    struct Case {
        const char* name;
        AddMovementInput input;
        std::string text;
    };
    // The type must match exactly. Case is not folded and blanks are not trimmed, so "apport" and
    // "Apport " are both refused.
    const Case cases[] = {
        {"zero", move("Apport", 0), "Le montant doit être supérieur à 0."},
        {"negative", move("Sortie", -5), "Le montant doit être supérieur à 0."},
        {"infinite", move("Apport", std::numeric_limits<double>::infinity()), "Montant invalide."},
        {"absurd", move("Apport", 1e13), "Montant invalide."},
        {"lower case", move("apport", 5), "Type de mouvement invalide."},
        {"trailing blank", move("Apport ", 5), "Type de mouvement invalide."},
        {"other word", move("Dépôt", 5), "Type de mouvement invalide."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = add_cash_movement(conn(), cashier, c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.text);
    }
    // This cashier may hold a drawer but has not opened one, and the movement is not put into the
    // other cashier's.
    auto none = add_cash_movement(conn(), cashier2, move("Apport", 5));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "Aucune caisse ouverte à votre nom.");
    // Only the opening fund remains, so no refused movement left a row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements WHERE type<>'Fond initial'"), 0);
}

TEST_F(CashSession, CashOutReasonSetting) {
    open(cashier, 100);
    EXPECT_TRUE(add_cash_movement(conn(), cashier, move("Sortie", 1)));  // setting absent
    // The setting belongs to one commerce and is stored as text.
    exec("INSERT INTO settings (commerce_id, key, value) VALUES ('COM-1', 'require_cash_out_reason', 'true')");
    // Blanks alone don't count as a reason.
    auto blank = add_cash_movement(conn(), cashier, move("Sortie", 1, "   "));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text, "Un motif est requis pour une sortie de caisse.");
    EXPECT_TRUE(add_cash_movement(conn(), cashier, move("Sortie", 1, "Monnaie")));
    // A deposit without a detail still passes, because the setting applies to withdrawals only.
    EXPECT_TRUE(add_cash_movement(conn(), cashier, move("Apport", 1)));
}

TEST_F(CashSession, CashRule) {
    std::string s = open(cashier, 1000);
    add_account(owner, "TRY-B", 0);
    // The payment mode decides what is cash, not the account: the 70 in 'Comptant' counts although
    // it names TRY-B, while the 500 in 'Orange Money' does not.
    add_raw_movement(s, "COM-1", "Vente", 300, "Comptant");
    add_raw_movement(s, "COM-1", "Vente", 70, "Comptant", "TRY-B");     // cash, even with an account
    add_raw_movement(s, "COM-1", "Vente", 500, "Orange Money", "TRY-B");  // not cash
    // The reference ties a movement to its sale. The sale VTE-1 is cancelled in this commerce,
    // which takes the 40 out of the cash sum.
    add_raw_movement(s, "COM-1", "Vente", 40, "Comptant", "", "VTE-1");
    add_raw_movement(s, "COM-1", "Vente", 9, "Comptant", "", "VTE-2");
    exec("INSERT INTO sales (id, commerce_id, ref, seller_id, state) VALUES ('S1', 'COM-1', 'VTE-1', 'ACC-C', "
         "'Annulée')");
    // The same reference cancelled in another commerce leaves this drawer alone.
    exec("INSERT INTO sales (id, commerce_id, ref, seller_id, state) VALUES ('S2', 'COM-2', 'VTE-2', 'ACC-E', "
         "'Annulée')");
    // The 500 and the 40 are missing from the sum: 1000 + 300 + 70 + 9 = 1379.
    EXPECT_EQ(sum_cash_session_movements(conn(), s, 1000), 1000 + 300 + 70 + 9);
    // With no movements to add, even for an unknown session, the result is the starting amount.
    // The function doesn't check that the session exists.
    EXPECT_EQ(sum_cash_session_movements(conn(), "CSH-none", 7), 7);
    auto report = cash_session_report(conn(), s, "COM-1");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->cash_expected, 1379);
}

TEST_F(CashSession, CashAvailableGuard) {
    std::string s = open(cashier, 100);
    std::string e = open(euro, 5);
    // The full content of the drawer may go out; only more than that is refused.
    EXPECT_TRUE(check_cash_available(conn(), "COM-1", s, 100));
    EXPECT_TRUE(check_cash_available(conn(), "COM-1", s, 100.4));  // rounds to 100
    EXPECT_TRUE(check_cash_available(conn(), "COM-2", e, 5.004));
    struct Case {
        const char* name;
        std::string commerce, session;
        double amount;
        std::string text;
    };
    // The amount is rounded before it is compared, so 5.006 is refused as 5.01 while 5.004 passed
    // above as 5.00. The unknown session is refused even for an amount of 0, so the check is more
    // than a comparison of sums.
    const Case cases[] = {
        {"too much", "COM-1", s, 101, "Espèces insuffisantes en caisse : disponible 100, demandé 101."},
        {"too much, two decimals", "COM-2", e, 5.006,
         "Espèces insuffisantes en caisse : disponible 5.00, demandé 5.01."},
        {"other commerce", "COM-2", s, 1, "Aucune caisse ouverte pour ce décaissement."},
        {"unknown", "COM-1", "CSH-x", 0, "Aucune caisse ouverte pour ce décaissement."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_cash_available(conn(), c.commerce, c.session, c.amount);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Validation);
        EXPECT_EQ(r.error().text, c.text);
    }
    exec("UPDATE cash_sessions SET status='closed' WHERE id='" + s + "'");
    // A closed drawer is refused for an amount of 0 too, although its cash would cover it.
    auto closed = check_cash_available(conn(), "COM-1", s, 0);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text, "Aucune caisse ouverte pour ce décaissement.");
}

TEST_F(CashSession, ReportTotalsAndMovementList) {
    std::string s = open(cashier, 0);
    // Two sales are paid and one is cancelled, so the report must count 2 and leave out the 999
    // paid on the third.
    exec("INSERT INTO sales (id, commerce_id, ref, cash_session_id, seller_id, state) VALUES "
         "('S1','COM-1','V1','" + s + "','ACC-C','Payée'), ('S2','COM-1','V2','" + s +
         "','ACC-C','Payée'), ('S3','COM-1','V3','" + s + "','ACC-C','Annulée')");
    exec("INSERT INTO sale_payments (id, sale_id, mode_label, amount) VALUES ('P1','S1','Comptant',100), "
         "('P2','S2','Orange Money',300), ('P3','S2','Comptant',50), ('P4','S3','Comptant',999)");
    auto r = cash_session_report(conn(), s, "COM-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sales_count, 2);
    ASSERT_EQ(r->by_mode.size(), 2u);
    // Modes are not listed by name or in order of insertion: Orange Money with 300 comes before
    // Comptant with 100 + 50 = 150.
    EXPECT_EQ(r->by_mode[0], (CashModeTotal{"Orange Money", 300, 1}));
    EXPECT_EQ(r->by_mode[1], (CashModeTotal{"Comptant", 150, 2}));
    // Asked from another commerce, the report answers NotFound, whereas the movement list below
    // succeeds with no rows.
    auto foreign = cash_session_report(conn(), s, "COM-2");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().kind, ErrorKind::NotFound);

    // Inserts more movements than one listing returns: of the 250, the call gives back 200.
    for (int i = 0; i < 250; ++i)
        exec("INSERT INTO cash_movements (id, cash_session_id, commerce_id, type, amount, created_at) VALUES "
             "('M" + std::to_string(i) + "', '" + s + "', 'COM-1', 'Apport', 1, '2026-03-01T00:00:" +
             (i < 10 ? "0" : "") + std::to_string(i % 60) + "." + std::to_string(1000 + i) + "+00:00')");
    auto list = list_cash_movements(conn(), "COM-1", s);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 200u);
    EXPECT_TRUE(list_cash_movements(conn(), "COM-2", s)->empty());

    auto mine = get_open_cash_session(conn(), cashier);
    // Two layers are checked: the call succeeded, and it found a session. For a member without a
    // drawer the call still succeeds and the inner optional is empty.
    ASSERT_TRUE(mine && *mine);
    EXPECT_EQ((*mine)->id, s);
    EXPECT_FALSE(*get_open_cash_session(conn(), cashier2));
}

}  // namespace
}  // namespace tarveno
