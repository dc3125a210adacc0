/*
 * Checks how one commerce's sales are read back as JSON: the list, a sale's header, its item lines
 * and its payments, along with the rule that labels a sale's state. The rule is tested on plain
 * values, while the other tests read a database that SaleViewsTest fills on top of the accounts
 * and commerces made by ViewsTest. Each test builds its own fixture, so rows added or spoiled in
 * one test do not reach the next. The readers return a Result, which ok() turns into JSON after
 * reporting a failure. Sale S9 belongs to C2 and serves as the row that reads for C1 must leave
 * out.
 */
#include "server/views/sales.hpp"
#include "core/base/text.hpp"
#include "tests/server/views/views_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

// The cancelled and returned states win even with an open credit of 100. Without a credit the
// label is "Payée" whatever the state text says, even "Paiement partiel". With a credit, the
// remaining amount is looked at first, then what was received or paid.
TEST(SaleStateLabel, RuleInOrder) {
    struct Case {
        const char* state;
        double received;
        bool credit;
        double remaining, paid;
        const char* label;
    };
    // Amounts up to and including this tolerance count as zero. A remaining 0.5 is therefore
    // "Remboursée" and 0.6 is still owed; a received 0.5 leaves the label at "Crédit", while 1
    // makes it "Partiel".
    const double gnf = 0.5;
    const Case cases[] = {
        {"Annulée", 0, true, 100, 0, "Annulée"},
        {"Retournée", 0, true, 100, 0, "Retournée"},
        {"Retour partiel", 0, true, 100, 0, "Retour partiel"},
        {"Payée", 0, false, 0, 0, "Payée"},
        {"Paiement partiel", 10, false, 0, 0, "Payée"},
        {"n'importe quoi", 0, false, 0, 0, "Payée"},
        {"annulée", 0, false, 0, 0, "Payée"},  // compared byte for byte
        {"Crédit", 0, true, 0.4, 0, "Remboursée"},
        {"Crédit", 0, true, 0.5, 0, "Remboursée"},
        {"Crédit", 0, true, 0.6, 0, "Crédit"},
        {"Crédit", 0.5, true, 0.6, 0, "Crédit"},
        {"Crédit", 1, true, 0.6, 0, "Partiel"},
        {"Crédit", 0, true, 0.6, 1, "Partiel"},
        {"Crédit", 0, true, 0, 5000, "Remboursée"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + std::to_string(c.remaining));
        EXPECT_EQ(read::label_sale_state(c.state, c.received, c.credit, c.remaining, c.paid, gnf), c.label);
    }
    // Two decimals: 0.005 of tolerance.
    EXPECT_EQ(read::label_sale_state("Crédit", 0, true, 0.006, 0, 0.005), "Crédit");
    // A space is added after each comma without looking at what follows, so "x, y" ends up with
    // two spaces and an empty entry stays visible.
    EXPECT_EQ(space_commas("Comptant,Crédit client,,x, y"), "Comptant, Crédit client, , x,  y");
}

