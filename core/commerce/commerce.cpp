/*
 * Creates a commerce with its owner and carries out the later edits, deletion and restore of its
 * row. Creation validates and hashes first, then write_commerce inserts everything in one
 * transaction. The member operations check the caller's permission or role, open a transaction,
 * update the row and end in capture_commerce_and_commit, so an edit is committed only once its
 * change record is written. Deletion only sets a mark on the row, which
 * ensure_commerce_not_deleted reads to refuse profile edits and new join codes.
 */
#include "core/commerce/commerce.hpp"

#include "core/commerce/capture_hooks.hpp"
#include "core/commerce/currency.hpp"
#include "core/base/dates.hpp"
#include "core/base/text.hpp"
#include "core/base/text_upper.hpp"
#include "core/base/ids.hpp"

namespace tarveno {

namespace {

// These 31 symbols leave out I, L, O, 0 and 1, which are easily mistaken for one another when a
// code is read aloud or copied by hand.
constexpr std::string_view kJoinCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr PermissionKey kPermSettings = PermissionKey::EditSettings;
constexpr std::string_view kPermUsers = "gerer_utilisateurs";

// Trimmed text; a blank result counts as absent.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string t = trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

// The comparison is exact, so the caller trims and upper-cases first: " gn " has to arrive here as
// "GN".
bool is_known_country(std::string_view normalised) {
    for (const auto& row : country_table()) {
        if (row.code == normalised) return true;
    }
    return false;
}

// Runs the commerce capture after a single-row edit of the commerce, inside
// the edit's transaction, and commits both together.
[[nodiscard]] Status capture_commerce_and_commit(db::Connection& conn, db::Txn& txn,
                                                 const std::string& commerce_id, const std::string& at) {
    // A failing capture returns before the commit. The transaction still belongs to the caller,
    // whose own return then ends it uncommitted.
    TV_TRY(capture_hooks().capture_commerce(conn, commerce_id, at));
    return txn.commit();
}

}  // namespace

Status ensure_commerce_not_deleted(db::Connection& conn, const std::string& commerce_id) {
    db::Stmt st = conn.prepare("SELECT COALESCE(deleted,0) FROM commerces WHERE id=?1");
    st.bind(1, commerce_id);
    // The answer has two levels: an outer failure means the row could not be read, an inner false
    // means that there is no such row. Merging them would report a database fault as a missing
    // commerce.
    auto row = st.step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return fail(CoreError::not_found());
    if (st.i64(0) != 0) return fail(CoreError::commerce_blocked(std::string(kCommerceDeletedText)));
    return {};
}

std::string generate_join_code() {
    auto first = new_uuid_v4_bytes();
    auto second = new_uuid_v4_bytes();
    uint8_t buffer[32];
    for (size_t i = 0; i < 16; ++i) {
        buffer[i] = first[i];
        buffer[16 + i] = second[i];
    }
    std::string code;
    code.reserve(9);
    for (size_t i = 0; i < 8; ++i) {
        // The hyphen goes in before the fifth symbol and gives the shape "K7MP-2QXA", which is why
        // nine characters are reserved for eight symbols.
        if (i == 4) code.push_back('-');
        code.push_back(kJoinCodeAlphabet[buffer[i] % kJoinCodeAlphabet.size()]);
    }
    return code;
}

// Walks the name one code point at a time and copies a character only where a word begins. "
// Épicerie du port" gives "Éd", and a single word gives one character. Case is left alone here;
// write_commerce upper-cases the result, so "Éd" is stored as "ÉD".
std::string collect_commerce_initials(std::string_view name) {
    std::string out;
    int words = 0;
    bool in_word = false;
    size_t pos = 0;
    while (pos < name.size() && words < 2) {
        // decode_utf8 moves pos past the character, so its start is kept to copy all of its bytes;
        // "É" takes two in UTF-8, and copying one would leave broken text.
        size_t start = pos;
        char32_t cp = decode_utf8(name, pos);
        if (is_unicode_space(cp)) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            out.append(name.substr(start, pos - start));
            ++words;
            in_word = true;
        }
    }
    return out;
}

