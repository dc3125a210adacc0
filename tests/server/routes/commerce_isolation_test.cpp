// Two commerces on one server: every write route whose body names another row,
// sent from A's owner with one of B's ids in one field at a time, is refused
// and leaves every row of B as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/server/routes/partners_fixture.hpp"

namespace tarveno::testing {
namespace {

using Json = nlohmann::json;

// The columns through which a row belongs to a commerce, directly or through
// its parent, in the order they are tried.
const std::vector<std::pair<std::string, std::string>> kOwners = {
    {"commerce_id", "('C2')"},
    {"product_id", "(SELECT id FROM products WHERE commerce_id='C2')"},
    {"sale_id", "(SELECT id FROM sales WHERE commerce_id='C2')"},
    {"quote_id", "(SELECT id FROM quotes WHERE commerce_id='C2')"},
    {"purchase_id", "(SELECT id FROM purchases WHERE commerce_id='C2')"},
    {"cash_session_id", "(SELECT id FROM cash_sessions WHERE commerce_id='C2')"},
    {"session_id", "(SELECT id FROM inventory_sessions WHERE commerce_id='C2')"},
    {"credit_id", "(SELECT id FROM customer_credits WHERE commerce_id='C2')"},
    {"debt_id", "(SELECT id FROM supplier_debts WHERE commerce_id='C2')"},
    {"membership_id", "(SELECT id FROM memberships WHERE commerce_id='C2')"},
};

// Seeds two commerces, C1 for the caller A and C2 for B, with the same set of rows, then posts
// bodies written as templates. seed stores the ids chosen by the server in ids, under names such
// as PRD-A; fill puts them in place of a template's marks, and line and purchase_line build item
// objects from the same map, so seeding has to come before any template is filled. dump_b turns
// B's rows into one string. The tests take that string before their requests and compare it
// afterwards, which catches a write even when the answer was a refusal.
class CommerceIsolation : public PartnersRoutes {
  protected:
    // The base SetUp comes first, because seed posts to the server and uses owner, which this
    // class does not assign. b_owner has to hold its headers before the second seed, since B's
    // rows are made by B's own requests.
    void SetUp() override {
        PartnersRoutes::SetUp();
        b_owner = member("USR-B", "Propriétaire", "C2");
        seed("A", "C1", owner);
        seed("B", "C2", b_owner);
    }

