// The sale and quote routes through signed-in members: answers, audit lines,
// and the races on one last unit, one idempotency key and one sale that is
// cancelled and returned at once, each with real concurrent connections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/auth_fixture.hpp"
#include "tests/support/route_test.hpp"

namespace tarveno {
namespace {

using testing::http_request;
using Json = nlohmann::json;

// Each test gets its own database, a running server and two signed-in members of one shop. The
// tests send requests through the server and then read the tables directly through conn.
class SalesRoutes : public testing::RouteTest {
  protected:
    // The order matters: the rows go in first, then the server starts on the same file, and the
    // sign-ins come last because they need both the accounts and a listening server.
    void SetUp() override {
        create_database();
        testing::add_commerce(*conn, "COM-1", "Boutique");
        ASSERT_TRUE(conn->exec("UPDATE commerces SET currency='GNF'"));
        testing::add_account(*conn, "USR-O", "Awa", "12345678");
        testing::add_membership(*conn, "MBR-O", "USR-O", "COM-1", "Propriétaire");
        testing::add_account(*conn, "USR-V", "Victor", "123456");
        testing::add_membership(*conn, "MBR-V", "USR-V", "COM-1", "Vendeur");
        // P-1 has stock to spare, while P-LAST has a single unit for the race. Each member has an
        // open cash session with a fund of 0.
        ASSERT_TRUE(conn->exec(R"sql(
INSERT INTO products (id, commerce_id, code, name, stock, price) VALUES
  ('P-1', 'COM-1', 'RIZ', 'Riz', 100, 1000), ('P-LAST', 'COM-1', 'DER', 'Dernier', 1, 1000);
INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at) VALUES
  ('CS-O', 'COM-1', 'CAI-1', 'USR-O', 'open', 0, '2026-01-01T00:00:00+00:00'),
  ('CS-V', 'COM-1', 'CAI-2', 'USR-V', 'open', 0, '2026-01-01T00:00:00+00:00');
)sql"));
        testing::TestServerOptions options;
        options.db_path = path;
        start_server(std::move(options));
        owner = sign_in("USR-O", "12345678");
        seller = sign_in("USR-V", "123456");
    }

    // Builds a ticket of one line at a fixed price of 1000, so it is paid in full when amount is
    // qty x 1000. Numbers are written with six decimals, such as 2.000000, which is valid JSON.
    // The product and extra texts are pasted in unescaped, and extra must begin with a comma
    // because it lands right after the discount. The code C and name N differ from the catalogue,
    // so a refusal that quotes « N » takes the name from the request.
    static std::string sale_body(const std::string& product, double qty, double amount, const std::string& extra = "") {
        return R"({"items":[{"product_id":")" + product + R"(","product_code":"C","product_name":"N","qty":)" +
               std::to_string(qty) + R"(,"unit_price":1000}],"payments":[{"mode_label":"Espèces","amount":)" +
               std::to_string(amount) + R"(}],"discount":0)" + extra + "}";
    }

    // Headers that carry each member's session. The seller's are also used to check that some
    // routes answer 403 to that role.
    testing::HeaderList owner, seller;
};

TEST_F(SalesRoutes, SaleAnswerKeysAuditAndRefusals) {
    auto r = post("/api/ventes", sale_body("P-1", 2, 2000), owner);
    ASSERT_EQ(r.status, 200) << r.body;
    // The ordered variant keeps the keys as the server sent them; the plain Json type would sort
    // them and hide a change of order.
    auto answer = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "ref", "client_id", "client_name", "seller_id", "seller_name",
                                              "state", "subtotal", "discount", "total", "received", "remaining",
                                              "created_at", "payment_labels", "returned_total"}));
    // Indexing a missing key here would insert a null and pass as well, so it is the key list
    // above that proves the field is present.
    EXPECT_EQ(answer["client_id"], nullptr);
    EXPECT_EQ(answer["state"], "Payée");
    EXPECT_EQ(answer["total"], 2000.0);
    // The raw text is searched because a parsed 2000 and 2000.0 compare equal, and the decimal
    // point is part of the expected answer.
    EXPECT_NE(r.body.find("\"total\":2000.0"), std::string::npos) << r.body;
    const std::string ref = answer["ref"];
    EXPECT_EQ(text("SELECT detail || '|' || entity_ref || '|' || amount FROM audit_log WHERE action='sale'"),
              "Vente " + ref + "|" + std::string(answer["id"]) + "|2000.0");

    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string answer;
    };
    // An empty answer means that only the status is compared, as for the 422.
    const Case cases[] = {
        {"empty ticket", R"({"items":[],"payments":[],"discount":0})", 400, "Le ticket est vide."},
        {"missing discount", R"({"items":[],"payments":[]})", 422, ""},
        {"blank product", sale_body("", 1, 1000), 400,
         "Article sans produit référencé : « N » doit être choisi dans le catalogue."},
        {"unknown product", sale_body("P-NONE", 1, 1000), 400, "Article introuvable pour ce commerce : vente refusée."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = post("/api/ventes", c.body, owner);
        EXPECT_EQ(refused.status, c.status) << refused.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(refused.body, c.answer);
        }
    }
    // The single row is the sale made at the top of the test, so none of the refused requests left
    // a sale or an audit line.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action='sale'"), 1);
}

