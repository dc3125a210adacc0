// Workstations, and the PIN steps of the member routes.
#include <gtest/gtest.h>

#include <functional>

#include "core/auth/credentials.hpp"
#include "core/members/pins.hpp"
#include "core/members/postes.hpp"
#include "tests/core/members/members_fixture.hpp"

namespace tarveno {
namespace {

using members::PosteInput;

// The error of a result, its value dropped.
template <class T>
Status drop(const Result<T>& r) {
    // Dropping the value lets operations with different result types share the
    // std::function<Status()> of the case table below.
    if (!r) return fail(r.error());
    return {};
}

// Covers the workstation calls: who may use them, what they store, and which of them leave a
// change record. Each test creates its workstations through create_poste itself, so their ids come
// from the returned values.
class Postes : public testing::MembersTest {
  protected:
    // Counts the records of all commerces together, so the expected numbers are running totals
    // over the whole test.
    int64_t poste_records() {
        return count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='poste'");
    }
};

TEST_F(Postes, CreateUpdateListDelete) {
    // Only the name is supplied: an empty pair of braces is an absent text, and the spaces around
    // the name are there to be trimmed.
    auto a = members::create_poste(conn(), admin, {"  Caisse 1 ", {}, {}, false, {}, false});
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_TRUE(a->id.starts_with("POS-"));
    EXPECT_EQ(a->name, "Caisse 1");
    EXPECT_EQ(a->poste_type, std::nullopt);
    EXPECT_EQ(a->printer, std::nullopt);
    EXPECT_FALSE(a->scanner || a->drawer);
    // The input has no field for the status or the last sighting; a new workstation starts offline
    // and never seen.
    EXPECT_EQ(a->status, "offline");
    EXPECT_EQ(a->last_seen_at, std::nullopt);
    auto b = members::create_poste(conn(), owner, {"Réserve", "", "Linux", true, "Epson", true});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->poste_type, "");  // an empty text stays a text
    EXPECT_TRUE(b->scanner && b->drawer);
    EXPECT_EQ(poste_records(), 2);

    // An update replaces the whole description and does not merge. The system "Linux" given at
    // creation becomes absent and both flags turn false, because this input leaves them out.
    auto updated = members::update_poste(conn(), owner, b->id, {"Réserve 2", {}, {}, false, {}, false});
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->name, "Réserve 2");
    EXPECT_EQ(updated->os, std::nullopt);
    EXPECT_FALSE(updated->scanner || updated->drawer);
    EXPECT_EQ(updated->status, "offline");
    // Two creations and one update: the update adds a record of its own and does not replace the
    // one from the creation.
    EXPECT_EQ(poste_records(), 3);

    auto list = members::list_postes(conn(), owner);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, a->id);
    // The list is limited to the caller's commerce, so the other owner sees neither workstation.
    EXPECT_TRUE(members::list_postes(conn(), other_owner)->empty());

    ASSERT_TRUE(members::delete_poste(conn(), owner, a->id));
    EXPECT_EQ(members::list_postes(conn(), owner)->size(), 1u);
    EXPECT_EQ(poste_records(), 3);  // a deletion has no change record
}

