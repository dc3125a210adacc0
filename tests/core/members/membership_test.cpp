// Memberships: the addition with its checks, removal, role and status changes
// with the owner rules, and the change records that go with each write.
#include <gtest/gtest.h>

#include <functional>

#include "core/auth/credentials.hpp"
#include "core/members/membership.hpp"
#include "tests/core/members/members_fixture.hpp"

namespace tarveno {
namespace {

using members::AddMemberInput;

// Adds to the members fixture a one-call addition and counters for the tables that an addition
// touches. Tests that must act between the steps of an addition call the three functions
// themselves.
class Membership : public testing::MembersTest {
  protected:
    // The three steps of an addition, in one call.
    Result<members::Member> add_member(const MemberContext& caller, const AddMemberInput& input) {
        // Checks come before hashing, so a refused input costs no hash; insert_new_member then
        // receives both results.
        TV_TRY_ASSIGN(members::NewMember checked, members::check_new_member(conn(), caller, input));
        TV_TRY_ASSIGN(members::NewMemberSecrets secrets, members::hash_new_member_secrets(checked));
        return members::insert_new_member(conn(), caller, checked, secrets);
    }
    // Counts over both commerces, so an account written to the wrong one would show too.
    int64_t accounts() { return count("SELECT COUNT(*) FROM accounts"); }
    int64_t records(const std::string& type) {
        return count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='" + type + "'");
    }
};

const std::string kPinNeedsEmail =
    "L'e-mail est requis pour un membre qui se connecte par code PIN : c'est ce qui lui              "
    "permettra de définir son propre code.";

TEST_F(Membership, AdditionRefusalsWriteNothing) {
    // A suspended member still blocks the reuse of an e-mail. The mixed case is there to show that
    // the comparison ignores it.
    add("S", "Caissier", "Suspendu", "Sali@Example.com");
    add("D", "Caissier", "Désactivé", "dora@example.com");
    exec("UPDATE accounts SET phone='620000000' WHERE id='USR-Z'");  // a phone of another commerce
    // The caller is a pointer to one of the contexts of the fixture. An empty text means that the
    // message is checked by its beginning instead of as a whole.
    struct Case {
        const char* name;
        MemberContext* caller;
        AddMemberInput input;
        ErrorKind kind;
        std::string text;
    };
    // An input lists name, role, password, phone, e-mail and PIN. Apart from the fault under test
    // it is mostly valid, so the message tells which check answered. Some cases also fix the
    // order: the PIN of spaces without an e-mail gets the length message and not the one about the
    // e-mail, so blanks do not count as an absent PIN.
    Case cases[] = {
        {"blank name",
         &owner,
         {" \u00a0 ", "Vendeur", "secret", "1", {}, {}},
         ErrorKind::Validation,
         "Le nom est requis."},
        {"role in lower case",
         &owner,
         {"Ali", "vendeur", "secret", "1", {}, {}},
         ErrorKind::Validation,
         "Rôle invalide."},
        {"role with a trailing space",
         &owner,
         {"Ali", "Vendeur ", "secret", "1", {}, {}},
         ErrorKind::Validation,
         "Rôle invalide."},
        {"phone of spaces, no e-mail",
         &owner,
         {"Ali", "Vendeur", "secret", "   ", {}, {}},
         ErrorKind::Validation,
         "Un téléphone ou un e-mail est requis."},
        {"e-mail without an at sign",
         &owner,
         {"Ali", "Vendeur", "secret", {}, "ali.example.com", {}},
         ErrorKind::Validation,
         "Adresse e-mail invalide."},
        {"e-mail without a full stop",
         &owner,
         {"Ali", "Vendeur", "secret", "1", " ali@localhost ", {}},
         ErrorKind::Validation,
         "Adresse e-mail invalide."},
        {"PIN without e-mail",
         &owner,
         {"Ali", "Vendeur", "secret", "1", {}, "123456"},
         ErrorKind::Validation,
         kPinNeedsEmail},
        {"PIN of spaces without e-mail",
         &owner,
         {"Ali", "Vendeur", "secret", "1", {}, "      "},
         ErrorKind::Validation,
         "Le code PIN doit comporter au moins 6 chiffres pour ce rôle."},
        {"password of five bytes",
         &owner,
         {"Ali", "Vendeur", "12345", "1", {}, {}},
         ErrorKind::Validation,
         "Le mot de passe doit comporter au moins 6 caractères."},
        // Six bytes pass the length check; the seller then lacks the permission.
        {"three two-byte letters",
         &seller,
         {"Ali", "Vendeur", "ééé", "1", {}, {}},
         ErrorKind::Permission,
         "Permission « gerer_utilisateurs » refusée pour le rôle « Vendeur »"},
        {"administrator names an owner",
         &admin,
         {"Ali", "Propriétaire", "secret", "1", {}, {}},
         ErrorKind::Permission,
         "Seul un Propriétaire peut nommer un autre Propriétaire."},
        {"phone of another commerce",
         &owner,
         {"Ali", "Vendeur", "secret", " 620000000 ", {}, {}},
         ErrorKind::Validation,
         "Ce numéro de téléphone est déjà utilisé."},
        {"e-mail of a suspended member",
         &owner,
         {"Ali", "Vendeur", "secret", {}, " SALI@example.COM ", {}},
         ErrorKind::Validation,
         ""},
        {"PIN with a non-ASCII digit",
         &owner,
         {"Ali", "Vendeur", "secret", {}, "ali@example.com", "12345\u0663"},
         ErrorKind::Validation,
         "Le code PIN doit comporter au moins 6 chiffres pour ce rôle."},
        {"short PIN for an administrator",
         &owner,
         {"Ali", "Administrateur", "secret", {}, "ali@example.com", "1234567"},
         ErrorKind::Validation,
         "Le code PIN doit comporter au moins 8 chiffres pour ce rôle."},
    };
    // Taken after the extra members are added, so the comparison at the end sees just what the
    // refused additions did.
    int64_t before = accounts();
    for (auto& c : cases) {
        // Names the case in a failure message, since the checks below are shared by the whole
        // table.
        SCOPED_TRACE(c.name);
        auto r = add_member(*c.caller, c.input);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().text, c.text);
        } else {
            EXPECT_TRUE(r.error().text.starts_with("L'e-mail « SALI@example.COM » est déjà celui de Nom S "))
                << r.error().text;
        }
    }
    EXPECT_EQ(accounts(), before);
    // Zero and not a difference: members written by the fixture in plain SQL leave no change
    // record.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);