// Decides whether update_commerce_profile may change the currency. The branches form one EXISTS,
// which answers 1 as soon as one of them yields a row. For prices, costs and credit limits NULL
// counts as 0 and only a value above 0 matters, so a catalogue without prices does not lock the
// currency. Units and variants are reached through their product, which carries the commerce id. A
// new table that stores amounts needs its own branch here, or a currency change would pass over
// its rows.
Result<bool> commerce_has_money_data(db::Connection& conn, const std::string& commerce_id) {
    static constexpr std::string_view kSql =
        "SELECT EXISTS("
        "SELECT 1 FROM sales WHERE commerce_id=?1 "
        "UNION ALL SELECT 1 FROM purchases WHERE commerce_id=?1 "
        "UNION ALL SELECT 1 FROM expenses WHERE commerce_id=?1 "
        "UNION ALL SELECT 1 FROM customer_credits WHERE commerce_id=?1 "
        "UNION ALL SELECT 1 FROM supplier_debts WHERE commerce_id=?1 "
        "UNION ALL SELECT 1 FROM cash_sessions WHERE commerce_id=?1 "
        "UNION ALL SELECT 1 FROM treasury_movements WHERE commerce_id=?1 "
        "UNION ALL SELECT 1 FROM customer_advances WHERE commerce_id=?1 "
        "UNION ALL SELECT 1 FROM quotes WHERE commerce_id=?1 "
        "UNION ALL SELECT 1 FROM products WHERE commerce_id=?1 AND (COALESCE(price,0) > 0 OR "
        "COALESCE(cost,0) > 0) "
        "UNION ALL SELECT 1 FROM product_units u JOIN products p ON p.id = u.product_id "
        "WHERE p.commerce_id=?1 AND COALESCE(u.price,0) > 0 "
        "UNION ALL SELECT 1 FROM product_variants v JOIN products p ON p.id = v.product_id "
        "WHERE p.commerce_id=?1 AND COALESCE(v.price,0) > 0 "
        "UNION ALL SELECT 1 FROM clients WHERE commerce_id=?1 AND COALESCE(credit_limit,0) > 0)";
    TV_TRY_ASSIGN(auto v, db::query_i64(conn, kSql, commerce_id));
    return v.value_or(0) != 0;
}

// Rows that refer to the commerce or the account go first and the two rows they point to go last.
// Results are dropped on purpose, so the caller gets no sign of a statement that failed.
void delete_created_commerce(db::Connection& conn, const std::string& commerce_id, const std::string& account_id) {
    (void)db::execute(conn, "DELETE FROM sync_operations WHERE commerce_id=?1", commerce_id);
    (void)db::execute(conn, "DELETE FROM memberships WHERE commerce_id=?1", commerce_id);
    (void)db::execute(conn, "DELETE FROM alert_rules WHERE commerce_id=?1", commerce_id);
    (void)db::execute(conn, "DELETE FROM accounts WHERE id=?1", account_id);
    (void)db::execute(conn, "DELETE FROM commerces WHERE id=?1", commerce_id);
}

namespace {

// Runs twice during a creation: once before hashing, to refuse a taken number without paying for
// the hashes, and once inside the write transaction, where the answer still holds at the insert.
// No phone passes at once, so accounts without one never collide. The text is compared as given,
// so callers pass it already trimmed.
Status check_phone_free(db::Connection& conn, const std::optional<std::string>& phone) {
    if (!phone) return {};
    TV_TRY_ASSIGN(auto taken,
                  db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM accounts WHERE phone=?1)", *phone));
    if (taken.value_or(0) != 0)
        return fail(CoreError::validation("Ce numéro de téléphone est déjà utilisé."));
    return {};
}

// The writes of a creation, under one transaction (defined below).
Result<CreatedCommerce> write_commerce(db::Connection& conn, const std::string& name,
                                       const std::string& currency, const std::string& country,
                                       const std::string& owner_name, const std::optional<std::string>& email,
                                       const std::optional<std::string>& phone, const std::string& pin_hash,
                                       const std::optional<std::string>& password_hash);

}  // namespace

