/*
 * Seeds a test database with two shops and their members, then offers short helpers to run SQL,
 * read a single value and add treasury accounts. The constructor loads the seed rows, so they are
 * in place before a test body runs. Every helper goes through conn() and turns a failed statement
 * into std::runtime_error, which spares tests from checking results themselves.
 */
#include "tests/core/cash/cash_fixture.hpp"

#include <stdexcept>

namespace tarveno::testing {

namespace {
// Memberships come last because they refer to the account and commerce ids inserted above. COM-1
// has four members in three roles, while COM-2 has only an owner, ACC-E, who has no membership in
// COM-1.
constexpr const char* kRows = R"SQL(
INSERT INTO commerces (id, name, currency, created_at) VALUES ('COM-1', 'Boutique', 'GNF', '2026-01-01T00:00:00+00:00');
INSERT INTO commerces (id, name, currency, created_at) VALUES ('COM-2', 'Épicerie', 'EUR', '2026-01-01T00:00:00+00:00');
INSERT INTO accounts (id, name, created_at, updated_at) VALUES
  ('ACC-O', 'Awa Diallo', '2026-01-01', '2026-01-01'), ('ACC-C', 'Binta Sow', '2026-01-01', '2026-01-01'),
  ('ACC-D', 'Demba Ba', '2026-01-01', '2026-01-01'), ('ACC-V', 'Victor', '2026-01-01', '2026-01-01'),
  ('ACC-E', 'Eva', '2026-01-01', '2026-01-01');
INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, created_at) VALUES
  ('MBR-O', 'ACC-O', 'COM-1', 'Propriétaire', 'Actif', '2026-01-01'),
  ('MBR-C', 'ACC-C', 'COM-1', 'Caissier', 'Actif', '2026-01-01'),
  ('MBR-D', 'ACC-D', 'COM-1', 'Caissier', 'Actif', '2026-01-01'),
  ('MBR-V', 'ACC-V', 'COM-1', 'Vendeur', 'Actif', '2026-01-01'),
  ('MBR-E', 'ACC-E', 'COM-2', 'Propriétaire', 'Actif', '2026-01-01');
)SQL";
}  // namespace

CashTest::CashTest() {
    exec(kRows);
}

void CashTest::exec(const std::string& sql) {
    auto r = conn().exec(sql);
    if (!r) throw std::runtime_error("SQL: " + r.error().text + " in " + sql);
}

int64_t CashTest::count(const std::string& sql) {
    auto r = db::query_i64(conn(), sql);
    if (!r) throw std::runtime_error("SQL: " + r.error().text + " in " + sql);
    // An absent value becomes -1, which keeps it distinct from a real count of 0.
    return r->value_or(-1);
}

double CashTest::real(const std::string& sql) {
    db::Stmt st = conn().prepare(sql);
    auto row = st.step();
    // A failed step and an empty result both throw here with the same message, which carries no
    // database error text.
    if (!row || !*row) throw std::runtime_error("no row: " + sql);
    return st.f64(0);
}

std::string CashTest::text(const std::string& sql) {
    auto r = db::query_text(conn(), sql);
    if (!r) throw std::runtime_error("SQL: " + r.error().text + " in " + sql);
    // The marker keeps an absent value distinct from an empty string.
    return r->value_or("<null>");
}

std::string CashTest::add_account(const MemberContext& who, const std::string& id, double balance,
                                  const std::string& title, bool active) {
    // Only the commerce id is taken from who; its role is not checked. The balance is written
    // straight into the row, with no matching movement recorded, and the type is always 'bank'
    // with as_payment set to 1.
    auto r = db::execute(conn(),
                         "INSERT INTO treasury_accounts (id, commerce_id, title, type, balance, active, as_payment, "
                         "created_at, updated_at) VALUES (?1, ?2, ?3, 'bank', ?4, ?5, 1, '2026-01-01', "
                         "'2026-01-01')",
                         id, who.commerce_id, title, balance, static_cast<int64_t>(active ? 1 : 0));
    if (!r) throw std::runtime_error("account: " + r.error().text);
    return id;
}

}  // namespace tarveno::testing
