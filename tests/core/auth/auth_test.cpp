/*
 * Checks Argon2 hashing, PIN format rules and sign-in against fixed expectations. The hash tests
 * compare strings and verdicts with those of the reference Argon2 library, then feed malformed
 * strings to the parser. The sign-in tests share one database, filled once for the suite, and run
 * tables of attempts through check_outcome, which compares either the refusal text or the
 * resulting sign-in fields. A further test reads the Argon2 computation counter before and after
 * each attempt to see what it cost.
 */
#include "core/auth/credentials.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/auth_fixture.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using testing::add_account;
using testing::add_commerce;
using testing::add_membership;

// Calls argon2_hash directly, so the expected strings do not come from the code under test. The
// 256-byte buffer holds the longest string made here: 30 characters of parameters, 22 of salt, a
// '$' and 86 for a 64-byte hash, 139 in all plus the final NUL.
std::string library_encoded(argon2_type type, uint32_t version, uint32_t m, uint32_t t, uint32_t p,
                            const std::string& salt, const std::string& secret, size_t out_len,
                            std::string* raw = nullptr) {
    std::string out(out_len, '\0');
    std::vector<char> encoded(256);
    int rc = argon2_hash(t, m, p, secret.data(), secret.size(), salt.data(), salt.size(), out.data(),
                         out.size(), encoded.data(), encoded.size(), type, version);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and do not
    // compile in a function that returns a string.
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    if (raw) *raw = out;
    // Converting from the char pointer stops at the first NUL, so the unused end of the buffer is
    // left off.
    return encoded.data();
}

TEST(Argon2Hash, HashStringHasTheFixedShape) {
    auto a = hash_secret("12345678");
    auto b = hash_secret("12345678");
    ASSERT_TRUE(a && b);
    const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
    ASSERT_EQ(a->substr(0, prefix.size()), prefix);
    std::string rest = a->substr(prefix.size());
    // Base64 without padding: the 16-byte salt is 128 bits, so 22 characters of 6 bits, and the
    // 32-byte hash is 256 bits, so 43. The '$' between them sits at index 22.
    ASSERT_EQ(rest.size(), 22u + 1 + 43);
    EXPECT_EQ(rest[22], '$');
    for (size_t i = 0; i < rest.size(); ++i) {
        if (i == 22) continue;
        char ch = rest[i];
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/') << *a;
    }
    EXPECT_NE(*a, *b);  // fresh salt each time
    auto phc = parse_phc(*a);
    ASSERT_TRUE(phc);
    ASSERT_EQ(phc->salt.size(), 16u);
    EXPECT_EQ(static_cast<unsigned char>(phc->salt[6]) >> 4, 4);       // UUID version 4
    EXPECT_EQ(static_cast<unsigned char>(phc->salt[8]) & 0xC0, 0x80);  // RFC 4122 variant
    EXPECT_EQ(phc->hash.size(), 32u);
    // Parsing and rebuilding must give the same string back, so no segment is lost or rewritten on
    // the way.
    EXPECT_EQ(build_phc(*phc), *a);
    EXPECT_TRUE(verify_secret(*a, "12345678"));
}

TEST(Argon2Hash, SameStringAsTheReferenceLibrary) {
    std::string salt = "0123456789abcdef", raw;
    std::string encoded = library_encoded(Argon2_id, 0x13, 19456, 2, 1, salt, "mot de passe", 32, &raw);
    // Only salt and hash are set, so the equality below also pins the defaults of PhcHash to
    // Argon2id, version 0x13 (written v=19), m=19456, t=2 and p=1.
    PhcHash phc;
    phc.salt = salt;
    phc.hash = raw;
    EXPECT_EQ(build_phc(phc), encoded);
    EXPECT_TRUE(verify_secret(encoded, "mot de passe"));
}

