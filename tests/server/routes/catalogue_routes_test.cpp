// The product, stock, barcode, inventory, attachment and photo routes through
// signed-in members of a local commerce, and the races of concurrent stock
// writes on real connections.
#include <gtest/gtest.h>

#include <barrier>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/support/image_data.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/route_test.hpp"

namespace tarveno {
namespace {

using Json = nlohmann::json;

// Exercises products and their sale units, stock, barcodes, inventory sessions, attachments and
// photos over HTTP, checking both the replies and the stored rows. SetUp seeds two commerces:
// COM-1 with a signed-in owner and seller, and COM-2, whose product PRD-F serves to show that one
// commerce cannot reach another's data. Tests usually make a product through create as the owner,
// act on it by id, then read the tables with SQL. The concurrent tests release several threads
// from a barrier against one product or session and check that stock, movements and statuses
// agree.
class CatalogueRoutes : public testing::RouteTest {
  protected:
    // Rows are written before the server starts on the same database file, and sign_in comes last
    // because it needs the running server. PRD-F goes in by SQL because nobody signed in here
    // belongs to COM-2.
    void SetUp() override {
        create_database();
        testing::add_commerce(*conn, "COM-1", "Boutique");
        testing::add_commerce(*conn, "COM-2", "Ailleurs");
        testing::add_account(*conn, "USR-O", "Awa", "12345678");
        testing::add_membership(*conn, "MBR-O", "USR-O", "COM-1", "Propriétaire");
        testing::add_account(*conn, "USR-V", "Victor", "123456");
        testing::add_membership(*conn, "MBR-V", "USR-V", "COM-1", "Vendeur");
        ASSERT_TRUE(conn->exec("INSERT INTO products (id, commerce_id, code, name, stock, cost, price) VALUES "
                               "('PRD-F', 'COM-2', 'F', 'Étranger', 3, 1, 2)"));
        testing::TestServerOptions options;
        options.db_path = path;
        start_server(std::move(options));
        owner = sign_in("USR-O", "12345678");
        seller = sign_in("USR-V", "123456");
    }

    // Creates a product as the owner and returns its id. A JSON reply without an id gives an empty
    // string, but refusals in this API are plain text, on which the parse throws and fails the
    // test. EXPECT is used because gtest's ASSERT macros cannot appear in a function that returns
    // a value.
    std::string create(const std::string& body) {
        auto r = post("/api/produits", body, owner);
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body).value("id", "");
    }

