/*
 * Checks the read functions for the audit log, for single values such as a photo path, for the
 * identity of a commerce and for the global search. The fixtures insert rows of commerce C1 next
 * to rows of C2, so that a missing commerce filter shows up as an extra row. Many answers are
 * compared as JSON text, which makes key order and number format part of the check. The sales'
 * search is also held against a plain LIKE query on the same rows, and the trigram table behind it
 * must stay equal to the sales through inserts, updates, deletes and a copy of the file.
 */
#include <cmath>
#include <limits>
#include <set>

#include "server/db_pool.hpp"
#include "server/views/audit.hpp"
#include "server/views/frame.hpp"
#include "server/views/search.hpp"
#include "tests/server/views/views_fixture.hpp"

namespace tarveno::testing {
namespace {

using nlohmann::json;

class AuditViewsTest : public ViewsTest {
  protected:
    AuditViewsTest() {
        // AU3 and AU4 share one time to test the order of equals, and "Sale" differs from "sale"
        // by its capital to test the action filter. pushed_by covers no value, the line's own
        // account (AU2) and another account (AU3). AU9 belongs to C2 and must stay out of the
        // answers.
        sql("INSERT INTO audit_log (id, commerce_id, account_id, account_name, action, detail, entity_ref, "
            "amount,"
            " created_at, pushed_by) VALUES"
            " ('AU1', 'C1', 'A1', 'Alice', 'sale', 'Vente VTE-1', 'VTE-1', 1500, '2024-03-01T08:00:00Z', "
            "NULL),"
            " ('AU2', 'C1', 'A1', 'Alice', 'login', 'Connexion', NULL, NULL, '2024-03-01T09:00:00Z', 'A1'),"
            " ('AU3', 'C1', 'A1', 'Alice', 'sale', 'Vente VTE-2', NULL, 250, '2024-03-02T09:00:00Z', 'A7'),"
            " ('AU4', 'C1', NULL, 'Système', 'Sale', 'Autre', NULL, NULL, '2024-03-02T09:00:00Z', 'A7'),"
            " ('AU9', 'C2', 'A2', 'Bob', 'sale', 'Ailleurs', NULL, NULL, '2024-03-02T10:00:00Z', NULL)");
    }
    // Returns the detail texts, which are different in each seeded row and so serve to name the
    // rows; the lines of the answer have no id.
    std::vector<std::string> ids_of(const read::AuditFilter& f) {
        std::vector<std::string> out;
        for (const json& r : ok(written(read::write_audit_rows, conn(), "C1", f))) out.push_back(r["detail"]);
        return out;
    }
};

TEST_F(AuditViewsTest, LinesWithProvenance) {
    json rows = ok(written(read::write_audit_rows, conn(), "C1", read::AuditFilter{}));
    // A fatal check, because the lines below index up to rows[3].
    ASSERT_EQ(rows.size(), 4u);
    // Same time: higher row id first.
    EXPECT_EQ(
        text_of(rows[0]),
        R"({"acteur":"Système","action":"Sale","at":"2024-03-02T09:00:00Z","detail":"Autre","montant":null,)"
        R"("provenance":"A7","provenance_differente":false,"ref":""})");
    // AU3 belongs to account A1 but was pushed by A7, so it is marked as different. AU4 above was
    // also pushed by A7, yet has no account to compare with and stays false.
    EXPECT_EQ(rows[1]["provenance_differente"], true);
    EXPECT_EQ(rows[1]["montant"], 250.0);
    EXPECT_EQ(rows[2]["provenance_differente"], false);  // pushed by its own account
    // A missing pushed_by becomes an empty string, while a missing amount stays null as in
    // rows[0]. The stored whole number 1500 is written as 1500.0.
    EXPECT_EQ(text_of(rows[3]),
              R"({"acteur":"Alice","action":"sale","at":"2024-03-01T08:00:00Z","detail":"Vente VTE-1",)"
              R"("montant":1500.0,"provenance":"","provenance_differente":false,"ref":"VTE-1"})");
}

TEST_F(AuditViewsTest, Filters) {
    using V = std::vector<std::string>;
    // The filter's fields are, in order, action, first day, last day, limit and offset. The action
    // is matched exactly, so AU4 with "Sale" is left out.
    EXPECT_EQ(ids_of({"sale", {}, {}, {}, {}}), (V{"Vente VTE-2", "Vente VTE-1"}));
    // An empty action means no filter, not a search for lines without an action.
    EXPECT_EQ(ids_of({"", {}, {}, {}, {}}).size(), 4u);
    // Both days are included: with the same day at both ends, the lines of 08:00 and 09:00 on 1
    // March are found.
    EXPECT_EQ(ids_of({{}, "2024-03-01", "2024-03-01", {}, {}}), (V{"Connexion", "Vente VTE-1"}));
    // A first day that is no date gives an empty list and not an error.
    EXPECT_EQ(ids_of({{}, "hier", {}, {}, {}}), V{});
    // A limit of 0 is raised to 1, so the newest line comes back.
    EXPECT_EQ(ids_of({{}, {}, {}, 0, {}}), V{"Autre"});
    // An offset of 2 skips "Autre" and "Vente VTE-2", and the limit of 2 takes the remaining two.
    EXPECT_EQ(ids_of({{}, {}, {}, 2, 2}), (V{"Connexion", "Vente VTE-1"}));
    // The quote does not end the SQL text: the whole string is compared as an action, and no line
    // has it.
    EXPECT_EQ(ids_of({"sale' OR 'x'='x", {}, {}, {}, {}}), V{});
}

TEST_F(AuditViewsTest, SingleValueReads) {
    EXPECT_EQ(ok(read::read_member_email(conn(), "M1", "C1")),
              std::optional<std::string>("alice@example.com"));
    // A member without an email is a success without a value, whereas a member not found in the
    // given commerce, below, is an error. Callers must tell the two apart.
    EXPECT_EQ(ok(read::read_member_email(conn(), "M3", "C1")), std::nullopt);
    auto other = read::read_member_email(conn(), "M2", "C1");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text, "Query returned no rows");