TEST_F(Postes, Refusals) {
    auto mine = members::create_poste(conn(), owner, {"Caisse", {}, {}, false, {}, false});
    auto theirs = members::create_poste(conn(), other_owner, {"Comptoir", {}, {}, false, {}, false});
    ASSERT_TRUE(mine && theirs);
    // One cash session naming the workstation is enough history to block its deletion.
    exec(
        "INSERT INTO cash_sessions (id, commerce_id, ref, poste_id, seller_id) VALUES ('CS1', 'C1', 'R1', '" +
        mine->id + "', 'USR-V')");
    const std::string history = "Ce poste a un historique (ventes ou caisses) et ne peut pas être supprimé.";
    struct Case {
        const char* name;
        // The lambdas capture by reference, so mine, theirs, blank and fine must stay alive until
        // the loop has run. delete_poste already returns a Status and needs no drop.
        std::function<Status()> op;
        ErrorKind kind;
        std::string text;
    };
    // Spaces and a tab only: after trimming nothing is left, and the name counts as missing.
    PosteInput blank{" \t ", {}, {}, false, {}, false};
    PosteInput fine{"Nouveau", {}, {}, false, {}, false};
    // A workstation of another commerce is reported as not found, but with the kind Validation,
    // unlike memberships, which give NotFound. The cases for the seller use valid input, so only
    // the missing permission can refuse them.
    Case cases[] = {
        {"blank name", [&] { return drop(members::create_poste(conn(), owner, blank)); },
         ErrorKind::Validation, "Le nom du poste est requis."},
        {"blank name on update", [&] { return drop(members::update_poste(conn(), owner, mine->id, blank)); },
         ErrorKind::Validation, "Le nom du poste est requis."},
        {"update of another commerce's",
         [&] { return drop(members::update_poste(conn(), owner, theirs->id, fine)); }, ErrorKind::Validation,
         "Poste introuvable."},
        {"deletion of another commerce's", [&] { return members::delete_poste(conn(), owner, theirs->id); },
         ErrorKind::Validation, "Poste introuvable."},
        {"deletion with a history", [&] { return members::delete_poste(conn(), owner, mine->id); },
         ErrorKind::Validation, history},
        {"list without the permission", [&] { return drop(members::list_postes(conn(), seller)); },
         ErrorKind::Permission, "Permission « modifier_parametres » refusée pour le rôle « Vendeur »"},
        {"creation without the permission", [&] { return drop(members::create_poste(conn(), seller, fine)); },
         ErrorKind::Permission, "Permission « modifier_parametres » refusée pour le rôle « Vendeur »"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.op();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.text);
    }
    // The two rows are mine and theirs: the refused creations added nothing and the refused
    // deletions removed nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM postes"), 2);
    EXPECT_EQ(text("SELECT name FROM postes WHERE id='" + theirs->id + "'"), "Comptoir");

    // A sale names the workstation as well as a cash session does.
    auto sold = members::create_poste(conn(), owner, {"Vente", {}, {}, false, {}, false});
    // This workstation has no cash session, so the refusal that follows can come only from the
    // sale.
    exec(
        "INSERT INTO sales (id, commerce_id, ref, seller_id, poste_id) VALUES ('S1', 'C1', 'V1', 'USR-V', '" +
        sold->id + "')");
    EXPECT_EQ(members::delete_poste(conn(), owner, sold->id).error().text, history);

    // A deleted commerce lists its workstations and changes none.
    exec("UPDATE commerces SET deleted=1 WHERE id='C1'");
    // The two are mine and sold; theirs belongs to the other commerce.
    EXPECT_EQ(members::list_postes(conn(), owner)->size(), 2u);
    EXPECT_EQ(members::create_poste(conn(), owner, fine).error().kind, ErrorKind::CommerceBlocked);
    // This workstation also has a sale, so the message shows that the state of the commerce is
    // checked before the history.
    EXPECT_EQ(members::delete_poste(conn(), owner, sold->id).error().text, "Commerce supprimé.");
}

TEST_F(Postes, RowAndChangeRecordStandOrFallTogether) {
    // Created while recording still works, so that the update below has an existing row to fail
    // on.
    auto a = members::create_poste(conn(), owner, {"Caisse", {}, {}, false, {}, false});
    ASSERT_TRUE(a);
    fail_captures();
    EXPECT_FALSE(members::create_poste(conn(), owner, {"Autre", {}, {}, false, {}, false}));
    EXPECT_FALSE(members::update_poste(conn(), owner, a->id, {"Renommée", {}, {}, false, {}, false}));
    EXPECT_FALSE(conn().in_transaction());
    // One name proves both rollbacks: "Autre" was not kept as a second row, and "Renommée" did not
    // replace the first name.
    EXPECT_EQ(text("SELECT group_concat(name) FROM postes"), "Caisse");
}