// A credit ceiling that cannot be read refuses the sale as a server error with
// its support reference; it never lets the credit through.
TEST_F(SalesRoutes, UnreadableCreditCeilingAnswersTheInternalError) {
    // The ceiling of 50000 is below the 60 x 1000 = 60000 put on credit, while the 60 units fit in
    // the stock of 100. The credit is therefore the only ground for refusal.
    ASSERT_TRUE(conn->exec("INSERT INTO clients (id, commerce_id, name, credit_limit) "
                           "VALUES ('CL-2', 'COM-1', 'Moussa', 50000)"));
    const std::string body =
        R"({"items":[{"product_id":"P-1","product_code":"C","product_name":"N","qty":60,"unit_price":1000}],)"
        R"("payments":[{"mode_label":"Crédit client","amount":60000}],"discount":0,"client_id":"CL-2"})";
    // The first request shows the ordinary 400 with a readable ceiling, so the 500 below comes
    // from the renamed column alone.
    auto over = post("/api/ventes", body, owner);
    EXPECT_EQ(over.status, 400) << over.body;
    EXPECT_TRUE(over.body.starts_with("Plafond de crédit dépassé")) << over.body;

    // Once the column is renamed, a query that names credit_limit fails instead of returning a
    // null, which could be taken for a client without a ceiling.
    ASSERT_TRUE(conn->exec("ALTER TABLE clients RENAME COLUMN credit_limit TO credit_limit_gone"));
    auto unread = post("/api/ventes", body, owner);
    EXPECT_EQ(unread.status, 500) << unread.body;
    EXPECT_TRUE(unread.body.starts_with("Erreur interne du serveur. Référence à communiquer au support : "))
        << unread.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM customer_credits"), 0);
}

// Uses two sales, since a cancelled sale cannot be returned: the first is cancelled, the second
// has one of its three units brought back.
TEST_F(SalesRoutes, CancelAndReturnRoutes) {
    auto a = Json::parse(post("/api/ventes", sale_body("P-1", 3, 3000), owner).body);
    const std::string sale_a = a["id"];
    auto cancelled = post("/api/ventes/" + sale_a + "/annuler", R"({"reason":"x"})", owner);
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    EXPECT_EQ(cancelled.body, "{\"ok\":true}");
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action='sale_cancel'"), "Vente annulée — x");
    auto twice = post("/api/ventes/" + sale_a + "/annuler", "{}", owner);
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.body, "Cette vente est déjà annulée.");
    EXPECT_EQ(post("/api/ventes/SAL-NONE/annuler", "{}", owner).status, 500);
    // The sale is already cancelled, yet the seller gets 403 and not the 400 the owner got, so the
    // role is checked before the state of the sale.
    EXPECT_EQ(post("/api/ventes/" + sale_a + "/annuler", "{}", seller).status, 403);

    auto b = Json::parse(post("/api/ventes", sale_body("P-1", 3, 3000), owner).body);
    const std::string sale_b = b["id"];
    // The ticket has one line, so this query finds a single id.
    const std::string line = text("SELECT id FROM sale_items WHERE sale_id='" + sale_b + "'");
    // The path names the sale, whatever the body's sale_id says.
    auto ret = post("/api/ventes/" + sale_b + "/retour",
                    R"({"sale_id":")" + sale_a + R"(","items":[{"sale_item_id":")" + line + R"(","qty":1}]})", owner);
    ASSERT_EQ(ret.status, 200) << ret.body;
    EXPECT_EQ(ret.body.substr(0, 14), "{\"return_id\":\"");
    auto out = Json::parse(ret.body);
    // One unit out of three at 1000 gives a refund of 1000 and leaves the sale partly returned.
    EXPECT_EQ(out["refund_amount"], 1000.0);
    EXPECT_EQ(out["new_state"], "Retour partiel");
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action='sale_return'"), "Retour de vente (Retour partiel)");
    auto none = post("/api/ventes/" + sale_b + "/retour", R"({"items":[]})", owner);
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, "Aucun article à retourner.");
}

