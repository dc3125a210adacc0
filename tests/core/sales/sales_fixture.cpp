/*
 * Seeds a fresh database for each sales test and gives the tests short helpers to query it and to
 * build sale requests. SetUp writes two shops and their rows through the same connection that
 * exec, count, number and text use, so a test sees the seeded rows and its own writes together.
 * The item, pay and sale builders touch no database: they only fill the input structs.
 */
#include "tests/core/sales/sales_fixture.hpp"

#include "tests/support/auth_fixture.hpp"

namespace tarveno::testing {

void SalesTest::SetUp() {
    add_commerce(conn(), "COM-1", "Boutique");
    add_commerce(conn(), "COM-2", "Autre");
    // No WHERE clause, so both shops get GNF; it has to follow the two inserts, or it would update
    // no row.
    exec("UPDATE commerces SET currency='GNF'");
    add_account(conn(), "USR-O", "Awa", std::nullopt);
    add_account(conn(), "USR-V", "Victor", std::nullopt);
    add_account(conn(), "USR-X", "Xavier", std::nullopt);
    add_membership(conn(), "MBR-O", "USR-O", "COM-1", "Propriétaire");
    add_membership(conn(), "MBR-V", "USR-V", "COM-1", "Vendeur");
    add_membership(conn(), "MBR-X", "USR-X", "COM-2", "Propriétaire");
    // The rows come in contrasting cases: P-RIZ alone has a cost, P-LIB has suivi_stock off, V-2
    // has a NULL stock beside V-1 with 3, and TA-OFF is inactive. The COM-2 rows let a test reach
    // for another shop's data.
    exec(R"sql(
INSERT INTO products (id, commerce_id, code, name, base_unit, stock, cost, price) VALUES
  ('P-RIZ', 'COM-1', 'RIZ', 'Riz', 'kg', 100, 50, 100),
  ('P-SUC', 'COM-1', 'SUC', 'Sucre', 'kg', 10, 0, 200),
  ('P-TIS', 'COM-1', 'TIS', 'Tissu', 'm', 10, 0, 300),
  ('P-LIB', 'COM-1', 'LIB', 'Service', 'pièce', 0, 0, 0),
  ('P-FOR', 'COM-2', 'FOR', 'Étranger', 'kg', 10, 0, 100);
UPDATE products SET suivi_stock = 0 WHERE id = 'P-LIB';
INSERT INTO product_units (id, product_id, name, factor) VALUES ('U-1', 'P-RIZ', 'carton', 12);
INSERT INTO product_variants (id, product_id, value, stock) VALUES ('V-1', 'P-TIS', 'rouge', 3), ('V-2', 'P-TIS', 'bleu', NULL);
INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at)
  VALUES ('CS-1', 'COM-1', 'CAI-1', 'USR-O', 'open', 1000, '2026-01-01T00:00:00+00:00');
INSERT INTO treasury_accounts (id, commerce_id, title, type, balance, active, as_payment, created_at) VALUES
  ('TA-BANK', 'COM-1', 'Banque', 'bank', 0, 1, 1, '2026-01-01 00:00:00'),
  ('TA-CASH', 'COM-1', 'Espèces', 'cash', 0, 1, 1, '2026-01-01 00:00:01'),
  ('TA-OFF', 'COM-1', 'Fermé', 'bank', 0, 0, 1, '2026-01-01 00:00:02'),
  ('TA-FOR', 'COM-2', 'Banque', 'bank', 0, 1, 1, '2026-01-01 00:00:03');
INSERT INTO clients (id, commerce_id, name, credit_limit) VALUES
  ('CL-1', 'COM-1', 'Fanta', 0), ('CL-2', 'COM-1', 'Moussa', 50000), ('CL-X', 'COM-2', 'Autre', 0);
)sql");
}

void SalesTest::exec(const std::string& sql) {
    auto r = conn().exec(sql);
    // A fatal assertion only leaves exec itself, so the caller runs on after a failed statement.
    ASSERT_TRUE(r) << r.error().text << "\n" << sql;
}

int64_t SalesTest::count(const std::string& sql) {
    auto r = db::query_i64(conn(), sql);
    EXPECT_TRUE(r) << sql;
    // An empty result gives -1 without failing the test; only a query error does that.
    return r ? r->value_or(-1) : -1;
}

double SalesTest::number(const std::string& sql) {
    db::Stmt st = conn().prepare(sql);
    auto row = st.step();
    // Unlike count, a query without a row fails the test here too.
    EXPECT_TRUE(row && *row) << sql;
    return (row && *row) ? st.f64(0) : -1;
}

std::string SalesTest::text(const std::string& sql) {
    auto r = db::query_text(conn(), sql);
    EXPECT_TRUE(r) << sql;
    return (r && r->has_value()) ? **r : std::string("<null>");
}

sales::SaleItemInput SalesTest::item(const std::string& product_id, double qty, double price) {
    sales::SaleItemInput i;
    i.product_id = product_id;
    // Derived from the id, as in C-P-RIZ, so it differs from the seeded code RIZ.
    i.product_code = "C-" + product_id;
    i.product_name = "N-" + product_id;
    i.qty = qty;
    i.unit_price = price;
    return i;
}

sales::SalePaymentInput SalesTest::pay(const std::string& label, double amount, std::optional<std::string> account) {
    // The struct takes the account first, though the parameter comes last.
    return sales::SalePaymentInput{std::move(account), label, amount};
}

sales::CreateSaleInput SalesTest::sale(std::vector<sales::SaleItemInput> items,
                                         std::vector<sales::SalePaymentInput> payments, double discount) {
    sales::CreateSaleInput in;
    in.items = std::move(items);
    in.payments = std::move(payments);
    in.discount = discount;
    return in;
}

}  // namespace tarveno::testing