// Covers the two PIN routes, each split into a check and a store. The check applies the length
// rule and finds the account or its stored hash; the caller hashes the new PIN and, for its own
// PIN, verifies the old one; the store then writes the hash. The last test goes through the whole
// sequence with real hashes.
class Pins : public testing::MembersTest {};

TEST_F(Pins, ProvisionalPinFollowsTheMembersRole) {
    struct Case {
        const char* name;
        MemberContext* caller;
        const char* membership;
        const char* pin;
        ErrorKind kind;
        std::string text;
    };
    // The minimum depends on the role of the member who receives the PIN: 6 digits for a seller, 8
    // for an administrator. Each character must be a digit, so "123 456" fails although it holds
    // six digits, and "12345a" fails although it is six characters long. The seller's attempt with
    // seven digits breaks two rules and reports the permission, which is therefore checked before
    // the length.
    Case refusals[] = {
        {"five digits for a seller", &owner, "MBR-V", "12345", ErrorKind::Validation,
         "Le code PIN doit comporter au moins 6 chiffres pour ce rôle."},
        {"seven digits for an administrator", &seller, "MBR-A", "1234567", ErrorKind::Permission,
         "Permission « gerer_utilisateurs » refusée pour le rôle « Vendeur »"},
        {"seven digits for an administrator", &owner, "MBR-A", "1234567", ErrorKind::Validation,
         "Le code PIN doit comporter au moins 8 chiffres pour ce rôle."},
        {"a space", &owner, "MBR-V", "123 456", ErrorKind::Validation,
         "Le code PIN doit comporter au moins 6 chiffres pour ce rôle."},
        {"a letter", &owner, "MBR-V", "12345a", ErrorKind::Validation,
         "Le code PIN doit comporter au moins 6 chiffres pour ce rôle."},
        {"another commerce's member", &owner, "MBR-Z", "123456", ErrorKind::NotFound, ""},
    };
    for (auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto r = members::check_provisional_pin(conn(), *c.caller, c.membership, c.pin);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.text);
    }
    // The administrator's minimum is 6 for a seller, whatever the caller's role.
    EXPECT_EQ(members::check_provisional_pin(conn(), admin, "MBR-V", "123456"), "USR-V");
    // The store takes a finished hash and writes it unchanged, which is why the plain text "HASH"
    // can be read back below. Both steps return the account id, not the membership id.
    auto stored = members::store_provisional_pin(conn(), owner, "MBR-V", "HASH");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "USR-V");
    // A PIN set by someone else is marked provisional and tied to the commerce where it was set.
    EXPECT_EQ(
        text("SELECT pin_hash || '|' || pin_provisoire || '|' || pin_scope_commerce FROM accounts WHERE "
             "id='USR-V'"),
        "HASH|1|C1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='account'"), 1);
}