TEST(Argon2Hash, VerifiesStringsOfOtherParameters) {
    std::string salt = "sel-de-seize-oct";
    struct Case {
        argon2_type type;
        uint32_t version, m, t, p;
        size_t out;
    };
    // Together the cases cover the three variants, both versions, one and four lanes, and hashes
    // of 16, 32 and 64 bytes, so verification must take these from the string instead of assuming
    // the defaults.
    for (const Case& c : {Case{Argon2_i, 0x13, 4096, 3, 1, 32}, Case{Argon2_d, 0x10, 1024, 1, 2, 16},
                          Case{Argon2_id, 0x13, 8192, 1, 4, 64}}) {
        std::string encoded = library_encoded(c.type, c.version, c.m, c.t, c.p, salt, "1234", c.out);
        SCOPED_TRACE(encoded);
        EXPECT_TRUE(verify_secret(encoded, "1234"));
        auto wrong = verify_secret(encoded, "1235");
        ASSERT_FALSE(wrong);
        // A readable hash that does not match is an Auth error; an unreadable one is PasswordHash,
        // as UnreadableStringsAreRefused checks.
        EXPECT_EQ(wrong.error().kind, ErrorKind::Auth);
        EXPECT_EQ(wrong.error().text, "Identifiants incorrects.");
    }
    // A string without its version segment is of the first version.
    std::string v10 = library_encoded(Argon2_id, 0x10, 1024, 1, 1, salt, "1234", 32);
    std::string no_version = v10;
    ASSERT_NE(no_version.find("$v=16$"), std::string::npos);
    // Removes the five characters $v=16 and keeps the '$' that opens the next segment, so the
    // string starts $argon2id$m=1024.
    no_version.erase(no_version.find("$v=16$"), 5);
    EXPECT_TRUE(verify_secret(no_version, "1234"));
}

