// Every money field of the write routes, in a currency of 0, 2 and 3
// decimals, with values of 4 and 6 decimals, halves at the last digit of the
// currency and of the storage grid, zero, a negative value and 1e15: never an
// internal error; a value stored as received lies on the three-decimal grid,
// an amount that moves money is rounded to the currency, and every treasury
// balance still equals the sum of its movements.
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <optional>
#include <string>

#include "tests/server/routes/partners_fixture.hpp"

namespace tarveno::testing {
namespace {

// Picks which column of a Value a field is compared with. For 12.125, Grid expects 12.125 whatever
// the currency, while Currency expects 12 in XOF, 12.13 in EUR and 12.125 in KWD.
enum class Rule { Grid, Currency };

// The index selects a slot of Value::currency, so an entry added to kCurrencies needs a matching
// column in every row of kValues.
struct Currency {
    const char* code;
    int index;  // into Value::currency: 0, 2 or 3 decimals
};

struct Value {
    const char* name;
    // Kept as text and spliced unquoted into the JSON, so the server parses these exact digits as
    // a number, 1e15 included. A double formatted here could already have lost or changed digits.
    const char* text;  // as the request carries it
    // False does not mean that a refusal is required. The route may answer anything but 500, and
    // if it answers 200 the stored value is still compared, unless the field clamps.
    bool must_pass;    // an ordinary positive amount: the route takes it
    double grid;       // expected on the three-decimal grid
    double currency[3];  // expected in a currency of 0, 2 and 3 decimals
};

const Currency kCurrencies[] = {{"XOF", 0}, {"EUR", 1}, {"KWD", 2}};

const Value kValues[] = {
    {"four decimals", "12.1001", true, 12.1, {12, 12.1, 12.1}},
    {"six decimals", "12.123456", true, 12.123, {12, 12.12, 12.123}},
    {"half of a whole unit", "12.5", true, 12.5, {13, 12.5, 12.5}},
    {"half of a cent", "12.125", true, 12.125, {12, 12.13, 12.125}},
    {"half of a cent below its binary neighbour", "10.005", true, 10.005, {10, 10.01, 10.005}},
    {"half of the grid's last digit", "12.0005", true, 12.001, {12, 12, 12.001}},
    {"zero", "0", false, 0, {0, 0, 0}},
    {"negative", "-5", false, -5, {-5, -5, -5}},
    {"1e15", "1e15", false, 1e15, {1e15, 1e15, 1e15}},
};

// Money that a source must hold for any amount a route accepts (1e12 at most)
// to leave it, below the magnitude where balances keep whole units only.
constexpr const char* kPlenty = "5e12";

// Adds two helpers to the routes fixture: one reads back a single stored number, the other seeds
// an account that already satisfies the balance check closing the test.
class MoneyGrid : public PartnersRoutes {
  protected:
    void SetUp() override {
        PartnersRoutes::SetUp();
        // The credit payment field attaches its credits to this client. Fields that add a client
        // of their own use "CL-" plus the run number, so none of them may be the first field of
        // the table: run 1 would ask for CL-1 again.
        add_client("CL-1", "Awa");
    }

    // Reads the first column of the first row. A missing row and a NULL both give nullopt, so the
    // caller can tell "nothing was stored" from a stored 0, which is a legitimate result for the
    // zero value.
    std::optional<double> stored(const std::string& sql) {
        auto lease = server->state().pool->acquire_connection();
        // Declared after the lease, so the statement is destroyed first, while its connection is
        // still held.
        db::Stmt st = lease->prepare(sql);
        auto row = st.step();
        if (!row || !*row || st.is_null(0)) return std::nullopt;
        return st.f64(0);
    }

