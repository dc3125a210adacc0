/*
 * Checks the customer and supplier lists of one commerce against rows stored in the test database.
 * The fixture's constructor fixes the clock and fills the tables, then each test calls a view and
 * compares the JSON it writes. The credit, sale, advance, purchase and debt tables also hold a C2
 * row that points at a C1 customer or supplier, so a query that joins by id alone gives wrong
 * sums. The expected amounts follow from the rows and the clock together, so a change to either
 * means working them out again.
 */
#include <chrono>

#include "core/base/dates.hpp"
#include "server/views/parties.hpp"
#include "tests/server/views/views_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

// The customer rows as the list answer writes them, under "clients".
Result<json> client_rows(db::Connection& conn, std::string_view commerce_id) {
    // A failed read leaves here as an error result, which lets a test check for failure. Only a
    // finished answer reaches the parser.
    TV_TRY_ASSIGN(std::string answer, read::write_client_list(conn, commerce_id));
    return json::parse(answer)["clients"];
}

class PartyViewsTest : public ViewsTest {
  protected:
    PartyViewsTest() {
        // Thirty days before this moment is noon on 31 May, yet S1 at 00:05 that day must count.
        // The window therefore opens at the start of the day, not at the same hour.
        set_clock_for_tests([] { return *parse_time("2024-06-30T12:00:00Z"); });
        sql("INSERT INTO clients (id, commerce_id, name, phone, email, city, credit_limit, note, status,"
            " created_at) VALUES"
            " ('K1', 'C1', 'awa', NULL, NULL, NULL, 0, NULL, 'Actif', '2024-01-01T00:00:00+00:00'),"
            " ('K2', 'C1', 'Binta', '620000000', 'b@x.gn', 'Conakry', 500000, 'VIP', 'Fidèle',"
            " '2024-01-02T00:00:00+00:00'),"
            " ('K3', 'C1', 'Zoé', NULL, NULL, NULL, 0, NULL, 'Supprimé', '2024-01-03T00:00:00+00:00'),"
            " ('K4', 'C1', 'Élodie', NULL, NULL, NULL, 250, NULL, 'Actif', '2024-01-04T00:00:00+00:00'),"
            " ('K9', 'C2', 'Autre', NULL, NULL, NULL, 0, NULL, 'Actif', '2024-01-05T00:00:00+00:00')");
        // CC1 leaves 500 and CC2 leaves -20, and the expected balance is 500. A plain sum would
        // give 480, so an overpaid credit must not lower what is owed on another.
        sql("INSERT INTO customer_credits (id, commerce_id, client_id, initial, paid, remaining) VALUES"
            " ('CC1', 'C1', 'K2', 500, 0, 500), ('CC2', 'C1', 'K2', 0, 20, -20),"
            // A credit row of the other commerce naming K2 never counts for it.
            " ('CC9', 'C2', 'K2', 7000, 0, 7000)");
        sql("INSERT INTO sales (id, commerce_id, ref, client_id, seller_id, state, total, created_at) VALUES"
            " ('S1', 'C1', 'V1', 'K2', 'A1', 'Payée', 100, '2024-05-31T00:05:00+00:00'),"
            " ('S2', 'C1', 'V2', 'K2', 'A1', 'Payée', 40, '2024-05-30T23:59:59+00:00'),"
            " ('S3', 'C1', 'V3', 'K2', 'A1', 'Annulée', 7, '2024-06-29T10:00:00+00:00'),"
            " ('S9', 'C2', 'V9', 'K2', 'A2', 'Payée', 5000, '2024-06-30T10:00:00+00:00')");
        sql("INSERT INTO customer_advances (id, commerce_id, client_id, amount, kind) VALUES"
            " ('AD1', 'C1', 'K2', 1000, 'depot'), ('AD2', 'C1', 'K2', -300, 'vente'),"
            " ('AD9', 'C2', 'K2', 99, 'depot')");

        sql("INSERT INTO suppliers (id, commerce_id, name, phone, email, city, category, status, note) VALUES"
            " ('F1', 'C1', 'Sodiam', NULL, NULL, NULL, NULL, 'Actif', NULL),"
            " ('F2', 'C1', 'Alimex', '611', 'a@x.gn', 'Kindia', 'Riz', 'Actif', 'ok'),"
            " ('F3', 'C1', 'Fermé', NULL, NULL, NULL, NULL, 'Supprimé', NULL),"
            " ('F9', 'C2', 'Ailleurs', NULL, NULL, NULL, NULL, 'Actif', NULL)");
        // PU3 is inserted after PU2 but ordered earlier, so the last purchase date has to come
        // from the largest date and not from the last row.
        sql("INSERT INTO purchases (id, commerce_id, ref, supplier_id, amount, ordered_at) VALUES"
            " ('PU1', 'C1', 'ACH1', 'F2', 1000, '2024-02-01T00:00:00+00:00'),"
            " ('PU2', 'C1', 'ACH2', 'F2', 2000, '2024-03-01T00:00:00+00:00'),"
            " ('PU3', 'C1', 'ACH3', 'F2', 500, '2024-01-01T00:00:00+00:00'),"
            " ('PU9', 'C2', 'ACH9', 'F2', 8000, '2024-09-01T00:00:00+00:00')");
        sql("INSERT INTO supplier_debts (id, commerce_id, supplier_id, initial, remaining) VALUES"
            " ('D1', 'C1', 'F2', 1500, 1500), ('D2', 'C1', 'F2', 10, 0), ('D9', 'C2', 'F2', 4, 4)");
    }
};