// No more Argon2 computations run at once than there are permits, however
// many threads ask.
TEST(Argon2Hash, ConcurrencyIsBoundedByThePermits) {
    const unsigned permits = argon2_permit_count();
    // hardware_concurrency() may return 0 when the count is unknown; the max keeps at least one
    // permit.
    EXPECT_EQ(permits, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // More threads than permits, so that they compete: with 4 permits, 10 threads ask.
    for (unsigned i = 0; i < 2 * permits + 2; ++i) {
        threads.emplace_back([&] {
            if (!hash_secret("123456")) failures++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // The peak need not reach the permit count, since the scheduler may not overlap that many
    // hashes; only the two bounds are sure.
    EXPECT_GE(argon2_peak_concurrency(), 1u);
    EXPECT_LE(argon2_peak_concurrency(), permits);
}

TEST(Argon2Hash, UnreadableStringsAreRefused) {
    const std::string good =
        build_phc(PhcHash{Argon2Variant::ID, 0x13, 19456, 2, 1, "0123456789abcdef", std::string(32, 'h')});
    ASSERT_TRUE(parse_phc(good));
    const std::string salt = "MDEyMzQ1Njc4OWFiY2RlZg";
    const std::string hash = "aGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGhoaGg";
    // Ties salt and hash to the accepted string, so that the bad strings built from the same
    // pieces fail for their own defect and not for a slip in the base64.
    ASSERT_EQ(good, "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash);
    const std::string tail = "$" + salt + "$" + hash;
    // Numbers must be plain decimal, without sign or leading zero, and the parameters exactly m, t
    // and p. Memory of 7 is below Argon2's floor of 8 per lane. In the salt ending in h, 22
    // characters carry 132 bits for 128 of data: g leaves the 4 spare bits zero, h sets one. The
    // last entry swaps two hash characters for '-' and '_', which belong to the URL-safe alphabet,
    // and keeps the length at 43.
    const std::string bad[] = {
        "",
        "argon2id$v=19$m=19456,t=2,p=1" + tail,
        "$argon2x$v=19$m=19456,t=2,p=1" + tail,
        "$scrypt$v=19$m=19456,t=2,p=1" + tail,
        "$argon2id$v=18$m=19456,t=2,p=1" + tail,
        "$argon2id$v=019$m=19456,t=2,p=1" + tail,
        "$argon2id$v=19$m=19456,t=2" + tail,
        "$argon2id$v=19$m=19456,t=2,p=1,t=2" + tail,
        "$argon2id$v=19$m=19456,t=2,p=1,keyid=abc" + tail,
        "$argon2id$v=19$m=019456,t=2,p=1" + tail,
        "$argon2id$v=19$m=+19456,t=2,p=1" + tail,
        "$argon2id$v=19$m=19456,t=0,p=1" + tail,
        "$argon2id$v=19$m=19456,t=2,p=0" + tail,
        "$argon2id$v=19$m=7,t=2,p=1" + tail,
        "$argon2id$v=19$m=4294967295,t=2,p=1" + tail,
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "==$" + hash,
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash + "=",
        "$argon2id$v=19$m=19456,t=2,p=1$MDEyMzQ1Njc4OWFiY2RlZh$" + hash,  // stray trailing bits
        "$argon2id$v=19$m=19456,t=2,p=1$MDEyMzQ1Ng$" + hash,              // 7-byte salt
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$aGho",               // 3-byte hash
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt,
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash + "$x",
        "$argon2id$v=19$m=19456,t=2,p=1$$" + hash,
        "$argon2id$v=19$m=19456,t=2,p=1$" + salt + "$" + hash.substr(0, 20) + "-_" + hash.substr(22),
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_phc(text));
        auto r = verify_secret(text, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::PasswordHash);
    }
}

TEST(PinFormat, MinimumLengthByRole) {
    struct Case {
        const char* pin;
        const char* role;
        // The minimum quoted in the refusal, or empty when the PIN is accepted.
        std::optional<int> refused_n;
    };
    // Roles are matched exactly, so lowercase propriétaire gets the general minimum of 6. Blanks
    // are not trimmed, and a letter is refused even when the length suffices: 1234567a has eight
    // characters. The full-width digits are six characters but not ASCII digits, and are refused
    // too. Length alone does not refuse a long PIN: 24 digits pass.
    const Case cases[] = {
        {"12345678", "Propriétaire", {}},
        {"1234567", "Propriétaire", 8},
        {"1234567", "Administrateur", 8},
        {"1234567", "Vendeur", {}},
        {"123456", "Caissier", {}},
        {"12345", "Caissier", 6},
        {"123456", "", {}},
        {"12345", "", 6},
        {"123456", "propriétaire", {}},
        {"1234567a", "Propriétaire", 8},
        {" 12345678", "Propriétaire", 8},
        {"12345678 ", "Administrateur", 8},
        {"１２３４５６", "Vendeur", 6},
        {"", "Vendeur", 6},
        {"123456789012345678901234", "Vendeur", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pin) + " / " + c.role);
        EXPECT_EQ(min_pin_length(c.role),
                  std::string_view(c.role) == "Propriétaire" || std::string_view(c.role) == "Administrateur"
                      ? 8u
                      : 6u);
        auto r = check_pin_format(c.pin, c.role);
        if (c.refused_n) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::Validation);
            // A PIN with a character other than a digit gets the same text as one that is too
            // short.
            EXPECT_EQ(r.error().text, "Le code PIN doit comporter au moins " + std::to_string(*c.refused_n) +
                                          " chiffres pour ce rôle.");
        } else {
            EXPECT_TRUE(r);
        }
    }
}

// Holds the database shared by the sign-in tests. It is built once, before the first of them, and
// kept until the last, so a row changed by one test would be seen by those after it.
class SignIn : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        db_ = new testing::TestDb();
        auto& c = db_->conn();
        add_commerce(c, "COM-1", "Boutique", "2026-01-01T00:00:00+00:00");
        add_commerce(c, "COM-2", "Dépôt", "2026-01-02T00:00:00+00:00");
        // Two active memberships with different roles; the tests expect COM-1, the earlier one,
        // when no commerce is asked for.
        add_account(c, "USR-A", "Awa", "12345678", "secret123", "+224600", "awa@example.com");
        add_membership(c, "MBR-A1", "USR-A", "COM-1", "Propriétaire", "Actif", "2026-01-01T00:00:00+00:00");
        add_membership(c, "MBR-A2", "USR-A", "COM-2", "Caissier", "Actif", "2026-01-02T00:00:00+00:00");
        // A four-digit PIN, below the minimum of check_pin_format: it still signs in, but
        // pin_must_change comes back true.
        add_account(c, "USR-B", "Binta", "1234");
        add_membership(c, "MBR-B", "USR-B", "COM-1", "Vendeur");
        add_account(c, "USR-C", "Cheick", "123456", "motdepasse", "+224633");
        add_membership(c, "MBR-C", "USR-C", "COM-1", "Caissier", "Suspendu");
        // Neither PIN nor password, so sign-in is refused for the missing secret although the
        // membership is also Désactivé.
        add_account(c, "USR-D", "Djenab", std::nullopt, std::nullopt, "+224644");
        add_membership(c, "MBR-D", "USR-D", "COM-1", "Vendeur", "Désactivé");
        add_account(c, "USR-E", "Esther", "654321");
        add_membership(c, "MBR-E1", "USR-E", "COM-1", "Caissier", "Actif", "2026-01-01T00:00:00+00:00");
        add_membership(c, "MBR-E2", "USR-E", "COM-2", "Caissier", "Actif", "2026-01-02T00:00:00+00:00");
        // The provisional PIN is tied to COM-2 although the COM-1 membership is earlier, so
        // landing in COM-2 by default shows that the scope decides.
        ASSERT_TRUE(db::execute(
            c, "UPDATE accounts SET pin_provisoire=1, pin_scope_commerce='COM-2' WHERE id='USR-E'"));
        // Valid secrets but no membership at all.
        add_account(c, "USR-F", "Fodé", "99999999", "motdepasse", "+224666");
        add_account(c, "USR-G", "Garba", "777777");
        add_membership(c, "MBR-G", "USR-G", "COM-1", "Vendeur");
        // Provisional with no scope set, unlike USR-E: sign-in is refused even though the PIN is
        // right and a membership exists.
        ASSERT_TRUE(db::execute(c, "UPDATE accounts SET pin_provisoire=1 WHERE id='USR-G'"));
        add_account(c, "USR-H", "Hawa", "888888");
        // En congé stands in the role position here, not the status one, and sign-in hands it back
        // as the role.
        add_membership(c, "MBR-H", "USR-H", "COM-1", "En congé");
    }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    db::Connection& conn() { return db_->conn(); }
    static testing::TestDb* db_;
};
testing::TestDb* SignIn::db_ = nullptr;