    // Photos are set on both sides, so that a missing value below comes from the commerce check
    // and not from an empty column.
    sql("UPDATE accounts SET photo_path = 'data:image/png;base64,QQ==' WHERE id = 'A1'");
    sql("UPDATE accounts SET photo_path = 'data:bob' WHERE id = 'A2'");
    sql("UPDATE commerces SET photo_path = 'data:logo' WHERE id IN ('C1', 'C2')");
    sql("INSERT INTO products (id, commerce_id, code, name, photo_path) VALUES ('P1', 'C1', 'a', 'a', "
        "'data:p1'),"
        " ('P9', 'C2', 'b', 'b', 'data:p9')");
    EXPECT_EQ(ok(read::read_photo_path(conn(), "account", "A1", "C1")), "data:image/png;base64,QQ==");
    // A2 and C2 do have photos, but a caller in C1 gets no value for them, as if there were no
    // photo.
    EXPECT_EQ(ok(read::read_photo_path(conn(), "account", "A2", "C1")), std::nullopt);
    EXPECT_EQ(ok(read::read_photo_path(conn(), "commerce", "C1", "C1")), "data:logo");
    EXPECT_EQ(ok(read::read_photo_path(conn(), "commerce", "C2", "C1")), std::nullopt);
    EXPECT_EQ(ok(read::read_photo_path(conn(), "product", "P1", "C1")), "data:p1");
    EXPECT_EQ(ok(read::read_photo_path(conn(), "product", "P9", "C1")), std::nullopt);
    // Kinds are matched exactly, in the singular and in lower case.
    EXPECT_FALSE(read::is_photo_kind("products"));
    EXPECT_FALSE(read::is_photo_kind("Product"));
    for (const char* kind : {"account", "commerce", "product", "client", "supplier", "treasury"})
        EXPECT_TRUE(read::is_photo_kind(kind)) << kind;
    // An unknown row also gives no value here, unlike read_member_email, which fails.
    EXPECT_EQ(ok(read::read_photo_path(conn(), "client", "none", "C1")), std::nullopt);