// A write and its audit line commit together: while the journal refuses
// lines, every business write is refused and leaves nothing behind; once it
// takes them again, an answered write has exactly one line.
TEST_F(SalesRoutes, AWriteIsKeptOnlyWithItsAuditLine) {
    ASSERT_TRUE(conn->exec("INSERT INTO clients (id, commerce_id, name) VALUES ('CLI-1', 'COM-1', 'Binta')"));
    auto a = Json::parse(post("/api/ventes", sale_body("P-1", 1, 1000), owner).body);
    auto b = Json::parse(post("/api/ventes", sale_body("P-1", 2, 2000), owner).body);
    // This sale is left unpaid on the client's account to create the credit row that the credit
    // payment case pays against.
    auto on_credit = post("/api/ventes",
                          R"({"items":[{"product_id":"P-1","product_code":"C","product_name":"N","qty":1,)"
                          R"("unit_price":1000}],"payments":[{"mode_label":"Crédit client","amount":1000}],)"
                          R"("discount":0,"client_id":"CLI-1"})",
                          owner);
    ASSERT_EQ(on_credit.status, 200) << on_credit.body;
    const std::string sale_a = a["id"], sale_b = b["id"];
    const std::string line_b = text("SELECT id FROM sale_items WHERE sale_id='" + sale_b + "'");
    const std::string credit = text("SELECT id FROM customer_credits");
    // Flattens the tables touched by the cases into one string, so that a single comparison shows
    // whether anything changed. In SQLite, joining a NULL makes the whole result NULL, and
    // group_concat over no rows is NULL. Sales and products must therefore have rows before this
    // is used, as they do here.
    const std::string state_sql =
        "SELECT (SELECT COUNT(*) FROM sales) || '/' || (SELECT group_concat(state) FROM sales) || '/' ||"
        " (SELECT COUNT(*) FROM sale_returns) || '/' || (SELECT COUNT(*) FROM quotes) || '/' ||"
        " (SELECT COUNT(*) FROM cash_movements) || '/' || (SELECT COUNT(*) FROM expenses) || '/' ||"
        " (SELECT COUNT(*) FROM customer_credit_payments) || '/' || (SELECT COUNT(*) FROM stock_movements) || '/' ||"
        " (SELECT group_concat(stock) FROM products) || '/' || (SELECT COUNT(*) FROM sync_operations) || '/' ||"
        " (SELECT COUNT(*) FROM audit_log)";
    struct Case {
        const char* name;
        std::string target;
        std::string body;
        const char* action;
    };
    // The cases run in order on the same data. The cancellation and the return aim at different
    // sales so that neither blocks the other, and the credit payment of 400 stays below the 1000
    // owed.
    const Case cases[] = {
        {"sale", "/api/ventes", sale_body("P-1", 1, 1000), "sale"},
        {"cancellation", "/api/ventes/" + sale_a + "/annuler", R"({"reason":"x"})", "sale_cancel"},
        {"return", "/api/ventes/" + sale_b + "/retour", R"({"items":[{"sale_item_id":")" + line_b + R"(","qty":1}]})",
         "sale_return"},
        {"quote", "/api/devis", R"({"lines":[{"product_code":"C","product_name":"N","qty":2,"unit_price":500}]})",
         "quote"},
        {"cash movement", "/api/caisse/mouvement", R"({"movement_type":"Apport","amount":500})", "cash_movement"},
        {"expense", "/api/depenses", R"({"label":"Eau","amount":100})", "expense"},
        {"credit payment", "/api/credits/" + credit + "/paiements", R"({"amount":400,"mode_label":"Espèces"})",
         "credit_payment"},
        {"stock adjustment", "/api/produits/P-1/stock", R"({"qty":5})", "stock_adjust"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The trigger makes each insert into audit_log fail with an error, which stands for a
        // journal that cannot be written.
        ASSERT_TRUE(conn->exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
                               "BEGIN SELECT RAISE(ABORT, 'journal indisponible'); END"));
        const std::string before = text(state_sql);
        auto refused = post(c.target, c.body, owner);
        EXPECT_EQ(refused.status, 500) << refused.body;
        EXPECT_EQ(text(state_sql), before);
        // The trigger has to go before the retry, and also because the next case creates it again
        // under the same name.
        ASSERT_TRUE(conn->exec("DROP TRIGGER refuse_audit"));

        // The count is taken as a baseline, since the sales made at the start have already written
        // lines for the sale action.
        const int64_t lines = count(std::string("SELECT COUNT(*) FROM audit_log WHERE action='") + c.action + "'");
        // The very same request is sent again. It can succeed only if the refused attempt left no
        // trace: a cancellation that had been kept, for instance, would now be answered with a
        // 400.
        auto done = post(c.target, c.body, owner);
        EXPECT_EQ(done.status, 200) << done.body;
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM audit_log WHERE action='") + c.action + "'"), lines + 1);
    }
}