TEST_F(Pins, OwnPinChecksTheRoleAndTheStoredPin) {
    // Success with no value means that the new PIN is acceptable and the account has no PIN yet,
    // so there is no old one to verify.
    auto none = members::check_own_pin(conn(), "USR-A", "C1", "12345678");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_EQ(members::check_own_pin(conn(), "USR-A", "C1", "1234567").error().text,
              "Le code PIN doit comporter au moins 8 chiffres pour ce rôle.");
    // No membership in that commerce: the minimum of any other role.
    EXPECT_TRUE(members::check_own_pin(conn(), "USR-A", "C2", "123456"));

    // Starts from a provisional PIN tied to C1, so that the final read can show the flag and the
    // commerce being cleared.
    exec("UPDATE accounts SET pin_hash='H1', pin_provisoire=1, pin_scope_commerce='C1' WHERE id='USR-V'");
    // The check returns the stored hash and takes no old PIN; comparing the old PIN with that hash
    // is left to the caller.
    auto stored = members::check_own_pin(conn(), "USR-V", "C1", "654321");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "H1");
    // The PIN changed while the old one was being checked.
    exec("UPDATE accounts SET pin_hash='H2' WHERE id='USR-V'");
    // The caller passes the hash it verified, and the store goes ahead only if the account still
    // holds it. Here H1 was verified but the row now holds H2, so the change is refused as if the
    // old PIN were wrong. Without this comparison a slow request could overwrite a newer PIN.
    auto moved = members::store_own_pin(conn(), "USR-V", "C1", *stored, "H3");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, ErrorKind::Auth);
    EXPECT_EQ(moved.error().text, "Ancien code PIN incorrect.");
    ASSERT_TRUE(members::store_own_pin(conn(), "USR-V", "C1", std::string("H2"), "H3"));
    // The member's own choice ends the provisional state: the flag returns to 0 and the commerce
    // to NULL, shown as "-".
    EXPECT_EQ(text("SELECT pin_hash || '|' || pin_provisoire || '|' || COALESCE(pin_scope_commerce,'-') FROM "
                   "accounts WHERE id='USR-V'"),
              "H3|0|-");
}

TEST_F(Pins, PinAndChangeRecordStandOrFallTogether) {
    // The same H1 is passed to store_own_pin below, so the comparison of hashes succeeds and only
    // the failing record can refuse the change.
    exec("UPDATE accounts SET pin_hash='H1' WHERE id='USR-V'");
    fail_captures();
    auto provisional = members::store_provisional_pin(conn(), owner, "MBR-V", "H2");
    ASSERT_FALSE(provisional);
    EXPECT_EQ(provisional.error().kind, ErrorKind::Database);
    auto own = members::store_own_pin(conn(), "USR-V", "C1", std::string("H1"), "H3");
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().kind, ErrorKind::Database);
    EXPECT_FALSE(conn().in_transaction());
    // Neither H2 nor H3 stayed, and the provisional flag was rolled back together with the hash.
    EXPECT_EQ(text("SELECT pin_hash || '|' || pin_provisoire || '|' || COALESCE(pin_scope_commerce,'-') FROM "
                   "accounts WHERE id='USR-V'"),
              "H1|0|-");
    allow_captures();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
    // An account that does not exist has no PIN to change.
    EXPECT_EQ(members::check_own_pin(conn(), "USR-none", "C1", "222222").error().kind, ErrorKind::NotFound);
}

TEST_F(Pins, AProvisionalPinMustBeChangedAtSignIn) {
    // A real hash is needed here, because signing in verifies the PIN against it.
    auto hash = hash_secret("444444");
    ASSERT_TRUE(hash);
    ASSERT_TRUE(members::store_provisional_pin(conn(), owner, "MBR-V", *hash));
    auto login = login_with_pin(conn(), "USR-V", "444444", std::nullopt);
    ASSERT_TRUE(login) << login.error().text;
    EXPECT_TRUE(login->pin_must_change);

    auto stored = members::check_own_pin(conn(), "USR-V", "C1", "555555");
    // There are two layers to test: the call succeeded, and the account has a stored hash. Only
    // then may **stored be read.
    ASSERT_TRUE(stored && *stored);
    // The old PIN is verified between the check and the store, against the same hash that is then
    // handed to store_own_pin.
    ASSERT_TRUE(verify_secret(**stored, "444444"));
    auto own = hash_secret("555555");
    ASSERT_TRUE(own);
    ASSERT_TRUE(members::store_own_pin(conn(), "USR-V", "C1", *stored, *own));
    login = login_with_pin(conn(), "USR-V", "555555", std::nullopt);
    ASSERT_TRUE(login) << login.error().text;
    // Signing in with the chosen PIN no longer asks for a change, since store_own_pin cleared the
    // provisional flag.
    EXPECT_FALSE(login->pin_must_change);
    // The account's second write replaces its first, which had not left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE entity_type='account' AND entity_id='USR-V'"),
              1);
}

}  // namespace
}  // namespace tarveno