    testing::HeaderList owner, seller;
};

TEST_F(CatalogueRoutes, ProductWriteAndReadRoads) {
    // A malformed body is refused before the caller is resolved.
    EXPECT_EQ(post("/api/produits", R"({"code":"A"})", {}).status, 422);
    // A name made only of blanks counts as missing. The body decodes well, so this is a 400 with a
    // message and not a 422.
    auto r = post("/api/produits", R"({"code":"A","name":" ","price":1,"cost":1})", owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Le nom du produit est requis.");
    r = post("/api/produits",
             R"({"code":" A-1 ","name":"Savon","price":1500,"cost":1000,"stock":4,"category_name":"Hygiène",)"
             R"("units":[{"name":"Carton","factor":12,"price":15000}],"prices":[{"unit":"Carton","variant":"","price":15000}]})",
             owner);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string id = Json::parse(r.body)["id"];
    // The creation reply holds just these three fields, with the code already trimmed from " A-1 "
    // to "A-1".
    EXPECT_EQ(r.body, "{\"id\":\"" + id + "\",\"code\":\"A-1\",\"name\":\"Savon\"}");
    EXPECT_EQ(text("SELECT detail || '|' || entity_ref FROM audit_log WHERE action='product'"),
              "Produit créé : Savon (A-1)|" + id);

    // The full product sheet is closed to the seller, who can still read the catalogue further
    // down.
    r = get("/api/produits/" + id, seller);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Accès refusé : permission insuffisante pour cette ressource.");
    r = get("/api/produits/" + id, owner);
    ASSERT_EQ(r.status, 200) << r.body;
    Json p = Json::parse(r.body);
    EXPECT_EQ(p["categorie"], "Hygiène");
    EXPECT_EQ(p["stock"], 4.0);
    // A maximum that was never sent is reported as an explicit null rather than left out.
    EXPECT_EQ(p["stock_max"], nullptr);
    EXPECT_EQ(p["units"].size(), 1u);
    EXPECT_EQ(p["prices"][0]["price"], 15000.0);
    EXPECT_TRUE(p["cell_codes"].empty());
    // Compared as raw text to fix the names and order of the first keys. The base unit was not
    // sent, so "pièce" is the default.
    EXPECT_TRUE(r.body.starts_with("{\"barcode\":null,\"base_unit\":\"pièce\",\"categorie\":\"Hygiène\","));
    // Reading a product of another commerce answers 404, as if it did not exist; trying to edit
    // it, further down, ends in a 500.
    r = get("/api/produits/PRD-F", owner);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Produit introuvable.");

    // The path names the product edited; the body's id and stock are ignored.
    r = post("/api/produits/" + id, R"({"id":"PRD-F","code":"A-1","name":"Savon doux","price":1,"cost":1,"stock":99})",
             owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["id"], id);
    // Stock is still 4 although the body said 99: an edit never moves stock, which changes through
    // the stock route and so leaves a movement behind.
    EXPECT_EQ(text("SELECT name || '|' || stock FROM products WHERE id='" + id + "'"), "Savon doux|4.0");
    EXPECT_EQ(text("SELECT name FROM products WHERE id='PRD-F'"), "Étranger");
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action='product_edit'"), "Produit modifié : Savon doux (A-1)");
    // Another commerce's product: the 500 with a support reference.
    r = post("/api/produits/PRD-F", R"({"code":"F","name":"X","price":1,"cost":1})", owner);
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("Erreur interne du serveur. Référence à communiquer au support : ")) << r.body;

    // Deactivation: out of the stock list and the catalogue, movements kept.
    ASSERT_EQ(post("/api/produits/" + id + "/stock", R"({"qty":2,"adjustment_type":"Entrée"})", owner).status, 200);
    r = post("/api/produits/" + id + "/supprimer", "", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true}");
    // Deactivation hides the product from both lists, while its movements and its own sheet can
    // still be read by id.
    EXPECT_EQ(get("/api/stock", owner).body, "{\"produits\":[]}");
    EXPECT_EQ(Json::parse(get("/api/catalogue", seller).body)["produits"].size(), 0u);
    // Just the entry of 2 is there: the initial stock of 4 given at creation makes no movement
    // row.
    EXPECT_EQ(Json::parse(get("/api/produits/" + id + "/mouvements", owner).body)["mouvements"].size(), 1u);
    EXPECT_EQ(get("/api/produits/" + id, owner).status, 200);  // still readable
    EXPECT_EQ(post("/api/produits/PRD-F/supprimer", "", owner).status, 500);
    EXPECT_EQ(post("/api/produits/" + id + "/supprimer", "", seller).status, 403);
    // Deactivating a product leaves no audit entry, and neither do the refused attempts.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action NOT IN ('product','product_edit','stock_adjust')"), 0);
}

// The rows of a product and of its units, as text.
std::string product_rows(db::Connection& conn, const std::string& product_id) {
    std::string out;
    // Every column is selected so that a snapshot taken before and after a refused edit reveals a
    // change in any field. The ordering keeps the text stable when the units themselves have not
    // changed.
    for (const char* sql : {"SELECT * FROM products WHERE id=?1",
                            "SELECT * FROM product_units WHERE product_id=?1 ORDER BY sort_order, id"}) {
        auto st = conn.prepare(sql);
        st.bind(1, product_id);
        while (st.step().value()) {
            // NULL is written out as a word, so a column going from NULL to an empty text would
            // still alter the snapshot.
            for (int c = 0; c < st.column_count(); ++c) out += (st.is_null(c) ? std::string("NULL") : st.text(c)) + "|";
            out += "\n";
        }
    }
    return out;
}

// A unit may refer to a unit of a product of its own commerce only; an edit
// keeps the ids of the units it keeps, so that references to them hold, and
// never fails on a unit that another unit refers to.
TEST_F(CatalogueRoutes, UnitReferencesStayInTheCommerce) {
    // Gives the foreign product a unit, so that one of the references tried below names a unit
    // that really exists, only in the wrong commerce.
    exec("INSERT INTO product_units (id, product_id, name, factor, price) VALUES ('UNT-F', 'PRD-F', 'Sac', 5, 9)");
    testing::add_account(*conn, "USR-B", "Binta", "87654321");
    testing::add_membership(*conn, "MBR-B", "USR-B", "COM-2", "Propriétaire");
    // An owner for COM-2, needed in this test alone to show that the other commerce can still edit
    // its product afterwards.
    const auto b_owner = sign_in("USR-B", "87654321");
    const std::string b_before = product_rows(*conn, "PRD-F");
    const int64_t products = count("SELECT COUNT(*) FROM products");

    const std::pair<const char*, std::string> refused[] = {
        {"another commerce's unit", "UNT-F"}, {"no such unit", "UNT-none"}, {"empty text", ""}};
    for (const auto& [name, ref] : refused) {
        SCOPED_TRACE(name);
        auto r = post("/api/produits",
                      R"({"code":"R","name":"Riz","price":1,"cost":1,"units":[{"name":"Sac","factor":5,"price":5,)"
                      R"("ref_unit_id":")" + ref + R"("}]})",
                      owner);
        EXPECT_EQ(r.status, 400);
        // A unit of another commerce gets the same answer as one that does not exist, so the
        // caller learns nothing about the other commerce's rows.
        EXPECT_EQ(r.body, "Unité de référence introuvable pour ce commerce (ref_unit_id « " + ref + " »).");
    }
    // The product itself was valid; only its unit was refused. An unchanged count shows that the
    // product row is not kept when one of its units fails.
    EXPECT_EQ(count("SELECT COUNT(*) FROM products"), products);
    EXPECT_EQ(product_rows(*conn, "PRD-F"), b_before);
    // B's own edits go on.
    auto r = post("/api/produits/PRD-F", R"({"code":"F","name":"Étranger","price":2,"cost":1,)"
                                         R"("units":[{"name":"Seau","factor":2,"price":4}]})",
                  b_owner);
    EXPECT_EQ(r.status, 200) << r.body;

    // Within the commerce: P2's unit refers to P1's carton.
    const std::string p1 = create(R"({"code":"P1","name":"Savon","price":1,"cost":1,)"
                                  R"("units":[{"name":"Carton","factor":12,"price":10},{"name":"Paquet","factor":4,"price":4}]})");
    const std::string carton = text("SELECT id FROM product_units WHERE product_id='" + p1 + "' AND name='Carton'");
    const std::string paquet = text("SELECT id FROM product_units WHERE product_id='" + p1 + "' AND name='Paquet'");
    const std::string p2 = create(R"({"code":"P2","name":"Lessive","price":1,"cost":1,)"
                                  R"("units":[{"name":"Lot","factor":24,"price":20,"ref_unit_id":")" + carton + R"("}]})");
    // create only records a failure and goes on, so the test stops here rather than continue with
    // an empty id.
    ASSERT_FALSE(p2.empty());

    // An edit that keeps the carton keeps its id; a unit may refer to the
    // product's own kept unit.
    r = post("/api/produits/" + p1,
             R"({"code":"P1","name":"Savon","price":1,"cost":1,"units":[{"name":"Palette","factor":48,"price":40,)"
             R"("ref_unit_id":")" + carton + R"("},{"name":" Carton ","factor":12,"price":11}]})",
             owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text("SELECT id || '|' || price || '|' || sort_order FROM product_units WHERE name='Carton'"),
              carton + "|11.0|1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM product_units WHERE id='" + paquet + "'"), 0);
    // This reference would dangle if the edit deleted all units and inserted them again under new
    // ids.
    EXPECT_EQ(text("SELECT ref_unit_id FROM product_units WHERE product_id='" + p2 + "'"), carton);