// Follows one quote through its life: created by the seller, marked as sent by the owner,
// converted into a sale, then duplicated so that the copy can be edited.
TEST_F(SalesRoutes, QuoteRoutes) {
    auto list = http_request(port(), "GET", "/api/devis", owner);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.body, "[]");
    auto created = post("/api/devis", R"({"lines":[{"product_code":"C","product_name":"N","qty":2,"unit_price":500}]})",
                        seller);
    ASSERT_EQ(created.status, 200) << created.body;
    auto q = Json::parse(created.body);
    const std::string id = q["id"];
    EXPECT_EQ(q["total"], 1000.0);
    EXPECT_EQ(created.body.substr(0, 7), "{\"id\":\"");
    EXPECT_EQ(http_request(port(), "GET", "/api/devis/" + id, owner).status, 200);
    auto missing = http_request(port(), "GET", "/api/devis/DEV-NONE", owner);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Devis introuvable.");
    // The seller could create the quote but may not change its status.
    EXPECT_EQ(post("/api/devis/" + id + "/statut", R"({"statut":"envoye"})", seller).status, 403);
    auto sent = post("/api/devis/" + id + "/statut", R"({"statut":"envoye"})", owner);
    EXPECT_EQ(sent.body, "{\"ok\":true}");
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action='quote_statut'"), "Devis → Envoyé");
    // The spaces around the value are ignored by the filter, but its case counts: « Envoye » below
    // finds nothing.
    auto filtered = http_request(port(), "GET", "/api/devis?statut=%20envoye%20", owner);
    EXPECT_EQ(Json::parse(filtered.body).size(), 1u);
    EXPECT_EQ(Json::parse(http_request(port(), "GET", "/api/devis?statut=Envoye", owner).body).size(), 0u);
    // The conversion takes a full sale body of its own. Here it sells one P-1 at 1000, where the
    // quote had two units at 500.
    auto converted = post("/api/devis/" + id + "/convertir", sale_body("P-1", 1, 1000), owner);
    ASSERT_EQ(converted.status, 200) << converted.body;
    auto sale = Json::parse(converted.body);
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action='quote_convert'"),
              "Devis converti en vente " + std::string(sale["ref"]));
    auto copy = post("/api/devis/" + id + "/dupliquer", "", owner);
    ASSERT_EQ(copy.status, 200) << copy.body;
    EXPECT_EQ(Json::parse(copy.body)["statut"], "brouillon");
    // Posting to the copy replaces its lines: the total becomes 7, not 1007.
    auto edited = post("/api/devis/" + std::string(Json::parse(copy.body)["id"]),
                       R"({"lines":[{"product_code":"C","product_name":"N","qty":1,"unit_price":7}]})", owner);
    ASSERT_EQ(edited.status, 200) << edited.body;
    EXPECT_EQ(Json::parse(edited.body)["total"], 7.0);
}

TEST_F(SalesRoutes, TwoSalesOfTheLastUnitNeverBothSucceed) {
    // Odd calls go out as the owner and even ones as the seller, so the race also runs across two
    // accounts and two cash sessions.
    auto answers = at_once(8, [&](int i) {
        return post("/api/ventes", sale_body("P-LAST", 1, 1000), i % 2 ? owner : seller);
    });
    int ok = 0;
    for (const auto& a : answers) {
        if (a.status == 200) {
            ++ok;
        } else {
            EXPECT_EQ(a.status, 400);
            // A loser must see the stock as the winner left it, 0 and not 1, so the check and the
            // decrement cannot be split between two sales.
            EXPECT_EQ(a.body, "Stock insuffisant pour « N » : 0 en stock, 1 demandé.");
        }
    }
    EXPECT_EQ(ok, 1);
    // One unit, one sale and one cash movement: the seven refused requests left nothing in these
    // tables.
    EXPECT_EQ(count("SELECT stock FROM products WHERE id='P-LAST'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements"), 1);
}

