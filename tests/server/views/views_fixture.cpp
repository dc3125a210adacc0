#include "views_fixture.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "dates.hpp"
#include "db_pool.hpp"
#include "json.hpp"
#include "migrations.hpp"
#include "view_indexes.hpp"

namespace tarveno::testing {

namespace {

// Migrating a database takes about a second under the sanitizers, and every
// test runs in a process of its own; the migrated file is therefore made
// once per build, kept in the temporary directory, and copied.
std::filesystem::path migrated_template() {
    // Keyed by the schema's text and by this build of the tests (the runner's
    // own code may change between builds), so a stale file is never used.
    std::error_code ec;
    auto built = std::filesystem::last_write_time("/proc/self/exe", ec).time_since_epoch().count();
    size_t h = std::hash<std::string_view>{}(kViewIndexesSql) ^ static_cast<size_t>(built);
    for (const MigrationStep& step : core_migrations())
        h = h * 1099511628211u ^ std::hash<std::string_view>{}(step.name) ^
            std::hash<std::string_view>{}(step.sql);
    auto path =
        std::filesystem::temp_directory_path() / ("tarveno-views-schema-" + std::to_string(h) + ".db");
    if (std::filesystem::exists(path)) return path;
    auto tmp = path;
    tmp += "." + std::to_string(::getpid()) + ".tmp";
    {
        auto conn = open_pooled_connection(tmp.string());
        if (!conn) throw std::runtime_error(conn.error().text);
        auto r = run_core_migrations(**conn);
        if (!r) throw std::runtime_error("migrations: " + r.error().text);
        auto indexes = (*conn)->exec(kViewIndexesSql);
        if (!indexes) throw std::runtime_error(indexes.error().text);
        // One self-contained file: no write-ahead log beside it.
        (void)(*conn)->exec("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;");
    }
    std::filesystem::rename(tmp, path);
    // Files of earlier builds are not needed any more.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("tarveno-views-schema-") && name.ends_with(".db") && entry.path() != path)
            std::filesystem::remove(entry.path(), ec);
    }
    return path;
}

}  // namespace

ViewsTest::ViewsTest() {
    std::string file = dir_.file("views.db");
    std::filesystem::copy_file(migrated_template(), file);
    auto conn = open_pooled_connection(file);
    if (!conn) throw std::runtime_error(conn.error().text);
    conn_ = std::move(*conn);
    // Fixtures store values that the money-grid checks would refuse (texts in
    // number columns, infinities) to prove that the readers refuse them.
    // Rows that point at missing rows (a gone account or category) are part
    // of what the views must survive.
    sql("PRAGMA ignore_check_constraints = ON");
    sql("PRAGMA foreign_keys = OFF");
    sql("INSERT INTO accounts (id, email, name) VALUES ('A1', 'alice@example.com', 'Alice'),"
        " ('A2', 'bob@example.com', 'Bob'), ('A3', NULL, 'Sans Mail')");
    sql("INSERT INTO commerces (id, name, join_code) VALUES ('C1', 'Boutique Une', 'JOIN-1'),"
        " ('C2', 'Autre Commerce', 'JOIN-2')");
    sql("INSERT INTO memberships (id, account_id, commerce_id, role) VALUES"
        " ('M1', 'A1', 'C1', 'Propriétaire'), ('M2', 'A2', 'C2', 'Propriétaire'), ('M3', 'A3', 'C1', "
        "'Vendeur')");
}

ViewsTest::~ViewsTest() {
    set_clock_for_tests({});
}

void ViewsTest::sql(std::string_view text) {
    auto r = conn().exec(text);
    ASSERT_TRUE(r) << r.error().text << "\n" << text;
}

std::string text_of(const nlohmann::json& value) {
    return dump_json(value);
}

}  // namespace tarveno::testing