    // Removing the carton while P2 refers to it, or referring to the removed
    // paquet, is refused and changes nothing.
    const std::string p1_before = product_rows(*conn, p1);
    // One refused edit: a label for the trace, the unit list to send and the exact message
    // expected back.
    struct Case {
        const char* name;
        std::string units;
        std::string answer;
    };
    // In the third case the palette still exists when the request arrives, but the list sent
    // leaves it out. A reference therefore has to be judged against the units that remain after
    // the edit, not against those stored before it.
    const Case cases[] = {
        {"the carton goes", R"([{"name":"Palette","factor":48,"price":40}])",
         "L'unité « Carton » sert de référence à une autre unité de vente : elle ne peut pas être retirée."},
        {"a removed unit named", R"([{"name":"Carton","factor":12,"price":11,"ref_unit_id":")" + paquet + R"("}])",
         "Unité de référence introuvable pour ce commerce (ref_unit_id « " + paquet + " »)."},
        {"a unit the edit removes named",
         R"([{"name":"Carton","factor":12,"price":11,"ref_unit_id":")" +
             text("SELECT id FROM product_units WHERE name='Palette'") + R"("}])",
         "Unité de référence introuvable pour ce commerce (ref_unit_id « " +
             text("SELECT id FROM product_units WHERE name='Palette'") + " »)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r = post("/api/produits/" + p1, R"({"code":"P1","name":"Savon","price":1,"cost":1,"units":)" + c.units + "}",
                 owner);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, c.answer);
        // Each case must leave the product as it was, which also means that the next case starts
        // from the same units.
        EXPECT_EQ(product_rows(*conn, p1), p1_before);
    }
    // Once P2 lets go of it, the carton may go, with the palette that refers to it.
    r = post("/api/produits/" + p2, R"({"code":"P2","name":"Lessive","price":1,"cost":1})", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    // Palette refers to Carton, yet both leave in the same edit, so no remaining unit is left
    // pointing at a missing one.
    r = post("/api/produits/" + p1, R"({"code":"P1","name":"Savon","price":1,"cost":1})", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM product_units WHERE product_id='" + p1 + "'"), 0);
}

TEST_F(CatalogueRoutes, StockAdjustmentAndResync) {
    std::string id = create(R"({"code":"A","name":"Savon","price":1,"cost":1,"stock":5})");
    // An entry adds to the stock: 5 + 2.5 = 7.5. The note sent here comes back later as the
    // movement's ref.
    auto r = post("/api/produits/" + id + "/stock", R"({"qty":2.5,"adjustment_type":"Entrée","note":"livraison"})", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"stock\":7.5}");
    EXPECT_EQ(text("SELECT detail || '|' || entity_ref || '|' || amount FROM audit_log WHERE action='stock_adjust'"),
              "Entrée de 2.5|" + id + "|2.5");
    // Without an adjustment type the quantity is the new stock level, not a difference: stock goes
    // from 7.5 to 3, which is recorded as a movement of 3 - 7.5 = -4.5.
    r = post("/api/produits/" + id + "/stock", R"({"qty":3})", owner);
    EXPECT_EQ(r.body, "{\"stock\":3.0}");
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action='stock_adjust' ORDER BY ROWID DESC LIMIT 1"),
              "Correction de 3");
    // Taking 4 out of 3 is refused as a whole; the stock is not cut to zero, and the movement list
    // below still has two rows.
    r = post("/api/produits/" + id + "/stock", R"({"qty":4,"adjustment_type":"Sortie"})", owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Le stock ne peut pas descendre en dessous de zéro.");
    EXPECT_EQ(post("/api/produits/" + id + "/stock", R"({"qty":1})", seller).status, 403);
    EXPECT_EQ(post("/api/produits/PRD-F/stock", R"({"qty":1})", owner).status, 500);
    Json moves = Json::parse(get("/api/produits/" + id + "/mouvements", owner).body)["mouvements"];
    ASSERT_EQ(moves.size(), 2u);
    // Movements are listed newest first, so the correction precedes the delivery.
    EXPECT_EQ(moves[0]["qte"], -4.5);
    EXPECT_EQ(moves[1]["ref"], "livraison");

    // An empty body means the whole commerce. The count is 1 because PRD-F belongs to COM-2 and is
    // left out.
    r = post("/api/stock/resync", "{}", owner);
    EXPECT_EQ(r.body, "{\"ok\":true,\"produits\":1}");
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action='stock'"),
              "Resynchronisation des stocks : 1 baseline(s) ré-émise(s) vers les autres appareils");
    // Naming the foreign product gets a 400 with a message here, unlike the stock adjustment
    // above, where it ends in a 500.
    r = post("/api/stock/resync", R"({"product_id":"PRD-F"})", owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Produit introuvable.");

    // A deleted commerce is refused with 402.
    exec("UPDATE commerces SET deleted=1 WHERE id='COM-1'");
    r = post("/api/produits/" + id + "/stock", R"({"qty":1})", owner);
    EXPECT_EQ(r.status, 402);
    EXPECT_EQ(r.body, "Commerce supprimé.");
}

TEST_F(CatalogueRoutes, ConcurrentEntriesBothCount) {
    std::string id = create(R"({"code":"A","name":"Savon","price":1,"cost":1,"stock":1})");
    constexpr int kThreads = 2;
    constexpr int kEach = 10;
    // Holds the threads until all have been started, so that their requests really overlap instead
    // of running one after the other.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                auto r = post("/api/produits/" + id + "/stock", R"({"qty":1,"adjustment_type":"Entrée"})", owner);
                // Threads only count successes in an atomic; the assertions run on the main thread
                // after the joins.
                if (r.status == 200) ++ok;
            }
        });
    // The lambdas capture locals by reference, so the threads must be joined before the function
    // can return.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kThreads * kEach);
    // Starting at 1 with two threads of ten entries each, the stock must be 21. A lost update,
    // where two requests read the same level and both write it plus one, would leave it lower.
    EXPECT_EQ(count("SELECT CAST(stock AS INTEGER) FROM products WHERE id='" + id + "'"), 1 + kThreads * kEach);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE product_id='" + id + "'"), kThreads * kEach);
    // The deltas must sum to the same 20, so the movement journal explains the whole change in
    // stock.
    EXPECT_EQ(count("SELECT CAST(SUM(qty_delta) AS INTEGER) FROM stock_movements"), kThreads * kEach);
}

