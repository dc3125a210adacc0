// A shop with a year of history beside a shop opened a month ago that sells
// at the same pace (the "fresh" shop), through the real server program: the write rate, p50 and p99 at 8 keep-alive connections of a
// sale, a return, a cancellation, a quote, a cash movement, an expense, a
// credit payment and a stock adjustment; and the time of the sale list's
// first page, a sale's detail, the dashboard, the period report of a day and
// of 30 days, the alerts, the global search and the customer list.
//
// The history is made by the server itself, then multiplied: the server
// records a template (a cash sale of 3 lines, and a sale on credit with a
// payment of its credit), and every row that those requests wrote (sales,
// lines, payments, stock and cash movements, credits, credit payments,
// change records, audit lines) is copied in SQL once per generated sale,
// with fresh ids, the next reference number and a time spread over the last
// year; a sale in twenty is on credit; the change records are marked synced
// but for one in a hundred. Other commerces of the same database get their
// own copies. The measured shop holds HISTORY_BENCH_SALES sales (200,000),
// each of HISTORY_BENCH_OTHERS other commerces (19) HISTORY_BENCH_OTHER_SALES
// (42,106: a million sales in the file); the fresh shop holds the last 30 days' share of the measured
// shop's sales, alone in its database.
//
// HISTORY_BENCH_BASELINE names another server program (an older build) that
// is measured in the same run, on its own generated databases, before this
// build's; the figures end with the ratios of both. Each figure is printed
// with /proc/loadavg at its start.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/http_client.hpp"
#include "bench/support/server_program.hpp"
#include "core/auth/credentials.hpp"
#include "core/base/db.hpp"
#include "core/base/migrations.hpp"
#include "server/db_pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarveno::bench::HttpClient;
using tarveno::bench::percentile;
using tarveno::bench::ServerProgram;

constexpr int kConnections = 8;
constexpr int kPerConnection = 40;
constexpr int kViewRepeats = 15;
constexpr int kClients = 500;
constexpr int kProducts = 2000;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::max(0, std::atoi(v)) : fallback;
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "history_bench: %s\n", what.c_str());
        std::abort();
    }
}

std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::unique_ptr<tarveno::db::Connection> open_db(const std::string& path) {
    auto conn = tarveno::open_pooled_connection(path);
    check(conn.has_value(), "open " + path);
    return std::move(*conn);
}

void exec(tarveno::db::Connection& conn, const std::string& sql) {
    auto done = conn.exec(sql);
    check(done.has_value(), sql.substr(0, 200) + ": " + (done ? "" : done.error().text));
}

std::string text_of(tarveno::db::Connection& conn, const std::string& sql) {
    auto v = tarveno::db::query_text(conn, sql);
    check(v.has_value() && v->has_value(), "no value: " + sql);
    return **v;
}

// A migrated database with the measured commerce "COM-1" (GNF), its owner
// USR-O (PIN 12345678) with an open cash session, 2,000 products with a
// large stock, 500 customers, and the other commerces (empty).
void prepare_fixture(const std::string& path, int others) {
    auto conn = open_db(path);
    check(tarveno::run_core_migrations(*conn).has_value(), "migrations");
    auto pin = tarveno::hash_secret("12345678");
    check(pin.has_value(), "hash");
    std::string sql =
        "BEGIN;"
        "INSERT INTO commerces (id, name, currency, created_at) VALUES "
        "('COM-1','Boutique','GNF','2025-01-01T00:00:00+00:00');"
        "INSERT INTO accounts (id, name, pin_hash) VALUES ('USR-O','Awa','" + *pin + "');"
        "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at) "
        "VALUES ('MBR-O','USR-O','COM-1','Propriétaire','Actif','2025-01-01T00:00:00+00:00');"
        "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, opened_at) "
        "VALUES ('CS-1','COM-1','CAI-1','USR-O','open','2025-01-01T00:00:00+00:00');";
    for (int i = 0; i < others; ++i) {
        sql += "INSERT INTO commerces (id, name, currency, created_at) VALUES ('COM-H" + std::to_string(i) +
               "','Autre','GNF','2025-01-01T00:00:00+00:00');";
    }
    sql += "WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM k WHERE n < " +
           std::to_string(kProducts - 1) +
           ") INSERT INTO products (id, commerce_id, code, name, stock, stock_min, cost, price) "
           "SELECT 'P-' || n, 'COM-1', 'C' || n, 'Produit ' || n, 1e12, 5, 80, 150 FROM k;"
           "WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM k WHERE n < " +
           std::to_string(kClients - 1) +
           ") INSERT INTO clients (id, commerce_id, name, credit_limit) "
           "SELECT 'CLI-' || n, 'COM-1', 'Client ' || n, 1e12 FROM k;"
           "COMMIT;";
    exec(*conn, sql);
}