    // Kept for the end, because from here on an addition to C1 is refused whatever its input.
    exec("UPDATE commerces SET deleted=1 WHERE id='C1'");
    auto r = add_member(owner, {"Ali", "Vendeur", "secret", "1", {}, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::CommerceBlocked);
    EXPECT_EQ(r.error().text, "Commerce supprimé.");
}

TEST_F(Membership, AdditionStoresTrimmedTextsHashesAndChangeRecords) {
    // Same address as the new member below but for the case. Since D is deactivated it must not
    // block the addition, whereas the suspended member in the refusals does.
    add("D", "Caissier", "Désactivé", "dora@example.com");
    // The e-mail of a deactivated member, or of another commerce's, may be used again.
    auto r =
        add_member(admin, {"  Dora Diallo ", "Caissier", "motdepasse", "  ", " DORA@example.com ", "123456"});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->membership_id.starts_with("MBR-"));
    // Four characters of prefix and 32 of id.
    EXPECT_EQ(r->membership_id.size(), 36u);
    EXPECT_TRUE(r->account_id.starts_with("USR-"));
    EXPECT_EQ(r->name, "Dora Diallo");
    // A phone made of spaces is trimmed to nothing and counts as absent. It is stored as NULL and
    // not as an empty text, which the query on the row confirms.
    EXPECT_EQ(r->phone, std::nullopt);
    // Trimmed, but not put in lower case; comparisons have to ignore case themselves.
    EXPECT_EQ(r->email, "DORA@example.com");
    EXPECT_EQ(r->mstatus, "Actif");
    EXPECT_FALSE(r->web_access);
    const std::string acc = "FROM accounts WHERE id='" + r->account_id + "'";
    EXPECT_EQ(text("SELECT name " + acc), "Dora Diallo");
    EXPECT_EQ(count("SELECT phone IS NULL " + acc), 1);
    // The stored text is a hash, so it is checked with verify_secret and not compared with the
    // password.
    EXPECT_TRUE(verify_secret(text("SELECT password_hash " + acc), "motdepasse"));
    EXPECT_TRUE(verify_secret(text("SELECT pin_hash " + acc), "123456"));
    const std::string mem = "FROM memberships WHERE id='" + r->membership_id + "'";
    // Holds the account id of the caller, not the membership id.
    EXPECT_EQ(text("SELECT invited_by " + mem), "USR-A");
    // Joining and last update share one time, the same that the returned member carries. Two
    // separate clock readings could differ and break these two lines.
    EXPECT_EQ(text("SELECT joined_at " + mem), *r->joined_at);
    EXPECT_EQ(text("SELECT updated_at " + mem), *r->joined_at);
    EXPECT_EQ(count("SELECT web_access " + mem), 0);
    // One record for each of the two rows written; the member D, added in plain SQL, has none.
    EXPECT_EQ(records("account"), 1);
    EXPECT_EQ(records("membership"), 1);

