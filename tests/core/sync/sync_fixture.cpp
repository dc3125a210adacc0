/*
 * Fills the test database with its base rows, then runs SQL and reads results back for the tests.
 * SQL errors become exceptions, which also work in the constructor and in helpers that return a
 * value, where GoogleTest's ASSERT macros cannot be used.
 */
#include "tests/core/sync/sync_fixture.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tarveno::testing {

namespace {
// Two commerces, one account (with password and PIN data that no capture may
// read) and a known device id.
constexpr const char* kBaseRows = R"SQL(
UPDATE sync_state SET device_id = '0123456789abcdef0123456789abcdef' WHERE id = 1;
INSERT INTO commerces (id, name, currency, color, initials, created_at, join_code, updated_at, country_code)
  VALUES ('COM-1', 'Boutique Awa', 'GNF', '#d2592f', 'BA', '2026-01-01T08:00:00+00:00', 'K7P2QX',
          '2026-01-01T08:00:00+00:00', 'GN');
INSERT INTO commerces (id, name, currency, created_at) VALUES ('COM-2', 'Quincaillerie Sow', 'XOF',
  '2026-01-02T08:00:00+00:00');
INSERT INTO accounts (id, phone, email, name, password_hash, pin_hash, created_at, updated_at)
  VALUES ('ACC-1', '620000001', NULL, 'Awa Diallo', '$argon2id$secret', '$argon2id$pin',
          '2026-01-01T08:00:00+00:00', '2026-01-01T08:00:00+00:00');
)SQL";
}  // namespace

SyncFixture::SyncFixture() {
    exec(kBaseRows);
}

void SyncFixture::exec(const std::string& sql) {
    auto r = conn().exec(sql);
    if (!r) throw std::runtime_error("SQL: " + r.error().text);
}

// Rows sharing one created_at are ordered by id, so the result is the same on each run.
std::vector<sync::PendingOp> SyncFixture::all_ops() {
    std::vector<sync::PendingOp> ops;
    db::Stmt st = conn().prepare(
        "SELECT id, commerce_id, entity_type, entity_id, operation, payload, origin_device, created_at FROM "
        "sync_operations ORDER BY created_at, id");
    while (true) {
        // A step has three outcomes: an error, false once the rows are exhausted, or true with a
        // row to read.
        auto row = st.step();
        if (!row) throw std::runtime_error("SQL: " + row.error().text);
        if (!*row) break;
        // The values follow both the SELECT's column order and PendingOp's field order, so the
        // three must change together. Payload and origin device may be NULL.
        ops.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.opt_text(5),
                       st.opt_text(6), st.text(7)});
    }
    return ops;
}

// Gives -1 when the query yields no value, which a COUNT cannot return.
int64_t SyncFixture::count(const std::string& sql) {
    auto r = db::query_i64(conn(), sql);
    if (!r) throw std::runtime_error("SQL: " + r.error().text);
    return r->value_or(-1);
}

// A missing value reads as "<null>", distinct from an empty string.
std::string SyncFixture::text(const std::string& sql) {
    auto r = db::query_text(conn(), sql);
    if (!r) throw std::runtime_error("SQL: " + r.error().text);
    return r->value_or("<null>");
}

}  // namespace tarveno::testing