// All eight requests carry the same key and must all be answered 200 with the same sale id, so a
// repeat is answered with the recorded sale and not refused.
TEST_F(SalesRoutes, OneIdempotencyKeySentAtOnceRecordsOneSale) {
    const std::string body = sale_body("P-1", 1, 1000, R"(,"idempotency_key":"K-42")");
    auto answers = at_once(8, [&](int) { return post("/api/ventes", body, owner); });
    std::set<std::string> ids;
    for (const auto& a : answers) {
        ASSERT_EQ(a.status, 200) << a.body;
        ids.insert(Json::parse(a.body)["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='sale'"), 1);
    // The stock goes from 100 to 99, so the seven repeats did not take units either.
    EXPECT_EQ(count("SELECT stock FROM products WHERE id='P-1'"), 99);
}

// Each round makes a fresh sale of two units and sends its cancellation and its return together.
// Several rounds give both orders a chance to occur, and the checks accept either winner.
TEST_F(SalesRoutes, CancelAndReturnOfOneSaleNeverBothSucceed) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        auto sale = Json::parse(post("/api/ventes", sale_body("P-1", 2, 2000), owner).body);
        const std::string id = sale["id"];
        const std::string line = text("SELECT id FROM sale_items WHERE sale_id='" + id + "'");
        // Call 0 cancels and call 1 returns; the answers are read by the same positions below. The
        // return covers both units, so it has the same effect on stock and cash as the
        // cancellation, and the totals can be checked without knowing who won.
        auto answers = at_once(2, [&](int i) {
            if (i == 0) return post("/api/ventes/" + id + "/annuler", "{}", owner);
            return post("/api/ventes/" + id + "/retour", R"({"items":[{"sale_item_id":")" + line + R"(","qty":2}]})",
                        owner);
        });
        const bool cancelled = answers[0].status == 200;
        const bool returned = answers[1].status == 200;
        // The two flags must differ, which rejects both a double success and a double refusal.
        EXPECT_NE(cancelled, returned) << answers[0].body << " / " << answers[1].body;
        // The refusal has to name what the winner did, which shows that the loser read the state
        // after the winner's write.
        if (cancelled) {
            EXPECT_EQ(answers[1].body, "Vente annulée : retour impossible.");
        } else {
            EXPECT_EQ(answers[0].body,
                      "Cette vente a déjà un retour : l'annulation totale est impossible. Utilisez un retour pour "
                      "les articles restants.");
        }
        // The stock came back once, whichever won.
        EXPECT_EQ(count("SELECT stock FROM products WHERE id='P-1'"), 100);
    }
    // Six rounds leave six reversals, one for each sale. Every sale brings in 2000 and its
    // reversal takes out 2000, so the sum is 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements WHERE root_type IN ('sale_cancel','sale_return')"), 6);
    EXPECT_EQ(count("SELECT COALESCE(SUM(amount),0) FROM cash_movements"), 0);
}

TEST_F(SalesRoutes, ConcurrentConversionsOfOneQuoteMakeOneSale) {
    auto created = post("/api/devis", R"({"lines":[{"product_code":"C","product_name":"N","qty":1,"unit_price":1000}]})",
                        owner);
    const std::string id = Json::parse(created.body)["id"];
    // All six requests convert the same quote and each carries a complete sale, so a conversion
    // that was not exclusive would show up as extra rows in sales.
    auto answers = at_once(6, [&](int) { return post("/api/devis/" + id + "/convertir", sale_body("P-1", 1, 1000), owner); });
    int ok = 0;
    for (const auto& a : answers) {
        if (a.status == 200) {
            ++ok;
            continue;
        }
        EXPECT_EQ(a.status, 400);
        // The refusal depends on how far the winner has got when the loser arrives, so any of the
        // three texts is accepted, but the status must be 400.
        EXPECT_TRUE(a.body == "Ce devis a déjà été converti en vente (opération concurrente)." ||
                    a.body == "La conversion de ce devis a été interrompue. Dupliquez-le pour repartir dessus." ||
                    a.body == "Ce devis a déjà été converti en vente.")
            << a.body;
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action='quote_convert'"), 1);
    // There is one quote and one sale, so the comparison gives a single value: 1 when the quote
    // points to the sale that was kept, and NULL if no sale was recorded on it.
    EXPECT_EQ(text("SELECT converted_sale_id = (SELECT id FROM sales) FROM quotes"), "1");
}

}  // namespace
}  // namespace tarveno
