/*
 * Creates the schema_version table when absent; its primary key lets each version be recorded
 * once, and running it again keeps the rows already there.
 */
#include "migrations.hpp"

namespace tarveno {

const std::vector<MigrationStep>& core_migrations() {
    static const std::vector<MigrationStep> steps;
    return steps;
}

Status run_core_migrations(db::Connection& conn) {
    return conn.exec(
        "CREATE TABLE IF NOT EXISTS schema_version (version TEXT NOT NULL PRIMARY KEY, applied_at TEXT NOT "
        "NULL "
        "DEFAULT (datetime('now')))");
}

Status round_money_columns_migration(db::Connection& conn) {
    return {};
}

}  // namespace tarveno