    // A treasury account of the commerce with a balance equal to its one
    // opening movement.
    std::string funded_account(const std::string& id) {
        exec(std::string("INSERT INTO treasury_accounts (id, commerce_id, title, type, balance, active, as_payment,"
                         " created_at, updated_at) VALUES ('") +
             id + "','C1','Compte " + id + "','bank'," + kPlenty +
             ",1,1,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
        // This row carries the same kPlenty as the balance above, without which the account would
        // fail the closing comparison before any request touched it. Its kind 'opening' is what
        // the read queries filter out to find the movement made by the route.
        exec(std::string("INSERT INTO treasury_movements (id, commerce_id, account_id, amount, kind, created_at,"
                         " root_type, root_id) VALUES ('TMV-") +
             id + "','C1','" + id + "'," + kPlenty + ",'opening','2026-01-01T00:00:00+00:00','manual','TMV-" + id +
             "')");
        // Returning the id lets a sender call this helper inside the expression that builds its
        // JSON. Arguments are evaluated before the call, so the account exists by the time post
        // runs.
        return id;
    }
};

// One money field of one route: the request for a value (the suffix keeps
// the rows of each run apart) and the read of what it stored.
struct Field {
    std::string name;
    Rule rule;
    // Prepares whatever rows the request depends on, then posts. It is called once per combination
    // of currency and value, each time with a fresh suffix.
    std::function<HttpResponse(const std::string& s, const std::string& v)> send;
    // Must select one number with the sign of the value sent. Fields stored as negative amounts
    // negate the column here, so that the table needs no signed variants.
    std::function<std::string(const std::string& s)> read_sql;
    // The route brings a value out of its range back into it (a negative
    // ceiling to none, a discount to the subtotal): only ordinary amounts are
    // compared with the table.
    bool clamps = false;
};

// Price and cost go in as raw JSON numbers. The extra text lands just before the closing brace, so
// it has to start with its own comma. The code "P" plus the suffix is how the read queries find
// the product again.
std::string product_body(const std::string& s, const std::string& price, const std::string& cost,
                         const std::string& extra = "") {
    return R"({"code":"P)" + s + R"(","name":"Produit","price":)" + price + R"(,"cost":)" + cost + extra + "}";
}

// Works in two phases: first the table of fields is built, with no request sent, then every field
// is run in each currency with each value. All runs share one database, so rows pile up until the
// balances are compared at the end.
TEST_F(MoneyGrid, EveryMoneyFieldIsStoredOnItsGridAndNeverFails) {
    std::vector<Field> f;
    // The product fields, on creation and on edit: stored as received, on the grid.
    for (bool edit : {false, true}) {
        auto add = [&](const std::string& name, std::function<std::string(const std::string&, const std::string&)> body,
                       const std::string& what) {
            // The inner lambdas copy body, edit and what, because they run long after this loop
            // iteration has ended. Capturing them by reference would leave them dangling.
            f.push_back({name + (edit ? " (edit)" : " (create)"), Rule::Grid,
                         [this, body, edit](const std::string& s, const std::string& v) {
                             if (!edit) return post("/api/produits", body(s, v), owner);
                             // An edit needs an existing product, so each run creates its own and
                             // then posts over it.
                             add_product("PRD-" + s, "Avant");
                             return post("/api/produits/PRD-" + s, body(s, v), owner);
                         },
                         [what](const std::string& s) {
                             return "SELECT " + what + " FROM products p WHERE p.code='P" + s + "'";
                         }});
        };
        // The value under test goes into one field while the other stays at 1, so a failure points
        // to a single field. The same holds for the nested prices below.
        add("product price", [](auto& s, auto& v) { return product_body(s, v, "1"); }, "price");
        add("product cost", [](auto& s, auto& v) { return product_body(s, "1", v); }, "cost");
        // The body sends exactly one unit, so the subquery has one row to return. If the unit was
        // not saved, the subquery yields NULL, which stored() reports as missing.
        add("units[].price",
            [](auto& s, auto& v) {
                return product_body(s, "1", "1", R"(,"units":[{"name":"Carton","factor":12,"price":)" + v + "}]");
            },
            "(SELECT price FROM product_units WHERE product_id=p.id)");
        add("variants[].price",
            [](auto& s, auto& v) {
                return product_body(s, "1", "1", R"(,"variants":[{"value":"Rouge","price":)" + v + "}]");
            },
            "(SELECT price FROM product_variants WHERE product_id=p.id)");
        // These prices are read from a JSON array in a column of the product, not from a table of
        // their own, hence json_extract on the first element.
        add("prices[].price",
            [](auto& s, auto& v) {
                return product_body(s, "1", "1", R"(,"prices":[{"unit":"","variant":"","price":)" + v + "}]");
            },
            "json_extract(p.price_matrix, '$[0].price')");
    }
    // The request supplies no id, so the row is looked up by its name, unique to the run. The
    // trailing true sets clamps: a 200 for -5 or 1e15 still needs a stored value, but not the one
    // in the table.
    f.push_back({"credit_limit (create)", Rule::Grid,
                 [this](auto& s, auto& v) {
                     return post("/api/clients", R"({"name":"C)" + s + R"(","credit_limit":)" + v + "}", owner);
                 },
                 [](auto& s) { return "SELECT credit_limit FROM clients WHERE name='C" + s + "'"; }, true});
    f.push_back({"credit_limit (edit)", Rule::Grid,
                 [this](auto& s, auto& v) {
                     add_client("CL-" + s, "Avant");
                     return post("/api/clients/CL-" + s, R"({"name":"C)" + s + R"(","credit_limit":)" + v + "}",
                                 owner);
                 },
                 [](auto& s) { return "SELECT credit_limit FROM clients WHERE id='CL-" + s + "'"; }, true});
    // Each run opens the session as a new member, so the seller id alone identifies the one
    // session to read.
    f.push_back({"initial_fund", Rule::Grid,
                 [this](auto& s, auto& v) {
                     return post("/api/caisse/ouvrir", R"({"initial_fund":)" + v + "}", member("USR-" + s, "Caissier"));
                 },
                 [](auto& s) { return "SELECT initial_fund FROM cash_sessions WHERE seller_id='USR-" + s + "'"; }});
    for (const char* type : {"Apport", "Sortie"}) {
        const std::string t = type;
        // A Sortie is stored as a negative amount and an Apport as a positive one. Sending 12.1001
        // in EUR as a Sortie should store -12.1, which the negated read turns back into the 12.1
        // of the table.
        f.push_back({"cash movement " + t, Rule::Currency,
                     [this, t](auto& s, auto& v) {
                         auto who = member("USR-" + s, "Caissier");
                         // Opened with 5e12 so that a Sortie has money to draw on.
                         open_session("CS-" + s, "USR-" + s, 5e12);
                         return post("/api/caisse/mouvement",
                                     R"({"movement_type":")" + t + R"(","amount":)" + v + "}", who);
                     },
                     [t](auto& s) {
                         return std::string("SELECT ") + (t == "Sortie" ? "-" : "") +
                                "amount FROM cash_movements WHERE cash_session_id='CS-" + s + "'";
                     }});
    }
    f.push_back({"counted_cash", Rule::Grid,
                 [this](auto& s, auto& v) {
                     auto who = member("USR-" + s, "Caissier");
                     open_session("CS-" + s, "USR-" + s, 0);
                     return post("/api/caisse/CS-" + s + "/fermer", R"({"counted_cash":)" + v + "}", who);
                 },
                 [](auto& s) { return "SELECT counted_cash FROM cash_sessions WHERE id='CS-" + s + "'"; }});
    // Only the balance is read here, but accounts opened this way also enter the closing check.
    // The route must therefore record a movement for the rounded opening amount, or the balance
    // would differ from a sum of zero.
    f.push_back({"opening balance", Rule::Currency,
                 [this](auto& s, auto& v) {
                     return post("/api/tresorerie/comptes",
                                 R"({"title":"T)" + s + R"(","account_type":"bank","as_payment":false,"balance":)" +
                                     v + "}",
                                 owner);
                 },
                 [](auto& s) { return "SELECT balance FROM treasury_accounts WHERE title='T" + s + "'"; }});
    for (const char* kind : {"deposit", "withdrawal"}) {
        const std::string k = kind;
        // Withdrawals are stored negative, hence the sign in the read. Leaving out the 'opening'
        // kind skips the 5e12 seeded by funded_account.
        f.push_back({"treasury " + k, Rule::Currency,
                     [this, k](auto& s, auto& v) {
                         return post("/api/tresorerie/mouvement",
                                     R"({"account_id":")" + funded_account("TRY-" + s) + R"(","kind":")" + k +
                                         R"(","motif":"m","amount":)" + v + "}",
                                     owner);
                     },
                     [k](auto& s) {
                         return std::string("SELECT ") + (k == "withdrawal" ? "-" : "") +
                                "amount FROM treasury_movements WHERE account_id='TRY-" + s + "' AND kind!='opening'";
                     }});
    }
    // Both accounts are funded, and the "B" keeps their ids apart. This query sees only the
    // transfer row; the effect on the two accounts is verified by the final balance check.
    f.push_back({"transfer", Rule::Currency,
                 [this](auto& s, auto& v) {
                     return post("/api/tresorerie/virements",
                                 R"({"from_account_id":")" + funded_account("TRY-" + s) + R"(","to_account_id":")" +
                                     funded_account("TRY-B" + s) + R"(","amount":)" + v + "}",
                                 owner);
                 },
                 [](auto& s) { return "SELECT amount FROM treasury_transfers WHERE from_account_id='TRY-" + s + "'"; }});
    f.push_back({"expense", Rule::Currency,
                 [this](auto& s, auto& v) {
                     return post("/api/depenses",
                                 R"({"label":"L)" + s + R"(","treasury_account_id":")" + funded_account("TRY-" + s) +
                                     R"(","amount":)" + v + "}",
                                 owner);
                 },
                 [](auto& s) { return "SELECT amount FROM expenses WHERE label='L" + s + "'"; }});
    // The credit is as large as kPlenty, so an ordinary payment never exceeds what is owed.
    f.push_back({"credit payment", Rule::Currency,
                 [this](auto& s, auto& v) {
                     add_credit("CRD-" + s, "CL-1", 5e12, "VTE-5AK-" + s);
                     return post("/api/credits/CRD-" + s + "/paiements",
                                 R"({"mode_label":"Virement","treasury_account_id":")" + funded_account("TRY-" + s) +
                                     R"(","amount":)" + v + "}",
                                 owner);
                 },
                 [](auto& s) { return "SELECT amount FROM customer_credit_payments WHERE credit_id='CRD-" + s + "'"; }});
    // Money leaves the account here, so both the debt and the account must be large enough to
    // cover the payment. The supplier comes first because the debt refers to it.
    f.push_back({"debt payment", Rule::Currency,
                 [this](auto& s, auto& v) {
                     add_supplier("SUP-" + s, "F" + s);
                     add_debt("DET-" + s, "SUP-" + s, 5e12);
                     return post("/api/dettes/DET-" + s + "/paiements",
                                 R"({"mode_label":"Virement","treasury_account_id":")" + funded_account("TRY-" + s) +
                                     R"(","amount":)" + v + "}",
                                 owner);
                 },
                 [](auto& s) { return "SELECT amount FROM supplier_debt_payments WHERE debt_id='DET-" + s + "'"; }});
    // The seeded deposit gives the client an advance to draw from. The refund becomes a second,
    // negative row of the same table, so the read skips the seeded id and flips the sign.
    f.push_back({"advance refund", Rule::Currency,
                 [this](auto& s, auto& v) {
                     add_client("CL-" + s, "Avance");
                     exec("INSERT INTO customer_advances (id, commerce_id, client_id, amount, kind, created_at) VALUES"
                          " ('ADV-" + s + "','C1','CL-" + s + "',5e12,'depot','2026-01-01T00:00:00+00:00')");
                     return post("/api/clients/CL-" + s + "/avance/rembourser",
                                 R"({"treasury_account_id":")" + funded_account("TRY-" + s) + R"(","amount":)" + v +
                                     "}",
                                 owner);
                 },
                 [](auto& s) {
                     return "SELECT -amount FROM customer_advances WHERE client_id='CL-" + s + "' AND id!='ADV-" + s +
                            "'";
                 }});
    // A line cost follows the grid even in XOF: 12.5 stays 12.5 and is not raised to 13. The line
    // is reached through the supplier name, the only part of the request unique to the run.
    f.push_back({"purchase line cost", Rule::Grid,
                 [this](auto& s, auto& v) {
                     return post("/api/achats",
                                 R"({"supplier_name":"F)" + s + R"(","receive_now":false,"items":[{"product_name":"X","qty":1,"unit_cost":)" +
                                     v + "}]}",
                                 owner);
                 },
                 [](auto& s) {
                     return "SELECT pi.unit_cost FROM purchase_items pi JOIN purchases pu ON pu.id=pi.purchase_id"
                            " JOIN suppliers su ON su.id=pu.supplier_id WHERE su.name='F" + s + "'";
                 }});
    f.push_back({"quote line price", Rule::Grid,
                 [this](auto& s, auto& v) {
                     return post("/api/devis",
                                 R"({"client_name":"Q)" + s +
                                     R"(","discount":0,"lines":[{"product_code":"C","product_name":"N","qty":1,"unit_price":)" +
                                     v + "}]}",
                                 owner);
                 },
                 [](auto& s) {
                     return "SELECT qi.unit_price FROM quote_items qi JOIN quotes q ON q.id=qi.quote_id"
                            " WHERE q.client_name='Q" + s + "'";
                 }});
    // Shared by the two fields below, which send the same request and read different columns. With
    // 12.1001 in XOF, the line price must be stored as 12.1 and the payment as 12, and the sale
    // must still be accepted.
    auto sale = [this](const std::string& s, const std::string& price, const std::string& paid) {
        add_product("PRD-" + s, "Article", 0, false);
        return post("/api/ventes",
                    R"({"discount":0,"items":[{"product_id":"PRD-)" + s +
                        R"(","product_code":"C","product_name":"N","qty":1,"unit_price":)" + price +
                        R"(}],"payments":[{"mode_label":"Virement","treasury_account_id":")" +
                        funded_account("TRY-" + s) + R"(","amount":)" + paid + "}]}",
                    owner);
    };
    // The sale requests open no cash session of their own. Although it stands in the middle of the
    // table, this insert takes effect before any request, since sending starts only in the loop
    // below.
    exec("INSERT INTO settings (commerce_id, key, value) VALUES ('C1','require_cash_open','false')");
    f.push_back({"sale line price", Rule::Grid, [sale](auto& s, auto& v) { return sale(s, v, v); },
                 [](auto& s) { return "SELECT unit_price FROM sale_items WHERE product_id='PRD-" + s + "'"; }});
    f.push_back({"sale payment", Rule::Currency, [sale](auto& s, auto& v) { return sale(s, v, v); },
                 [](auto& s) {
                     return "SELECT amount FROM sale_payments WHERE treasury_account_id='TRY-" + s + "'";
                 }});

    // Price and payment stay at 100000, so only the discount varies. An ordinary discount leaves
    // the payment above the net total, and the route must still answer 200. Clamping applies to
    // values such as 1e15, which exceeds the subtotal.
    f.push_back({"sale discount", Rule::Currency,
                 [this](auto& s, auto& v) {
                     add_product("PRD-" + s, "Article", 0, false);
                     return post("/api/ventes",
                                 R"({"discount":)" + v + R"(,"items":[{"product_id":"PRD-)" + s +
                                     R"(","product_code":"C","product_name":"N","qty":1,"unit_price":100000}],)"
                                     R"("payments":[{"mode_label":"Virement","treasury_account_id":")" +
                                     funded_account("TRY-" + s) + R"(","amount":100000}]})",
                                 owner);
                 },
                 [](auto& s) {
                     return "SELECT s.discount FROM sales s JOIN sale_items i ON i.sale_id=s.id"
                            " WHERE i.product_id='PRD-" + s + "'";
                 },
                 true});
    f.push_back({"handover received", Rule::Currency,
                 [this](auto& s, auto& v) {
                     open_session("CS-" + s, "USR-O", 0);
                     // The session is closed directly in the database, so no closing request is
                     // involved and USR-O is not left with an open session before the next run.
                     exec("UPDATE cash_sessions SET status='closed' WHERE id='CS-" + s + "'");
                     // The counted figure is fixed at 12, so most received values differ from it.
                     // The movement must follow what was received, for instance 12.5 in KWD.
                     exec("INSERT INTO cash_handovers (id, cash_session_id, counted) VALUES ('HOV-" + s + "','CS-" + s +
                          "',12)");
                     return post("/api/tresorerie/remises/HOV-" + s + "/valider",
                                 R"({"cash_account_id":")" + funded_account("TRY-" + s) + R"(","received":)" + v + "}",
                                 owner);
                 },
                 [](auto& s) {
                     return "SELECT amount FROM treasury_movements WHERE account_id='TRY-" + s + "' AND kind!='opening'";
                 }});

    // Counts across fields, currencies and values without ever restarting. The suffix is the only
    // thing separating the rows of one run from another, and a reset would make ids collide and
    // queries match older rows.
    int run = 0;
    for (const auto& field : f) {
        for (const auto& cur : kCurrencies) {
            // Accounts from earlier currencies stay in place after the switch. The closing check
            // runs under KWD, the last entry, and its tolerance of 0.0005 is half of that
            // currency's smallest unit.
            set_currency(cur.code);
            for (const auto& val : kValues) {
                const std::string s = std::to_string(++run);
                SCOPED_TRACE(field.name + " in " + cur.code + ", " + val.name + " (" + val.text + ")");
                const HttpResponse r = field.send(s, val.text);
                // EXPECT rather than ASSERT, so one failing combination does not hide the results
                // of the ones after it.
                EXPECT_NE(r.status, 500) << r.body;
                if (val.must_pass) {
                    EXPECT_EQ(r.status, 200) << r.body;
                }
                // A refused value has nothing to compare. Its seeded accounts remain, though, so a
                // refusal that still altered a balance without a matching movement shows up in the
                // final check.
                if (r.status != 200) continue;
                const double want = field.rule == Rule::Grid ? val.grid : val.currency[cur.index];
                const std::optional<double> got = stored(field.read_sql(s));
                // A 200 promises a stored row, even for zero: a route that accepts 0 but writes
                // nothing fails here.
                EXPECT_TRUE(got) << field.read_sql(s);
                if (!got) continue;
                if (!field.clamps || val.must_pass) {
                    // Compares doubles exactly, so the stored value must be the very double
                    // nearest to the expected decimal. A result one step away also fails, and 17
                    // digits are enough to make that difference visible in the message.
                    EXPECT_EQ(*got, want) << std::setprecision(17) << *got;
                }
            }
        }
    }
    // Whatever the currency did to the amounts, each balance is the sum of
    // its movements, to the minor unit of the commerce's last currency.
    EXPECT_EQ(count("SELECT COUNT(*) FROM treasury_accounts a WHERE a.commerce_id='C1' AND ABS(a.balance -"
                    " (SELECT COALESCE(SUM(amount),0) FROM treasury_movements m WHERE m.account_id=a.id)) > 0.0005"),
              0)
        << text("SELECT group_concat(id || ' ' || printf('%.6f', balance) || ' vs ' || printf('%.6f', (SELECT"
                " COALESCE(SUM(amount),0) FROM treasury_movements m WHERE m.account_id=a.id)), '; ') FROM"
                " treasury_accounts a WHERE ABS(a.balance - (SELECT COALESCE(SUM(amount),0) FROM treasury_movements m"
                " WHERE m.account_id=a.id)) > 0.0005");
}

}  // namespace
}  // namespace tarveno::testing