    // The rows that one commerce starts from: an account, a customer with an
    // advance and a credit, a supplier with a debt, a product with its unit
    // and category, an open cash session with a sale, a quote, an order, an
    // open inventory and a handover waiting for validation.
    void seed(const std::string& k, const std::string& commerce, const HeaderList& who) {
        add_account("TRY-" + k, 1000000, commerce);
        // Both accounts may take payments, so a missing payment flag cannot be the ground for
        // refusing a sale that names TRY-B.
        exec("UPDATE treasury_accounts SET as_payment=1 WHERE id='TRY-" + k + "'");
        add_client("CLI-" + k, "Client " + k, commerce);
        // The advance of 5000 covers the 100 of the refund case, as the credit and the debt of
        // 1000 cover their payments of 100, so the amounts give no ground for a refusal.
        exec("INSERT INTO customer_advances (id, commerce_id, client_id, amount, kind) VALUES ('ADV-" + k + "','" +
             commerce + "','CLI-" + k + "',5000,'depot')");
        add_credit("CRD-" + k, "CLI-" + k, 1000, "VTE-" + k + "-0001", commerce);
        add_supplier("SUP-" + k, "Fournisseur " + k, commerce);
        add_debt("DBT-" + k, "SUP-" + k, 1000, std::nullopt, commerce);

        // One request makes the product together with its category, given by name, and its unit.
        // The price of 10 and the cost of 5 come back in line and purchase_line.
        auto r = post("/api/produits",
                      R"({"code":"P-)" + k + R"(","name":"Produit )" + k + R"(","price":10,"cost":5,"stock":100,)"
                      R"("category_name":"Catégorie )" + k + R"(","units":[{"name":"Carton","factor":6,"price":60}]})",
                      who);
        // ASSERT leaves only the function it stands in, and that function must return void. The
        // failure still counts as a fatal one of SetUp, after which GoogleTest does not run the
        // test body.
        ASSERT_EQ(r.status, 200) << r.body;
        ids["PRD-" + k] = Json::parse(r.body)["id"];
        ids["CAT-" + k] = text("SELECT id FROM categories WHERE commerce_id='" + commerce + "'");
        ids["UNT-" + k] = text("SELECT id FROM product_units WHERE product_id='" + ids["PRD-" + k] + "'");

        // The cash sale below needs an open session to be booked in. The fund of 10000 and the
        // sale of 10 add up to the 10010 counted in the session close case.
        r = post("/api/caisse/ouvrir", R"({"initial_fund":10000})", who);
        ASSERT_EQ(r.status, 200) << r.body;
        // The query selects on the commerce alone, so it has to run while this is its only
        // session; the CSS2 row is inserted after it.
        ids["CSS-" + k] = text("SELECT id FROM cash_sessions WHERE commerce_id='" + commerce + "'");
        r = post("/api/ventes",
                 R"({"discount":0,"items":[)" + line(k) + R"(],"payments":[{"mode_label":"Espèces","amount":10}]})",
                 who);
        ASSERT_EQ(r.status, 200) << r.body;
        ids["SAL-" + k] = Json::parse(r.body)["id"];
        ids["SIT-" + k] = text("SELECT id FROM sale_items WHERE sale_id='" + ids["SAL-" + k] + "'");
        r = post("/api/devis", R"({"discount":0,"lines":[)" + line(k) + "]}", who);
        ASSERT_EQ(r.status, 200) << r.body;
        ids["QUO-" + k] = text("SELECT id FROM quotes WHERE commerce_id='" + commerce + "'");
        // Ordered but not received, as the reception case needs a purchase still waiting for its
        // goods.
        r = post("/api/achats",
                 R"({"supplier_id":"SUP-)" + k + R"(","mode_label":"Crédit","receive_now":false,"items":[)" +
                     purchase_line(k) + "]}",
                 who);
        ASSERT_EQ(r.status, 200) << r.body;
        ids["PRC-" + k] = Json::parse(r.body)["id"];
        r = post("/api/inventaires", R"({"title":"Inventaire","scope":"all"})", who);
        ASSERT_EQ(r.status, 200) << r.body;
        ids["INV-" + k] = text("SELECT id FROM inventory_sessions WHERE commerce_id='" + commerce + "'");
        ids["ICN-" + k] = text("SELECT id FROM inventory_counts WHERE session_id='" + ids["INV-" + k] + "'");

        // The handover needs a cash session as its parent. This one is already closed, which
        // leaves the open session to the sales and to the session close case.
        exec("INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at, closed_at)"
             " VALUES ('CSS2-" + k + "','" + commerce + "','CAI-" + k + "-2','USR-SELLER','closed',0,"
             "'2026-01-01T08:00:00+00:00','2026-01-01T18:00:00+00:00')");
        exec("INSERT INTO cash_handovers (id, cash_session_id, seller_id, counted, expected) VALUES ('HND-" + k +
             "','CSS2-" + k + "','USR-SELLER',0,0)");
    }