class SaleViewsTest : public ViewsTest {
  protected:
    // The base constructor has already opened the database and inserted C1, C2 and the accounts,
    // so these rows can refer to them.
    SaleViewsTest() {
        sql("INSERT INTO clients (id, commerce_id, name) VALUES ('CL1', 'C1', 'Awa'), ('CL2', 'C2', "
            "'Autre')");
        // S3 and S4 sit one second apart across the end of March, to test the day bounds. S3's
        // seller has no account row, and S9 reuses the ref VTE-001 in the other commerce.
        sql("INSERT INTO sales (id, commerce_id, ref, client_id, seller_id, state, subtotal, discount, total,"
            " received, remaining, created_at) VALUES"
            " ('S1', 'C1', 'VTE-001', NULL, 'A1', 'Payée', 1500, 0, 1500, 1500, 0, "
            "'2024-03-01T08:00:00+00:00'),"
            " ('S2', 'C1', 'VTE-002', 'CL1', 'A1', 'Crédit', 2000, 0, 2000, 0, 2000, "
            "'2024-03-15T12:00:00+00:00'),"
            " ('S3', 'C1', 'VTE-003', 'CL1', 'GONE', 'Annulée', 300, 0, 300, 300, 0, "
            "'2024-03-31T23:59:59+00:00'),"
            " ('S4', 'C1', 'VTE-004', NULL, 'A1', 'Payée', 700, 50, 650, 650, 0, "
            "'2024-04-01T00:00:00+00:00'),"
            " ('S9', 'C2', 'VTE-001', 'CL2', 'A2', 'Payée', 999, 0, 999, 999, 0, "
            "'2024-03-20T08:00:00+00:00')");
        // P2's label holds a comma of its own, S4 has the same label twice, and S3 has no payment
        // at all.
        sql("INSERT INTO sale_payments (id, sale_id, mode_label, amount) VALUES"
            " ('P1', 'S1', 'Comptant', 1000), ('P2', 'S1', 'Orange, Money', 500),"
            " ('P3', 'S2', 'Crédit client', 2000), ('P4', 'S4', 'Comptant', 300), ('P5', 'S4', 'Comptant', "
            "350)");
        // Half of S2's credit is paid back, which makes its label "Partiel" although the stored
        // state is "Crédit".
        sql("INSERT INTO customer_credits (id, commerce_id, client_id, sale_id, initial, paid, remaining) "
            "VALUES"
            " ('CC1', 'C1', 'CL1', 'S2', 2000, 1000, 1000)");
        sql("INSERT INTO sale_items (id, sale_id, product_id, product_code, product_name, variant, unit_name,"
            " qty, unit_price, line_total) VALUES"
            " ('I1', 'S1', 'PX', 'P001', 'Riz', NULL, NULL, 3, 500, 1500),"
            " ('I2', 'S2', NULL, 'P002', 'Pagne', 'Bleu', 'pièce', 2, 1000, 2000),"
            " ('I9', 'S9', NULL, 'P009', 'Ailleurs', NULL, NULL, 1, 999, 999)");
        // Two returns of the same sale, so that the returned quantity of I1 has to be summed over
        // both: 2 + 1 = 3.
        sql("INSERT INTO sale_returns (id, sale_id, refund_amount) VALUES ('R1', 'S1', 500), ('R2', 'S1', "
            "500)");
        sql("INSERT INTO sale_return_items (id, return_id, sale_item_id, qty, refund) VALUES"
            " ('RI1', 'R1', 'I1', 2, 1000), ('RI2', 'R2', 'I1', 1, 500)");
    }

    // A failed read is reported by ok() and then comes back as a null value, which refs() walks as
    // an empty list.
    json list(read::SaleListFilter f = {}) { return ok(read::read_sale_rows(conn(), "C1", f, 0.5)); }
    // Keeps the order of the rows, so one comparison checks both which sales are listed and how
    // they are sorted.
    static std::vector<std::string> refs(const json& rows) {
        std::vector<std::string> out;
        for (const json& r : rows) out.push_back(r["ref"]);
        return out;
    }
};

TEST_F(SaleViewsTest, ListRowsNewestFirstWithLabelsAndModes) {
    json rows = list();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(refs(rows), (std::vector<std::string>{"VTE-004", "VTE-003", "VTE-002", "VTE-001"}));
    // The comma inside "Orange, Money" gets an extra space like the separators do, hence the two
    // spaces before "Money".
    EXPECT_EQ(
        text_of(rows[3]),
        R"({"client":"","date":"2024-03-01T08:00:00+00:00","encaisse":1500.0,"etat":"Payée","id":"S1",)"
        R"("modes":"Comptant, Orange,  Money","ref":"VTE-001","reste":0.0,"total":1500.0,"vendeur":"Alice"})");
    EXPECT_EQ(rows[2]["etat"], "Partiel");  // credit paid back in part
    EXPECT_EQ(rows[2]["client"], "Awa");
    EXPECT_EQ(rows[2]["modes"], "Crédit client");
    EXPECT_EQ(rows[1]["etat"], "Annulée");
    // The sale stays in the list when its seller's account is gone; the name is just empty.
    EXPECT_EQ(rows[1]["vendeur"], "");
    EXPECT_EQ(rows[1]["modes"], "");
    EXPECT_EQ(rows[0]["modes"], "Comptant");  // the same label twice is given once
}

