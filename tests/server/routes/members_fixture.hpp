// tests/server/routes/members_fixture.hpp
// Fixture of the member, device and workstation route tests: the real HTTP
// stack in local mode with a cloud client aimed at the fake cloud, two
// commerces with their staff, local sessions made directly in the session map
// (no PIN sign-in, so no Argon2 in the set-up) and an in-memory credential store.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/cloud/vault.hpp"
#include "tests/support/memory_vault.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/route_test.hpp"

namespace tarveno::testing {

class MembersRoutesTest : public RouteTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the server (local mode unless told otherwise) and writes the staff:
    // C1: O owner, A administrator, V seller (e-mail victor@example.com);
    // C2: Z owner. Each has a local session "loc-<key>".
    void start(bool local = true);

    // The local session of a member of C1 (or C2 for "Z").
    HeaderList as(const std::string& key);
    void add_member(const std::string& key, const std::string& role, const std::string& commerce,
                    const std::optional<std::string>& email, const std::optional<std::string>& pin = {});
    // Links C1 to the cloud: a refresh token of the cloud user of the owner.
    std::string link_c1();

    FakeCloud cloud;
    std::string cloud_user;
    std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
};

// Puts a local session of an account straight into the server's session map.
void insert_local_session_for_tests(AppState& state, const std::string& token, const std::string& account_id,
                                    const std::string& membership_id, const std::string& commerce_id,
                                    const std::string& role = "Vendeur");

// True when the body is the internal-error answer with a support reference.
bool is_internal_error(const HttpResponse& r);

}  // namespace tarveno::testing
