// Read views of the cash register: the session list with its expected cash,
// pending handovers, the sales of one session, payment modes and expenses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/views/money.hpp"
#include "tests/server/views/views_fixture.hpp"

namespace tarveno {
namespace {

using nlohmann::json;
using testing::ok;
using testing::text_of;
using testing::written;

// Adds nothing to the base fixture: the tests insert the rows they read, and the seller name Alice
// for A1 comes from the base.
class CashViewsTest : public testing::ViewsTest {};

// The list holds at most 100 sessions, newest opening first. The first half overfills it with
// closed sessions; the second adds one open session, whose expected cash is worked out from its
// movements because its row stores none.
TEST_F(CashViewsTest, SessionListCapAndExpectedCash) {
    for (int i = 0; i < 101; ++i) {
        // Minute and second are taken from i, so text order is opening order: i = 0 gives
        // 00:00:00, the oldest, and i = 100 gives 00:01:40, the newest.
        char opened[40];
        std::snprintf(opened, sizeof opened, "2024-01-01T00:%02d:%02d+00:00", i / 60, i % 60);
        sql_bound("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, "
                  "expected_cash, counted_cash, gap, opened_at, closed_at) VALUES (?1, 'C1', ?2, 'A1', 'closed', "
                  "0, 10, 9, -1, ?3, ?3)",
                  std::string("S").append(std::to_string(i)), std::string("CAISSE-").append(std::to_string(i)),
                  std::string(opened));
    }
    json rows = ok(read::read_cash_session_rows(conn(), "C1"));
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_EQ(rows[0]["id"], "S100");
    EXPECT_EQ(rows[99]["id"], "S1");  // the first opened is left out
    // A closed session shows its stored expected_cash. With a fund of 0 and no movements, a sum
    // would give 0 here, not 10.
    EXPECT_EQ(rows[0]["attendu"], 10.0);

    // An open session: its fund plus its cash movements under the drawer's rule.
    sql("INSERT INTO treasury_accounts (id, commerce_id, title) VALUES ('T1', 'C1', 'Orange')");
    sql("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at) VALUES "
        "('OPEN', 'C1', 'CAISSE-X', 'A1', 'open', 1000, '2025-01-01T00:00:00+00:00')");
    // Both sales are cancelled, but V2 belongs to C2, so a movement of C1 that names VTE-2 must
    // not be matched with it.
    sql("INSERT INTO sales (id, commerce_id, ref, seller_id, state) VALUES ('V1', 'C1', 'VTE-1', 'A1', 'Annulée'),"
        " ('V2', 'C2', 'VTE-2', 'A2', 'Annulée')");
    // Counted are the fund 1000, M2 500, M3 -200 and M6 9, which makes 1309. M1 repeats the fund
    // and would double it, M4 went to account T1 and not into the drawer, and M5 belongs to the
    // cancelled sale VTE-1. M6 counts because its ref matches no cancelled sale of C1.
    sql("INSERT INTO cash_movements (id, cash_session_id, commerce_id, ref, type, mode_label, treasury_account_id, "
        "amount) VALUES ('M1','OPEN','C1',NULL,'Fond initial',NULL,NULL,1000),"
        " ('M2','OPEN','C1',NULL,'Apport','Espèces',NULL,500), ('M3','OPEN','C1',NULL,'Sortie','Espèces',NULL,-200),"
        " ('M4','OPEN','C1',NULL,'Vente','Orange',  'T1',700), ('M5','OPEN','C1','VTE-1','Vente','Comptant',NULL,40),"
        " ('M6','OPEN','C1','VTE-2','Vente','Comptant',NULL,9)");
    rows = ok(read::read_cash_session_rows(conn(), "C1"));
    EXPECT_EQ(text_of(rows[0]),
              R"({"attendu":1309.0,"comptage":null,"compte":null,"ecart":null,"fermee_le":null,)"
              R"("fond_initial":1000.0,"id":"OPEN","ouverte_le":"2025-01-01T00:00:00+00:00","ref":"CAISSE-X",)"
              R"("statut":"open","vendeur":"Alice"})");
    EXPECT_TRUE(ok(read::read_cash_session_rows(conn(), "C2")).empty());
}

// A handover is inserted without a commerce, so the filter has to go through its cash session: H3
// is pending too, but hangs on S2 of C2. H2 is in the right commerce but already validated.
TEST_F(CashViewsTest, PendingHandoversOfTheCommerceOnly) {
    sql("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) VALUES "
        "('S1','C1','CAISSE-1','A1','closed','2024-01-01'), ('S2','C2','CAISSE-2','A2','closed','2024-01-01')");
    sql("INSERT INTO cash_handovers (id, cash_session_id, seller_id, counted, expected, gap, status, created_at) "
        "VALUES ('H1','S1','A1',90,100,-10,'pending','2024-01-02'), ('H2','S1','A1',5,5,0,'validated','2024-01-03'),"
        " ('H3','S2','A2',1,1,0,'pending','2024-01-04')");
    json rows = ok(written(read::write_handover_rows, conn(), "C1"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text_of(rows[0]), R"({"attendu":100.0,"compte":90.0,"cree_le":"2024-01-02","ecart":-10.0,"id":"H1",)"
                                R"("session_ref":"CAISSE-1","vendeur":"Alice"})");
}

// The state shown can differ from the stored one. V2 and V3 are both stored as 'Payée' with
// nothing received, and their credits tell them apart: remaining 0 gives 'Remboursée', remaining
// 100 gives 'Crédit'. V5 has an open credit too but keeps 'Retour partiel', and the cancelled V4
// is left out.
TEST_F(CashViewsTest, SessionSalesWithTheirStates) {
    sql("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) VALUES "
        "('S1','C1','CAISSE-1','A1','open','2024-01-01')");
    sql("INSERT INTO clients (id, commerce_id, name) VALUES ('K1', 'C1', 'Awa')");
    sql("INSERT INTO sales (id, commerce_id, ref, cash_session_id, client_id, seller_id, state, total, received, "
        "created_at) VALUES ('V1','C1','VTE-1','S1',NULL,'A1','Payée',100,100,'2024-01-01T01'),"
        " ('V2','C1','VTE-2','S1','K1','A1','Payée',100,0,'2024-01-01T02'),"
        " ('V3','C1','VTE-3','S1','K1','A1','Payée',100,0,'2024-01-01T03'),"
        " ('V4','C1','VTE-4','S1',NULL,'A1','Annulée',100,100,'2024-01-01T04'),"
        " ('V5','C1','VTE-5','S1','K1','A1','Retour partiel',100,0,'2024-01-01T05')");
    sql("INSERT INTO customer_credits (id, commerce_id, client_id, sale_id, initial, remaining, paid) VALUES "
        "('CR2','C1','K1','V2',100,0,100), ('CR3','C1','K1','V3',100,100,0), ('CR5','C1','K1','V5',100,100,0)");
    json rows = ok(read::read_session_sales_json(conn(), "S1", "C1", 0.5));
    std::vector<std::string> states;
    for (const auto& r : rows) states.push_back(r["etat"]);
    EXPECT_EQ(states, (std::vector<std::string>{"Payée", "Remboursée", "Crédit", "Retour partiel"}));
    EXPECT_EQ(rows[1]["client"], "Awa");
    // Asking for the same session under another commerce gives an empty list, not an error.
    EXPECT_TRUE(ok(read::read_session_sales_json(conn(), "S1", "C2", 0.5)).empty());
}

TEST_F(CashViewsTest, PaymentModeAccountsAndExpenses) {
    // Each account left out fails one condition alone: T2 is not active, T3 is not a payment mode,
    // T4 is deleted and T9 belongs to C2. Losing any of these conditions would add a row to the
    // result.
    sql("INSERT INTO treasury_accounts (id, commerce_id, title, type, active, as_payment, deleted) VALUES "
        "('T1','C1','Wave','mobile',1,1,0), ('T2','C1','Ancien','bank',0,1,0), ('T3','C1','Interne','bank',1,0,0),"
        " ('T4','C1','Supprimé','bank',1,1,1), ('T5','C1','Caisse','cash',1,1,0), ('T9','C2','Autre','bank',1,1,0)");
    json modes = ok(read::read_payment_mode_rows(conn(), "C1"));
    EXPECT_EQ(text_of(modes), R"([{"fixed":false,"treasury_account_id":"T1","type":"mobile","value":"Wave"},)"
                              R"({"fixed":false,"treasury_account_id":"T5","type":"cash","value":"Caisse"}])");

    // created_at is the same 'x' throughout, so the order rests on expense_date, newest first: E2,
    // E1, E3.
    sql("INSERT INTO expenses (id, commerce_id, ref, label, amount, status, recurring, treasury_account_id, "
        "expense_date, created_at) VALUES ('E1','C1','DEP-1','Loyer',100,'Validée',1,'T1','2024-02-01','x'),"
        " ('E2','C1',NULL,'Taxi',5,'Annulée',0,NULL,'2024-03-01','x'),"
        " ('E3','C1','DEP-3','Foreign account',5,'Validée',0,'T9','2024-01-01','x'),"
        " ('E9','C2','DEP-9','Autre',5,'Validée',0,NULL,'2024-01-01','x')");
    json rows = ok(written(read::write_expense_rows, conn(), "C1"));
    ASSERT_EQ(rows.size(), 3u);
    // A cancelled expense stays in the list. Its missing ref becomes an empty string, while its
    // missing account stays null.
    EXPECT_EQ(text_of(rows[0]),
              R"({"beneficiaire":"","categorie":"","compte":null,"compte_type":null,"date":"2024-03-01","id":"E2",)"
              R"("libelle":"Taxi","mode":"","montant":5.0,"recurrente":false,"ref":"","statut":"Annulée"})");
    EXPECT_EQ(rows[1]["compte"], "Wave");
    EXPECT_EQ(rows[1]["recurrente"], true);
    EXPECT_TRUE(rows[2]["compte"].is_null());  // an account of another commerce is never shown
}

}  // namespace
}  // namespace tarveno