// With error set, only the refusal is compared and the other fields are ignored. The tables fill
// this by position, so the order of the fields matters.
struct Expect {
    std::optional<std::string> error;  // authentication refusal text
    std::string commerce_id = {};
    std::string role = {};
    bool pin_must_change = false;
};

// A failed ASSERT leaves only this helper, so the table loops go on to their next case.
void check_outcome(const Result<LoginOutput>& r, const Expect& e) {
    if (e.error) {
        // The streamed text is evaluated only when the assertion fails, that is, when r holds a
        // value.
        ASSERT_FALSE(r) << "signed in to " << r->commerce_id;
        EXPECT_EQ(r.error().kind, ErrorKind::Auth);
        EXPECT_EQ(r.error().text, *e.error);
        return;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->commerce_id, e.commerce_id);
    EXPECT_EQ(r->role, e.role);
    EXPECT_EQ(r->pin_must_change, e.pin_must_change);
}

// The text is compared exactly, including the run of 22 blanks between its two sentences.
const std::string kProvisionalOther = "Ce code provisoire n'ouvre que le commerce où il a été défini." +
                                      std::string(22, ' ') +
                                      "Choisissez votre propre code pour accéder à vos autres commerces.";

TEST_F(SignIn, ByPin) {
    struct Case {
        const char* account;
        const char* pin;
        std::optional<std::string> commerce;
        Expect expect;
    };
    // The form is checked first: digits only, at least four, no trimming. An explicit commerce
    // selects its own membership, and one the account does not belong to is refused with the same
    // text as an account without any.
    const Case cases[] = {
        {"USR-A", "12345678", {}, {{}, "COM-1", "Propriétaire", false}},
        {"USR-A", "12345678", "COM-2", {{}, "COM-2", "Caissier", false}},
        {"USR-A", "12345678", "COM-9", {"Aucun commerce associé à ce compte."}},
        {"USR-A", "12345679", {}, {"Code PIN incorrect."}},
        {"USR-B", "1234", {}, {{}, "COM-1", "Vendeur", true}},
        {"USR-B", "123", {}, {"Code PIN invalide."}},
        {"USR-B", "12a4", {}, {"Code PIN invalide."}},
        {"USR-B", " 1234", {}, {"Code PIN invalide."}},
        {"USR-Z", "1234", {}, {"Compte introuvable."}},
        {"USR-D", "1234", {}, {"Aucun code PIN défini pour ce compte."}},
        {"USR-C", "123456", {}, {"Accès refusé — votre compte est Suspendu."}},
        {"USR-H", "888888", {}, {{}, "COM-1", "En congé", false}},
        {"USR-E", "654321", {}, {{}, "COM-2", "Caissier", true}},
        {"USR-E", "654321", "COM-2", {{}, "COM-2", "Caissier", true}},
        {"USR-E", "654321", "COM-1", {kProvisionalOther}},
        {"USR-G", "777777", {}, {"Code provisoire sans commerce associé : demandez sa réinitialisation."}},
        {"USR-F", "99999999", {}, {"Aucun commerce associé à ce compte."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.account) + " " + c.pin);
        check_outcome(login_with_pin(conn(), c.account, c.pin, c.commerce), c.expect);
    }
    // check_outcome leaves out names, membership, status and email, so they are checked here.
    auto awa = login_with_pin(conn(), "USR-A", "12345678", std::nullopt);
    ASSERT_TRUE(awa);
    EXPECT_EQ(awa->account_name, "Awa");
    EXPECT_EQ(awa->commerce_name, "Boutique");
    EXPECT_EQ(awa->membership_id, "MBR-A1");
    EXPECT_EQ(awa->mstatus, "Actif");
    EXPECT_EQ(awa->email, "awa@example.com");
    auto binta = login_with_pin(conn(), "USR-B", "1234", std::nullopt);
    ASSERT_TRUE(binta);
    // An account without an email gives an empty optional, not an empty string.
    EXPECT_EQ(binta->email, std::nullopt);
}