    sql("INSERT INTO sync_conflicts (id, commerce_id, kind, status) VALUES ('X1', 'C1', 'k', 'open'),"
        " ('X2', 'C1', 'k', 'resolved'), ('X3', 'C1', 'k', 'open'), ('X9', 'C2', 'k', 'open')");
    // X1 and X3 count; X2 is resolved and X9 belongs to C2.
    EXPECT_EQ(ok(read::count_open_conflicts(conn(), "C1")), 2);
}

TEST_F(AuditViewsTest, CommerceIdentity) {
    sql("UPDATE commerces SET short_name = 'B1', city = 'Labé', initials = 'BU', created_at = '2024-01-01 "
        "00:00:00'"
        " WHERE id = 'C1'");
    EXPECT_EQ(
        text_of(read::commerce_identity(conn(), "C1", true)),
        R"({"code_commerce":"JOIN-1","couleur":"#d2592f","cree_le":"2024-01-01 00:00:00","devise":"GNF",)"
        R"("email":"","id":"C1","initiales":"BU","nom":"Boutique Une","nom_court":"B1","telephone":"",)"
        R"("type":"","ville":"Labé"})");
    // The last argument decides whether the join code is shown. When it is false the key stays in
    // the answer with an empty text, so the shape does not change.
    EXPECT_EQ(read::commerce_identity(conn(), "C1", false)["code_commerce"], "");
    sql("UPDATE commerces SET join_code = NULL WHERE id = 'C1'");
    // A commerce without a join code gives the same empty text as a hidden one.
    EXPECT_EQ(read::commerce_identity(conn(), "C1", true)["code_commerce"], "");
    // An unknown commerce is not an error: the answer keeps the id asked for and fills in the
    // default colour and currency, with empty texts elsewhere.
    EXPECT_EQ(text_of(read::commerce_identity(conn(), "C404", true)),
              R"({"code_commerce":"","couleur":"#d2592f","cree_le":"","devise":"GNF","email":"","id":"C404",)"
              R"("initiales":"","nom":"","nom_court":"","telephone":"","type":"","ville":""})");
    // A bad cell gives the whole default object, never a partial one.
    sql("UPDATE commerces SET city = x'00' WHERE id = 'C1'");
    // SQLite keeps a blob as a blob even in a text column, so reading the city as text fails. The
    // name of C1 is still good in the table, yet comes back empty because the whole object is
    // dropped.
    json fallback = read::commerce_identity(conn(), "C1", true);
    EXPECT_EQ(fallback["nom"], "");
    EXPECT_EQ(fallback["id"], "C1");
}

class SearchViewsTest : public ViewsTest {
  protected:
    SearchViewsTest() {
        // P2 matches "RZ" by its code and not by its name, P3 is in lower case, P4 is inactive and
        // P9 belongs to C2. The stocks include a fraction and a negative number to test how they
        // are printed.
        sql("INSERT INTO products (id, commerce_id, code, name, stock, active) VALUES"
            " ('P1', 'C1', 'P001', 'Riz parfumé', 12, 1), ('P2', 'C1', 'RZ50', 'Sucre', 2.5, 1),"
            " ('P3', 'C1', 'P003', 'riz brisé', -3, 1), ('P4', 'C1', 'P004', 'Riz ancien', 1, 0),"
            " ('P9', 'C2', 'P009', 'Riz ailleurs', 1, 1)");
        // K3, like supplier F2 below, is marked "Supprimé" and must not be found.
        sql("INSERT INTO clients (id, commerce_id, name, phone, status) VALUES"
            " ('K1', 'C1', 'Mariama', '620 50 50', 'Actif'), ('K2', 'C1', 'Marie', NULL, 'Actif'),"
            " ('K3', 'C1', 'Mariam', NULL, 'Supprimé'), ('K9', 'C2', 'Mariatou', NULL, 'Actif')");
        sql("INSERT INTO suppliers (id, commerce_id, name, phone, status) VALUES"
            " ('F1', 'C1', 'Riziculture SA', '611', 'Actif'), ('F2', 'C1', 'Rizerie', NULL, 'Supprimé')");
        // S1 is cancelled but still has to be found. The totals 1999.99 and -200.5 show that cents
        // are cut and not rounded.
        sql("INSERT INTO sales (id, commerce_id, ref, seller_id, state, total, created_at) VALUES"
            " ('S1', 'C1', 'VTE-RZ-1', 'A1', 'Annulée', 1999.99, '2024-01-01T00:00:00Z'),"
            " ('S2', 'C1', 'VTE-RZ-2', 'A1', 'Payée', -200.5, '2024-01-02T00:00:00Z'),"
            " ('S9', 'C2', 'VTE-RZ-9', 'A2', 'Payée', 1, '2024-01-03T00:00:00Z')");
    }
    // Runs the search for C1 with the named permissions and no others. The pattern goes in as
    // given, so the caller writes the "%" signs.
    json search(std::string_view pattern, std::set<std::string> granted) {
        return ok(read::global_search(conn(), "C1", pattern, [&](PermissionKey key) {
            return granted.count(std::string(permission_key_text(key))) > 0;
        }));
    }
};

TEST(SearchPattern, TrimmedAndAtLeastTwoBytes) {
    EXPECT_EQ(read::search_pattern(std::nullopt), std::nullopt);
    EXPECT_EQ(read::search_pattern(""), std::nullopt);
    EXPECT_EQ(read::search_pattern("a"), std::nullopt);
    // Spaces, tabs and line ends are trimmed before the length is taken, so one letter is left and
    // no search is made.
    EXPECT_EQ(read::search_pattern(" \t a \n"), std::nullopt);
    EXPECT_EQ(read::search_pattern("\u00a0a\u3000"), std::nullopt);  // Unicode spaces
    // The length is counted in bytes: "é" is one character but two bytes in UTF-8, so it is long
    // enough where "a" is not.
    EXPECT_EQ(read::search_pattern("é"), "%é%");
    EXPECT_EQ(read::search_pattern("  ab  "), "%ab%");
    // A typed "%" is not escaped and goes on to work as a wildcard.
    EXPECT_EQ(read::search_pattern("50%"), "%50%%");
    // The answer without a search still has its four sections, so a reader need not test for
    // missing keys.
    EXPECT_EQ(text_of(read::empty_search_answer()),
              R"({"clients":[],"fournisseurs":[],"produits":[],"ventes":[]})");
}

TEST(SearchTotals, CutTowardZeroAndSaturate) {
    EXPECT_EQ(read::truncated_total(1999.99), "1999");
    EXPECT_EQ(read::truncated_total(15000.75), "15000");
    // Cut toward zero: rounding down would give -201.
    EXPECT_EQ(read::truncated_total(-200.5), "-200");
    // Converting a double outside the range of a 64-bit integer is undefined in C++, so the limits
    // have to be applied before the conversion. Infinity ends at the same bound, and a value that
    // is not a number gives 0.
    EXPECT_EQ(read::truncated_total(1e300), "9223372036854775807");
    EXPECT_EQ(read::truncated_total(-1e300), "-9223372036854775808");
    EXPECT_EQ(read::truncated_total(std::numeric_limits<double>::infinity()), "9223372036854775807");
    EXPECT_EQ(read::truncated_total(std::nan("")), "0");
}

TEST_F(SearchViewsTest, AllSectionsForAFullCaller) {
    json all = search("%RZ%", {"voir_stock", "voir_ventes", "gerer_produits"});
    // "Riz" does not contain "RZ", so the code RZ50 is the single match. The fraction of the stock
    // is kept here, while the whole stock 12 below is printed without a decimal point.
    EXPECT_EQ(text_of(all["produits"]), R"([{"sous":"RZ50 · stock 2.5","titre":"Sucre"}])");
    EXPECT_EQ(text_of(all["ventes"]),
              R"([{"sous":"-200","titre":"VTE-RZ-2"},{"sous":"1999","titre":"VTE-RZ-1"}])");
    // Letter case is ignored, which finds "riz brisé" too. The inactive P4 and the product of C2
    // are left out.
    json rice = search("%riz%", {"voir_stock", "voir_ventes", "gerer_produits"});
    EXPECT_EQ(
        text_of(rice["produits"]),
        R"([{"sous":"P001 · stock 12","titre":"Riz parfumé"},{"sous":"P003 · stock -3","titre":"riz brisé"}])");
    EXPECT_EQ(text_of(rice["fournisseurs"]), R"([{"sous":"611","titre":"Riziculture SA"}])");
    // The permission to see sales is enough for the clients. The deleted K3 is missing, and K2
    // without a phone gets an empty second line.
    json by_name = search("%Mari%", {"voir_ventes"});
    EXPECT_EQ(text_of(by_name["clients"]),
              R"([{"sous":"620 50 50","titre":"Mariama"},{"sous":"","titre":"Marie"}])");
    EXPECT_EQ(search("%50 50%", {"voir_ventes"})["clients"].size(), 1u);  // by phone
}

TEST_F(SearchViewsTest, SectionsFollowPermissions) {
    struct Case {
        std::set<std::string> granted;
        bool produits, clients, fournisseurs, ventes;
    };
    // Clients come with the sales permission, and suppliers open with either of two permissions. A
    // permission for one section does not open the others.
    const Case cases[] = {
        {{}, false, false, false, false},
        {{"voir_ventes"}, false, true, false, true},
        {{"voir_stock"}, true, false, false, false},
        {{"paiement_fournisseur"}, false, false, true, false},
        {{"gerer_produits"}, false, false, true, false},
    };
    for (const Case& c : cases) {
        // "%r%" matches at least one row of C1 in each section, so an empty section here means
        // that it was refused and not that nothing was found.
        json r = search("%r%", c.granted);
        SCOPED_TRACE(text_of(r));
        EXPECT_EQ(!r["produits"].empty(), c.produits);
        EXPECT_EQ(!r["clients"].empty(), c.clients);
        EXPECT_EQ(!r["fournisseurs"].empty(), c.fournisseurs);
        EXPECT_EQ(!r["ventes"].empty(), c.ventes);
    }
}

TEST_F(SearchViewsTest, PermissionTestsRunFirstInOrder) {
    std::vector<std::string> asked;
    auto record = [&](PermissionKey key) {
        asked.emplace_back(permission_key_text(key));
        // With the permission to manage products granted, the supplier section is already open, so
        // the question about paying suppliers is not asked.
        return key == PermissionKey::ManageProducts;
    };
    ASSERT_TRUE(read::global_search(conn(), "C1", "%x%", record));
    EXPECT_EQ(asked, (std::vector<std::string>{"voir_stock", "voir_ventes", "gerer_produits"}));
    asked.clear();
    // With all answers negative, the second supplier permission is asked as well and comes last.
    ASSERT_TRUE(read::global_search(conn(), "C1", "%x%", [&](PermissionKey key) {
        asked.emplace_back(permission_key_text(key));
        return false;
    }));
    EXPECT_EQ(asked, (std::vector<std::string>{"voir_stock", "voir_ventes", "gerer_produits",
                                               "paiement_fournisseur"}));
}

TEST_F(SearchViewsTest, LimitsAndFailures) {
    // Nine products match, one more than the section returns, so "Lot 9" is cut off.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9)"
        " INSERT INTO products (id, commerce_id, code, name) SELECT 'Q' || i, 'C1', 'Q' || i, 'Lot ' || i "
        "FROM n");
    json lots = search("%Lot%", {"voir_stock"});
    ASSERT_EQ(lots["produits"].size(), 8u);
    EXPECT_EQ(lots["produits"][7]["titre"], "Lot 8");
    // A bad stock fails the whole search, later sections included.
    sql("UPDATE products SET stock = 'beaucoup' WHERE id = 'Q1'");
    // A text that is no number stays text in a numeric column, so reading the stock fails. With
    // all permissions granted the product section is read, and its error becomes the result of the
    // whole search.
    auto r = read::global_search(conn(), "C1", "%Lot%", [](PermissionKey) { return true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    // The bad product does no harm when the caller may not see the stock, because that section is
    // not read.
    EXPECT_TRUE(read::global_search(conn(), "C1", "%Lot%",
                                    [](PermissionKey k) { return k == PermissionKey::ViewSales; }));
}


// Sales whose references try every rule of the sales' match: letter case,
// accents, wildcard characters stored in references, references of one and
// two characters, equal times, another commerce's sales, and one series
// that the trigram table holds more often than its cap of candidates.
class SaleSearchTest : public ViewsTest {
  protected:
    SaleSearchTest() {
        // T04 and T05 differ by the case of an accented letter, and T06 to T08 share a time and
        // differ after "50", where a stored "%" or "_" must be taken as plain text. T10 has a
        // reference of one character, too short for a trigram. T11 and T12 belong to C2.
        sql("INSERT INTO sales (id, commerce_id, ref, seller_id, state, total, created_at) VALUES"
            " ('T01', 'C1', 'VTE-K7Q-0001', 'A1', 'Payée', 100.5, '2024-03-01T08:00:00Z'),"
            " ('T02', 'C1', 'VTE-K7Q-0002', 'A1', 'Annulée', 200, '2024-03-01T09:00:00Z'),"
            " ('T03', 'C1', 'vte-k7q-0003', 'A1', 'Partiel', 300, '2024-03-02T08:00:00Z'),"
            " ('T04', 'C1', 'VTE-É7Q-0004', 'A1', 'Payée', 400, '2024-03-02T09:00:00Z'),"
            " ('T05', 'C1', 'VTE-é7q-0005', 'A1', 'Payée', 500, '2024-03-02T09:00:00Z'),"
            " ('T06', 'C1', 'VTE-50%-0006', 'A1', 'Payée', 600, '2024-03-03T08:00:00Z'),"
            " ('T07', 'C1', 'VTE-50_-0007', 'A1', 'Payée', 700, '2024-03-03T08:00:00Z'),"
            " ('T08', 'C1', 'VTE-5012-0008', 'A1', 'Payée', 800, '2024-03-03T08:00:00Z'),"
            " ('T09', 'C1', 'VTE-12', 'A1', 'Payée', -900.5, '2024-03-04T08:00:00Z'),"
            " ('T10', 'C1', 'V', 'A1', 'Payée', 1000, '2024-03-04T08:00:00Z'),"
            " ('T11', 'C2', 'VTE-K7Q-0011', 'A2', 'Payée', 1100, '2024-03-09T08:00:00Z'),"
            " ('T12', 'C2', 'VTE-ZZZ-0012', 'A2', 'Payée', 1200, '2024-03-09T08:00:00Z')");
        // Nine sales at one time: three references, three totals each.
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9)"
            " INSERT INTO sales (id, commerce_id, ref, seller_id, total, created_at)"
            " SELECT 'TIE' || i, 'C1', 'VTE-K7Q-01' || (i % 3), 'A1', i, '2024-03-05T08:00:00Z' FROM n");
        // 2,130 sales of one series a minute apart, one in 71 in C1: more
        // references than the search reads one by one.
        sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2130)"
            " INSERT INTO sales (id, commerce_id, ref, seller_id, total, created_at)"
            " SELECT 'G' || i, CASE WHEN i % 71 = 0 THEN 'C1' ELSE 'C2' END, 'VTE-GEN-' || i, 'A1', i,"
            " strftime('%Y-%m-%dT%H:%M:%SZ', '2024-01-01', '+' || i || ' minutes') FROM n");
    }

    // The sales' match as a plain walk of the commerce's sales.
    json walked(std::string_view pattern) {
        // The reference answer for search_sales. LIKE in SQLite ignores case for ASCII letters
        // only, and the order names the time alone, so equal times come in the order of this
        // query's walk, which the search has to reproduce.
        return ok(read::read_rows(conn(),
                                  "SELECT ref, total FROM sales\n"
                                  "WHERE commerce_id=?1 AND ref LIKE ?2 ORDER BY created_at DESC LIMIT 6",
                                  read::Params{std::string("C1"), std::string(pattern)},
                                  [](const read::Row& r) -> Result<json> {
                                      TV_TRY_ASSIGN(std::string ref, r.text(0));
                                      TV_TRY_ASSIGN(double total, r.number(1));
                                      // Built with the same keys and the same cut of the total as
                                      // the search uses, so that the two answers can be compared
                                      // as text.
                                      return json{{"sous", read::truncated_total(total)}, {"titre", ref}};
                                  }));
    }

    // Every case's answer is the walk's, row for row; `found` is the number
    // of sales answered, so that no case passes by finding nothing twice.
    struct Case {
        const char* text;
        size_t found;
    };
    void expect_walk_answers(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            // The pattern is made by the same function that the SearchPattern test covers, so the
            // text of a case needs at least two bytes after trimming.
            std::optional<std::string> pattern = read::search_pattern(std::string(c.text));
            ASSERT_TRUE(pattern);
            json want = walked(*pattern);
            EXPECT_EQ(text_of(ok(read::search_sales(conn(), "C1", *pattern))), text_of(want));
            // The walk returns at most six rows, so an expected 6 means six or more matching
            // sales.
            EXPECT_EQ(want.size(), c.found);
        }
    }

    // Sales of the file that the trigram table lacks, and rows of the table
    // whose sale is gone or holds another reference.
    void expect_table_in_step() {
        EXPECT_EQ(count("SELECT count(*) FROM sales s WHERE NOT EXISTS (SELECT 1 FROM sales_ref_search f"
                        " WHERE f.sale_id = s.id AND f.ref = s.ref)"),
                  0);
        // The first count misses a stale row: an update that added the new reference but left the
        // old one would pass it and fail here.
        EXPECT_EQ(count("SELECT count(*) FROM sales_ref_search f WHERE NOT EXISTS (SELECT 1 FROM sales s"
                        " WHERE s.id = f.sale_id AND s.ref = f.ref)"),
                  0);
    }

    // Returns -1 when the query fails or gives nothing, so that a comparison with 0 fails as well.
    int64_t count(std::string_view sql_text) {
        auto v = db::query_i64(conn(), sql_text);
        EXPECT_TRUE(v && *v) << sql_text;
        return v && *v ? **v : -1;
    }
};

