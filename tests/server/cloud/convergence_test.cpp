// Three installations of one commerce record sales, credit payments, returns,
// stock adjustments and cash movements through their HTTP routes while their
// synchronisation cycles run against a cloud that drops, doubles, delays and
// reorders requests and loses acknowledgements. Once the faults stop and a
// few clean cycles have run, the cloud holds every change record once, each
// installation has applied every other installation's records, the three
// databases hold the same business rows, no pull cursor ever moved back and
// every stock and balance is what the answered requests made it. The same
// scenario runs with direct pushes into the journal and through a relay (the
// server in web mode).
//
// The cloud stamps a held push with the time of its arrival and shows it
// only once stored (a journal stamped at transaction start and shown at
// commit), and the installations also edit product prices while others sell,
// return, cancel and adjust the same products: every installation must end
// with the same product, price included. TARVENO_STAMP_ON_ARRIVAL=0 and
// TARVENO_CONVERGENCE_PRICE_EDITS=0 switch these off.
//
// Each scenario runs over three fixed seeds; TARVENO_CONVERGENCE_SEED
// replaces them with one seed (to replay a failure, or from the soak script
// in bench/, which runs many).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "core/base/dates.hpp"
#include "server/cloud/client.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace tarveno::testing {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kCommerce = "COM-1";
constexpr std::string_view kJournal = "/rest/v1/sync_operations";
constexpr int kDevices = 3;
constexpr int kOpsPerDevice = 24;
constexpr double kInitialStock = 1000;
const std::vector<std::string> kProducts = {"P-1", "P-2", "P-3"};
// The quarantine's reason for a record of a type this version cannot apply.
constexpr std::string_view kUnknownTypeText = "Opération de synchronisation non reconnue";

// The seeds of the test suite: two that once made installations disagree
// (a record shown after a later one had moved the cursor past it; a price
// edit lost to a return made elsewhere), and one more.
constexpr std::array<uint32_t, 3> kSeeds = {4157122441u, 2552013038u, 20261212u};

uint32_t run_seed(size_t index) {
    if (const char* text = std::getenv("TARVENO_CONVERGENCE_SEED"); text && *text)
        return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    return kSeeds.at(index);
}

// A switch that is on unless its variable is "0".
bool switched_on(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr || std::string_view(text) != "0";
}

// All rows of a query, each as its columns' SQL literals joined by "|".
std::vector<std::string> literal_rows(db::Connection& conn, const std::string& sql) {
    db::Stmt st = conn.prepare(sql);
    std::vector<std::string> out;
    for (;;) {
        auto row = st.step();
        if (!row) throw std::runtime_error(row.error().text + " : " + sql);
        if (!*row) break;
        std::string line;
        for (int c = 0; c < st.column_count(); ++c) {
            if (c) line += "|";
            line += st.opt_text(c).value_or("∅");
        }
        out.push_back(std::move(line));
    }
    return out;
}

double number(db::Connection& conn, const std::string& sql) {
    db::Stmt st = conn.prepare(sql);
    auto row = st.step();
    if (!row || !*row) throw std::runtime_error("pas de ligne : " + sql);
    return st.f64(0);
}

// The business tables compared between installations, each with the columns
// that every installation keeps for itself (left out of the comparison).
struct ComparedTable {
    std::string name;
    std::set<std::string> own_columns;
};
const std::vector<ComparedTable> kCompared = {
    // Only catalogue edits date a product, so its updated_at agrees too.
    {"products", {}},
    {"stock_movements", {}},
    {"sales", {}},
    {"sale_items", {}},
    {"sale_payments", {}},
    {"sale_returns", {}},
    {"sale_return_items", {}},
    // A drawer opened here has no device; one pulled from another installation
    // keeps that installation's device.
    {"cash_sessions", {"device_id"}},
    {"cash_movements", {}},
    {"clients", {}},
    {"customer_credits", {}},
    {"customer_credit_payments", {}},
    {"treasury_accounts", {}},
    {"treasury_movements", {}},
    // The relay stamps the pushing member on the journal's copy of an audit
    // row; the installation that wrote the row keeps it without.
    {"audit_log", {"pushed_by"}},
};

