/*
 * Checks how a member changes their own PIN and how a manager sets a provisional one for somebody
 * else. The fixture fills two commerces with three accounts and replaces the global capture hook
 * with one that records its calls and can be told to fail. Tests then compare the stored PIN
 * columns before and after a call, and the recorded captures where these matter. A refused or
 * failed change must leave the stored PIN as it was. A last test, outside the fixture, goes
 * through the default auth hooks instead of calling the functions directly.
 */
#include <gtest/gtest.h>

#include "core/auth/credentials.hpp"
#include "tests/support/auth_fixture.hpp"
#include "core/auth/hooks.hpp"
#include "core/commerce/capture_hooks.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using testing::add_account;
using testing::add_commerce;
using testing::add_membership;

class PinChange : public ::testing::Test {
  protected:
    // The accounts differ on purpose: USR-O is an owner with a PIN of 8 digits, USR-V a seller
    // without a PIN, and USR-X belongs to COM-2 only.
    void SetUp() override {
        auto& c = db.conn();
        add_commerce(c, "COM-1", "Boutique");
        add_commerce(c, "COM-2", "Dépôt");
        add_account(c, "USR-O", "Oumou", "12345678");
        add_membership(c, "MBR-O", "USR-O", "COM-1", "Propriétaire");
        add_account(c, "USR-V", "Victor", std::nullopt);
        add_membership(c, "MBR-V", "USR-V", "COM-1", "Vendeur");
        add_account(c, "USR-X", "Xavier", "111111");
        add_membership(c, "MBR-X", "USR-X", "COM-2", "Caissier");
        // The hooks are shared by the whole process, so the previous set is kept and put back in
        // TearDown. The lambda holds this and must not outlive the fixture.
        saved = capture_hooks();
        capture_hooks().capture_account = [this](db::Connection&, const std::string& commerce,
                                                 const std::string& account,
                                                 const std::string& at) -> Status {
            // Recorded before the failure is returned, so a refused capture also leaves its entry.
            captured.push_back(commerce + "/" + account);
            if (fail_capture) return fail(CoreError::database(1, "capture refusée"));
            return {};
        };
    }
    void TearDown() override { capture_hooks() = saved; }
    struct Pin {
        std::optional<std::string> hash;
        int64_t provisional;
        std::optional<std::string> scope;
    };
    // Reads the columns straight from the table, so the tests see what was stored and not what a
    // call reported. Parameters are numbered from 1, result columns from 0.
    Pin pin_of(const std::string& account) {
        auto st = db.conn().prepare(
            "SELECT pin_hash, pin_provisoire, pin_scope_commerce FROM accounts WHERE id=?1");
        st.bind(1, account);
        EXPECT_TRUE(st.step().value());
        return {st.opt_text(0), st.i64(1), st.opt_text(2)};
    }
    testing::TestDb db;
    CaptureHooks saved;
    std::vector<std::string> captured;
    bool fail_capture = false;
};

TEST_F(PinChange, OwnPin) {
    auto before = pin_of("USR-O").hash;
    struct Case {
        const char* account;
        const char* commerce;
        const char* old_pin;
        const char* new_pin;
        // Each row of refused sets a kind, which the loop relies on when it dereferences it.
        std::optional<ErrorKind> kind;
        std::string text;
    };
    // The minimum length depends on the role held in the given commerce. For the owner in COM-1,
    // 1234567 has 7 digits where 8 are needed, and it is refused although the old PIN is right.
    const Case refused[] = {
        {"USR-O", "COM-1", "12345678", "1234567", ErrorKind::Validation,
         "Le code PIN doit comporter au moins 8 chiffres pour ce rôle."},
        {"USR-O", "COM-1", "87654321", "22222222", ErrorKind::Auth, "Ancien code PIN incorrect."},
        {"USR-O", "COM-1", "", "22222222", ErrorKind::Auth, "Ancien code PIN incorrect."},
        {"USR-Z", "COM-1", "", "22222222", ErrorKind::NotFound, ""},
        // Without a membership in the commerce the role is empty: 6 digits.
        {"USR-O", "COM-2", "12345678", "12345", ErrorKind::Validation,
         "Le code PIN doit comporter au moins 6 chiffres pour ce rôle."},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.new_pin);
        auto r = set_own_pin(db.conn(), c.account, c.commerce, c.old_pin, c.new_pin);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, *c.kind);
        EXPECT_EQ(r.error().text, c.text);
    }
    // None of the refusals may have changed the hash or reached the capture hook.
    EXPECT_EQ(pin_of("USR-O").hash, before);
    EXPECT_TRUE(captured.empty());

    ASSERT_TRUE(set_own_pin(db.conn(), "USR-O", "COM-1", "12345678", "22222222"));
    EXPECT_TRUE(verify_secret(*pin_of("USR-O").hash, "22222222"));
    // An account without a PIN needs no old one.
    ASSERT_TRUE(set_own_pin(db.conn(), "USR-V", "COM-1", "n'importe", "333333"));
    // The exact list shows one capture for each successful change, in call order, with the
    // commerce the change was made in.
    EXPECT_EQ(captured, (std::vector<std::string>{"COM-1/USR-O", "COM-1/USR-V"}));
}