TEST_F(SaleSearchTest, AnswersWhatTheWalkAnswers) {
    // Two counts traced: "K7Q%0_1" finds T01, where 0001 contains "001", and the three TIE sales
    // ending in 011, which makes 4. "GEN-21" finds 213 and 2130, the multiples of 71 that start
    // so, while GEN-21 itself and the others belong to C2. "GEN" matches 2,130 references, of
    // which just 30 are in C1, so a search that stopped at the first candidates could miss them.
    expect_walk_answers({
        {"K7Q", 6},      // many matches: newest first, equal times in the walk's order
        {"k7q", 6},      // ASCII letters in any case
        {"K7Q-000", 3},  // other commerces' sales never answered
        {"0001", 1},
        {"e-k7q-0", 6},
        {"é7q", 1},  // accented letters only in their own case
        {"É7Q", 1},
        {"E7Q", 0},
        {"É7", 1},  // two characters, three bytes
        {"é", 1},
        {"50%", 3},  // a typed "%" or "_" is a wildcard
        {"50_", 3},
        {"0_-0", 2},
        {"K7Q%0_1", 4},
        {"7Q%00", 5},
        {"%%", 6},
        {"__", 6},
        {"VT", 6},  // two characters
        {"12", 6},
        {"-12", 3},
        {"V%", 6},
        {"ZZZ", 0},  // only another commerce's
        {"nothing here", 0},
        {"GEN", 6},  // more candidates than the cap
        {"GEN-1", 6},
        {"GEN-21", 2},
        {"GEN-2130", 1},
        {"GEN-71", 2},
        {"GEN-1136", 1},
    });
}