std::vector<std::string> dump_table(db::Connection& conn, const ComparedTable& table) {
    std::vector<std::string> columns;
    for (const auto& info : literal_rows(conn, "SELECT name FROM pragma_table_info('" + table.name + "')")) {
        if (!table.own_columns.contains(info)) columns.push_back(info);
    }
    std::string sql = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", quote(" : "quote(") + columns[i] + ")";
    sql += " FROM " + table.name + " ORDER BY 1";
    std::vector<std::string> rows = literal_rows(conn, sql);
    std::sort(rows.begin(), rows.end());
    return rows;
}

// A pull cursor "time|id" as an ordered pair (an unreadable time sorts first).
using CursorKey = std::pair<std::optional<TimePoint>, std::string>;
CursorKey cursor_key(const std::string& cursor) {
    auto bar = cursor.find('|');
    std::string id = bar == std::string::npos ? "" : cursor.substr(bar + 1);
    return {parse_time(cursor.substr(0, bar)), id};
}

struct SoldLine {
    std::string sale_id;
    std::string item_id;
    std::string product_id;
    double returnable = 0;
    double sold = 0;
};

struct Device {
    int index = 0;
    std::unique_ptr<TestServer> server;
    std::shared_ptr<CloudClient> cloud;
    std::string device_id;
    HeaderList who;
    std::string session_id;
    std::vector<SoldLine> lines;                  // cash sales of this device, returnable lines
    std::map<std::string, double> credits;        // credit id -> remaining, as answered
    std::map<std::string, double> sale_totals;    // cash sale id -> total
    double drawer = 0;                            // the drawer's cash, as the answers made it
    // Cursor watch
    std::mutex cursor_mu;
    std::optional<CursorKey> last_cursor;
    std::string last_cursor_text;
    std::vector<std::string> cursor_faults;
    std::atomic<int> cycles_ok{0};
    std::atomic<int> cycles_failed{0};

    ConnLease lease() { return server->state().pool->acquire_connection(); }
};

class Convergence : public ::testing::TestWithParam<size_t> {
  protected:
    FakeCloud cloud;
    std::string token;
    std::array<Device, kDevices> devices;
    std::mutex ledger_mu;
    std::map<std::string, double> stock_delta;  // product id -> sum of answered changes
    std::vector<std::string> failures;          // unexpected answers of the routes
    std::map<std::string, int> answered_ok;     // what -> requests answered 200

    void SetUp() override {
        std::string user = cloud.add_user("gerant@boutique.test", "motdepasse");
        cloud.add_member(std::string(kCommerce), user);
        token = cloud.issue_access_token(user);
        for (int i = 0; i < kDevices; ++i) start_device(devices[i], i);
    }