    // This address belongs to the administrator of C1, who is active. The addition goes to C2, so
    // the e-mail has to be unique within a commerce only, while a phone is refused across
    // commerces.
    auto other = add_member(other_owner, {"Binta", "Vendeur", "secret", {}, "binta@example.com", {}});
    ASSERT_TRUE(other) << other.error().text;
    EXPECT_EQ(other->phone, std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE email='binta@example.com'"), 2);
}

TEST_F(Membership, AdditionChecksAgainAfterHashing) {
    // The phone is free when checked, taken while the secrets are hashed.
    AddMemberInput input{"Ali", "Vendeur", "secret", "620111111", {}, {}};
    // The steps are called one by one to leave a gap between the check and the insertion.
    auto checked = members::check_new_member(conn(), owner, input);
    ASSERT_TRUE(checked);
    auto secrets = members::hash_new_member_secrets(*checked);
    ASSERT_TRUE(secrets);
    // Stands in for another write during the hashing: the earlier check is now out of date, and
    // the insertion has to look at the phone again.
    exec("UPDATE accounts SET phone='620111111' WHERE id='USR-Z'");
    auto r = members::insert_new_member(conn(), owner, *checked, *secrets);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Ce numéro de téléphone est déjà utilisé.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE name='Ali'"), 0);

    // A failing change record leaves neither the account nor the membership.
    exec("UPDATE accounts SET phone=NULL WHERE id='USR-Z'");
    // The phone was freed just before, so the trigger is the one obstacle left and the error must
    // be of the database kind.
    fail_captures();
    // The checked input and its hashes can be used again after a failed insertion; nothing has to
    // be hashed twice.
    r = members::insert_new_member(conn(), owner, *checked, *secrets);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE name='Ali'"), 0);
    // A transaction left open would hold the partial write and disturb the next one on this
    // connection.
    EXPECT_FALSE(conn().in_transaction());
}

TEST_F(Membership, ListPutsOwnersFirstThenNamesWithoutCase) {
    add("b", "Caissier", "Actif", "b@example.com");
    // Replaces "Nom b" with a lower-case name, which separates an order without case from a byte
    // order.
    exec("UPDATE accounts SET name='bob' WHERE id='USR-b'");
    exec("UPDATE memberships SET web_access=1, joined_at='2026-02-01T00:00:00+00:00' WHERE id='MBR-V'");
    // A suspended owner still ranks with the owners, so the order depends on the role and not on
    // the status.
    add("O2", "Propriétaire", "Suspendu");
    auto list = members::list_members(conn(), admin);
    ASSERT_TRUE(list) << list.error().text;
    std::vector<std::string> order;
    for (const auto& m : *list) order.push_back(m.name);
    // Owners come first, then names without regard to case: "bob" precedes "Nom A", although in
    // byte order "b" (0x62) would follow "N" (0x4E).
    EXPECT_EQ(order, (std::vector<std::string>{"Nom O", "Nom O2", "bob", "Nom A", "Nom V"}));
    // The last entry is the seller V, whose row was given web access and a joining date above, so
    // these lines check that the columns reach the right fields.
    EXPECT_TRUE(list->back().web_access);
    EXPECT_EQ(list->back().joined_at, "2026-02-01T00:00:00+00:00");
    EXPECT_EQ(list->back().email, "victor@example.com");

    // The seller may not list the staff, though a member of the same commerce.
    auto refused = members::list_members(conn(), seller);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Permission);
    // A deleted commerce still lists its staff.
    exec("UPDATE commerces SET deleted=1 WHERE id='C1'");
    EXPECT_TRUE(members::list_members(conn(), owner));
}