std::string sale_body(int first_product, const std::string& extra = "",
                      const std::string& mode = "Espèces") {
    std::string body = "{\"items\":[";
    for (int i = 0; i < 3; ++i) {
        const std::string p = std::to_string(first_product + i);
        if (i) body += ",";
        body += "{\"product_id\":\"P-" + p + "\",\"product_code\":\"C" + p + "\",\"product_name\":\"Produit " + p +
                "\",\"qty\":2,\"unit_price\":500}";
    }
    return body + "],\"payments\":[{\"mode_label\":\"" + mode + "\",\"amount\":3000}],\"discount\":0" + extra + "}";
}

// ---- The generator ----------------------------------------------------------------

const std::vector<std::string> kHistoryTables = {
    "sales",         "sale_items",       "sale_payments",            "stock_movements", "cash_movements",
    "customer_credits", "customer_credit_payments", "sync_operations", "audit_log"};

using RowidMarks = std::map<std::string, int64_t>;

RowidMarks rowid_marks(tarveno::db::Connection& conn) {
    RowidMarks marks;
    for (const auto& t : kHistoryTables) {
        auto v = tarveno::db::query_i64(conn, "SELECT COALESCE(MAX(rowid), 0) FROM " + t);
        check(v.has_value() && v->has_value(), "rowid of " + t);
        marks[t] = **v;
    }
    return marks;
}

struct Template {
    RowidMarks from, to;  // the rows written by its requests: from < rowid <= to
};

struct ColumnInfo {
    std::string name, type;
    bool pk = false;
};

std::vector<ColumnInfo> columns_of(tarveno::db::Connection& conn, const std::string& table) {
    std::vector<ColumnInfo> cols;
    auto st = conn.prepare("SELECT name, type, pk FROM pragma_table_info(?1)");
    st.bind(1, table);
    while (true) {
        auto row = st.step();
        check(row.has_value(), "table_info");
        if (!*row) break;
        cols.push_back({st.text(0), st.text(1), st.i64(2) == 1});
    }
    return cols;
}

bool is_time_column(const std::string& c) {
    return c == "created_at" || c == "updated_at" || c == "paid_at" || c == "at" || c == "moved_at";
}

bool is_id_column(const std::string& c) {
    return c == "id" || c == "entity_ref" || (c.size() > 3 && c.substr(c.size() - 3) == "_id");
}

// The expression that gives a copy's value of one column; `k` is the copy
// (n, its commerce, its time without fraction and zone, its synced time,
// the cash session of its day).
std::string copy_expression(const std::string& table, const ColumnInfo& col) {
    const std::string c = "t.\"" + col.name + "\"";
    if (col.pk && col.type == "INTEGER") return "NULL";
    if (col.name == "commerce_id") return "k.com";
    if (col.name == "client_id") return "CASE WHEN " + c + " IS NULL THEN NULL ELSE 'CLI-' || (k.n % 500) END";
    if (col.name == "synced_at") return "k.synced";
    if (col.name == "cash_session_id") return "CASE WHEN " + c + " IS NULL THEN NULL ELSE k.session END";
    if (is_time_column(col.name)) return "CASE WHEN " + c + " IS NULL THEN NULL ELSE k.at || substr(" + c + ", 20) END";
    if (col.name == "ref") {
        return "CASE WHEN " + c + " LIKE 'VTE-%' THEN substr(" + c + ", 1, 8) || (2000 + k.n) ELSE " + c + " END";
    }
    if (is_id_column(col.name) && col.name != "seller_id" && col.name != "account_id" &&
        col.name != "product_id" && col.name != "cash_session_id" && col.name != "origin_device") {
        return "CASE WHEN " + c + " IN (SELECT v FROM temp.template_ids) THEN " + c + " || '-' || k.n ELSE " + c +
               " END";
    }
    (void)table;
    return c;
}