TEST_F(CatalogueRoutes, ConcurrentExitsOfTheLastUnit) {
    std::string id = create(R"({"code":"A","name":"Savon","price":1,"cost":1,"stock":1})");
    constexpr int kThreads = 4;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    // Each thread writes its own element, which needs no lock. The index t is captured by copy
    // because the loop variable changes while the threads run.
    std::vector<int> statuses(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            statuses[t] = post("/api/produits/" + id + "/stock", R"({"qty":1,"adjustment_type":"Sortie"})", owner).status;
        });
    for (auto& t : threads) t.join();
    // One unit for four requests: one succeeds and three get the "below zero" refusal. Stock then
    // ends at 0 with a single movement, so the losers wrote nothing.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 400), kThreads - 1);
    EXPECT_EQ(count("SELECT CAST(stock AS INTEGER) FROM products WHERE id='" + id + "'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), 1);
}

TEST_F(CatalogueRoutes, BarcodeRoutes) {
    // The expected code below is an exact text, so the device id is fixed instead of being left to
    // whatever the new database holds.
    exec("UPDATE sync_state SET device_id='abc' WHERE id=1");
    // A query that does not decode is refused before the caller is resolved.
    auto r = get("/api/produits/codes/generer?n=-1", {});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    r = get("/api/produits/codes/generer", owner);
    EXPECT_EQ(r.body, "{\"codes\":[\"270900017\"]}");
    // The requested number is brought into the range 1 to 100 rather than refused: 0 gives one
    // code and 250 gives a hundred. The unknown parameter x is ignored.
    EXPECT_EQ(Json::parse(get("/api/produits/codes/generer?n=0", owner).body)["codes"].size(), 1u);
    EXPECT_EQ(Json::parse(get("/api/produits/codes/generer?n=250&x=1", owner).body)["codes"].size(), 100u);
    // The length can be chosen; without it the code above has nine characters.
    EXPECT_EQ(Json::parse(get("/api/produits/codes/generer?longueur=13", owner).body)["codes"][0].get<std::string>().size(), 13u);
    EXPECT_EQ(get("/api/produits/codes/generer", seller).status, 403);

    // The carton's barcode is made of blanks.
    create(R"({"code":"A","name":"Savon","price":1,"cost":1,"variants":[{"value":"Rouge"}],)"
           R"("units":[{"name":"Carton","factor":12,"price":1,"barcode":"  "}]})");
    // One product needs three codes, so codes and products are counted separately. The reading
    // route and the generating one below must report the same figures.
    EXPECT_EQ(get("/api/produits/codes/manquants", owner).body, "{\"codes\":3,\"produits\":1}");
    r = post("/api/produits/codes/generer-manquants", "", owner);
    EXPECT_EQ(r.body, "{\"codes\":3,\"produits\":1}");
    // The whole batch leaves one summary entry in the audit log, not one for each code.
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action='product' ORDER BY ROWID DESC LIMIT 1"),
              "Codes-barres générés en masse : 3 code(s) sur 1 produit(s)");
    EXPECT_EQ(get("/api/produits/codes/manquants", owner).body, "{\"codes\":0,\"produits\":0}");
    // Running it again finds nothing to fill and makes no new codes.
    EXPECT_EQ(post("/api/produits/codes/generer-manquants", "", owner).body, "{\"codes\":0,\"produits\":0}");
}