TEST_F(SignIn, ByIdentifierAndPassword) {
    struct Case {
        const char* identifier;
        const char* password;
        std::optional<std::string> commerce;
        Expect expect;
    };
    // The identifier is trimmed, the password is not: three blanks count as a wrong password, an
    // empty one as missing. The case of an email matters. An unknown identifier gets the same text
    // as a wrong password.
    const Case cases[] = {
        {"+224600", "secret123", {}, {{}, "COM-1", "Propriétaire", false}},
        {"  +224600\t", "secret123", "COM-2", {{}, "COM-2", "Caissier", false}},
        {"awa@example.com", "secret123", {}, {{}, "COM-1", "Propriétaire", false}},
        {"AWA@example.com", "secret123", {}, {"Identifiant ou mot de passe incorrect."}},
        {"+224600", "secret124", {}, {"Identifiant ou mot de passe incorrect."}},
        {"+224600", "   ", {}, {"Identifiant ou mot de passe incorrect."}},
        {"+224600", "", {}, {"Identifiant et mot de passe requis."}},
        {"  ", "secret123", {}, {"Identifiant et mot de passe requis."}},
        {"+224699", "secret123", {}, {"Identifiant ou mot de passe incorrect."}},
        {"+224644", "secret123", {}, {"Aucun mot de passe défini pour ce compte."}},
        {"+224633", "motdepasse", {}, {"Accès refusé — votre compte est Suspendu."}},
        {"+224666", "motdepasse", {}, {"Aucun commerce associé à ce compte."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.identifier) + " " + c.password);
        check_outcome(login_with_password(conn(), c.identifier, c.password, c.commerce), c.expect);
    }
}

