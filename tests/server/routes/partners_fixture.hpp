// tests/server/routes/partners_fixture.hpp
// The customer, supplier, credit, debt and purchase routes on the real HTTP
// stack: one local commerce (GNF unless told), members of several roles with
// local sessions, and helpers that write the rows a test starts from.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/support/route_test.hpp"

namespace tarveno::testing {

class PartnersRoutes : public RouteTest {
  protected:
    void SetUp() override;

    // A member of C1 (or another commerce) with a local session.
    HeaderList member(const std::string& account, const std::string& role, const std::string& commerce = "C1");
    // A new local session of a member made by member() (the old one ends when
    // the member's overrides change).
    HeaderList session_again(const std::string& account, const std::string& role,
                             const std::string& commerce = "C1");

    void set_currency(const std::string& currency, const std::string& commerce = "C1");
    // A customer, a sale with its credit (remaining = initial), a treasury
    // account, a product, a supplier and a debt, written directly.
    void add_client(const std::string& id, const std::string& name, const std::string& commerce = "C1");
    void add_credit(const std::string& id, const std::string& client, double initial,
                    const std::string& sale_ref = "VTE-5AK-0001", const std::string& commerce = "C1");
    void add_account(const std::string& id, double balance, const std::string& commerce = "C1",
                     bool active = true);
    void open_session(const std::string& id, const std::string& seller, double fund,
                      const std::string& commerce = "C1");
    void add_product(const std::string& id, const std::string& name, double stock = 0, bool tracked = true,
                     const std::string& commerce = "C1");
    void add_supplier(const std::string& id, const std::string& name, const std::string& commerce = "C1");
    void add_debt(const std::string& id, const std::string& supplier, double initial,
                  const std::optional<std::string>& purchase = std::nullopt, const std::string& commerce = "C1");

    HeaderList owner;
};

}  // namespace tarveno::testing
