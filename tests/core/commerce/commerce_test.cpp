/*
 * Checks how commerces are created, updated, deleted and restored, comparing the stored rows with
 * the sync captures written beside them. Injected failures in captures and hashing show that a
 * commerce, its account and its membership are written together or not at all, while the alert
 * rules may fail alone. In the refusal tables some inputs break two rules at once, which fixes the
 * rule that is reported first. Other tests cover join codes, initials and the search for money
 * data that locks a commerce's currency.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/commerce/audit.hpp"
#include "core/commerce/capture_hooks.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/settings.hpp"
#include "tests/core/commerce_fixture.hpp"

namespace tarveno {
namespace {

using testing::CommerceTest;

// The smallest input that create_commerce accepts; refusal tests start from it and spoil chosen
// fields. Eight digits is the shortest PIN an owner may have, and the empty currency and country
// leave the defaults to apply.
CreateCommerceInput valid_input() {
    CreateCommerceInput in;
    in.name = "Boutique du Coin";
    in.owner_name = "Awa Diallo";
    in.pin = "12345678";
    return in;
}

class CommerceCreation : public CommerceTest {};

// A missing commerce and a deleted one give different error kinds, so callers can tell them apart.
// The stored text has no prefix; fmt_core_error adds it from the kind.
TEST_F(CommerceCreation, GuardRefusesMissingAndDeletedCommerces) {
    auto c = make_commerce();
    EXPECT_TRUE(ensure_commerce_not_deleted(conn(), c.commerce_id));
    auto missing = ensure_commerce_not_deleted(conn(), "COM-none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    ASSERT_TRUE(db::execute(conn(), "UPDATE commerces SET deleted=1 WHERE id=?1", c.commerce_id));
    auto blocked = ensure_commerce_not_deleted(conn(), c.commerce_id);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, ErrorKind::CommerceBlocked);
    EXPECT_EQ(blocked.error().text, "Commerce supprimé.");
    EXPECT_EQ(fmt_core_error(blocked.error()), "Commerce bloqué : Commerce supprimé.");
}

TEST_F(CommerceCreation, WritesNormalisedRows) {
    struct Case {
        std::string name, currency;
        std::optional<std::string> country;
        std::string stored_name, initials, stored_currency, stored_country;
    };
    // Names are trimmed at the ends but keep their inner spaces. Initials are the first letters of
    // the first two words in capitals, so a single word gives one, except that ß becomes SS.
    // Without a country GN is used, and without a currency the country decides: SN gives XOF, GN
    // gives GNF. A currency that is given wins over the country, as USD with GN shows.
    const Case cases[] = {
        {"  Boutique   du Coin ", "", std::nullopt, "Boutique   du Coin", "BD", "GNF", "GN"},
        {"été", "", " sn ", "été", "É", "XOF", "SN"},
        {"Straße Nord", "usd", "", "Straße Nord", "SN", "USD", "GN"},
        {"ßar", "eur", "fr", "ßar", "SS", "EUR", "FR"},
    };
    for (const auto& c : cases) {
        auto in = valid_input();
        in.name = c.name;
        in.currency = c.currency;
        in.country_code = c.country;
        auto created = create_commerce(conn(), in);
        ASSERT_TRUE(created) << created.error().text;
        db::Stmt st = conn().prepare(
            "SELECT name, initials, currency, country_code, color, join_code, deleted, created_at, "
            "updated_at "
            "FROM commerces WHERE id=?1");
        st.bind(1, created->commerce_id);
        ASSERT_TRUE(*st.step());
        EXPECT_EQ(st.text(0), c.stored_name);
        EXPECT_EQ(st.text(1), c.initials) << c.name;
        EXPECT_EQ(st.text(2), c.stored_currency);
        EXPECT_EQ(st.text(3), c.stored_country);
        EXPECT_EQ(st.text(4), "#d2592f");
        // The caller gets the join code back directly, so it must be the very one that was stored.
        EXPECT_EQ(st.text(5), created->join_code);
        EXPECT_EQ(st.i64(6), 0);
        EXPECT_EQ(st.text(7), st.text(8));  // one timestamp for every row
        EXPECT_EQ(created->commerce_id.rfind("COM-", 0), 0u);
        // The four characters of COM- followed by 32 more.
        EXPECT_EQ(created->commerce_id.size(), 36u);
    }
}

TEST_F(CommerceCreation, WritesTheOwnerAccountAndMembership) {
    auto in = valid_input();
    // Three ways a contact or secret can be given: padded text is trimmed, while blank and empty
    // values are stored as null rather than as empty strings.
    in.email = "  awa@example.com ";
    in.phone = "   ";
    in.password = "";
    auto created = create_commerce(conn(), in);
    ASSERT_TRUE(created) << created.error().text;
    db::Stmt a =
        conn().prepare("SELECT email, phone, name, password_hash, pin_hash FROM accounts WHERE id=?1");
    a.bind(1, created->account_id);
    ASSERT_TRUE(*a.step());
    EXPECT_EQ(a.opt_text(0), "awa@example.com");
    EXPECT_EQ(a.opt_text(1), std::nullopt);
    EXPECT_EQ(a.text(2), "Awa Diallo");
    EXPECT_EQ(a.opt_text(3), std::nullopt);  // an empty password is no password
    EXPECT_EQ(a.opt_text(4), "$test$12345678");
    db::Stmt m = conn().prepare(
        "SELECT role, mstatus, web_access, invited_by, commerce_id FROM memberships WHERE account_id=?1");
    m.bind(1, created->account_id);
    ASSERT_TRUE(*m.step());
    EXPECT_EQ(m.text(0), "Propriétaire");
    EXPECT_EQ(m.text(1), "Actif");
    EXPECT_EQ(m.i64(2), 0);
    // The creator was invited by nobody, which is stored as null.
    EXPECT_TRUE(m.is_null(3));
    EXPECT_EQ(m.text(4), created->commerce_id);
    // The order matters: the membership row names both the commerce and the account, so their
    // captures come first.
    EXPECT_EQ(captured_types(), (std::vector<std::string>{"commerce", "account", "membership"}));
    // The default alert rules are written too, but add no captures to the list above.
    EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules"), 14);
}

TEST_F(CommerceCreation, RefusalsComeInOrderAndWriteNothing) {
    // Takes the number 620000000 first, so that the phone case below has something to collide
    // with.
    ASSERT_TRUE(create_commerce(conn(), [] {
        auto in = valid_input();
        in.phone = "620000000";
        return in;
    }()));
    // The sum covers both tables, so an extra row in either one shows up in the comparison at the
    // end.
    const int64_t before = count("SELECT COUNT(*) FROM commerces") + count("SELECT COUNT(*) FROM accounts");
    struct Case {
        std::function<void(CreateCommerceInput&)> change;
        std::string message;
    };
    // The checks run in this order: commerce name, owner name, PIN, password, phone, country,
    // currency. Several cases also break a later rule to prove it: the five-character password
    // comes with a taken phone, yet the password is reported. Phone, country and currency are
    // trimmed before the check, and the two codes are put in capitals, so " xx " is reported as
    // XX.
    const Case cases[] = {
        {[](auto& in) {
             in.name = " \t ";
             in.owner_name = "";
         },
         "Le nom du commerce est requis."},
        {[](auto& in) {
             in.owner_name = "  ";
             in.pin = std::string("1");
         },
         "Le nom du propriétaire est requis."},
        {[](auto& in) { in.pin = "1234567"; },
         "Le code PIN doit comporter au moins 8 chiffres pour ce rôle."},
        {[](auto& in) { in.pin = "1234567a"; },
         "Le code PIN doit comporter au moins 8 chiffres pour ce rôle."},
        {[](auto& in) {
             in.password = "abcde";
             in.phone = "620000000";
         },
         "Le mot de passe doit comporter au moins 6 caractères."},
        {[](auto& in) {
             in.phone = " 620000000 ";
             in.country_code = "XX";
         },
         "Ce numéro de téléphone est déjà utilisé."},
        {[](auto& in) {
             in.country_code = " xx ";
             in.currency = "zzz";
         },
         "Pays non pris en charge : XX."},
        {[](auto& in) { in.currency = " zzz"; }, "Devise non prise en charge : ZZZ."},
    };
    for (const auto& c : cases) {
        auto in = valid_input();
        c.change(in);
        auto r = create_commerce(conn(), in);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind, ErrorKind::Validation);
        EXPECT_EQ(r.error().text, c.message);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM commerces") + count("SELECT COUNT(*) FROM accounts"), before);
}

// Each round breaks a later capture than the one before. When the membership capture fails, the
// commerce and the account have already been written, so the zero counts prove a rollback and not
// merely an early stop.
TEST_F(CommerceCreation, IsAllOrNothing) {
    for (const char* failing : {"commerce", "account", "membership"}) {
        fail_captures_of(failing);
        auto r = create_commerce(conn(), valid_input());
        ASSERT_FALSE(r) << failing;
        EXPECT_EQ(r.error().kind, ErrorKind::Database);
        EXPECT_EQ(count("SELECT COUNT(*) FROM commerces"), 0) << failing;
        EXPECT_EQ(count("SELECT COUNT(*) FROM accounts"), 0) << failing;
        EXPECT_EQ(count("SELECT COUNT(*) FROM memberships"), 0) << failing;
        EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules"), 0) << failing;
        EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0) << failing;
        // A transaction left open would change the next round, since creation would then run
        // inside it instead of starting its own.
        EXPECT_FALSE(conn().in_transaction());
        stop_failing();
    }
    // A hashing failure stops the creation before anything is written.
    auth_hooks().hash_secret = [](std::string_view) -> Result<std::string> {
        return fail(CoreError::password_hash("échec"));
    };
    auto r = create_commerce(conn(), valid_input());
    ASSERT_FALSE(r);
    // The hashing error keeps its own kind and is not turned into a database error.
    EXPECT_EQ(r.error().kind, ErrorKind::PasswordHash);
    EXPECT_EQ(count("SELECT COUNT(*) FROM commerces"), 0);
}

// Alert rules are not part of the all-or-nothing group: when seeding them fails, creation still
// succeeds and the three main rows stay with their captures.
TEST_F(CommerceCreation, FailedAlertSeedingUndoesOnlyItself) {
    fail_alert_rule_seeding();
    auto r = create_commerce(conn(), valid_input());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(count("SELECT COUNT(*) FROM commerces"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memberships"), 1);
    EXPECT_EQ(captured_types(), (std::vector<std::string>{"commerce", "account", "membership"}));
    // The rules written before the failure went back out with it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);
}

// SQLite cannot nest BEGIN, so a creation inside an open transaction has to use a savepoint. The
// first creation fails and must undo only its own rows, leaving the outer transaction able to take
// the second and commit it, hence exactly one commerce.
TEST_F(CommerceCreation, CreationInsideACallersTransactionUsesASavepoint) {
    auto outer = db::Txn::begin(conn());
    ASSERT_TRUE(outer);
    fail_captures_of("membership");
    ASSERT_FALSE(create_commerce(conn(), valid_input()));
    stop_failing();
    ASSERT_TRUE(create_commerce(conn(), valid_input()));
    ASSERT_TRUE(outer->commit());
    EXPECT_EQ(count("SELECT COUNT(*) FROM commerces"), 1);
}

// A capture slot that was not filled must refuse the write it belongs to. Otherwise rows would be
// stored with no sync record, and the gap would stay hidden.
TEST_F(CommerceCreation, UnpluggedSlotsRefuseTheirWrites) {
    // The owner is made while the slots are still installed, as the setting and audit cases need
    // an existing commerce.
    auto owner = make_commerce();
    granted_[owner.membership_id] = {"modifier_parametres"};
    struct Case {
        const char* name;
        std::function<Status()> write;
        std::string text;
    };
    // Each write is wrapped to return a plain Status so that one loop can run them all. The
    // creation result carries a value, which TV_TRY drops after passing on an error.
    const Case cases[] = {
        {"creation",
         [&]() -> Status {
             TV_TRY(create_commerce(conn(), valid_input()));
             return {};
         },
         "capture_commerce non branché au démarrage"},
        {"setting", [&] { return set_setting(conn(), owner, {"x", "1"}); },
         "capture_setting non branché au démarrage"},
        {"audit line",
         [&]() -> Status {
             // write_audit_line returns its error, unlike append_audit_log, and here the caller
             // supplies the transaction. When TV_TRY leaves early, txn goes out of scope
             // uncommitted, and the loop checks that nothing stays open.
             TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn()));
             TV_TRY(write_audit_line(conn(), owner, "sale", "Vente", std::nullopt, std::nullopt));
             return txn.commit();
         },
         "capture_audit: Erreur interne : capture_audit_entry non branché au démarrage"},
    };
    {
        // The installed slots come back however the cases end.
        struct Unplugged {
            // This member is initialised before the constructor body runs, so it copies the
            // installed slots before they are replaced.
            CaptureHooks installed = capture_hooks();
            Unplugged() { capture_hooks() = unplugged_capture_hooks(); }
            // A destructor also runs when an ASSERT leaves the test early, so later tests do not
            // inherit the empty slots.
            ~Unplugged() { capture_hooks() = installed; }
        } unplugged;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto r = c.write();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.text);
            EXPECT_FALSE(conn().in_transaction());
        }
    }
    // The one commerce is the owner's, made before the slots were removed; the refused creation
    // added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM commerces"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations"), 0);
}

// Codes are random, so the shape is checked over 500 draws. The seventh character may take only 16
// of the 31 values; an unrestricted one would pass a single draw about half the time, but
// practically never 500 in a row.
TEST(CommerceCodes, JoinCodeShape) {
    // I, L, O, 0 and 1 are absent, which are easily confused when read aloud or copied by hand.
    const std::string alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
    const std::string seventh = "CDEFGHJKMNPQRSTU";
    for (int i = 0; i < 500; ++i) {
        std::string code = generate_join_code();
        // Four characters, a hyphen and four more. The size is asserted first because the lines
        // below index up to position 8.
        ASSERT_EQ(code.size(), 9u);
        ASSERT_EQ(code[4], '-');
        for (size_t k = 0; k < 9; ++k) {
            if (k != 4) {
                ASSERT_NE(alphabet.find(code[k]), std::string::npos) << code;
            }
        }
        ASSERT_NE(seventh.find(code[7]), std::string::npos) << code;  // third letter after the hyphen
    }
}

TEST(CommerceCodes, Initials) {
    // This function keeps the letters as typed; the capitals seen in stored commerces are applied
    // afterwards. A run of spaces counts as one separator, and the third word is ignored.
    EXPECT_EQ(collect_commerce_initials("Boutique   du Coin"), "Bd");
    EXPECT_EQ(collect_commerce_initials("été"), "é");
    EXPECT_EQ(collect_commerce_initials(""), "");
    // The ideographic and no-break spaces separate words like ordinary ones, and the wide Ａ is
    // taken as a whole character, not as its first byte.
    EXPECT_EQ(collect_commerce_initials("\u3000Ａb\u00a0Çc x"), "ＡÇ");
}

class CommerceMoneyData : public CommerceTest {};

TEST_F(CommerceMoneyData, CountsPricesLimitsAndDocuments) {
    struct Case {
        const char* what;
        std::vector<std::string> sql;  // ?1 = commerce id, ?2 = owner account id
        bool expected;
    };
    // A price, a cost or a credit limit counts only when it is not zero, whereas a quote or a sale
    // counts by merely existing, even with no amount given. The free product also has a unit
    // priced 0, so that table is covered by a negative case.
    const std::vector<Case> cases = {
        {"nothing", {}, false},
        {"free products",
         {"INSERT INTO products (id, commerce_id, code, name, price, cost) VALUES ('P'||?1, ?1, 'A', 'a', 0, "
          "0)",
          "INSERT INTO product_units (id, product_id, name, price) VALUES ('U'||?1, 'P'||?1, 'u', 0)"},
         false},
        {"priced product",
         {"INSERT INTO products (id, commerce_id, code, name, price) VALUES ('P'||?1, ?1, 'A', 'a', 500)"},
         true},
        {"costed product",
         {"INSERT INTO products (id, commerce_id, code, name, cost) VALUES ('P'||?1, ?1, 'A', 'a', 5)"},
         true},
        {"priced variant",
         {"INSERT INTO products (id, commerce_id, code, name) VALUES ('P'||?1, ?1, 'A', 'a')",
          "INSERT INTO product_variants (id, product_id, value, price) VALUES ('V'||?1, 'P'||?1, 'v', 2)"},
         true},
        {"credit limit",
         {"INSERT INTO clients (id, commerce_id, name, credit_limit) VALUES ('C'||?1, ?1, 'c', 1000)"},
         true},
        {"zero credit limit",
         {"INSERT INTO clients (id, commerce_id, name, credit_limit) VALUES ('C'||?1, ?1, 'c', 0)"},
         false},
        {"quote",
         {"INSERT INTO quotes (id, commerce_id, ref, seller_id) VALUES ('Q'||?1, ?1, 'DEV-1', ?2)"},
         true},
        {"sale",
         {"INSERT INTO sales (id, commerce_id, ref, seller_id) VALUES ('S'||?1, ?1, 'VTE-1', ?2)"},
         true},
    };
    // This sale belongs to another commerce. If the search were not limited to one commerce, the
    // cases that expect false would turn true.
    auto other = make_commerce("Autre");
    ASSERT_TRUE(db::execute(
        conn(), "INSERT INTO sales (id, commerce_id, ref, seller_id) VALUES ('S-other', ?1, 'VTE-1', ?2)",
        other.commerce_id, other.account_id));
    for (const auto& c : cases) {
        // Each case has its own commerce in the same database, so rows from earlier cases must not
        // count. Building row ids from the commerce id, as in 'P'||?1, keeps them from clashing.
        auto m = make_commerce(c.what);
        for (const auto& sql : c.sql) {
            db::Stmt st = conn().prepare(sql);
            st.bind(1, m.commerce_id);
            // SQLite reports the highest parameter number in the statement. Binding ?2 where only
            // ?1 exists would be a range error, so it is bound only when used.
            if (sqlite3_bind_parameter_count(st.raw()) >= 2) st.bind(2, m.account_id);
            ASSERT_TRUE(st.run()) << sql;
        }
        auto has = commerce_has_money_data(conn(), m.commerce_id);
        ASSERT_TRUE(has) << has.error().text;
        EXPECT_EQ(*has, c.expected) << c.what;
    }
}

class CommerceProfileOps : public CommerceTest {
  protected:
    void SetUp() override {
        CommerceTest::SetUp();
        // XOF is not the default currency, so a test can tell a kept currency from one that was
        // reset to GNF.
        owner_ = make_commerce("Boutique Été", "XOF");
        granted_[owner_.membership_id] = {"modifier_parametres", "gerer_utilisateurs"};
    }
    // Reads the currency back from the table, so tests see what was stored and not what was passed
    // in.
    std::string currency() {
        return db::query_text(conn(), "SELECT currency FROM commerces WHERE id=?1", owner_.commerce_id)
            ->value();
    }
    // The name is padded on purpose, and an empty currency means that the stored one is kept.
    UpdateCommerceInput input(std::string currency = "") {
        UpdateCommerceInput in;
        in.name = "  Nouveau nom ";
        in.currency = std::move(currency);
        return in;
    }
    MemberContext owner_;
};

// Optional fields are not all treated alike: an empty short name stays an empty string, a city
// left unset is null, a blank phone becomes null and the email is trimmed.
TEST_F(CommerceProfileOps, UpdateStoresFieldsAsGiven) {
    auto in = input();
    in.short_name = "";
    in.commerce_type = "Épicerie";
    in.phone = "   ";
    in.email = " a@b.gn ";
    ASSERT_TRUE(update_commerce_profile(conn(), owner_, in));
    db::Stmt st = conn().prepare(
        "SELECT name, short_name, type, city, currency, phone, email, updated_at FROM commerces WHERE id=?1");
    st.bind(1, owner_.commerce_id);
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(st.text(0), "Nouveau nom");
    EXPECT_EQ(st.opt_text(1), "");
    EXPECT_EQ(st.opt_text(2), "Épicerie");
    EXPECT_EQ(st.opt_text(3), std::nullopt);
    EXPECT_EQ(st.text(4), "XOF");
    EXPECT_EQ(st.opt_text(5), std::nullopt);
    EXPECT_EQ(st.opt_text(6), "a@b.gn");
    EXPECT_FALSE(st.is_null(7));
}

TEST_F(CommerceProfileOps, UpdateRefusals) {
    // The clerk gets no entry in granted_, so every permission check refuses this member.
    auto clerk = add_member(owner_, "Vendeur");
    // One sale is enough to lock the currency for the last case in the table.
    ASSERT_TRUE(db::execute(
        conn(), "INSERT INTO sales (id, commerce_id, ref, seller_id) VALUES ('S1', ?1, 'VTE-1', ?2)",
        owner_.commerce_id, owner_.account_id));
    struct Case {
        const char* what;
        MemberContext caller;
        UpdateCommerceInput in;
        ErrorKind kind;
        std::string text;
    };
    auto blank = input();
    blank.name = "  ";
    // The first case breaks two rules at once: the clerk also lacks the permission, but the blank
    // name is reported, so the name is checked first. An unknown currency is reported as such even
    // though the sale would lock any change.
    const Case cases[] = {
        {"blank name before permission", clerk, blank, ErrorKind::Validation,
         "Le nom du commerce est requis."},
        {"no permission", clerk, input(), ErrorKind::Permission,
         "Permission « modifier_parametres » refusée pour le rôle « Vendeur »"},
        {"unknown currency", owner_, input(" abc "), ErrorKind::Validation,
         "Devise non prise en charge : ABC."},
        {"currency locked", owner_, input("EUR"), ErrorKind::Validation, std::string(kCurrencyLockedText)},
    };
    for (const auto& c : cases) {
        auto r = update_commerce_profile(conn(), c.caller, c.in);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        EXPECT_EQ(r.error().text, c.text) << c.what;
    }
    // The same currency typed in small letters is no change: the sale does
    // not lock it, and an empty currency keeps the stored one.
    EXPECT_TRUE(update_commerce_profile(conn(), owner_, input(" xof ")));
    EXPECT_TRUE(update_commerce_profile(conn(), owner_, input("")));
    EXPECT_EQ(currency(), "XOF");
}

// The change from XOF to EUR passes while no amount exists. A client with a credit limit of 5 then
// locks the currency, with no sale needed, and the refused GNF leaves EUR in place.
TEST_F(CommerceProfileOps, CurrencyChangesWhileNoAmountExists) {
    ASSERT_TRUE(update_commerce_profile(conn(), owner_, input("eur")));
    EXPECT_EQ(currency(), "EUR");
    ASSERT_TRUE(db::execute(
        conn(), "INSERT INTO clients (id, commerce_id, name, credit_limit) VALUES ('C1', ?1, 'c', 5)",
        owner_.commerce_id));
    auto r = update_commerce_profile(conn(), owner_, input("GNF"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, kCurrencyLockedText);
    EXPECT_EQ(currency(), "EUR");
}

// The update and its capture stand or fall together. Both the name and the currency are read back,
// since the input changes both.
TEST_F(CommerceProfileOps, FailedCaptureUndoesTheUpdate) {
    fail_captures_of("commerce");
    ASSERT_FALSE(update_commerce_profile(conn(), owner_, input("EUR")));
    EXPECT_EQ(currency(), "XOF");
    EXPECT_EQ(*db::query_text(conn(), "SELECT name FROM commerces WHERE id=?1", owner_.commerce_id),
              "Boutique Été");
    // The failing capture is still active here, so the new join code is undone as well and the old
    // one keeps working.
    auto code = regenerate_join_code(conn(), owner_);
    ASSERT_FALSE(code);
    EXPECT_EQ(*db::query_text(conn(), "SELECT join_code FROM commerces WHERE id=?1", owner_.commerce_id),
              "ABCD-EFGH");
}

// SQLite calls this while compiling a statement, and SQLITE_DENY makes the compilation fail. Only
// reads of commerces.currency are refused. The null checks are needed because some actions pass no
// table or column name.
int deny_currency_reads(void*, int action, const char* table, const char* column, const char*, const char*) {
    if (action == SQLITE_READ && table && column && std::string(table) == "commerces" &&
        std::string(column) == "currency") {
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

// An empty currency makes the update look up the stored one. If that lookup fails, the update must
// stop with an error; carrying on could overwrite XOF with an empty or default value.
TEST_F(CommerceProfileOps, UnreadableCurrencyFailsInsteadOfBeingReplaced) {
    // The authorizer is tied to one connection. Using a second one leaves conn() free to read the
    // currency for the checks below.
    auto other = db_.open_another();
    sqlite3_set_authorizer(other->raw(), &deny_currency_reads, nullptr);
    auto r = update_commerce_profile(*other, owner_, input(""));
    // Removed right after the call, so the connection no longer refuses reads when it is closed.
    sqlite3_set_authorizer(other->raw(), nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Internal);
    EXPECT_EQ(currency(), "XOF");
    EXPECT_EQ(*db::query_text(conn(), "SELECT name FROM commerces WHERE id=?1", owner_.commerce_id),
              "Boutique Été");
}

TEST_F(CommerceProfileOps, JoinCodeRenewal) {
    auto first = regenerate_join_code(conn(), owner_);
    auto second = regenerate_join_code(conn(), owner_);
    // Both results are checked before being dereferenced in the comparison below.
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // The latest code replaces the earlier one, so only one join code is valid at a time.
    EXPECT_EQ(*db::query_text(conn(), "SELECT join_code FROM commerces WHERE id=?1", owner_.commerce_id),
              *second);
    auto clerk = add_member(owner_, "Vendeur");
    auto refused = regenerate_join_code(conn(), clerk);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Permission);
}

TEST_F(CommerceProfileOps, DeletionAndRestore) {
    auto admin = add_member(owner_, "Administrateur");
    // The administrator holds both permissions, so the refusals below come from the role: deleting
    // and restoring need a Propriétaire.
    granted_[admin.membership_id] = {"modifier_parametres", "gerer_utilisateurs"};

    auto r = soft_delete_commerce(conn(), admin, "Boutique Été");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Permission);
    EXPECT_EQ(r.error().text, "Seul un Propriétaire peut supprimer le commerce.");
    r = restore_commerce(conn(), admin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Seul un Propriétaire peut restaurer le commerce.");

    // The confirmation ignores case for plain letters only. "BOUTIQUE ÉTÉ" fails because its last
    // É differs from the stored é, and "Boutique éTé" fails on its first one. Extra words and
    // blank text are refused too.
    for (const char* wrong : {"boutique été x", "BOUTIQUE ÉTÉ", "Boutique éTé", "", "   "}) {
        r = soft_delete_commerce(conn(), owner_, wrong);
        ASSERT_FALSE(r) << wrong;
        EXPECT_EQ(r.error().kind, ErrorKind::Validation);
        EXPECT_EQ(r.error().text, "Confirmation incorrecte : retapez le nom ou le code du commerce.");
    }
    // Accepted: the outer spaces and the line break are trimmed, the plain letters may differ in
    // case, and both accented letters match exactly.
    ASSERT_TRUE(soft_delete_commerce(conn(), owner_, "  bOUTIQUE Été \n"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM commerces WHERE deleted=1"), 1);

    auto blocked = update_commerce_profile(conn(), owner_, input());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, ErrorKind::CommerceBlocked);
    EXPECT_EQ(blocked.error().text, "Commerce supprimé.");
    EXPECT_FALSE(regenerate_join_code(conn(), owner_));
    // Deleting again, by the join code this time, works.
    ASSERT_TRUE(soft_delete_commerce(conn(), owner_, "abcd-efgh"));

    // Restoring has to work on a deleted commerce, as the update that follows succeeds only once
    // the mark is gone.
    ASSERT_TRUE(restore_commerce(conn(), owner_));
    EXPECT_TRUE(update_commerce_profile(conn(), owner_, input()));
    EXPECT_EQ(count("SELECT COUNT(*) FROM commerces WHERE deleted=1"), 0);
    // Two deletions, one restore and one update. The second deletion is captured although the
    // commerce was already deleted, and the refused calls leave nothing.
    EXPECT_EQ(captures_of("commerce"), 4);
}

}  // namespace
}  // namespace tarveno
