#include "tests/server/views/views_fixture.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/base/dates.hpp"
#include "server/db_pool.hpp"
#include "core/base/json.hpp"
#include "core/base/migrations.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::testing {

ViewsTest::ViewsTest() {
    std::string file = dir_.file("views.db");
    copy_migrated_database(file);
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