TEST_F(SignIn, ByAccountAndPassword) {
    struct Case {
        const char* account;
        const char* password;
        Expect expect;
    };
    // The account is named by its id here, and the texts tell an unknown account from a wrong
    // password, unlike those of the identifier route.
    const Case cases[] = {
        {"USR-A", "secret123", {{}, "COM-1", "Propriétaire", false}},
        {"USR-A", "secret12", {"Mot de passe incorrect."}},
        {"USR-A", "", {"Mot de passe requis."}},
        {"USR-Z", "secret123", {"Compte introuvable."}},
        {"USR-B", "secret123", {"Aucun mot de passe défini pour ce compte."}},
        {"USR-C", "motdepasse", {"Accès refusé — votre compte est Suspendu."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.account) + " " + c.password);
        check_outcome(verify_account_password(conn(), c.account, c.password, std::nullopt), c.expect);
    }
}

// A wrong secret costs the same Argon2 verification as the right one: no
// refusal skips it.
TEST_F(SignIn, WrongSecretsRunTheVerificationLikeRightOnes) {
    (void)login_with_password(conn(), "nobody", "x", std::nullopt);  // prepares the stand-in hash
    // Gives the number of Argon2 computations one attempt cost, as a difference of the running
    // counter, so hashes made earlier do not matter.
    auto runs = [](auto&& attempt) {
        uint64_t before = argon2_computation_count();
        attempt();
        return argon2_computation_count() - before;
    };
    std::optional<std::string> none;
    EXPECT_EQ(runs([&] { (void)login_with_pin(conn(), "USR-A", "12345678", none); }), 1u);
    EXPECT_EQ(runs([&] { (void)login_with_pin(conn(), "USR-A", "87654321", none); }), 1u);
    // The PIN is right but the commerce is outside its scope: the count of 1 shows that the
    // verification still runs. The suspended account on the next line behaves alike.
    EXPECT_EQ(runs([&] { (void)login_with_pin(conn(), "USR-E", "654321", std::string("COM-1")); }), 1u);
    EXPECT_EQ(runs([&] { (void)login_with_pin(conn(), "USR-C", "123456", none); }), 1u);
    EXPECT_EQ(runs([&] { (void)verify_account_password(conn(), "USR-A", "secret123", none); }), 1u);
    EXPECT_EQ(runs([&] { (void)verify_account_password(conn(), "USR-A", "wrong!", none); }), 1u);
    EXPECT_EQ(runs([&] { (void)login_with_password(conn(), "+224600", "secret123", none); }), 1u);
    EXPECT_EQ(runs([&] { (void)login_with_password(conn(), "+224600", "wrong!", none); }), 1u);
    // An unknown identifier is verified against a stand-in hash.
    EXPECT_EQ(runs([&] { (void)login_with_password(conn(), "+000000", "wrong!", none); }), 1u);
    // A PIN of the wrong form is refused before any lookup.
    EXPECT_EQ(runs([&] { (void)login_with_pin(conn(), "USR-A", "12a", none); }), 0u);
}

TEST_F(SignIn, OversizedSecretsAreVerifiedNotTruncated) {
    std::string long_pin(100000, '1');
    // The 100,000 digits pass the form check, since the text is that of a wrong PIN and not of an
    // invalid one.
    check_outcome(login_with_pin(conn(), "USR-A", long_pin, std::nullopt), {"Code PIN incorrect."});
    // A password of 1,048,576 characters gets the ordinary mismatch text, with no separate refusal
    // for its length.
    std::string long_password(1 << 20, 'p');
    check_outcome(login_with_password(conn(), "+224600", long_password, std::nullopt),
                  {"Identifiant ou mot de passe incorrect."});
}

}  // namespace
}  // namespace tarveno