Result<CreatedCommerce> create_commerce(const db::ConnectionLender& lend, CreateCommerceInput input) {
    // Checks, in order; nothing is written before the last one passes.
    std::string name = trim_unicode(input.name);
    if (name.empty()) return fail(CoreError::validation("Le nom du commerce est requis."));
    std::string owner_name = trim_unicode(input.owner_name);
    if (owner_name.empty()) return fail(CoreError::validation("Le nom du propriétaire est requis."));
    TV_TRY(auth_hooks().check_pin_format(input.pin, kRoleOwner));
    std::optional<std::string> phone = trimmed_or_none(input.phone);
    std::optional<std::string> email = trimmed_or_none(input.email);
    // An empty password counts as none: it skips the length test and the hashing, and the account
    // is stored with its PIN hash alone.
    const bool has_password = input.password && !input.password->empty();
    if (has_password && input.password->size() < 6) {
        return fail(CoreError::validation("Le mot de passe doit comporter au moins 6 caractères."));
    }
    TV_TRY(lend.with([&](db::Connection& conn) { return check_phone_free(conn, phone); }));
    // A missing, empty or blank country becomes "GN", and " sn " becomes "SN". The default goes
    // through the table check below like a typed code.
    std::string country = input.country_code ? upper_unicode(trim_unicode(*input.country_code)) : "";
    if (country.empty()) country = "GN";
    if (!is_known_country(country)) {
        return fail(CoreError::validation("Pays non pris en charge : " + country + "."));
    }
    // A typed currency must be a known one and need not be that of the country. A blank one takes
    // the country's currency, or "GNF" when the country has none, so the country has to be settled
    // before this step.
    std::string currency = upper_unicode(trim_unicode(input.currency));
    if (!currency.empty()) {
        if (!is_known_currency(currency)) {
            return fail(CoreError::validation("Devise non prise en charge : " + currency + "."));
        }
    } else {
        currency = country_currency(country).value_or("GNF");
    }

    // Hashing takes a while: it runs holding no connection and no lock.
    TV_TRY_ASSIGN(std::string pin_hash, auth_hooks().hash_secret(input.pin));
    std::optional<std::string> password_hash;
    if (has_password) {
        TV_TRY_ASSIGN(std::string h, auth_hooks().hash_secret(*input.password));
        password_hash = std::move(h);
    }

    return lend.with([&](db::Connection& conn) {
        return write_commerce(conn, name, currency, country, owner_name, email, phone, pin_hash,
                              password_hash);
    });
}

