// tests/core/sales/sales_fixture.hpp
// A migrated database with one shop (GNF) and its neighbour: an owner with
// an open cash session, a seller, products with units and variants, a bank
// and a cash account, customers, all written directly with SQL.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/sales/types.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno::testing {

class SalesTest : public ::testing::Test {
  protected:
    void SetUp() override;
    db::Connection& conn() { return db_.conn(); }
    void exec(const std::string& sql);
    int64_t count(const std::string& sql);
    double number(const std::string& sql);
    std::string text(const std::string& sql);

    // One line of `qty` × `price` of a product.
    static sales::SaleItemInput item(const std::string& product_id, double qty, double price);
    static sales::SalePaymentInput pay(const std::string& label, double amount,
                                         std::optional<std::string> account = std::nullopt);
    // A sale of the given lines paid by the given payments.
    static sales::CreateSaleInput sale(std::vector<sales::SaleItemInput> items,
                                         std::vector<sales::SalePaymentInput> payments, double discount = 0);

    TestDb db_;
    MemberContext owner{"USR-O", "MBR-O", "COM-1", "Propriétaire", "Awa", "Boutique"};
    MemberContext seller{"USR-V", "MBR-V", "COM-1", "Vendeur", "Victor", "Boutique"};
    MemberContext other{"USR-X", "MBR-X", "COM-2", "Propriétaire", "Xavier", "Autre"};
};

}  // namespace tarveno::testing
