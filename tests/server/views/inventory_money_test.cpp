/*
 * Checks the inventory, treasury, cash report and payment views, mostly against exact JSON text.
 * Two fixtures seed the database in their constructors, and gtest builds a new fixture for each
 * test, so a test can spoil a cell with an UPDATE without affecting the next one. The seeds
 * include rows of a second commerce, C2, and ids that point to no row. The views must therefore
 * keep to the commerce asked for and still list a row whose seller, product or account is missing.
 */
#include "server/views/inventory.hpp"
#include "server/views/money.hpp"
#include "server/views/reports.hpp"
#include "tests/server/views/views_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

class InventoryViewsTest : public ViewsTest {
  protected:
    // The responsible 'GONE' and the product 'PGONE' have no row, so an inner join would lose IS2
    // and L3. The two flags set to 2 are read differently: a blind_count of 2 shows as true, an
    // applied of 2 as false.
    InventoryViewsTest() {
        sql("INSERT INTO products (id, commerce_id, code, name) VALUES ('P1', 'C1', 'P001', 'Riz'),"
            " ('P2', 'C1', 'P002', 'Ail'), ('P9', 'C2', 'P009', 'Autre')");
        sql("INSERT INTO inventory_sessions (id, commerce_id, title, scope, scope_value, blind_count,"
            " responsible_id, status, created_at, closed_at) VALUES"
            " ('IS1', 'C1', 'Janvier', 'category', 'Épicerie', 2, 'A1', 'closed', "
            "'2024-01-31T10:00:00+00:00',"
            " '2024-01-31T18:00:00+00:00'),"
            " ('IS2', 'C1', 'Février', 'all', NULL, 0, 'GONE', 'open', '2024-02-28T10:00:00+00:00', NULL),"
            " ('IS9', 'C2', 'Ailleurs', 'all', NULL, 0, 'A2', 'open', '2024-03-01T10:00:00+00:00', NULL)");
        sql("INSERT INTO inventory_counts (id, session_id, product_id, system_qty, counted_qty, variance, "
            "applied)"
            " VALUES ('L1', 'IS1', 'P1', 5, 4, -1, 1), ('L2', 'IS1', 'P2', 3.5, 3.5, 0, 2),"
            " ('L3', 'IS1', 'PGONE', 1, NULL, NULL, 0), ('L9', 'IS9', 'P9', 1, 1, 0, 0)");
    }
};