TEST_F(Membership, OwnerRules) {
    // The operation is stored as a function and runs inside the loop, under the trace of its case.
    struct Case {
        const char* name;
        std::function<Status()> op;
        ErrorKind kind;
        std::string text;
    };
    const std::string last = "Impossible : c'est le dernier propriétaire actif.";
    // Being suspended, O2 does not count as an active owner, so O remains the last one throughout
    // the table.
    add("O2", "Propriétaire", "Suspendu");
    // The refused operations leave the data alone, so the cases can share one set-up. Several show
    // which rule answers first: the administrator who demotes O is told about the last active
    // owner and not about a missing right, and the seller with an unknown role or status gets the
    // validation error although the permission is lacking too.
    Case refusals[] = {
        {"the only active owner demoted",
         [&] {
             return members::change_member_role(conn(), admin, {"MBR-O", "Administrateur"});
         },
         ErrorKind::Validation, last},
        {"the only active owner deactivated",
         [&] {
             return members::set_member_status(conn(), admin, {"MBR-O", "Désactivé"});
         },
         ErrorKind::Validation, last},
        {"an administrator removes an owner", [&] { return members::remove_member(conn(), admin, "MBR-O2"); },
         ErrorKind::Permission, "Seul un Propriétaire peut retirer un Propriétaire."},
        {"an administrator names an owner",
         [&] {
             return members::change_member_role(conn(), admin, {"MBR-V", "Propriétaire"});
         },
         ErrorKind::Permission, "Seul un Propriétaire peut nommer un Propriétaire."},
        {"oneself removed", [&] { return members::remove_member(conn(), owner, "MBR-O"); },
         ErrorKind::Permission, "Vous ne pouvez pas vous retirer vous-même."},
        {"own role",
         [&] {
             return members::change_member_role(conn(), owner, {"MBR-O", "Vendeur"});
         },
         ErrorKind::Permission, "Vous ne pouvez pas modifier votre propre rôle."},
        {"own status",
         [&] {
             return members::set_member_status(conn(), owner, {"MBR-O", "Suspendu"});
         },
         ErrorKind::Validation, "Vous ne pouvez pas modifier votre propre statut."},
        {"unknown role before the permission",
         [&] {
             return members::change_member_role(conn(), seller, {"MBR-A", "Patron"});
         },
         ErrorKind::Validation, "Rôle invalide."},
        {"unknown status before the permission",
         [&] {
             return members::set_member_status(conn(), seller, {"MBR-A", "actif"});
         },
         ErrorKind::Validation, "Statut invalide."},
        {"a member of another commerce", [&] { return members::remove_member(conn(), owner, "MBR-Z"); },
         ErrorKind::NotFound, ""},
        {"a role of another commerce's member",
         [&] {
             return members::change_member_role(conn(), owner, {"MBR-Z", "Vendeur"});
         },
         ErrorKind::NotFound, ""},
        {"a status of a member that does not exist",
         [&] {
             return members::set_member_status(conn(), owner, {"MBR-none", "Actif"});
         },
         ErrorKind::NotFound, ""},
    };
    for (auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto r = c.op();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        // An exact comparison here: the NotFound errors are expected to carry an empty text.
        EXPECT_EQ(r.error().text, c.text);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);

    // The owner removes the suspended owner even with one active owner left.
    ASSERT_TRUE(members::remove_member(conn(), owner, "MBR-O2"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships WHERE id='MBR-O2'"), 0);
    // Removal deletes the membership and keeps the account.
    EXPECT_EQ(count("SELECT COUNT(*) FROM accounts WHERE id='USR-O2'"), 1);
    // The delete record is found by the id of the membership, whose row no longer exists.
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='membership' AND operation='delete' "
              "AND entity_id='MBR-O2'"),
        1);

    // With a second active owner, the administrator still may not demote an
    // owner; an owner may.
    add("O3", "Propriétaire");
    auto refused = members::change_member_role(conn(), admin, {"MBR-O", "Administrateur"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Permission);
    EXPECT_EQ(refused.error().text, members::kOwnerAccountText);
    // Allowed because O stays active; afterwards O is again the last active owner, which the final
    // check relies on.
    ASSERT_TRUE(members::change_member_role(conn(), owner, {"MBR-O3", "Administrateur"}));
    EXPECT_EQ(text("SELECT role FROM memberships WHERE id='MBR-O3'"), "Administrateur");
    // The last owner's own refusal comes first.
    auto r = members::set_member_status(conn(), admin, {"MBR-O", "Suspendu"});
    EXPECT_EQ(r.error().text, last);
}

TEST_F(Membership, SuspendedOwnerCanBeDeactivatedBesideTheOnlyActiveOne) {
    add("O2", "Propriétaire", "Suspendu");
    // The last-owner rule protects active owners. Moving O2 from suspended to deactivated takes
    // none away, so it passes with O as the only active one.
    ASSERT_TRUE(members::set_member_status(conn(), owner, {"MBR-O2", "Désactivé"}));
    EXPECT_EQ(text("SELECT mstatus FROM memberships WHERE id='MBR-O2'"), "Désactivé");
}

TEST_F(Membership, UnchangedRoleStillUpdatesAndCaptures) {
    // An old date makes the rewrite visible without waiting for the clock to advance.
    exec("UPDATE memberships SET updated_at='2020-01-01T00:00:00+00:00' WHERE id='MBR-V'");
    // V is already a seller. The call is not cut short for an equal role: it still moves
    // updated_at and writes a change record.
    ASSERT_TRUE(members::change_member_role(conn(), owner, {"MBR-V", "Vendeur"}));
    EXPECT_NE(text("SELECT updated_at FROM memberships WHERE id='MBR-V'"), "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(records("membership"), 1);
}

TEST_F(Membership, ReactivationRefusedWhenAnActiveMemberHasTheEmail) {
    // Suspended, so it can share the address of V for now; the clash appears only when S is to
    // become active. The upper case shows that the comparison ignores case.
    add("S", "Caissier", "Suspendu", "VICTOR@example.com");
    add("N", "Caissier", "Suspendu");  // no e-mail: never a clash
    auto r = members::set_member_status(conn(), owner, {"MBR-S", "Actif"});
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().text,
        "Impossible de réactiver ce membre : son e-mail est déjà celui de Nom V, actif dans ce commerce. "
        "Deux membres actifs ne peuvent pas partager un e-mail — la connexion en ligne ne saurait plus "
        "lequel des deux se présente. Change l'une des deux adresses d'abord.");
    // Two missing e-mails are not equal, so other members without an address cannot block this.
    ASSERT_TRUE(members::set_member_status(conn(), owner, {"MBR-N", "Actif"}));
    // Another status than "Actif" is never a clash.
    ASSERT_TRUE(members::set_member_status(conn(), owner, {"MBR-S", "Invité"}));
}

TEST_F(Membership, ChangesAndTheirChangeRecordsStandOrFallTogether) {
    struct Case {
        const char* name;
        std::function<Status()> op;
    };
    // The three kinds of change aim at the same member. They are expected to fail and be undone,
    // so each case starts from the same row.
    Case cases[] = {
        {"removal", [&] { return members::remove_member(conn(), owner, "MBR-V"); }},
        {"role",
         [&] {
             return members::change_member_role(conn(), owner, {"MBR-V", "Caissier"});
         }},
        {"status",
         [&] {
             return members::set_member_status(conn(), owner, {"MBR-V", "Suspendu"});
         }},
    };
    // Gives the removal a dependent row to delete, so the test can see whether that deletion is
    // undone as well.
    exec(
        "INSERT INTO membership_permissions (id, membership_id, permission, granted) "
        "VALUES ('PRM-1', 'MBR-V', 'voir_stock', 1)");
    // Set after the data is in place; from here on the change record of an operation is refused,
    // and the operation must fall with it.
    fail_captures();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.op();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Database);
        // The failed operation has to close its own transaction, or the next case would start
        // inside it.
        EXPECT_FALSE(conn().in_transaction());
        // Role and status are read together, so one check serves both kinds of change and also
        // proves that the row is still there.
        EXPECT_EQ(text("SELECT role || '/' || mstatus FROM memberships WHERE id='MBR-V'"), "Vendeur/Actif");
        // Without the rollback, a failed removal could keep the member but lose the permissions.
        EXPECT_EQ(count("SELECT COUNT(*) FROM membership_permissions WHERE membership_id='MBR-V'"), 1);
    }
    allow_captures();
    // The same removal passes once the trigger is gone, which shows that the trigger caused the
    // failure. This time the permissions go with the membership.
    ASSERT_TRUE(members::remove_member(conn(), owner, "MBR-V"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM membership_permissions WHERE membership_id='MBR-V'"), 0);
}

TEST_F(Membership, MemberName) {
    EXPECT_EQ(members::get_member_name(conn(), "MBR-V", "C1"), "Nom V");
    // The membership exists but belongs to C1. Asked for under C2 it gives the same dash as an
    // unknown id, so the name does not cross over to another commerce.
    EXPECT_EQ(members::get_member_name(conn(), "MBR-V", "C2"), "—");
    EXPECT_EQ(members::get_member_name(conn(), "MBR-none", "C1"), "—");
}

}  // namespace
}  // namespace tarveno