namespace {

Result<CreatedCommerce> write_commerce(db::Connection& conn, const std::string& name,
                                       const std::string& currency, const std::string& country,
                                       const std::string& owner_name, const std::optional<std::string>& email,
                                       const std::optional<std::string>& phone, const std::string& pin_hash,
                                       const std::optional<std::string>& password_hash) {
    // One timestamp serves the rows and the change records of the creation, so created_at,
    // joined_at and updated_at agree exactly.
    const std::string now = now_rfc3339();
    const std::string commerce_id = new_prefixed_id("COM-");
    const std::string account_id = new_prefixed_id("USR-");
    const std::string membership_id = new_prefixed_id("MBR-");
    const std::string initials = upper_unicode(collect_commerce_initials(name));
    const std::string join_code = generate_join_code();

    // The commerce, its owner and their change records stand or fall together.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // The phone number may have been taken while the secrets were hashed.
    TV_TRY(check_phone_free(conn, phone));
    TV_TRY(db::execute(conn,
                       "INSERT INTO commerces (id, name, currency, country_code, color, initials, join_code, "
                       "created_at) VALUES (?1, ?2, ?3, ?4, '#d2592f', ?5, ?6, ?7)",
                       commerce_id, name, currency, country, initials, join_code, now));
    // The insert above names no updated_at; this slot sets it, to the same time as created_at. The
    // row must exist before the call.
    TV_TRY(capture_hooks().capture_commerce(conn, commerce_id, now));
    {
        // The default alert rules are a convenience: a failure to seed them
        // undoes only their own rows and does not stop the creation.
        auto seed = db::Txn::begin(conn);
        // Inside the open transaction this begin makes a savepoint. The enclosing block ends it
        // before the account is inserted; left open and uncommitted, it would take the later rows
        // down with the failed rules.
        if (seed) {
            if (capture_hooks().seed_default_alert_rules(conn, commerce_id)) {
                (void)seed->commit();
            }
        }
    }
    TV_TRY(db::execute(conn,
                       "INSERT INTO accounts (id, email, phone, name, password_hash, pin_hash, created_at, "
                       "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                       account_id, email, phone, owner_name, password_hash, pin_hash, now));
    // The membership ties the two rows together, so it comes after both. It starts active, with
    // the owner's role, which lets the owner work in the commerce without any approval step.
    TV_TRY(db::execute(conn,
                       "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, joined_at, "
                       "created_at, updated_at) VALUES (?1, ?2, ?3, 'Propriétaire', 'Actif', ?4, ?4, ?4)",
                       membership_id, account_id, commerce_id, now));
    // Both captures wait until the account and the membership are inserted, so a slot that reads
    // the row back finds it.
    TV_TRY(capture_hooks().capture_account(conn, commerce_id, account_id, now));
    TV_TRY(capture_hooks().capture_membership(conn, commerce_id, membership_id, now));
    TV_TRY(txn.commit());
    return CreatedCommerce{commerce_id, account_id, join_code};
}

}  // namespace

// Replaces the whole profile rather than patching it: an absent short name, type, city, phone or
// e-mail overwrites the stored value, so a caller must send back the fields it wants to keep. Only
// a blank currency means "leave as is". The name and the permission are checked before the write
// lock is taken.
Status update_commerce_profile(db::Connection& conn, const MemberContext& caller,
                               const UpdateCommerceInput& input) {
    std::string name = trim_unicode(input.name);
    if (name.empty()) return fail(CoreError::validation("Le nom du commerce est requis."));
    TV_TRY(require_permission(conn, caller, kPermSettings));

    // The currency test and the update run under the write lock, so no money
    // row can slip in between the test and the change of currency.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    std::optional<std::string> phone = trimmed_or_none(input.phone);
    std::optional<std::string> email = trimmed_or_none(input.email);

    // The stored currency must be known for sure: guessing it would let the
    // update overwrite the real currency of a commerce that holds amounts.
    auto current = db::query_text(conn, "SELECT currency FROM commerces WHERE id=?1", caller.commerce_id);
    if (!current) {
        return fail(CoreError::internal("lecture de la devise du commerce impossible : " +
                                        fmt_core_error(current.error())));
    }
    // The guard above has found the row in this same transaction, so an absent value here is a
    // missing currency and not a missing commerce.
    if (!*current) return fail(CoreError::internal("devise du commerce absente"));
    const std::string current_currency = std::move(**current);

    std::string new_currency = upper_unicode(trim_unicode(input.currency));
    if (!new_currency.empty()) {
        if (!is_known_currency(new_currency)) {
            return fail(CoreError::validation("Devise non prise en charge : " + new_currency + "."));
        }
    } else {
        new_currency = current_currency;
    }
    // The test compares the upper-cased input with the stored text. With "GNF" stored, " gnf " is
    // no change and skips the money test; "EUR" is refused once a single sale exists, and accepted
    // while the commerce holds no amount.
    if (new_currency != current_currency) {
        TV_TRY_ASSIGN(bool has_money, commerce_has_money_data(conn, caller.commerce_id));
        if (has_money) return fail(CoreError::validation(std::string(kCurrencyLockedText)));
    }

    TV_TRY(
        db::execute(conn,
                    "UPDATE commerces SET name=?2, short_name=?3, type=?4, city=?5, currency=?6, phone=?7, "
                    "email=?8 WHERE id=?1",
                    caller.commerce_id, name, input.short_name, input.commerce_type, input.city, new_currency,
                    phone, email));
    // The update leaves updated_at alone because the capture slot sets it, from the time passed
    // here.
    return capture_commerce_and_commit(conn, txn, caller.commerce_id, now_rfc3339());
}

// Overwrites the stored code, so the previous one no longer matches this commerce. The new code is
// returned only after the commit; a caller never receives one that was not kept.
Result<std::string> regenerate_join_code(db::Connection& conn, const MemberContext& caller) {
    TV_TRY(require_permission(conn, caller, kPermSettings));
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    std::string code = generate_join_code();
    const std::string now = now_rfc3339();
    TV_TRY(db::execute(conn, "UPDATE commerces SET join_code=?2 WHERE id=?1", caller.commerce_id, code));
    TV_TRY(capture_commerce_and_commit(conn, txn, caller.commerce_id, now));
    return code;
}

// Sets the deleted mark and keeps the row and its data, which is what lets restore_commerce undo
// it. The role is tested before the confirmation, so a member who is not an owner learns nothing
// about whether the typed text was right. The deleted mark is not consulted: a second deletion
// sets it again and writes another change record.
Status soft_delete_commerce(db::Connection& conn, const MemberContext& caller,
                            std::string_view confirmation) {
    if (caller.role != kRoleOwner) {
        return fail(CoreError::permission("Seul un Propriétaire peut supprimer le commerce."));
    }
    std::string name;
    std::optional<std::string> join_code;
    {
        db::Stmt st = conn.prepare("SELECT name, join_code FROM commerces WHERE id=?1");
        st.bind(1, caller.commerce_id);
        auto row = st.step();
        if (!row) return fail(std::move(row).error());
        if (!*row) return fail(CoreError::not_found());
        name = st.text(0);
        join_code = st.opt_text(1);
    }
    // An empty text never confirms a deletion, even against an empty join code.
    const std::string typed = trim_unicode(confirmation);
    const std::string trimmed_name = trim_unicode(name);
    // Either the name or the join code confirms, trimmed and with ASCII case ignored: "k7mp-2qxa"
    // matches the code "K7MP-2QXA", but the hyphen must be typed. The code is tried only when the
    // name did not match and the commerce has one.
    bool matches = !typed.empty() && iequals_ascii(typed, trimmed_name);
    if (!matches && join_code) matches = !typed.empty() && iequals_ascii(typed, trim_unicode(*join_code));
    if (!matches) {
        return fail(
            CoreError::validation("Confirmation incorrecte : retapez le nom ou le code du commerce."));
    }
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY(db::execute(conn, "UPDATE commerces SET deleted=1 WHERE id=?1", caller.commerce_id));
    return capture_commerce_and_commit(conn, txn, caller.commerce_id, now);
}

// Does not call ensure_commerce_not_deleted, which would refuse exactly the commerces this is
// meant for. The trash lookup shares the transaction with the update, so the answer cannot change
// between the two.
Status restore_commerce(db::Connection& conn, const MemberContext& caller) {
    if (caller.role != kRoleOwner) {
        return fail(CoreError::permission("Seul un Propriétaire peut restaurer le commerce."));
    }
    const std::string now = now_rfc3339();
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // A commerce that the platform put in the trash is the platform's to
    // bring back; its owner's restore would reopen it behind its back.
    TV_TRY_ASSIGN(const auto trashed,
                  db::query_i64(conn, "SELECT 1 FROM admin_trash WHERE commerce_id=?1", caller.commerce_id));
    // The presence of a row decides, not its value: the query selects the constant 1 and yields
    // nothing for a commerce outside the trash.
    if (trashed) {
        return fail(CoreError::permission("Ce commerce a été mis en corbeille par l'administration de la "
                                          "plateforme : seule elle peut le restaurer."));
    }
    TV_TRY(db::execute(conn, "UPDATE commerces SET deleted=0 WHERE id=?1", caller.commerce_id));
    return capture_commerce_and_commit(conn, txn, caller.commerce_id, now);
}

// Reads the name whether or not the commerce is marked deleted, so a caller that cares must run
// the guard itself.
Result<std::optional<std::string>> read_commerce_name(db::Connection& conn, std::string_view commerce_id) {
    return db::query_text(conn, "SELECT name FROM commerces WHERE id=?1", commerce_id);
}

// Commerces marked deleted count too, since the query does not look at the mark. When two share
// the same created_at, which one comes back is not fixed.
Result<std::optional<std::string>> oldest_commerce_id(db::Connection& conn) {
    return db::query_text(conn, "SELECT id FROM commerces ORDER BY created_at LIMIT 1");
}

}  // namespace tarveno