    void start_device(Device& d, int index) {
        d.index = index;
        d.cloud = std::make_shared<CloudClient>(client_for(cloud));
        TestServerOptions options;
        options.cloud_client = d.cloud;
        options.setup_sql = {"UPDATE sync_state SET device_id = lower(hex(randomblob(16)))"};
        d.server = std::make_unique<TestServer>(std::move(options));
        {
            ConnLease lease = d.lease();
            db::Connection& conn = *lease;
            add_commerce(conn, std::string(kCommerce), "Boutique");
            add_account(conn, "USR-O", "Awa", "12345678");
            add_membership(conn, "MBR-O", "USR-O", std::string(kCommerce), "Propriétaire");
            std::string sql = "UPDATE commerces SET currency='GNF';"
                              "INSERT INTO clients (id, commerce_id, name, created_at, updated_at) VALUES ('CL-1', 'COM-1', "
                              "'Fatou', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');";
            for (size_t p = 0; p < kProducts.size(); ++p) {
                sql += "INSERT INTO products (id, commerce_id, code, name, price, stock, created_at, updated_at) "
                       "VALUES ('" + kProducts[p] + "', 'COM-1', 'C" + std::to_string(p) + "', 'Article " +
                       std::to_string(p) + "', " + std::to_string(100 * (p + 1)) +
                       ", 1000, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');";
            }
            if (auto r = conn.exec(sql); !r) throw std::runtime_error(r.error().text);
            d.device_id = literal_rows(conn, "SELECT device_id FROM sync_state").at(0);
        }
        auto login = post_json(d.server->port(), "/api/local/login", R"({"account_id":"USR-O","secret":"12345678"})");
        if (login.status != 200) throw std::runtime_error("connexion locale : " + login.body);
        d.who = {{"Cookie", login.cookie("tarveno_local")}, {"Content-Type", "application/json"}};
        HttpClient http(d.server->port());
        auto open = http.post("/api/caisse/ouvrir", R"({"initial_fund":5000})", d.who);
        if (open.status != 200) throw std::runtime_error("ouverture de caisse : " + open.body);
        d.session_id = Json::parse(open.body)["id"].get<std::string>();
        d.drawer = 5000;
    }

    void note_failure(const Device& d, const std::string& what, const HttpResponse& r) {
        std::lock_guard lock(ledger_mu);
        failures.push_back("poste " + std::to_string(d.index) + " " + what + " : " + std::to_string(r.status) +
                           " " + r.body);
    }

    // A refusal with a French text is an answer; anything else is a fault.
    bool answered(const Device& d, const std::string& what, const HttpResponse& r) {
        if (r.status == 200) {
            std::lock_guard lock(ledger_mu);
            answered_ok[what]++;
            return true;
        }
        if (r.status != 400) note_failure(d, what, r);
        return false;
    }