TEST_F(SaleViewsTest, ListFiltersAndPaging) {
    struct Case {
        read::SaleListFilter filter;
        std::vector<std::string> refs;
    };
    // The filter fields are first day, last day, limit and offset. Both days are included: S3, at
    // 23:59:59 on the last one, is listed. Limits of 0 and -5 each give one row, an offset of -3
    // starts at the first row, and a text that is no date matches nothing instead of failing.
    const std::vector<Case> cases = {
        {{"2024-03-01", "2024-03-31", {}, {}}, {"VTE-003", "VTE-002", "VTE-001"}},
        {{"", "", {}, {}}, {"VTE-004", "VTE-003", "VTE-002", "VTE-001"}},
        {{"2024-03-15", "2024-03-15", {}, {}}, {"VTE-002"}},
        {{"pas une date", {}, {}, {}}, {}},
        {{{}, {}, 2, {}}, {"VTE-004", "VTE-003"}},
        {{{}, {}, 0, {}}, {"VTE-004"}},
        {{{}, {}, -5, 1}, {"VTE-003"}},
        {{{}, {}, 5000, -3}, {"VTE-004", "VTE-003", "VTE-002", "VTE-001"}},
        {{{}, {}, 2, 3}, {"VTE-001"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(refs(list(cases[i].filter)), cases[i].refs);
    }
}

// S5 is 01:00 at +05:00, which is 20:00 UTC on the day before, so it is found under 29 February
// and not under 1 March. S6 has no offset and keeps its written day.
TEST_F(SaleViewsTest, DayFilterFollowsDateOfStoredOffsets) {
    // date() reads this time as 2024-02-29 in UTC although its text says March.
    sql("INSERT INTO sales (id, commerce_id, ref, seller_id, total, created_at) VALUES"
        " ('S5', 'C1', 'VTE-005', 'A1', 1, '2024-03-01T01:00:00+05:00'),"
        " ('S6', 'C1', 'VTE-006', 'A1', 1, '2024-04-30 23:30:00')");
    EXPECT_EQ(refs(list({"2024-02-29", "2024-02-29", {}, {}})), std::vector<std::string>{"VTE-005"});
    EXPECT_EQ(refs(list({"2024-03-01", "2024-03-01", {}, {}})), std::vector<std::string>{"VTE-001"});
    EXPECT_EQ(refs(list({"2024-04-30", {}, {}, {}})), std::vector<std::string>{"VTE-006"});
    EXPECT_EQ(refs(list({{}, "2024-02-29T23:00:00+00:00", {}, {}})), std::vector<std::string>{"VTE-005"});
}

TEST_F(SaleViewsTest, FilterTextIsBoundNotSpliced) {
    // Spliced into the SQL, this text would close the quoted date and make the condition true for
    // all rows.
    json rows = list({"2024-01-01') OR 1=1 --", {}, {}, {}});
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(ok(read::read_sale_rows(conn(), "C1' OR '1'='1", {}, 0.5)).size(), 0u);
}

TEST_F(SaleViewsTest, HeaderOfOwnSaleOnly) {
    json h = ok(read::read_sale_header(conn(), "S4", "C1", 0.5));
    EXPECT_EQ(
        text_of(h),
        R"({"client":"","date":"2024-04-01T00:00:00+00:00","encaisse":650.0,"etat":"Payée","ref":"VTE-004",)"
        R"("remise":50.0,"reste":0.0,"sous_total":700.0,"total":650.0,"vendeur":"Alice"})");
    EXPECT_EQ(ok(read::read_sale_header(conn(), "S2", "C1", 0.5))["etat"], "Partiel");
    // Another commerce's sale fails in the same way as an unknown id, unlike the item and payment
    // lists below, which succeed and are empty.
    EXPECT_FALSE(read::read_sale_header(conn(), "S9", "C1", 0.5));
    EXPECT_FALSE(read::read_sale_header(conn(), "nope", "C1", 0.5));
}

TEST_F(SaleViewsTest, ItemsWithReturnedQuantities) {
    json items = ok(read::read_sale_item_rows(conn(), "S1", "C1"));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(
        text_of(items[0]),
        R"({"declinaison":null,"id":"I1","prix_unitaire":500.0,"produit":"Riz","produit_id":"PX","qte":3.0,)"
        R"("retournee":3.0,"total_ligne":1500.0,"unite":null})");
    json other = ok(read::read_sale_item_rows(conn(), "S2", "C1"));
    ASSERT_EQ(other.size(), 1u);
    // A line without returns gives 0, not null.
    EXPECT_EQ(other[0]["retournee"], 0.0);
    EXPECT_EQ(other[0]["declinaison"], "Bleu");
    // The product name is stored on the line itself, so a line without a product id can still be
    // shown.
    EXPECT_TRUE(other[0]["produit_id"].is_null());
    EXPECT_TRUE(ok(read::read_sale_item_rows(conn(), "S9", "C1")).empty());
}

TEST_F(SaleViewsTest, PaymentsOfOwnSaleOnly) {
    sql("INSERT INTO treasury_accounts (id, commerce_id, title, type) VALUES ('T1', 'C1', 'Orange', "
        "'mobile'),"
        " ('T9', 'C2', 'Ailleurs', 'cash')");
    sql("UPDATE sale_payments SET treasury_account_id = 'T1' WHERE id = 'P1'");
    // T9 belongs to C2, so the payment of S1 is still listed but the account's name and type must
    // come out null.
    sql("UPDATE sale_payments SET treasury_account_id = 'T9' WHERE id = 'P2'");
    // Gives S9 a payment, so that the empty list at the end proves the commerce check and not a
    // lack of rows.
    sql("INSERT INTO sale_payments (id, sale_id, mode_label, amount) VALUES ('P9', 'S9', 'Comptant', 999)");
    json rows = ok(read::read_sale_payment_rows(conn(), "S1", "C1"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(text_of(rows[0]),
              R"({"mode":"Comptant","montant":1000.0,"nom_compte":"Orange","type_compte":"mobile"})");
    EXPECT_EQ(text_of(rows[1]),
              R"({"mode":"Orange, Money","montant":500.0,"nom_compte":null,"type_compte":null})");
    EXPECT_TRUE(ok(read::read_sale_payment_rows(conn(), "S9", "C1")).empty());
}

// One unreadable cell makes the whole list fail; the row is neither skipped nor shown with a
// made-up total. The fixture turns check constraints off so that such values can be stored.
TEST_F(SaleViewsTest, AWrongTypedCellFailsTheList) {
    sql("UPDATE sales SET total = 'beaucoup' WHERE id = 'S2'");
    auto r = read::read_sale_rows(conn(), "C1", {}, 0.5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    // The other commerce's bad rows do not concern C1.
    sql("UPDATE sales SET total = 2000 WHERE id = 'S2'");
    sql("UPDATE sales SET ref = 42 WHERE id = 'S9'");
    EXPECT_TRUE(read::read_sale_rows(conn(), "C1", {}, 0.5));
    // SQLite does not convert a blob to text on storing it, so the reader meets a cell of the
    // wrong type.
    sql("UPDATE sale_items SET product_name = x'00' WHERE id = 'I1'");
    EXPECT_FALSE(read::read_sale_item_rows(conn(), "S1", "C1"));
}

}  // namespace
}  // namespace tarveno::testing