TEST_F(PinChange, ProvisionalPinThenOwnPin) {
    // The contexts are built by hand, without a login; their ids and roles must match the rows
    // written in SetUp.
    MemberContext owner{"USR-O", "MBR-O", "COM-1", "Propriétaire", "Oumou", "Boutique"};
    MemberContext seller{"USR-V", "MBR-V", "COM-1", "Vendeur", "Victor", "Boutique"};
    auto r = set_provisional_pin(db.conn(), seller, "MBR-O", "444444");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Permission « gerer_utilisateurs » refusée pour le rôle « Vendeur »");
    r = set_provisional_pin(db.conn(), owner, "MBR-X", "444444");  // a member of another commerce
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    // The length follows the role of the member who receives the PIN: the owner would need 8
    // digits, but for the seller the limit named is 6.
    r = set_provisional_pin(db.conn(), owner, "MBR-V", "44444");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Le code PIN doit comporter au moins 6 chiffres pour ce rôle.");

    ASSERT_TRUE(set_provisional_pin(db.conn(), owner, "MBR-V", "444444"));
    // A provisional PIN is stored with its flag and the commerce that issued it. It opens a login,
    // but one marked pin_must_change.
    Pin p = pin_of("USR-V");
    EXPECT_EQ(p.provisional, 1);
    EXPECT_EQ(p.scope, "COM-1");
    auto login = login_with_pin(db.conn(), "USR-V", "444444", std::nullopt);
    ASSERT_TRUE(login);
    EXPECT_TRUE(login->pin_must_change);

    // Choosing an own PIN, with the provisional one as the old PIN, clears both the flag and the
    // scope, so the next login asks for no change.
    ASSERT_TRUE(set_own_pin(db.conn(), "USR-V", "COM-1", "444444", "555555"));
    p = pin_of("USR-V");
    EXPECT_EQ(p.provisional, 0);
    EXPECT_EQ(p.scope, std::nullopt);
    login = login_with_pin(db.conn(), "USR-V", "555555", std::nullopt);
    ASSERT_TRUE(login);
    EXPECT_FALSE(login->pin_must_change);
}

// The PIN and its capture stand or fall together: when the hook reports an error, the caller gets
// a database error and the account keeps its previous state, on both ways of setting a PIN.
TEST_F(PinChange, FailedCaptureKeepsTheOldPin) {
    auto before = pin_of("USR-O").hash;
    fail_capture = true;
    auto r = set_own_pin(db.conn(), "USR-O", "COM-1", "12345678", "22222222");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    EXPECT_EQ(pin_of("USR-O").hash, before);
    MemberContext owner{"USR-O", "MBR-O", "COM-1", "Propriétaire", "Oumou", "Boutique"};
    ASSERT_FALSE(set_provisional_pin(db.conn(), owner, "MBR-V", "444444"));
    EXPECT_EQ(pin_of("USR-V").hash, std::nullopt);
    EXPECT_EQ(pin_of("USR-V").provisional, 0);
}

TEST(AuthHooks, DefaultSlotsUseThisModule) {
    // These slots are global as well; this test has no fixture, so it saves and restores them
    // itself.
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