    // Call it only once the product of k is in ids: operator[] would add an empty id for a missing
    // key instead of failing. One unit at 10 matches the payment of 10 in the sale bodies.
    std::string line(const std::string& k) {
        return R"({"product_id":")" + ids["PRD-" + k] + R"(","product_code":"P-)" + k +
               R"(","product_name":"Produit","qty":1,"unit_price":10})";
    }
    std::string purchase_line(const std::string& k) {
        return R"({"product_id":")" + ids["PRD-" + k] + R"(","product_name":"Produit","qty":1,"unit_cost":5})";
    }

    // Every row of B, table by table, as text.
    std::string dump_b() {
        std::string out;
        auto lease = server->state().pool->acquire_connection();
        std::vector<std::string> tables;
        {
            // The tables are read from the schema, so a new one is covered without a change here
            // if it has a column of kOwners. Sorting by name gives two dumps the same order.
            db::Stmt st = lease->prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
            while (st.step().value()) tables.push_back(st.text(0));
        }
        for (const auto& table : tables) {
            std::vector<std::string> columns;
            {
                db::Stmt st = lease->prepare("SELECT name FROM pragma_table_info(?1)");
                st.bind(1, table);
                while (st.step().value()) columns.push_back(st.text(0));
            }
            // The first column of kOwners that the table has decides, and the break ends the
            // search. A table with commerce_id is filtered on C2, and a product_id it may also
            // have is not looked at; without the break its rows could be listed twice. A table
            // with none of the columns adds nothing.
            for (const auto& [column, owner] : kOwners) {
                if (std::find(columns.begin(), columns.end(), column) == columns.end()) continue;
                // SQL cannot bind identifiers, so the table and column names are joined into the
                // text. Ordering by the first column keeps the rows comparable from one dump to
                // the next.
                db::Stmt st = lease->prepare("SELECT * FROM \"" + table + "\" WHERE " + column + " IN " + owner +
                                             " ORDER BY 1");
                out += "# " + table + "\n";
                while (st.step().value()) {
                    // A NULL is written as a word; otherwise a column that went from NULL to an
                    // empty string would look unchanged.
                    for (int c = 0; c < st.column_count(); ++c)
                        out += (st.is_null(c) ? std::string("NULL") : st.text(c)) + "|";
                    out += "\n";
                }
                break;
            }
        }
        return out;
    }

    // Replaces each "{KEY}" of a template with the id of that name.
    std::string fill(std::string text) {
        for (const auto& [key, id] : ids) {
            const std::string mark = "{" + key + "}";
            // The search goes on behind the inserted id, so text just put in is not scanned again
            // for the same mark.
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + id.size()))
                text.replace(at, mark.size(), id);
        }
        // These marks stand for whole objects, whose own braces replace those of the mark:
        // [{LINE-A}] becomes an array of one item. {LINE-A} is not found inside {PLINE-A}, because
        // the opening brace is part of the mark.
        for (const std::string k : {"A", "B"}) {
            for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{LINE-" + k + "}", line(k)},
                                              {"{PLINE-" + k + "}", purchase_line(k)}}) {
                for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
                    text.replace(at, mark.size(), value);
            }
        }
        return text;
    }

    HeaderList b_owner;
    // Starts with the ids that equal their names because the seeding code chose them; seed adds
    // those made by the server.
    std::map<std::string, std::string> ids{{"TRY-A", "TRY-A"}, {"TRY-B", "TRY-B"}, {"CLI-A", "CLI-A"},
                                           {"CLI-B", "CLI-B"}, {"SUP-A", "SUP-A"}, {"SUP-B", "SUP-B"},
                                           {"CRD-A", "CRD-A"}, {"DBT-A", "DBT-A"}, {"HND-A", "HND-A"}};
};