    // One business write of the device, chosen by the device's generator.
    void one_write(Device& d, HttpClient& http, std::mt19937& rng) {
        auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        switch (pick(switched_on("TARVENO_CONVERGENCE_PRICE_EDITS") ? 7 : 6)) {
            case 6: {  // a price edit
                size_t p = static_cast<size_t>(pick(static_cast<int>(kProducts.size())));
                Json body = {{"code", "C" + std::to_string(p)}, {"name", "Article " + std::to_string(p)},
                             {"price", 100 * (1 + pick(50))}, {"cost", 0}, {"units", Json::array()},
                             {"variants", Json::array()}, {"prices", Json::array()}, {"cell_codes", Json::array()}};
                auto r = http.post("/api/produits/" + kProducts[p], body.dump(), d.who);
                (void)answered(d, "prix", r);
                return;
            }
            case 0:
            case 1: {  // a cash sale of one or two products
                Json items = Json::array();
                std::map<std::string, double> sold;
                double total = 0;
                for (int n = 1 + pick(2); n > 0; --n) {
                    size_t p = static_cast<size_t>(pick(static_cast<int>(kProducts.size())));
                    double qty = 1 + pick(3);
                    double price = 100.0 * static_cast<double>(p + 1);
                    items.push_back({{"product_id", kProducts[p]}, {"product_code", "C" + std::to_string(p)},
                                     {"product_name", "Article " + std::to_string(p)}, {"qty", qty},
                                     {"unit_price", price}});
                    sold[kProducts[p]] += qty;
                    total += qty * price;
                }
                Json body = {{"items", items},
                             {"payments", {{{"mode_label", "Espèces"}, {"amount", total}}}},
                             {"discount", 0}};
                auto r = http.post("/api/ventes", body.dump(), d.who);
                if (!answered(d, "vente", r)) return;
                std::string sale = Json::parse(r.body)["id"];
                d.sale_totals[sale] = total;
                d.drawer += total;
                {
                    std::lock_guard lock(ledger_mu);
                    for (auto& [product, qty] : sold) stock_delta[product] -= qty;
                }
                ConnLease lease = d.lease();
                for (const auto& row : literal_rows(*lease, "SELECT id || '|' || product_id || '|' || qty FROM "
                                                            "sale_items WHERE sale_id='" + sale + "'")) {
                    auto a = row.find('|');
                    auto b = row.find('|', a + 1);
                    double qty = std::stod(row.substr(b + 1));
                    d.lines.push_back({sale, row.substr(0, a), row.substr(a + 1, b - a - 1), qty, qty});
                }
                return;
            }
            case 2: {  // a sale on credit, partly paid, or a payment on one of the device's credits
                std::vector<std::string> open;
                for (auto& [id, remaining] : d.credits) {
                    if (remaining > 0) open.push_back(id);
                }
                if (!open.empty() && pick(2) == 0) {
                    std::string credit = open[static_cast<size_t>(pick(static_cast<int>(open.size())))];
                    double amount = std::min(d.credits[credit], 50.0 * (1 + pick(4)));
                    Json body = {{"amount", amount}, {"mode_label", "Espèces"}};
                    auto r = http.post("/api/credits/" + credit + "/paiements", body.dump(), d.who);
                    if (!answered(d, "paiement de crédit", r)) return;
                    double remaining = Json::parse(r.body)["remaining"].get<double>();
                    d.drawer += d.credits[credit] - remaining;
                    d.credits[credit] = remaining;
                    return;
                }
                Json body = {{"client_id", "CL-1"},
                             {"items", {{{"product_id", "P-1"}, {"product_code", "C0"}, {"product_name", "Article 0"},
                                         {"qty", 2}, {"unit_price", 100}}}},
                             {"payments", {{{"mode_label", "Espèces"}, {"amount", 50}},
                                           {{"mode_label", "Crédit client"}, {"amount", 150}}}},
                             {"discount", 0}};
                auto r = http.post("/api/ventes", body.dump(), d.who);
                if (!answered(d, "vente à crédit", r)) return;
                std::string sale = Json::parse(r.body)["id"];
                d.drawer += 50;
                {
                    std::lock_guard lock(ledger_mu);
                    stock_delta["P-1"] -= 2;
                }
                ConnLease lease = d.lease();
                for (const auto& row : literal_rows(
                         *lease, "SELECT id || '|' || remaining FROM customer_credits WHERE sale_id='" + sale + "'")) {
                    auto a = row.find('|');
                    d.credits[row.substr(0, a)] = std::stod(row.substr(a + 1));
                }
                return;
            }
            case 3: {  // a cancellation of an untouched cash sale, or a return of one unit of one
                if (pick(3) == 0) {
                    std::map<std::string, bool> untouched;
                    for (const auto& l : d.lines) {
                        auto [it, fresh] = untouched.emplace(l.sale_id, true);
                        it->second = it->second && l.returnable == l.sold;
                    }
                    std::vector<std::string> sales;
                    for (const auto& [sale, whole] : untouched) {
                        if (whole) sales.push_back(sale);
                    }
                    if (sales.empty()) return;
                    std::string sale = sales[static_cast<size_t>(pick(static_cast<int>(sales.size())))];
                    auto r = http.post("/api/ventes/" + sale + "/annuler", "{}", d.who);
                    if (!answered(d, "annulation", r)) return;
                    d.drawer -= d.sale_totals[sale];
                    std::lock_guard lock(ledger_mu);
                    for (auto& l : d.lines) {
                        if (l.sale_id != sale) continue;
                        stock_delta[l.product_id] += l.returnable;
                        l.returnable = 0;
                    }
                    return;
                }
                std::vector<size_t> candidates;
                for (size_t i = 0; i < d.lines.size(); ++i) {
                    if (d.lines[i].returnable >= 1) candidates.push_back(i);
                }
                if (candidates.empty()) return;
                SoldLine& line = d.lines[candidates[static_cast<size_t>(pick(static_cast<int>(candidates.size())))]];
                Json body = {{"items", {{{"sale_item_id", line.item_id}, {"qty", 1}}}}};
                auto r = http.post("/api/ventes/" + line.sale_id + "/retour", body.dump(), d.who);
                if (!answered(d, "retour", r)) return;
                d.drawer -= Json::parse(r.body)["refund_amount"].get<double>();
                line.returnable -= 1;
                std::lock_guard lock(ledger_mu);
                stock_delta[line.product_id] += 1;
                return;
            }
            case 4: {  // a stock adjustment
                const std::string& product = kProducts[static_cast<size_t>(pick(static_cast<int>(kProducts.size())))];
                const bool in = pick(2) == 0;
                double qty = 1 + pick(5);
                Json body = {{"qty", qty}, {"adjustment_type", in ? "Entrée" : "Sortie"}};
                auto r = http.post("/api/produits/" + product + "/stock", body.dump(), d.who);
                if (!answered(d, "ajustement de stock", r)) return;
                std::lock_guard lock(ledger_mu);
                stock_delta[product] += in ? qty : -qty;
                return;
            }
            default: {  // a cash movement
                const bool in = pick(2) == 0;
                Json body = {{"movement_type", in ? "Apport" : "Sortie"}, {"amount", 100.0 * (1 + pick(5))}};
                auto r = http.post("/api/caisse/mouvement", body.dump(), d.who);
                if (answered(d, "mouvement de caisse", r)) d.drawer += Json::parse(r.body)["amount"].get<double>();
                return;
            }
        }
    }