TEST_F(SaleSearchTest, TableFollowsEveryWriteToTheSales) {
    // Checks the rows from the constructor first, so that a later failure points at the writes
    // below.
    expect_table_in_step();
    // The three writes cover a changed reference, a change of other columns that must leave the
    // table's row as it is, and deletions, one of them of the one-character reference T10.
    sql("UPDATE sales SET ref = 'VTE-K7Q-9999' WHERE id = 'T01'");
    sql("UPDATE sales SET state = 'Annulée', total = 5 WHERE id = 'T03'");
    sql("DELETE FROM sales WHERE id IN ('T02', 'T10', 'TIE1')");
    sql("INSERT INTO sales (id, commerce_id, ref, seller_id, total, created_at) VALUES"
        " ('T20', 'C1', 'VTE-K7Q-0020', 'A1', 20, '2024-03-06T08:00:00Z')");
    expect_table_in_step();
    // "K7Q-000" drops from 3 to 1, because T01 has a new reference and T02 is gone, which leaves
    // T03. "K7Q-00" finds T03 and the new T20.
    expect_walk_answers({{"K7Q-9999", 1}, {"K7Q-000", 1}, {"K7Q-00", 2}, {"K7Q", 6}, {"V%", 6}});
}

// A backup is a copy of the file made by VACUUM INTO: the copy carries the
// table and its triggers, and its own later sales are found.
TEST_F(SaleSearchTest, CopyOfTheFileKeepsTheTableInStep) {
    const std::string copy = dir_.file("copie.db");
    sql_bound("VACUUM INTO ?1", copy);
    // Closes the original first, so that the helpers, which work through conn_, use the copy from
    // here on.
    conn_.reset();
    auto opened = open_pooled_connection(copy);
    ASSERT_TRUE(opened) << opened.error().text;
    conn_ = std::move(*opened);
    // Written to the copy alone, so finding K7Q-0030 below depends on the triggers that came with
    // the file.
    sql("INSERT INTO sales (id, commerce_id, ref, seller_id, total, created_at) VALUES"
        " ('T30', 'C1', 'VTE-K7Q-0030', 'A1', 30, '2024-03-07T08:00:00Z')");
    expect_table_in_step();
    // The other two cases look for sales from before the copy, which shows that the table's old
    // rows came along too.
    expect_walk_answers({{"K7Q-0030", 1}, {"K7Q-000", 3}, {"GEN-2130", 1}});
}

}  // namespace
}  // namespace tarveno::testing