// The cases share one server and run in order without a reset, so each also relies on the earlier
// ones having been refused: the session close case, for instance, needs CSS-A to be still open.
TEST_F(CommerceIsolation, IdsOfAnotherCommerceAreRefusedAndChangeNothing) {
    const std::string kProduct = "Produit introuvable pour ce commerce.";
    const std::string kClient = "Client introuvable pour ce commerce.";
    const std::string kAccount = "Compte de trésorerie introuvable ou supprimé.";
    const std::string kActiveAccount = "Compte de trésorerie introuvable, inactif ou supprimé.";
    const std::string kPaymentAccount = "Compte de paiement invalide, inactif ou non autorisé comme moyen de paiement.";
    const std::string kSupplier = "Fournisseur introuvable pour ce commerce.";
    const std::string kCategory = "Catégorie introuvable pour ce commerce.";
    // The server repeats the refused id in this answer, so the text holds a mark and the expected
    // answers go through fill as well.
    const std::string kUnit = "Unité de référence introuvable pour ce commerce (ref_unit_id « {UNT-B} »).";
    const std::string product_head = R"("name":"Autre","price":1,"cost":1)";
    // Starts with a comma and closes the body's brace, so it fits only right after the items
    // array.
    const std::string sale_tail = R"(,"discount":0,"payments":[{"mode_label":"Espèces","amount":10}]})";
    struct Case {
        const char* field;
        std::string target;
        std::string body;
        int status;
        std::string answer;
    };
    // TRY-B is tried on a purchase paid at once, on credit and only ordered, and on a reception,
    // since each takes the account in its body. New products use the codes X1 to X3 and edits keep
    // P-A, so no code clashes with another product.
    const Case cases[] = {
        {"product: category_id", "/api/produits", R"({"code":"X1",)" + product_head + R"(,"category_id":"{CAT-B}"})",
         400, kCategory},
        {"product: supplier_id", "/api/produits", R"({"code":"X2",)" + product_head + R"(,"supplier_id":"SUP-B"})", 400,
         kSupplier},
        {"product: units[].ref_unit_id", "/api/produits",
         R"({"code":"X3",)" + product_head + R"(,"units":[{"name":"Lot","factor":2,"price":2,"ref_unit_id":"{UNT-B}"}]})",
         400, kUnit},
        {"product edit: category_id", "/api/produits/{PRD-A}",
         R"({"code":"P-A",)" + product_head + R"(,"category_id":"{CAT-B}"})", 400, kCategory},
        {"product edit: supplier_id", "/api/produits/{PRD-A}",
         R"({"code":"P-A",)" + product_head + R"(,"supplier_id":"SUP-B"})", 400, kSupplier},
        {"product edit: units[].ref_unit_id", "/api/produits/{PRD-A}",
         R"({"code":"P-A",)" + product_head + R"(,"units":[{"name":"Lot","factor":2,"price":2,"ref_unit_id":"{UNT-B}"}]})",
         400, kUnit},
        {"stock resync: product_id", "/api/stock/resync", R"({"product_id":"{PRD-B}"})", 400, "Produit introuvable."},
        {"inventory count: count_id", "/api/inventaires/{INV-A}/count", R"({"count_id":"{ICN-B}","counted_qty":3})",
         500, ""},
        {"advance refund: treasury_account_id", "/api/clients/CLI-A/avance/rembourser",
         R"({"amount":100,"treasury_account_id":"TRY-B"})", 400, kAccount},
        {"credit payment: treasury_account_id", "/api/credits/CRD-A/paiements",
         R"({"amount":100,"mode_label":"Virement","treasury_account_id":"TRY-B"})", 400, kActiveAccount},
        {"debt payment: treasury_account_id", "/api/dettes/DBT-A/paiements",
         R"({"amount":100,"mode_label":"Virement","treasury_account_id":"TRY-B"})", 400, kAccount},
        {"purchase: supplier_id", "/api/achats",
         R"({"supplier_id":"SUP-B","mode_label":"Crédit","receive_now":true,"items":[{PLINE-A}]})", 400, kSupplier},
        {"purchase: items[].product_id", "/api/achats",
         R"({"supplier_id":"SUP-A","mode_label":"Crédit","receive_now":true,"items":[{PLINE-B}]})", 400, kProduct},
        {"purchase paid: treasury_account_id", "/api/achats",
         R"({"supplier_id":"SUP-A","mode_label":"Virement","receive_now":true,"treasury_account_id":"TRY-B",)"
         R"("items":[{PLINE-A}]})",
         400, kAccount},
        {"purchase on credit: treasury_account_id", "/api/achats",
         R"({"supplier_id":"SUP-A","mode_label":"Crédit","receive_now":true,"treasury_account_id":"TRY-B",)"
         R"("items":[{PLINE-A}]})",
         400, kAccount},
        {"purchase ordered: treasury_account_id", "/api/achats",
         R"({"supplier_id":"SUP-A","receive_now":false,"treasury_account_id":"TRY-B","items":[{PLINE-A}]})", 400,
         kAccount},
        {"reception: treasury_account_id", "/api/achats/{PRC-A}/reception", R"({"treasury_account_id":"TRY-B"})", 400,
         kAccount},
        {"sale: client_id", "/api/ventes", R"({"client_id":"CLI-B","items":[{LINE-A}])" + sale_tail, 400, kClient},
        {"sale: items[].product_id", "/api/ventes", R"({"items":[{LINE-B}])" + sale_tail, 400,
         "Article introuvable pour ce commerce : vente refusée."},
        {"sale: payments[].treasury_account_id", "/api/ventes",
         R"({"discount":0,"items":[{LINE-A}],"payments":[{"mode_label":"Virement","amount":10,"treasury_account_id":"TRY-B"}]})",
         400, kPaymentAccount},
        {"quote conversion: client_id", "/api/devis/{QUO-A}/convertir",
         R"({"client_id":"CLI-B","items":[{LINE-A}])" + sale_tail, 400, kClient},
        {"quote conversion: items[].product_id", "/api/devis/{QUO-A}/convertir", R"({"items":[{LINE-B}])" + sale_tail,
         400, "Article introuvable pour ce commerce : vente refusée."},
        {"quote conversion: payments[].treasury_account_id", "/api/devis/{QUO-A}/convertir",
         R"({"discount":0,"items":[{LINE-A}],"payments":[{"mode_label":"Virement","amount":10,"treasury_account_id":"TRY-B"}]})",
         400, kPaymentAccount},
        {"return: items[].sale_item_id", "/api/ventes/{SAL-A}/retour", R"({"items":[{"sale_item_id":"{SIT-B}","qty":1}]})",
         500, ""},
        {"return: refund_account_id", "/api/ventes/{SAL-A}/retour",
         R"({"items":[{"sale_item_id":"{SIT-A}","qty":1}],"refund_account_id":"TRY-B"})", 400, kAccount},
        {"quote: client_id", "/api/devis", R"({"client_id":"CLI-B","discount":0,"lines":[{LINE-A}]})", 400, kClient},
        {"quote: lines[].product_id", "/api/devis", R"({"discount":0,"lines":[{LINE-B}]})", 400, kProduct},
        {"quote edit: client_id", "/api/devis/{QUO-A}", R"({"client_id":"CLI-B","discount":0,"lines":[{LINE-A}]})", 400, kClient},
        {"quote edit: lines[].product_id", "/api/devis/{QUO-A}", R"({"discount":0,"lines":[{LINE-B}]})", 400, kProduct},
        {"session close: treasury_account_id", "/api/caisse/{CSS-A}/fermer",
         R"({"counted_cash":10010,"treasury_account_id":"TRY-B"})", 400, kActiveAccount},
        {"handover validation: cash_account_id", "/api/tresorerie/remises/HND-A/valider",
         R"({"cash_account_id":"TRY-B"})", 400, kActiveAccount},
        {"transfer: from_account_id", "/api/tresorerie/virements",
         R"({"from_account_id":"TRY-B","to_account_id":"TRY-A","amount":100})", 400, kAccount},
        {"transfer: to_account_id", "/api/tresorerie/virements",
         R"({"from_account_id":"TRY-A","to_account_id":"TRY-B","amount":100})", 400, kActiveAccount},
        {"account movement: account_id", "/api/tresorerie/mouvement",
         R"({"account_id":"TRY-B","amount":100,"kind":"deposit","motif":"Essai"})", 400, kActiveAccount},
        {"expense: treasury_account_id", "/api/depenses",
         R"({"label":"Essence","amount":100,"mode_label":"Virement","treasury_account_id":"TRY-B"})", 400, kAccount},
    };
    const std::string before = dump_b();
    // Two empty dumps would also be equal, so the comparison has a meaning only if B's rows are in
    // the text.
    ASSERT_NE(before.find("TRY-B"), std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        auto r = post(fill(c.target), fill(c.body), owner);
        EXPECT_EQ(r.status, c.status) << r.body;
        // This message ends with a reference, so only its fixed beginning is compared.
        if (c.status == 500) {
            // Not found, as for any other unknown id of these routes.
            EXPECT_TRUE(r.body.starts_with("Erreur interne du serveur. Référence à communiquer au support : "))
                << r.body;
        } else if (!c.answer.empty()) {
            EXPECT_EQ(r.body, fill(c.answer));
        }
        // Compared after each case, not once at the end, so that a change is first reported under
        // the field that caused it.
        EXPECT_EQ(dump_b(), before);
    }
}

// A sale names its cash session in its body, but the server books it into the
// caller's own open session: another commerce's session id is never followed.
TEST_F(CommerceIsolation, TheSalesCashSessionIsTheCallersOwn) {
    const std::string before = dump_b();
    auto r = post("/api/ventes",
                  fill(R"({"cash_session_id":"{CSS-B}","discount":0,"items":[{LINE-A}],)"
                       R"("payments":[{"mode_label":"Espèces","amount":10}]})"),
                  owner);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string sale = Json::parse(r.body)["id"];
    // Status 200 does not tell which session was used, so the stored sale is read.
    EXPECT_EQ(text("SELECT cash_session_id FROM sales WHERE id='" + sale + "'"), ids["CSS-A"]);
    EXPECT_EQ(dump_b(), before);
}

}  // namespace
}  // namespace tarveno::testing
