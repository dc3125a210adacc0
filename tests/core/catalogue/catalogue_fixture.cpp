/*
 * Fills a test database before each test and gives the tests short ways to write rows and read
 * single values back. SetUp writes two commerces, then four accounts with one membership each,
 * then builds contexts in memory with the same ids, so that a context handed to the code under
 * test matches real rows. The helpers all work on the connection given by conn(). A statement that
 * fails in them throws, and GoogleTest reports that as a failure of the running test.
 */
#include "tests/core/catalogue/catalogue_fixture.hpp"

#include <stdexcept>

#include "tests/support/auth_fixture.hpp"

namespace tarveno::testing {

namespace {
// The last field is the same text for both commerces and differs from the names SetUp writes, so
// it cannot tell them apart.
MemberContext member(const std::string& account, const std::string& membership, const std::string& commerce,
                     const std::string& role, const std::string& name) {
    return MemberContext{account, membership, commerce, role, name, "Boutique"};
}
}  // namespace

void CatalogueTest::SetUp() {
    exec("UPDATE sync_state SET device_id = '00000000000000000000000000000000' WHERE id = 1");
    add_commerce(conn(), "COM-1", "Boutique Une");
    add_commerce(conn(), "COM-2", "Boutique Deux");
    add_account(conn(), "USR-O", "Awa", std::nullopt);
    add_account(conn(), "USR-K", "Kadi", std::nullopt);
    add_account(conn(), "USR-V", "Victor", std::nullopt);
    add_account(conn(), "USR-X", "Xavier", std::nullopt);
    // These ids and roles are repeated by hand in the contexts below; change both together, or a
    // context will no longer match its membership row.
    add_membership(conn(), "MBR-O", "USR-O", "COM-1", "Propriétaire");
    add_membership(conn(), "MBR-K", "USR-K", "COM-1", "Gestionnaire de stock");
    add_membership(conn(), "MBR-V", "USR-V", "COM-1", "Vendeur");
    add_membership(conn(), "MBR-X", "USR-X", "COM-2", "Propriétaire");
    owner = member("USR-O", "MBR-O", "COM-1", "Propriétaire", "Awa");
    keeper = member("USR-K", "MBR-K", "COM-1", "Gestionnaire de stock", "Kadi");
    seller = member("USR-V", "MBR-V", "COM-1", "Vendeur", "Victor");
    other = member("USR-X", "MBR-X", "COM-2", "Propriétaire", "Xavier");
}

std::string CatalogueTest::add_product(const std::string& id, const std::string& code, double stock,
                                       const std::string& commerce, bool active, bool tracked) {
    // Both dates are a fixed past stamp, which lets a test see whether a later write moved
    // updated_at.
    auto r = db::execute(conn(),
                         "INSERT INTO products (id, commerce_id, code, name, stock, cost, price, active, "
                         "suivi_stock, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 100.0, 150.0, ?6, ?7, "
                         "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
                         id, commerce, code, "Produit " + code, stock, active ? 1 : 0, tracked ? 1 : 0);
    if (!r) throw std::runtime_error("product: " + r.error().text);
    return id;
}

void CatalogueTest::add_variant(const std::string& id, const std::string& product_id, const std::string& value,
                                std::optional<double> stock, int sort_order) {
    // The product's own stock is not touched, so the caller gives the product the sum of its
    // variants, such as 5 for variants of 2 and 3.
    auto r = db::execute(conn(),
                         "INSERT INTO product_variants (id, product_id, value, stock, sort_order) "
                         "VALUES (?1, ?2, ?3, ?4, ?5)",
                         id, product_id, value, stock, sort_order);
    if (!r) throw std::runtime_error("variant: " + r.error().text);
}

int64_t CatalogueTest::count(const std::string& sql) {
    auto r = db::query_i64(conn(), sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().text);
    // An empty result gives -1, which a COUNT cannot return.
    return r->value_or(-1);
}

double CatalogueTest::number(const std::string& sql) {
    db::Stmt st = conn().prepare(sql);
    auto row = st.step();
    // A failed step and an empty result both throw here, so the value is read only from an
    // existing row.
    if (!row || !*row) throw std::runtime_error("no row: " + sql);
    return st.f64(0);
}

std::string CatalogueTest::text(const std::string& sql) {
    auto r = db::query_text(conn(), sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().text);
    return r->value_or("<null>");
}

void CatalogueTest::exec(const std::string& sql) {
    auto r = conn().exec(sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().text);
}

}  // namespace tarveno::testing