TEST_F(CatalogueRoutes, InventoryRoads) {
    std::string id = create(R"({"code":"A","name":"Savon","price":1,"cost":1,"stock":4})");
    EXPECT_EQ(post("/api/inventaires", R"({"title":"T"})", {}).status, 422);  // scope is required
    // The seller sends a blank title and gets the 400; with a proper title the same seller gets a
    // 403. The title is thus checked before the permission.
    auto r = post("/api/inventaires", R"({"title":"  ","scope":"all"})", seller);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "L'intitulé est requis.");
    EXPECT_EQ(post("/api/inventaires", R"({"title":"T","scope":"all"})", seller).status, 403);
    // The title comes back trimmed, and the scope sent as "Alert" comes back as "all".
    r = post("/api/inventaires", R"({"title":" Mensuel ","scope":"Alert"})", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    Json s = Json::parse(r.body);
    std::string sid = s["id"];
    // The comparison starts at "title" to skip what cannot be known beforehand, and the creation
    // time is taken from the reply itself. There is one line in total because only the product of
    // COM-1 is counted.
    EXPECT_EQ(r.body.substr(r.body.find("\"title\"")),
              "\"title\":\"Mensuel\",\"scope\":\"all\",\"scope_value\":null,\"blind_count\":false,"
              "\"responsible_name\":\"Awa\",\"status\":\"open\",\"created_at\":\"" +
                  s["created_at"].get<std::string>() +
                  "\",\"closed_at\":null,\"total_lines\":1,\"counted_lines\":0,\"variances\":0}");

    r = get("/api/inventaires/" + sid + "/counts", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    Json lines = Json::parse(r.body);
    ASSERT_EQ(lines.size(), 1u);
    std::string line = lines[0]["id"];
    EXPECT_EQ(get("/api/inventaires/INV-nope/counts", owner).status, 500);
    // The variance is counted minus theoretical: 6 - 4 = 2.
    r = post("/api/inventaires/" + sid + "/count", "{\"count_id\":\"" + line + "\",\"counted_qty\":6}", owner);
    EXPECT_EQ(r.body, "{\"variance\":2.0}");
    // A quantity sent as text is refused while decoding, before the caller or the session in the
    // path is looked at: no headers are sent, and the answer is still 422.
    EXPECT_EQ(post("/api/inventaires/x/count", "{\"count_id\":\"" + line + "\",\"counted_qty\":\"6\"}", {}).status, 422);
    r = get("/api/inventaires/" + sid + "/lignes", owner);
    // "applique" stays false while the session is open: saving a count does not touch the stock,
    // which changes when the session is closed.
    EXPECT_EQ(r.body, "{\"lignes\":[{\"applique\":false,\"compte\":6.0,\"ecart\":2.0,\"produit\":\"Savon\",\"theorique\":4.0}]}");
    EXPECT_EQ(Json::parse(get("/api/inventaires", owner).body)["inventaires"][0]["comptees"], 1);

    r = post("/api/inventaires/" + sid + "/cloturer", "", owner);
    EXPECT_EQ(r.body, "{\"applied\":1}");
    EXPECT_EQ(text("SELECT detail || '|' || entity_ref FROM audit_log WHERE action='inventory_close'"),
              "Inventaire clôturé — 1 ajustement(s) appliqué(s)|" + sid);
    // Closing brings the stock to the counted 6.
    EXPECT_EQ(count("SELECT CAST(stock AS INTEGER) FROM products WHERE id='" + id + "'"), 6);
    // A closed session is final: it can be neither closed again, which would apply its adjustments
    // twice, nor cancelled.
    r = post("/api/inventaires/" + sid + "/cloturer", "", owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Cette session est déjà clôturée.");
    r = post("/api/inventaires/" + sid + "/annuler", "", owner);
    EXPECT_EQ(r.body, "Seule une session ouverte peut être annulée.");

    std::string other = Json::parse(post("/api/inventaires", R"({"title":"B","scope":"all"})", owner).body)["id"];
    r = post("/api/inventaires/" + other + "/annuler", "", owner);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action='inventory_cancel'"),
              "Session d'inventaire annulée (aucun ajustement)");
    // One synchronisation operation for each of the two sessions, closed or cancelled; the refused
    // second close and the refused cancellation add none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='inventory'"), 2);
}

// A count is saved only on a line of the session that the path names; any
// other line is refused as an unknown one and nothing is counted.
TEST_F(CatalogueRoutes, CountLineMustBelongToThePathsSession) {
    create(R"({"code":"A","name":"Savon","price":1,"cost":1,"stock":4})");
    // Two sessions over the same product may be open at the same time, each with its own line.
    std::string first = Json::parse(post("/api/inventaires", R"({"title":"A","scope":"all"})", owner).body)["id"];
    std::string second = Json::parse(post("/api/inventaires", R"({"title":"B","scope":"all"})", owner).body)["id"];
    // The commerce has a single product, so the session has a single line and the query needs no
    // further filter.
    std::string line = text("SELECT id FROM inventory_counts WHERE session_id='" + first + "'");
    const std::string body = "{\"count_id\":\"" + line + "\",\"counted_qty\":6}";
    // The line of the first session is sent under a real session that does not own it, then under
    // a path that names no session.
    for (const std::string& path : {second, std::string("n-importe")}) {
        SCOPED_TRACE(path);
        auto r = post("/api/inventaires/" + path + "/count", body, owner);
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_TRUE(r.body.starts_with("Erreur interne du serveur. Référence à communiquer au support : ")) << r.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM inventory_counts WHERE counted_qty IS NOT NULL"), 0);
    // The same body is accepted under its own session, so the path was all that was wrong above.
    // Variance: 6 - 4 = 2.
    auto r = post("/api/inventaires/" + first + "/count", body, owner);
    EXPECT_EQ(r.body, "{\"variance\":2.0}");
}

TEST_F(CatalogueRoutes, ConcurrentClosesApplyOnce) {
    std::string id = create(R"({"code":"A","name":"Savon","price":1,"cost":1,"stock":4})");
    std::string sid = Json::parse(post("/api/inventaires", R"({"title":"T","scope":"all"})", owner).body)["id"];
    std::string line = text("SELECT id FROM inventory_counts");
    ASSERT_EQ(post("/api/inventaires/" + sid + "/count", "{\"count_id\":\"" + line + "\",\"counted_qty\":9}", owner).status,
              200);
    // Moves the stock from 4 to 5 after the count, as a sale or delivery during an inventory
    // would, so that the theoretical quantity of the line is out of date at closing.
    exec("UPDATE products SET stock=5 WHERE id='" + id + "'");
    constexpr int kThreads = 3;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    std::vector<int> statuses(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            statuses[t] = post("/api/inventaires/" + sid + "/cloturer", "", owner).status;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE kind='inventory'"), 1);
    // The adjustment starts from the stock at closing time: 9 - 5 = 4. Using the variance saved
    // with the count, 9 - 4 = 5, would leave a stock of 10 instead of the counted 9.
    EXPECT_EQ(count("SELECT CAST(qty_delta AS INTEGER) FROM stock_movements WHERE kind='inventory'"), 4);
    // The closes that lose the race must not send the inventory to the other devices again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='inventory'"), 1);
}

// Every row that the catalogue makes gets its prefix and a UUID in the
// hyphenated lower-case form.
TEST_F(CatalogueRoutes, NewIdsAreHyphenatedUuids) {
    // A single request makes a product, a unit, a variant, a cell code and a supplier, the last
    // one from its name alone. The cell code refers to its unit and variant by name, so both are
    // declared in the same body.
    create(R"({"code":"ID-1","name":"Pagne","price":1,"cost":1,"stock":2,"supplier_name":"Tisserand",)"
           R"("units":[{"name":"Rouleau","factor":10,"price":9}],"variants":[{"value":"Bleu","stock":2}],)"
           R"("cell_codes":[{"unit":"Rouleau","variant":"Bleu","barcode":"2000000000015"}]})");
    // Opened after the product exists, so that the session has at least one count line to check.
    auto r = post("/api/inventaires", R"({"title":"Mensuel","scope":"all"})", owner);
    ASSERT_EQ(r.status, 200) << r.body;
    // An attachment has to hang on an existing record, so the expense is inserted directly.
    exec("INSERT INTO expenses (id, commerce_id, ref, label, amount, expense_date) VALUES "
         "('EXP-9', 'COM-1', 'DEP-9', 'Loyer', 10, '2026-01-01')");
    const std::string png = testing::data_url("png", testing::png_bytes(4, 4));
    ASSERT_EQ(post("/api/attachments/expense/EXP-9", "{\"data_url\":\"" + png + "\"}", owner).status, 200);

    // The third group starts with 4, the version of a random UUID, and the fourth with 8, 9, a or
    // b, the standard variant. Upper case is not accepted.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // One kind of row: a label for the trace, the prefix its id must carry and the query that
    // fetches an id.
    struct Case {
        const char* name;
        std::string prefix;
        std::string sql;
    };
    const Case cases[] = {
        {"product", "PRD-", "SELECT id FROM products WHERE code='ID-1'"},
        {"unit", "UNT-", "SELECT id FROM product_units"},
        {"variant", "VAR-", "SELECT id FROM product_variants"},
        {"cell code", "CCD-", "SELECT id FROM product_cell_codes"},
        {"supplier named on a product", "SUP-", "SELECT id FROM suppliers WHERE name='Tisserand'"},
        {"inventory session", "INV-", "SELECT id FROM inventory_sessions"},
        {"count line", "ICN-", "SELECT id FROM inventory_counts LIMIT 1"},
        {"attachment", "ATT-", "SELECT id FROM attachments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = text(c.sql);
        // An ASSERT, because the substr below throws when the id is shorter than the prefix.
        // regex_match then requires the whole remainder to be a UUID, with nothing after it.
        ASSERT_TRUE(id.starts_with(c.prefix)) << id;
        EXPECT_TRUE(std::regex_match(id.substr(c.prefix.size()), uuid)) << id;
    }
}

TEST_F(CatalogueRoutes, AttachmentAndPhotoRoads) {
    exec("INSERT INTO suppliers (id, commerce_id, name) VALUES ('SUP-1', 'COM-1', 'S1'), ('SUP-2', 'COM-2', 'S2')");
    exec("INSERT INTO expenses (id, commerce_id, ref, label, amount, expense_date) VALUES "
         "('EXP-1', 'COM-1', 'DEP-1', 'Loyer', 10, '2026-01-01')");
    const std::string png = testing::data_url("png", testing::png_bytes(10, 10));
    const std::string body = "{\"data_url\":\"" + png + "\"}";
    // The kind in the path is the singular "expense"; the plural is refused as unknown even though
    // the record exists.
    auto r = post("/api/attachments/expenses/EXP-1", body, owner);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Type de pièce jointe inconnu.");
    r = post("/api/attachments/expense/EXP-1", body, owner);
    ASSERT_EQ(r.status, 200) << r.body;
    Json a = Json::parse(r.body);
    // The image comes back exactly as it was sent, so a client can show the reply without another
    // request.
    EXPECT_EQ(r.body, "{\"id\":\"" + a["id"].get<std::string>() + "\",\"data_url\":\"" + png + "\"}");
    r = get("/api/attachments/expense/EXP-1", seller);  // no permission needed to list
    EXPECT_EQ(r.body, "[{\"id\":\"" + a["id"].get<std::string>() + "\",\"data_url\":\"" + png + "\"}]");
    // An expense that does not exist is an error, whereas an existing one without attachments
    // gives an empty list, as seen after the deletion below.
    EXPECT_EQ(get("/api/attachments/expense/EXP-2", owner).status, 500);
    r = post("/api/attachments/supprimer/" + a["id"].get<std::string>(), "", owner);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(get("/api/attachments/expense/EXP-1", owner).body, "[]");

    std::string id = create(R"({"code":"A","name":"Savon","price":1,"cost":1})");
    // Photos use the singular too. Writing and reading each have their own message for an unknown
    // kind.
    r = post("/api/photo/products/" + id, body, owner);
    EXPECT_EQ(r.body, "Type d'entité invalide.");
    EXPECT_EQ(get("/api/photo/products/" + id, owner).body, "Type d'entité inconnu.");
    // Declaring image/png in the data URL is not enough; the decoded content has to be an image of
    // an allowed format as well.
    EXPECT_EQ(post("/api/photo/product/" + id, "{\"data_url\":\"data:image/png;base64,AAAA\"}", owner).body,
              "Format d'image non autorisé : image PNG, JPEG ou WebP en base64 attendue.");
    r = post("/api/photo/product/" + id, body, owner);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    // The seller may see a product's photo but, further down, gets a 403 when trying to replace
    // it.
    EXPECT_EQ(get("/api/photo/product/" + id, seller).body, "{\"photo\":\"" + png + "\"}");
    // Reading the photo of another commerce's product looks the same as reading one without a
    // photo, while writing to it fails.
    EXPECT_EQ(get("/api/photo/product/PRD-F", owner).body, "{\"photo\":null}");
    EXPECT_EQ(post("/api/photo/product/PRD-F", body, owner).status, 500);
    EXPECT_EQ(post("/api/photo/client/X", body, seller).status, 500);  // permitted, but no such client
    EXPECT_EQ(post("/api/photo/product/" + id, body, seller).status, 403);
    // A blank data URL removes the photo instead of being refused as a bad image; the next read
    // gives null.
    EXPECT_EQ(post("/api/photo/product/" + id, R"({"data_url":"  "})", owner).body, "{\"ok\":true}");
    EXPECT_EQ(get("/api/photo/product/" + id, owner).body, "{\"photo\":null}");
    // Over the body limit of the HTTP layer.
    EXPECT_EQ(post("/api/photo/product/" + id, "{\"data_url\":\"" + std::string(2'100'000, 'A') + "\"}", owner).status,
              413);
}

}  // namespace
}  // namespace tarveno