// Copies the rows of each template once per generated sale: `pick` chooses
// the template of a copy from its number.
void generate_history(const std::string& path, const std::vector<Template>& templates, int sales, int others,
                      int other_sales, int days) {
    auto conn = open_db(path);
    exec(*conn, "PRAGMA synchronous=OFF");
    exec(*conn, "CREATE TEMP TABLE template_ids (v TEXT PRIMARY KEY)");
    for (const auto& t : kHistoryTables) {
        for (const auto& tpl : templates) {
            exec(*conn, "INSERT OR IGNORE INTO temp.template_ids SELECT id FROM " + t + " WHERE rowid > " +
                            std::to_string(tpl.from.at(t)) + " AND rowid <= " + std::to_string(tpl.to.at(t)) +
                            " AND typeof(id) = 'text'");
        }
    }
    // The copies: the measured commerce's first, the oldest first, then the
    // other commerces'; each over the `days` that end now.
    exec(*conn, "CREATE TEMP TABLE k (n INTEGER PRIMARY KEY, com TEXT, at TEXT, synced TEXT, session TEXT)");
    const int64_t total = static_cast<int64_t>(sales) + static_cast<int64_t>(others) * other_sales;
    const std::string year = std::to_string(days * 86400) + ".0";
    exec(*conn,
         "WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM c WHERE n < " + std::to_string(total - 1) +
             ") INSERT INTO temp.k SELECT n, "
             "CASE WHEN n < " + std::to_string(sales) + " THEN 'COM-1' ELSE 'COM-H' || ((n - " +
             std::to_string(sales) + ") % " + std::to_string(std::max(others, 1)) + ") END, "
             "strftime('%Y-%m-%dT%H:%M:%S', 'now', '-' || CAST(" + year + " * (1.0 - (CASE WHEN n < " +
             std::to_string(sales) + " THEN n * 1.0 / " + std::to_string(std::max(sales, 1)) + " ELSE (n - " +
             std::to_string(sales) + ") * 1.0 / " + std::to_string(std::max(total - sales, int64_t{1})) +
             " END)) + 120 AS INTEGER) || ' seconds'), "
             "CASE WHEN n % 100 = 99 THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%SZ', 'now') END, NULL FROM c");
    // One closed cash session a day: each copy's sale and cash movements
    // belong to the session of its day.
    exec(*conn, "UPDATE temp.k SET session = 'CS-D' || CAST(julianday('now') - julianday(at) AS INTEGER)");
    exec(*conn,
         "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, expected_cash, "
         "counted_cash, gap, opened_at, closed_at) SELECT DISTINCT session, 'COM-1', 'CAISSE-' || session, 'USR-O', "
         "'closed', 0, 0, 0, 0, substr(at, 1, 10) || 'T07:00:00+00:00', substr(at, 1, 10) || 'T20:00:00+00:00' "
         "FROM temp.k GROUP BY session");
    for (const auto& t : kHistoryTables) {
        const auto cols = columns_of(*conn, t);
        std::string names, exprs;
        for (const auto& col : cols) {
            if (!names.empty()) {
                names += ", ";
                exprs += ", ";
            }
            names += "\"" + col.name + "\"";
            exprs += copy_expression(t, col);
        }
        exec(*conn, "BEGIN");
        for (size_t i = 0; i < templates.size(); ++i) {
            // A sale in twenty is on credit (the second template).
            const std::string which = i == 0 ? "k.n % 20 <> 0" : "k.n % 20 = 0";
            exec(*conn, "INSERT INTO " + t + " (" + names + ") SELECT " + exprs + " FROM temp.k AS k, " + t +
                            " AS t WHERE " + which + " AND t.rowid > " + std::to_string(templates[i].from.at(t)) +
                            " AND t.rowid <= " + std::to_string(templates[i].to.at(t)) + " ORDER BY k.n");
        }
        exec(*conn, "COMMIT");
    }
    exec(*conn, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// ---- The measures ----------------------------------------------------------------

struct Figure {
    double rate = 0, p50 = 0, p99 = 0;
    int refused = 0;
    std::string load;
};

// `kConnections` connections each send `kPerConnection` requests that
// `make(connection, i)` describes (target and body).
Figure measure_writes(const ServerProgram& s,
                      const std::function<std::pair<std::string, std::string>(int, int)>& make) {
    Figure f;
    f.load = loadavg();
    std::vector<std::vector<double>> latencies(kConnections);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < kConnections; ++c) {
        threads.emplace_back([&, c] {
            HttpClient client(s.port());
            for (int i = 0; i < kPerConnection; ++i) {
                auto [target, body] = make(c, i);
                const auto t0 = Clock::now();
                std::string answer;
                const int status = client.post(target, body, s.cookie(), &answer);
                latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (status != 200) {
                    if (refused++ == 0) std::fprintf(stderr, "%s: %d %s\n", target.c_str(), status, answer.c_str());
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    f.rate = static_cast<double>(all.size()) / seconds;
    f.p50 = percentile(all, 0.50);
    f.p99 = percentile(all, 0.99);
    f.refused = refused.load();
    return f;
}

Figure measure_view(const ServerProgram& s, const std::string& target) {
    Figure f;
    f.load = loadavg();
    HttpClient client(s.port());
    std::vector<double> times;
    for (int i = 0; i < kViewRepeats + 2; ++i) {
        const auto t0 = Clock::now();
        std::string answer;
        const int status = client.request("GET", target, "", s.cookie(), &answer);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (status != 200) {
            if (f.refused++ == 0) std::fprintf(stderr, "%s: %d %s\n", target.c_str(), status, answer.c_str());
        }
        if (i >= 2) times.push_back(ms);  // two warm-up requests
    }
    f.p50 = percentile(times, 0.50);
    f.p99 = percentile(times, 1.0);
    return f;
}

using Figures = std::map<std::string, Figure>;

// Ids that the writes need, read from the database while the server runs.
std::vector<std::string> column_values(const std::string& path, const std::string& sql) {
    auto conn = open_db(path);
    std::vector<std::string> out;
    auto st = conn->prepare(sql);
    while (true) {
        auto row = st.step();
        check(row.has_value(), sql);
        if (!*row) break;
        out.push_back(st.text(0));
    }
    return out;
}

// One shop (fresh, or with its history) under one server program.
Figures measure_shop(const std::string& program, bool with_history, const std::string& label) {
    const int sales = env_int("HISTORY_BENCH_SALES", 200'000);
    const int others = env_int("HISTORY_BENCH_OTHERS", 19);
    const int other_sales = env_int("HISTORY_BENCH_OTHER_SALES", 42'106);
    const std::string dir = tarveno::bench::bench_temp_dir("history-bench");
    const std::string db = dir + "/bench.db";
    prepare_fixture(db, others);

    // The templates, written by the server program itself.
    std::vector<Template> templates(2);
    {
        ServerProgram s(program, db, dir);
        HttpClient client(s.port());
        auto conn = open_db(db);
        templates[0].from = rowid_marks(*conn);
        check(client.post("/api/ventes", sale_body(0), s.cookie()) == 200, "template sale");
        templates[0].to = templates[1].from = rowid_marks(*conn);
        std::string answer;
        check(client.post("/api/ventes", sale_body(3, ",\"client_id\":\"CLI-1\"", "Crédit client"), s.cookie(),
                          &answer) == 200,
              "template credit sale " + answer);
        const std::string credit = text_of(*conn, "SELECT id FROM customer_credits ORDER BY rowid DESC LIMIT 1");
        check(client.post("/api/credits/" + credit + "/paiements", R"({"amount":1000,"mode_label":"Espèces"})",
                          s.cookie(), &answer) == 200,
              "template credit payment " + answer);
        templates[1].to = rowid_marks(*conn);
    }
    {
        // The fresh shop opened a month ago and sells at the same pace.
        const auto t0 = Clock::now();
        if (with_history) {
            generate_history(db, templates, sales, others, other_sales, 365);
        } else {
            generate_history(db, templates, sales * 30 / 365, 0, 0, 30);
        }
        std::fprintf(stderr, "[%s] sales generated in %.1f s (%lld MB)\n", label.c_str(),
                     std::chrono::duration<double>(Clock::now() - t0).count(),
                     static_cast<long long>(std::filesystem::file_size(db) >> 20));
    }

    Figures out;
    {
        ServerProgram s(program, db, dir);
        // What the writes need: sales to cancel and to return, and one large
        // credit to pay in small parts.
        const int n = kConnections * kPerConnection;
        {
            HttpClient client(s.port());
            for (int i = 0; i < 2 * n; ++i) check(client.post("/api/ventes", sale_body(i % 1000), s.cookie()) == 200, "sale");
            std::string body = sale_body(0, ",\"client_id\":\"CLI-2\"", "Crédit client");
            check(client.post("/api/ventes", body, s.cookie()) == 200, "credit sale");
        }
        const auto to_cancel = column_values(db, "SELECT id FROM sales WHERE commerce_id='COM-1' AND state='Payée' "
                                                 "ORDER BY created_at DESC LIMIT " + std::to_string(2 * n));
        check(static_cast<int>(to_cancel.size()) == 2 * n, "sales to cancel");
        std::vector<std::string> return_lines;
        for (int i = n; i < 2 * n; ++i) {
            return_lines.push_back(column_values(db, "SELECT id FROM sale_items WHERE sale_id='" + to_cancel[i] +
                                                         "' LIMIT 1")[0]);
        }
        const std::string credit =
            column_values(db, "SELECT id FROM customer_credits WHERE client_id='CLI-2' ORDER BY rowid DESC LIMIT 1")[0];
        const std::string detail_id = to_cancel[0];

        out["sale"] = measure_writes(s, [&](int c, int) {
            return std::pair{std::string("/api/ventes"), sale_body(c * 3)};
        });
        out["return"] = measure_writes(s, [&](int c, int i) {
            const int k = n + c * kPerConnection + i;
            return std::pair{"/api/ventes/" + to_cancel[k] + "/retour",
                             R"({"items":[{"sale_item_id":")" + return_lines[k - n] + R"(","qty":1}]})"};
        });
        out["cancellation"] = measure_writes(s, [&](int c, int i) {
            return std::pair{"/api/ventes/" + to_cancel[c * kPerConnection + i] + "/annuler",
                             std::string(R"({"reason":"bench"})")};
        });
        out["quote"] = measure_writes(s, [&](int, int) {
            return std::pair{std::string("/api/devis"),
                             std::string(R"({"lines":[{"product_code":"C1","product_name":"Produit 1","qty":2,)"
                                         R"("unit_price":500},{"product_code":"C2","product_name":"Produit 2",)"
                                         R"("qty":1,"unit_price":700}]})")};
        });
        out["cash movement"] = measure_writes(s, [&](int c, int) {
            return std::pair{std::string("/api/caisse/mouvement"),
                             std::string(c % 2 ? R"({"movement_type":"Apport","amount":500})"
                                               : R"({"movement_type":"Sortie","amount":100,"detail":"monnaie"})")};
        });
        out["expense"] = measure_writes(s, [&](int, int) {
            return std::pair{std::string("/api/depenses"), std::string(R"({"label":"Eau","amount":100})")};
        });
        out["credit payment"] = measure_writes(s, [&](int, int) {
            return std::pair{"/api/credits/" + credit + "/paiements",
                             std::string(R"({"amount":1,"mode_label":"Espèces"})")};
        });
        out["stock adjustment"] = measure_writes(s, [&](int c, int i) {
            return std::pair{"/api/produits/P-" + std::to_string(100 + c) + "/stock",
                             R"({"qty":)" + std::to_string(1000 + i) + "}"};
        });

        out["sale list (first page)"] = measure_view(s, "/api/ventes");
        out["sale detail"] = measure_view(s, "/api/ventes/" + detail_id);
        out["dashboard"] = measure_view(s, "/api/tableau-de-bord");
        out["report, today"] = measure_view(s, "/api/rapports?periode=today");
        out["report, 30 days"] = measure_view(s, "/api/rapports?periode=30d");
        out["alerts"] = measure_view(s, "/api/alertes");
        out["global search"] = measure_view(s, "/api/recherche?q=Client%2012");
        out["customer list"] = measure_view(s, "/api/clients");
    }
    if (std::getenv("TARVENO_BENCH_KEEP")) {
        std::fprintf(stderr, "database kept in %s\n", dir.c_str());
    } else {
        std::filesystem::remove_all(dir);
    }
    return out;
}

const std::vector<std::string> kWrites = {"sale",    "return",         "cancellation",   "quote",
                                          "cash movement", "expense", "credit payment", "stock adjustment"};
const std::vector<std::string> kViews = {"sale list (first page)", "sale detail", "dashboard", "report, today",
                                         "report, 30 days", "alerts", "global search", "customer list"};

void print_program(const std::string& label, const Figures& fresh, const Figures& old) {
    std::printf("\n== %s ==\n", label.c_str());
    std::printf("%-24s %10s %8s %8s | %10s %8s %8s | %6s %6s  loadavg (fresh / history)\n", "write", "fresh/s",
                "p50 ms", "p99 ms", "history/s", "p50 ms", "p99 ms", "rate", "p99");
    for (const auto& w : kWrites) {
        const Figure& a = fresh.at(w);
        const Figure& b = old.at(w);
        std::printf("%-24s %10.1f %8.2f %8.2f | %10.1f %8.2f %8.2f | %6.2f %6.2f  %s / %s%s\n", w.c_str(), a.rate,
                    a.p50, a.p99, b.rate, b.p50, b.p99, b.rate / a.rate, b.p99 / a.p99, a.load.c_str(),
                    b.load.c_str(), (a.refused || b.refused) ? "  (refused answers)" : "");
    }
    std::printf("%-24s %10s %8s | %10s %8s | %6s  loadavg (fresh / history)\n", "view", "fresh p50", "max",
                "hist p50", "max", "ratio");
    for (const auto& v : kViews) {
        const Figure& a = fresh.at(v);
        const Figure& b = old.at(v);
        std::printf("%-24s %10.2f %8.2f | %10.2f %8.2f | %6.2f  %s / %s%s\n", v.c_str(), a.p50, a.p99, b.p50,
                    b.p99, b.p50 / a.p50, a.load.c_str(), b.load.c_str(),
                    (a.refused || b.refused) ? "  (refused answers)" : "");
    }
    std::fflush(stdout);
}

void BM_History(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::pair<std::string, std::string>> programs;
        if (const char* baseline = std::getenv("HISTORY_BENCH_BASELINE")) programs.emplace_back("baseline", baseline);
        programs.emplace_back("this build", TARVENO_SERVER_BIN);
        std::map<std::string, std::pair<Figures, Figures>> all;
        for (const auto& [label, program] : programs) {
            Figures fresh = measure_shop(program, false, label + ", fresh");
            Figures old = measure_shop(program, true, label + ", history");
            print_program(label + " (" + program + ")", fresh, old);
            all[label] = {std::move(fresh), std::move(old)};
        }
        if (all.size() == 2) {
            const auto& before = all.at("baseline");
            const auto& after = all.at("this build");
            std::printf("\n== this build / baseline, with history (rates: higher is better; times: lower) ==\n");
            for (const auto& w : kWrites) {
                std::printf("%-24s rate %6.2f  p99 %6.2f\n", w.c_str(),
                            after.second.at(w).rate / before.second.at(w).rate,
                            after.second.at(w).p99 / before.second.at(w).p99);
            }
            for (const auto& v : kViews) {
                std::printf("%-24s time %6.2f\n", v.c_str(), after.second.at(v).p50 / before.second.at(v).p50);
            }
        }
        state.SetIterationTime(1);
    }
}
BENCHMARK(BM_History)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