    // Checks that the device's stored cursor never goes back (reads are
    // serialised per device, so two reads in a row see the stored order).
    void watch_cursor(Device& d) {
        std::lock_guard lock(d.cursor_mu);
        ConnLease lease = d.lease();
        auto rows = literal_rows(*lease, "SELECT cursor FROM web_cursor WHERE commerce_id='COM-1'");
        if (rows.empty() || rows[0].empty()) return;
        auto key = cursor_key(rows[0]);
        if (d.last_cursor && key < *d.last_cursor) d.cursor_faults.push_back(d.last_cursor_text + " → " + rows[0]);
        if (!d.last_cursor || *d.last_cursor < key) {
            d.last_cursor = key;
            d.last_cursor_text = rows[0];
        }
    }

    // The whole scenario, pushing straight into the journal or through a relay.
    void run(bool through_relay);

    std::optional<std::string> cycle(Device& d) {
        auto r = run_sync_cycle(*d.server->state().pool, *d.cloud, kCommerce, token);
        watch_cursor(d);
        if (r) {
            d.cycles_ok++;
            return std::nullopt;
        }
        d.cycles_failed++;
        return r.error();
    }
};

TEST(FakeCloudChaos, HeldPushesLostAcknowledgementsAndShuffledPages) {
    FakeCloud cloud;
    std::string user = cloud.add_user("a@b.test", "pw");
    cloud.add_member("COM-1", user);
    CloudClient client = client_for(cloud);
    std::string token = cloud.issue_access_token(user);
    auto op = [](std::string id) {
        return PendingOp{std::move(id), "COM-1", "product", "P-1", "update", "{}", std::nullopt,
                         "2026-01-01T00:00:00+00:00"};
    };
    auto pulled = [&](const std::string& cursor) {
        std::vector<std::string> ids;
        auto page = pull_operations(client, token, "COM-1", cursor, 1000);
        EXPECT_TRUE(page);
        if (page) {
            for (const auto& o : page->ops) ids.push_back(o.id);
        }
        return ids;
    };
    using Ids = std::vector<std::string>;
    cloud.seed_chaos(7);
    for (bool on_arrival : {false, true}) {
        SCOPED_TRACE(on_arrival ? "heure d'arrivée" : "heure de stockage");
        cloud.clear_table("sync_operations");
        const std::string a = on_arrival ? "SYN-A2" : "SYN-A1";
        const std::string b = on_arrival ? "SYN-B2" : "SYN-B1";
        // A held push is acknowledged, then shown only after the journal
        // call that follows a later push.
        cloud.set_chaos(std::string(kJournal), ChaosRates{.reorder = 1.0, .stamp_on_arrival = on_arrival});
        ASSERT_TRUE(upsert_sync_operations(client, {op(a)}, token));
        EXPECT_EQ(cloud.chaos_counts().held, 1u);
        cloud.set_chaos(std::string(kJournal), ChaosRates{.stamp_on_arrival = on_arrival});
        ASSERT_TRUE(upsert_sync_operations(client, {op(b)}, token));
        EXPECT_EQ(pulled("1970-01-01T00:00:00Z"), Ids{b});
        // Stored at its own arrival time, it lands before the later push.
        EXPECT_EQ(pulled("1970-01-01T00:00:00Z"), on_arrival ? (Ids{a, b}) : (Ids{b, a}));
    }
    // A lost acknowledgement stores the push and reports a failure; the
    // second push of the same record adds nothing.
    cloud.set_chaos(std::string(kJournal), ChaosRates{.lose_ack = 1.0});
    EXPECT_FALSE(upsert_sync_operations(client, {op("SYN-C")}, token));
    cloud.stop_chaos();
    ASSERT_TRUE(upsert_sync_operations(client, {op("SYN-C")}, token));
    EXPECT_EQ(cloud.rows("sync_operations").size(), 3u);
    // A shuffled page holds the same records; the faults stop with the held
    // pushes stored.
    cloud.set_chaos(std::string(kJournal), ChaosRates{.reorder = 1.0});
    ASSERT_TRUE(upsert_sync_operations(client, {op("SYN-D")}, token));
    auto ids = pulled("1970-01-01T00:00:00Z");
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"SYN-A2", "SYN-B2", "SYN-C"}));
    cloud.stop_chaos();
    EXPECT_EQ(pulled("1970-01-01T00:00:00Z").size(), 4u);
    // The HTTP client may send a request again on a connection closed under it.
    EXPECT_GE(cloud.chaos_counts().acks_lost, 1u);
}

