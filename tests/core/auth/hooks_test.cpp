/*
 * Calls permission checks, secret hashing and PIN format checks through the default hook table and
 * compares the results with what the auth module should give, on a fresh database holding one
 * Vendeur membership.
 */
#include <gtest/gtest.h>

#include "core/auth/credentials.hpp"
#include "core/auth/hooks.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using testing::add_account;
using testing::add_commerce;
using testing::add_membership;

TEST(AuthHooks, DefaultSlotsUseThisModule) {
    // auth_hooks() returns a reference to a shared table, so its content is copied here and put
    // back at the end for later tests.
    AuthHooks saved = auth_hooks();
    auth_hooks() = default_auth_hooks();
    testing::TestDb db;
    add_commerce(db.conn(), "COM-1", "Boutique");
    add_account(db.conn(), "USR-1", "Awa", std::nullopt);
    add_membership(db.conn(), "MBR-1", "USR-1", "COM-1", "Vendeur");
    auto r = auth_hooks().require_permission(db.conn(), "MBR-1", "Vendeur", PermissionKey::CancelSale);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Permission « annuler_vente » refusée pour le rôle « Vendeur »");
    EXPECT_TRUE(auth_hooks().require_permission(db.conn(), "MBR-1", "Vendeur", PermissionKey::CreateSale));
    auto h = auth_hooks().hash_secret("12345678");
    ASSERT_TRUE(h);
    EXPECT_TRUE(verify_secret(*h, "12345678"));
    EXPECT_FALSE(auth_hooks().check_pin_format("1234567", "Administrateur"));
    auth_hooks() = saved;
}

}  // namespace
}  // namespace tarveno