// For IS1, nb_lignes is all three lines, comptees those with a counted quantity (L1 and L2), and
// ecarts those with a variance other than 0 (L1 alone, since L2 has 0 and L3 NULL). IS2 has no
// lines and must still appear, with zeros.
TEST_F(InventoryViewsTest, SessionsNewestFirstWithCounts) {
    json rows = ok(written(read::write_inventory_session_rows, conn(), "C1"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(
        text_of(rows[0]),
        R"({"aveugle":false,"cloturee_le":null,"comptees":0,"date":"2024-02-28T10:00:00+00:00","ecarts":0,)"
        R"("id":"IS2","nb_lignes":0,"responsable":"","scope":"all","scope_value":null,"statut":"open",)"
        R"("titre":"Février"})");
    EXPECT_EQ(
        text_of(rows[1]),
        R"({"aveugle":true,"cloturee_le":"2024-01-31T18:00:00+00:00","comptees":2,)"
        R"("date":"2024-01-31T10:00:00+00:00","ecarts":1,"id":"IS1","nb_lignes":3,"responsable":"Alice",)"
        R"("scope":"category","scope_value":"Épicerie","statut":"closed","titre":"Janvier"})");
}

TEST_F(InventoryViewsTest, SessionListHoldsTheHundredNewest) {
    // The seconds wrap at 60, so i = 1 and i = 61 both get :01; the i added at the end keeps the
    // texts distinct. They all sort after the 2024 dates, so these 101 sessions alone overfill the
    // list and push out both sessions of the fixture.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 101)"
        " INSERT INTO inventory_sessions (id, commerce_id, title, created_at)"
        " SELECT 'X' || i, 'C1', 'S' || i, printf('2025-01-01T00:00:%02d+00:00', i % 60) || i FROM n");
    json rows = ok(written(read::write_inventory_session_rows, conn(), "C1"));
    EXPECT_EQ(rows.size(), 100u);
    for (const json& r : rows) EXPECT_NE(r["id"], "IS1");
}

// PGONE comes first although that text sorts after 'Ail': the missing product has a NULL name,
// which SQLite orders before any text, and its id is shown in place of the name.
TEST_F(InventoryViewsTest, LinesByProductNameWithinTheCommerce) {
    json rows = ok(written(read::write_inventory_line_rows, conn(), "IS1", "C1"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(text_of(rows[0]),
              R"({"applique":false,"compte":null,"ecart":null,"produit":"PGONE","theorique":1.0})");
    EXPECT_EQ(text_of(rows[1]),
              R"({"applique":false,"compte":3.5,"ecart":0.0,"produit":"Ail","theorique":3.5})");
    EXPECT_EQ(text_of(rows[2]),
              R"({"applique":true,"compte":4.0,"ecart":-1.0,"produit":"Riz","theorique":5.0})");
    // A session of another commerce gives the same empty list as an unknown one.
    EXPECT_EQ(text_of(ok(written(read::write_inventory_line_rows, conn(), "IS9", "C1"))), "[]");
    EXPECT_EQ(text_of(ok(written(read::write_inventory_line_rows, conn(), "nope", "C1"))), "[]");
}

TEST_F(InventoryViewsTest, BadCellsFail) {
    // SQLite keeps text it cannot convert even in a numeric column, so the bad value only comes to
    // light on reading, where it fails the whole list.
    sql("UPDATE inventory_counts SET system_qty = 'cinq' WHERE id = 'L1'");
    EXPECT_FALSE(written(read::write_inventory_line_rows, conn(), "IS1", "C1"));
    // 2^32 does not fit in 32 bits; cut down, it would be 0 and IS1 would pass for a session that
    // is not blind. The list of C2 still reads, as IS1 is not in it.
    sql("UPDATE inventory_sessions SET blind_count = 4294967296 WHERE id = 'IS1'");
    EXPECT_FALSE(written(read::write_inventory_session_rows, conn(), "C1"));
    EXPECT_TRUE(written(read::write_inventory_session_rows, conn(), "C2"));
}

class MoneyViewsTest : public ViewsTest {
  protected:
    MoneyViewsTest() {
        sql("INSERT INTO treasury_accounts (id, commerce_id, title, subtitle, type, balance, active, "
            "as_payment,"
            " note, deleted) VALUES"
            " ('T1', 'C1', 'caisse', NULL, 'cash', 250, 1, 1, NULL, 0),"
            " ('T2', 'C1', 'Banque', 'BICIGUI', 'bank', 1000.5, 2, 0, 'compte pro', 0),"
            " ('T3', 'C1', 'Ancien', NULL, 'other', 0, 0, 1, NULL, 1),"
            " ('T9', 'C2', 'Autre', NULL, 'cash', 1, 1, 1, NULL, 0)");
        // TM1 to TM16, one a day from 1 to 16 May, with amounts from 10 to 160. That is already
        // one more than the journal of the commerce shows.
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 16)"
            " INSERT INTO treasury_movements (id, commerce_id, account_id, amount, kind, label, created_at,"
            " created_by_name) SELECT 'TM' || i, 'C1', 'T1', i * 10, 'sale', 'vente ' || i,"
            " printf('2024-05-%02dT10:00:00+00:00', i), 'Alice' FROM n");
        // TMA has the same time as TM16 and names a missing account. OTHER is dated 2030, so it
        // would head the journal of C1 if the commerce were ignored.
        sql("INSERT INTO treasury_movements (id, commerce_id, account_id, amount, kind, label, created_at,"
            " created_by_name) VALUES"
            " ('TMA', 'C1', 'GONE', 5, 'opening', NULL, '2024-05-16T10:00:00+00:00', NULL),"
            " ('OTHER', 'C2', 'T9', 7, 'sale', NULL, '2030-01-01T00:00:00+00:00', NULL)");
        // CS3 opens exactly at the end of the window used in the report test. CS9 opens inside
        // that window but belongs to C2.
        sql("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, expected_cash, "
            "counted_cash, gap,"
            " opened_at) VALUES"
            " ('CS1', 'C1', 'CAISSE-1', 'A1', 'closed', 1000, 990, -10, '2024-05-01T08:00:00Z'),"
            " ('CS2', 'C1', 'CAISSE-2', 'GONE', 'open', NULL, NULL, NULL, '2024-05-02T08:00:00Z'),"
            " ('CS3', 'C1', 'CAISSE-3', 'A1', 'closed', 5, 5, 0, '2024-06-01T00:00:00Z'),"
            " ('CS9', 'C2', 'CAISSE-9', 'A2', 'open', NULL, NULL, NULL, '2024-05-03T08:00:00Z')");
        sql("INSERT INTO clients (id, commerce_id, name) VALUES ('K1', 'C1', 'Awa')");
        // CR9 is a credit of C2 on a client of C1, so the commerce has to be checked on the credit
        // and not on the client.
        sql("INSERT INTO customer_credits (id, commerce_id, client_id, initial, remaining) VALUES"
            " ('CR1', 'C1', 'K1', 100, 50), ('CR9', 'C2', 'K1', 100, 50)");
        sql("INSERT INTO customer_credit_payments (id, credit_id, amount, mode_label, treasury_account_id,"
            " paid_by, paid_at) VALUES"
            " ('CP1', 'CR1', 5000, 'Espèces', NULL, NULL, '2024-05-01T10:00:00+00:00'),"
            " ('CP2', 'CR1', 20.5, 'Orange Money', 'T2', 'A1', '2024-05-02T10:00:00+00:00'),"
            " ('CP9', 'CR9', 1, 'Espèces', NULL, NULL, '2024-05-02T10:00:00+00:00')");
        sql("INSERT INTO suppliers (id, commerce_id, name) VALUES ('F1', 'C1', 'Alimex')");
        sql("INSERT INTO supplier_debts (id, commerce_id, supplier_id, initial, remaining) VALUES"
            " ('D1', 'C1', 'F1', 10, 10)");
        // The account T9 belongs to C2 and the payer 'GONE' is unknown; neither may make the
        // payment itself disappear.
        sql("INSERT INTO supplier_debt_payments (id, debt_id, amount, mode_label, treasury_account_id, "
            "paid_by,"
            " paid_at) VALUES ('DP1', 'D1', 3, 'Virement', 'T9', 'GONE', '2024-05-01T10:00:00+00:00')");
    }
};

// Here a flag is true only when it is exactly 1, so T2 with active 2 shows as false. The deleted
// T3 is left out, and missing texts come out as empty strings.
TEST_F(MoneyViewsTest, TreasuryAccountsExactOneFlags) {
    json rows = ok(read::read_treasury_account_rows(conn(), "C1"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(text_of(rows[0]),
              R"({"actif":false,"id":"T2","moyen_paiement":false,"note":"compte pro","solde":1000.5,)"
              R"("sous_titre":"BICIGUI","titre":"Banque","type":"bank"})");
    EXPECT_EQ(text_of(rows[1]),
              R"({"actif":true,"id":"T1","moyen_paiement":true,"note":"","solde":250.0,"sous_titre":"",)"
              R"("titre":"caisse","type":"cash"})");
    // SQLite stores 1.5 as a real even in an integer column. The view refuses it instead of
    // rounding, and the whole list fails.
    sql("UPDATE treasury_accounts SET active = 1.5 WHERE id = 'T1'");
    EXPECT_FALSE(read::read_treasury_account_rows(conn(), "C1"));
}

// C1 has 17 movements, TM1 to TM16 and TMA, and its journal keeps the 15 newest. An account that
// no longer exists shows as a dash, so its movement is not lost.
TEST_F(MoneyViewsTest, TreasuryJournals) {
    json all = ok(written(read::write_treasury_movement_rows, conn(), "C1"));
    ASSERT_EQ(all.size(), 15u);
    // Same time as TM16, inserted later: first.
    EXPECT_EQ(text_of(all[0]),
              R"({"auteur":"","compte":"—","date":"2024-05-16T10:00:00+00:00","kind":"opening","libelle":"",)"
              R"("montant":5.0})");
    EXPECT_EQ(text_of(all[1]),
              R"({"auteur":"Alice","compte":"caisse","date":"2024-05-16T10:00:00+00:00","kind":"sale",)"
              R"("libelle":"vente 16","montant":160.0})");
    // Index 1 is TM16, so index 14 is TM3, with 3 * 10 = 30; TM2 and TM1 are cut off.
    EXPECT_EQ(all[14]["montant"], 30.0);

    // The journal of one account is not cut at 15: all 16 movements of T1 come back, down to TM1.
    // Its rows carry the kind under the key "type" and do not repeat the account.
    json one = ok(written(read::write_account_movement_rows, conn(), "T1", "C1"));
    ASSERT_EQ(one.size(), 16u);
    EXPECT_EQ(text_of(one[15]),
              R"({"auteur":"Alice","date":"2024-05-01T10:00:00+00:00","libelle":"vente 1","montant":10.0,)"
              R"("type":"sale"})");
    EXPECT_TRUE(ok(written(read::write_account_movement_rows, conn(), "T9", "C1")).empty());
}

// The end of the window is exclusive: CS3, opened at that very instant, is left out. The bounds
// are plain text, which works because times in this format sort in time order; that is also why ""
// and "9999" can enclose them all.
TEST_F(MoneyViewsTest, CashReportWindowIsBound) {
    json rows = ok(written(read::write_cash_report_rows, conn(), "C1", "2024-05-01T00:00:00Z",
                           "2024-06-01T00:00:00Z"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(
        text_of(rows[0]),
        R"({"attendu":null,"compte":null,"ecart":null,"ref":"CAISSE-2","statut":"open","vendeur":"—"})");
    EXPECT_EQ(text_of(rows[1]),
              R"({"attendu":1000.0,"compte":990.0,"ecart":-10.0,"ref":"CAISSE-1","statut":"closed",)"
              R"("vendeur":"Alice"})");
    // A window around every opening time: the commerce's three sessions.
    EXPECT_EQ(ok(written(read::write_cash_report_rows, conn(), "C1", "", "9999")).size(), 3u);
    // A bound that would break out of a quoted text stays a plain value.
    EXPECT_TRUE(ok(written(read::write_cash_report_rows, conn(), "C1", "2099-01-01' OR 'a'='a", "2099-12-31"))
                    .empty());
}

// A plain conversion without a query, which keeps the order it is given. The initialisers go by
// position, with the detail third and the sale ref last; when either is absent it is written as
// null. The id, the mode and the seller name do not reach the JSON.
TEST_F(MoneyViewsTest, DrawerMovements) {
    std::vector<records::CashMovementOutput> movements = {
        {"CM1", "Vente", std::nullopt, "Comptant", 250, "Alice", "2024-05-01T10:00:00+00:00", "VTE-1"},
        {"CM2", "Sortie", "Carburant", std::nullopt, -12.5, "", "2024-05-01T09:00:00+00:00", std::nullopt},
    };
    EXPECT_EQ(
        text_of(read::build_drawer_movement_json(movements)),
        R"([{"date":"2024-05-01T10:00:00+00:00","detail":null,"montant":250.0,"type":"Vente",)"
        R"("vente_ref":"VTE-1"},{"date":"2024-05-01T09:00:00+00:00","detail":"Carburant","montant":-12.5,)"
        R"("type":"Sortie","vente_ref":null}])");
}

// Payments are inserted without a commerce, so it has to be checked on the credit or debt they
// belong to: CR9 asked for under C1 gives nothing. Newest come first, and a payment without an
// account or payer is still listed.
TEST_F(MoneyViewsTest, CreditAndDebtPayments) {
    json credit = ok(written(read::write_credit_payment_rows, conn(), "CR1", "C1"));
    ASSERT_EQ(credit.size(), 2u);
    EXPECT_EQ(
        text_of(credit[0]),
        R"({"date":"2024-05-02T10:00:00+00:00","mode":"Orange Money","montant":20.5,"nom_compte":"Banque",)"
        R"("par":"Alice","type_compte":"bank"})");
    EXPECT_EQ(text_of(credit[1]),
              R"({"date":"2024-05-01T10:00:00+00:00","mode":"Espèces","montant":5000.0,"nom_compte":null,)"
              R"("par":"","type_compte":null})");
    EXPECT_TRUE(ok(written(read::write_credit_payment_rows, conn(), "CR9", "C1")).empty());
    json debt = ok(written(read::write_debt_payment_rows, conn(), "D1", "C1"));
    ASSERT_EQ(debt.size(), 1u);
    // The named account belongs to another commerce: not shown.
    EXPECT_EQ(text_of(debt[0]),
              R"({"date":"2024-05-01T10:00:00+00:00","mode":"Virement","montant":3.0,"nom_compte":null,)"
              R"("par":"","type_compte":null})");
    // Only CP1 is spoiled, yet the readable CP2 is not returned either: the call fails as a whole.
    sql("UPDATE customer_credit_payments SET amount = 'cinq' WHERE id = 'CP1'");
    EXPECT_FALSE(written(read::write_credit_payment_rows, conn(), "CR1", "C1"));
}

}  // namespace
}  // namespace tarveno::testing
