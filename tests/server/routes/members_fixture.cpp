/*
 * Builds the world in which the staff route tests run: a server whose cloud client points at the
 * fake cloud, two commerces, four members and a local session for each of them. SetUp installs the
 * in-memory vault and creates the cloud user, but the server exists only once start has run, so
 * add_member and link_c1, which borrow connections from its pool, must come after it. One key ties
 * the rows together: "V" gives USR-V, MBR-V and the session loc-V.
 */
#include "tests/server/routes/members_fixture.hpp"

#include "core/auth/member_context.hpp"
#include "server/cloud/link.hpp"
#include "server/routes/guards.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/cloud_fixture.hpp"

namespace tarveno::testing {

void MembersRoutesTest::SetUp() {
    set_vault_backend_for_tests(vault);
    cloud_user = cloud.add_user("awa@example.com", "secret-1");
}

void MembersRoutesTest::TearDown() {
    // The server is destroyed while the vault override is still installed, so it never runs with
    // the override gone.
    server.reset();
    set_vault_backend_for_tests(nullptr);
}

void MembersRoutesTest::start(bool local) {
    TestServerOptions o;
    o.local = local;
    o.cloud = CloudFacts{cloud.url(), false};
    o.cloud_client = std::make_shared<CloudClient>(client_for(cloud));
    start_server(std::move(o));
    auto lease = server->state().pool->acquire_connection();
    add_commerce(*lease, "C1", "Boutique Awa");
    add_commerce(*lease, "C2", "Boutique Zoé");
    // Gives the connection back before add_member takes one of its own, so this thread never holds
    // two at once.
    lease = {};
    add_member("O", "Propriétaire", "C1", "awa@example.com");
    add_member("A", "Administrateur", "C1", "binta@example.com");
    add_member("V", "Vendeur", "C1", "victor@example.com");
    add_member("Z", "Propriétaire", "C2", "zoe@example.com");
}

void MembersRoutesTest::add_member(const std::string& key, const std::string& role,
                                   const std::string& commerce, const std::optional<std::string>& email,
                                   const std::optional<std::string>& pin) {
    auto lease = server->state().pool->acquire_connection();
    // Password and phone stay unset, and so does the PIN by default; such a member gets in through
    // the session made below.
    add_account(*lease, "USR-" + key, "Nom " + key, pin, std::nullopt, std::nullopt, email);
    add_membership(*lease, "MBR-" + key, "USR-" + key, commerce, role);
    local_session("loc-" + key,
                  MemberContext{"USR-" + key, "MBR-" + key, commerce, role, "Nom " + key, "Boutique"});
}

HeaderList MembersRoutesTest::as(const std::string& key) {
    return bearer("loc-" + key);
}

std::string MembersRoutesTest::link_c1() {
    std::string token = cloud.issue_refresh_token(cloud_user);
    auto lease = server->state().pool->acquire_connection();
    save_cloud_link(*lease, "C1", "awa@example.com", token);
    return token;
}

void insert_local_session_for_tests(AppState& state, const std::string& token, const std::string& account_id,
                                    const std::string& membership_id, const std::string& commerce_id,
                                    const std::string& role) {
    EXPECT_TRUE(insert_local_session(
        state, token, MemberContext{account_id, membership_id, commerce_id, role, account_id, "Boutique"}))
        << "no membership " << membership_id;
}

bool is_internal_error(const HttpResponse& r) {
    return r.status == 500 &&
           r.body.starts_with("Erreur interne du serveur. Référence à communiquer au support : ");
}

}  // namespace tarveno::testing