// Sets TARVENO_SYNC_RELAY_URL for one test.
class RelayUrl {
  public:
    explicit RelayUrl(const std::string& url) { setenv("TARVENO_SYNC_RELAY_URL", url.c_str(), 1); }
    ~RelayUrl() { unsetenv("TARVENO_SYNC_RELAY_URL"); }
    RelayUrl(const RelayUrl&) = delete;
    RelayUrl& operator=(const RelayUrl&) = delete;
};

void Convergence::run(bool through_relay) {
    // The relay: this server in web mode, writing into the cloud journal with
    // the service key for the members of its commerces.
    std::unique_ptr<TestServer> relay;
    std::optional<RelayUrl> relay_url;
    if (through_relay) {
        TestServerOptions options;
        options.local = false;
        options.cloud_client = std::make_shared<CloudClient>(client_for(cloud, true));
        options.cloud.base_url = cloud.url();
        relay = std::make_unique<TestServer>(std::move(options));
        ConnLease lease = relay->state().pool->acquire_connection();
        add_commerce(*lease, std::string(kCommerce), "Boutique");
        add_account(*lease, "USR-O", "Awa", std::nullopt, std::nullopt, std::nullopt, "gerant@boutique.test");
        add_membership(*lease, "MBR-O", "USR-O", std::string(kCommerce), "Propriétaire");
        relay_url.emplace("http://127.0.0.1:" + std::to_string(relay->port()));
    }
    const uint32_t seed = run_seed(GetParam());
    SCOPED_TRACE("graine " + std::to_string(seed) + " (TARVENO_CONVERGENCE_SEED=" + std::to_string(seed) +
                 " pour rejouer)");
    cloud.seed_chaos(seed);
    cloud.set_chaos(std::string(kJournal), ChaosRates{.drop = 0.1,
                                                      .duplicate = 0.1,
                                                      .delay = 0.3,
                                                      .reorder = 0.15,
                                                      .lose_ack = 0.1,
                                                      .max_delay = std::chrono::milliseconds(30),
                                                      .stamp_on_arrival = switched_on("TARVENO_STAMP_ON_ARRIVAL")});

    std::atomic<int> writers_left{kDevices};
    std::vector<std::thread> threads;
    for (int i = 0; i < kDevices; ++i) {
        threads.emplace_back([&, i] {
            Device& d = devices[static_cast<size_t>(i)];
            std::mt19937 rng(seed + static_cast<uint32_t>(i) + 1);
            HttpClient http(d.server->port());
            for (int n = 0; n < kOpsPerDevice; ++n) one_write(d, http, rng);
            writers_left--;
        });
        // Two cycle runners per device: they overlap with each other and
        // with the writes.
        for (int k = 0; k < 2; ++k) {
            threads.emplace_back([&, i] {
                Device& d = devices[static_cast<size_t>(i)];
                while (writers_left > 0) (void)cycle(d);
            });
        }
    }
    for (auto& t : threads) t.join();

    // The faults stop; a few clean cycles must all succeed.
    cloud.stop_chaos();
    for (int round = 0; round < 3; ++round) {
        for (auto& d : devices) {
            auto error = cycle(d);
            EXPECT_FALSE(error) << "cycle propre " << round << " du poste " << d.index << " : " << *error;
        }
    }
    auto counts = cloud.chaos_counts();
    std::cout << "[convergence] graine " << seed << " : pertes " << counts.dropped << ", doublons "
              << counts.duplicated << ", retards " << counts.delayed << ", réordonnés " << counts.reordered
              << ", accusés perdus " << counts.acks_lost << "\n";
    std::cout << "[convergence] écritures :";
    for (const auto& [what, n] : answered_ok) std::cout << " " << what << " " << n << ";";
    std::cout << "\n";
    for (auto& d : devices) {
        std::cout << "[convergence] poste " << d.index << " : cycles réussis " << d.cycles_ok << ", échoués "
                  << d.cycles_failed << "\n";
    }

    for (const auto& f : failures) ADD_FAILURE() << f;

    // The cloud holds every change record of every device exactly once.
    std::map<std::string, int> in_cloud;
    std::map<std::string, std::string> origin;
    for (const auto& row : cloud.rows("sync_operations")) {
        Json j = Json::parse(row);
        in_cloud[j["id"].get<std::string>()]++;
        origin[j["id"].get<std::string>()] = j["origin_device"].is_string() ? j["origin_device"].get<std::string>() : "";
    }
    for (const auto& [id, n] : in_cloud) EXPECT_EQ(n, 1) << id;
    for (auto& d : devices) {
        ConnLease lease = d.lease();
        EXPECT_EQ(number(*lease, "SELECT COUNT(*) FROM sync_operations WHERE synced_at IS NULL"), 0) << d.index;
        for (const auto& id : literal_rows(*lease, "SELECT id FROM sync_operations")) {
            EXPECT_TRUE(in_cloud.contains(id)) << "poste " << d.index << " : " << id << " absent du cloud";
            EXPECT_EQ(origin[id], d.device_id) << id;
        }
    }

    // Every device applied every record of the other devices once.
    for (auto& d : devices) {
        ConnLease lease = d.lease();
        auto applied_rows = literal_rows(*lease, "SELECT id FROM sync_applied_ops");
        std::set<std::string> applied(applied_rows.begin(), applied_rows.end());
        EXPECT_EQ(applied.size(), applied_rows.size());
        // Types that this version cannot apply wait in the quarantine; any
        // other record still held there is a fault.
        std::map<std::string, std::string> held;  // quarantined id -> type and reason
        std::map<std::string, int> unknown_types;
        for (const auto& row : literal_rows(*lease, "SELECT id, entity_type, last_error FROM sync_unknown_ops")) {
            auto a = row.find('|');
            auto b = row.find('|', a + 1);
            if (row.substr(b + 1) == kUnknownTypeText) {
                unknown_types[row.substr(a + 1, b - a - 1)]++;
            } else {
                held[row.substr(0, a)] = row;
            }
        }
        for (const auto& [type, n] : unknown_types)
            std::cout << "[convergence] poste " << d.index << " : " << n << " enregistrement(s) " << type
                      << " sans applicateur, en quarantaine\n";
        for (const auto& [id, row] : held) ADD_FAILURE() << "poste " << d.index << " : quarantaine " << row;
        for (const auto& [id, from] : origin) {
            if (from == d.device_id || applied.contains(id)) continue;
            bool unknown = literal_rows(*lease, "SELECT 1 FROM sync_unknown_ops WHERE id='" + id +
                                                    "' AND last_error='" + std::string(kUnknownTypeText) + "'")
                               .size() == 1;
            if (!unknown) ADD_FAILURE() << "poste " << d.index << " : " << id << " non appliqué";
        }
    }

    // The three databases hold the same business rows.
    std::vector<std::vector<std::vector<std::string>>> dumps(kDevices);
    for (int i = 0; i < kDevices; ++i) {
        ConnLease lease = devices[static_cast<size_t>(i)].lease();
        for (const auto& table : kCompared) dumps[static_cast<size_t>(i)].push_back(dump_table(*lease, table));
    }
    for (size_t t = 0; t < kCompared.size(); ++t) {
        for (int i = 1; i < kDevices; ++i) {
            const auto& a = dumps[0][t];
            const auto& b = dumps[static_cast<size_t>(i)][t];
            if (a == b) continue;
            std::vector<std::string> only_a, only_b;
            std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
            std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
            std::string text;
            for (size_t k = 0; k < std::min<size_t>(only_a.size(), 3); ++k) text += "\n  poste 0 : " + only_a[k];
            for (size_t k = 0; k < std::min<size_t>(only_b.size(), 3); ++k)
                text += "\n  poste " + std::to_string(i) + " : " + only_b[k];
            ADD_FAILURE() << kCompared[t].name << " diffère entre les postes 0 et " << i << " (" << only_a.size()
                          << " / " << only_b.size() << " lignes)" << text;
        }
    }

    // No cursor moved back; stock, credits and drawers are what the answers made them.
    for (auto& d : devices) {
        for (const auto& f : d.cursor_faults) ADD_FAILURE() << "poste " << d.index << " : curseur reculé " << f;
        ConnLease lease = d.lease();
        for (const auto& product : kProducts) {
            EXPECT_EQ(number(*lease, "SELECT stock FROM products WHERE id='" + product + "'"),
                      kInitialStock + stock_delta[product])
                << "poste " << d.index << " " << product;
        }
        for (auto& other : devices) {
            for (const auto& [credit, remaining] : other.credits) {
                EXPECT_EQ(number(*lease, "SELECT remaining FROM customer_credits WHERE id='" + credit + "'"),
                          remaining)
                    << "poste " << d.index << " crédit " << credit;
            }
        }
    }
    for (auto& owner : devices) {
        for (auto& d : devices) {
            ConnLease lease = d.lease();
            EXPECT_EQ(number(*lease, "SELECT COALESCE(SUM(amount),0) FROM cash_movements WHERE cash_session_id='" +
                                         owner.session_id + "'"),
                      owner.drawer)
                << "poste " << d.index << " caisse du poste " << owner.index;
        }
    }
}

TEST_P(Convergence, ThreeDevicesAgreeAfterAFaultyCloud) {
    run(false);
}

TEST_P(Convergence, ThreeDevicesAgreeThroughARelay) {
    run(true);
}

// With TARVENO_CONVERGENCE_SEED set, the three instances run that one seed;
// a replay filters one of them (.../0).
INSTANTIATE_TEST_SUITE_P(Seeds, Convergence, ::testing::Range<size_t>(0, kSeeds.size()));

}  // namespace
}  // namespace tarveno::testing