TEST_F(PartyViewsTest, CustomersWithBalances) {
    json rows = ok(client_rows(conn(), "C1"));
    std::vector<std::string> names;
    for (const json& r : rows) names.push_back(r["nom"]);
    // Byte order: capitals first, accented initials last; "Supprimé" left out.
    EXPECT_EQ(names, (std::vector<std::string>{"Binta", "awa", "Élodie"}));
    EXPECT_EQ(
        text_of(rows[1]),
        R"({"achats_30j":0.0,"avance":0.0,"cree_le":"2024-01-01T00:00:00+00:00","dernier_achat":null,)"
        R"("email":null,"encours":0.0,"groupe":"Régulier","id":"K1","nom":"awa","note":null,"plafond":0.0,)"
        R"("statut":"Actif","telephone":null,"ville":null})");
    const json& b = rows[0];
    EXPECT_EQ(b["encours"], 500.0);
    // S1 gives 100 and the cancelled S3 gives 7, while the 40 of S2 stays out.
    EXPECT_EQ(b["achats_30j"], 107.0);  // 00:05 on the cut-off day counts, the day before does not
    EXPECT_EQ(b["dernier_achat"], "2024-06-29T10:00:00+00:00");  // a cancelled sale counts
    // The deposit of 1000 and the use of -300 add up with their stored signs.
    EXPECT_EQ(b["avance"], 700.0);
    EXPECT_EQ(b["statut"], "Fidèle");
    EXPECT_EQ(b["telephone"], "620000000");
    EXPECT_EQ(b["plafond"], 500000.0);
}

TEST_F(PartyViewsTest, SuppliersWithBalances) {
    json rows = ok(written(read::write_supplier_rows, conn(), "C1"));
    ASSERT_EQ(rows.size(), 2u);
    // The three C1 purchases make 1000 + 2000 + 500 = 3500, and the debts 1500 + 0. PU9 and D9
    // would change the count, the date and both sums if they leaked in.
    EXPECT_EQ(text_of(rows[0]),
              R"({"achats_cumules":3500.0,"categorie":"Riz","commandes":3,"dernier_achat":)"
              R"("2024-03-01T00:00:00+00:00","dette":1500.0,"email":"a@x.gn","id":"F2","nom":"Alimex",)"
              R"("note":"ok","statut":"Actif","telephone":"611","ville":"Kindia"})");
    // Absent supplier texts come out as empty strings, whereas the customer list keeps them as
    // null. Only the missing purchase date is null here.
    EXPECT_EQ(text_of(rows[1]),
              R"({"achats_cumules":0.0,"categorie":"","commandes":0,"dernier_achat":null,"dette":0.0,)"
              R"("email":"","id":"F1","nom":"Sodiam","note":"","statut":"Actif","telephone":"","ville":""})");
}

TEST_F(PartyViewsTest, WrongTypedCellsFailTheLists) {
    // A TEXT column turns numbers into text; a blob is the other class it can hold.
    sql("UPDATE clients SET phone = x'3632' WHERE id = 'K1'");
    EXPECT_FALSE(client_rows(conn(), "C1"));
    // The bad cell belongs to a C1 row, so the list of C2 must still be readable.
    EXPECT_TRUE(client_rows(conn(), "C2"));
    sql("UPDATE suppliers SET phone = x'3631' WHERE id = 'F1'");
    EXPECT_FALSE(written(read::write_supplier_rows, conn(), "C1"));
}

}  // namespace
}  // namespace tarveno::testing
