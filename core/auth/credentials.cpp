/*
 * Hashes and verifies passwords and PINs with Argon2, and turns a successful check into the login
 * data of one membership. Hashes are stored as PHC strings: build_phc writes them, and parse_phc
 * reads them back under strict limits before their parameters reach the library. Each computation
 * goes through argon2_raw, which waits for a permit and updates process-wide counters. The login
 * functions read the account on a lent connection, verify the secret after that loan has ended,
 * then borrow again to build the output, so a slow hash does not keep a connection busy.
 */
#include "core/auth/credentials.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <semaphore>
#include <thread>

#include "core/base/dates.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/text.hpp"
#include "core/base/ids.hpp"

namespace tarveno {

namespace {

// Costs above these are refused when a stored string is read: a string that
// asks for more would tie up the machine (or exhaust its memory) on every
// attempt. Every string this system writes is far below them.
constexpr uint32_t kMaxMemoryKib = 1u << 20;  // 1 GiB
constexpr uint32_t kMaxPasses = 32;
constexpr uint32_t kMaxLanes = 16;
// The four length limits count decoded bytes, not Base64 characters.
constexpr size_t kMinSaltLen = 8;
constexpr size_t kMaxSaltLen = 64;
constexpr size_t kMinHashLen = 4;
constexpr size_t kMaxHashLen = 64;

std::atomic<uint64_t> g_argon2_runs{0};
// Counts the computations started while the calling thread held a database connection, which the
// login functions avoid by ending the loan first.
std::atomic<uint64_t> g_argon2_holding{0};
std::atomic<uint64_t> g_argon2_running{0};
std::atomic<uint64_t> g_argon2_peak{0};

std::counting_semaphore<>& argon2_semaphore() {
    // Created at the first use and shared by the whole process, with as many permits as
    // argon2_permit_count gives.
    static std::counting_semaphore<> sem(static_cast<std::ptrdiff_t>(argon2_permit_count()));
    return sem;
}

void ensure_sodium() {
    // The static initialiser makes sodium_init run once, even when several threads arrive
    // together.
    static const int rc = sodium_init();
    (void)rc;
}

std::string b64_encode(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    // The computed size includes the terminating NUL, which is cut off here: a 16-byte salt needs
    // a 23-byte buffer and gives 22 characters.
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// Canonical unpadded standard Base64 only: every character used, no padding,
// unused trailing bits zero.
std::optional<std::string> b64_decode(std::string_view text, size_t max_len) {
    if (text.empty()) return std::nullopt;
    // A little larger than the decoded data can be: 22 characters get 19 bytes of room for a
    // 16-byte result. The real length is set at the end.
    std::string out(text.size() * 3 / 4 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
        return std::nullopt;
    }
    // With an end pointer given, the decoder can stop at a foreign character and still report
    // success. Comparing the end with the text's end refuses such input, a trailing "=" included.
    if (end != text.data() + text.size() || len > max_len) return std::nullopt;
    out.resize(len);
    return out;
}

// A PHC decimal: digits only, no sign, no leading zero, within 32 bits.
std::optional<uint32_t> phc_decimal(std::string_view text) {
    // Ten digits always fit in 64 bits, so the conversion below cannot overflow. 4294967296 passes
    // this length test and is refused by the 32-bit comparison.
    if (text.empty() || text.size() > 10) return std::nullopt;
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Empty parts are kept and there is always at least one, so a text that starts with the separator
// gives an empty first part. The parts are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

argon2_type library_type(Argon2Variant v) {
    switch (v) {
        case Argon2Variant::D:
            return Argon2_d;
        case Argon2Variant::I:
            return Argon2_i;
        case Argon2Variant::ID:
            break;
    }
    return Argon2_id;
}

// Runs one Argon2 computation under a permit.
[[nodiscard]] Result<std::string> argon2_raw(const PhcHash& params, std::string_view secret, size_t out_len) {
    if (secret.size() > ARGON2_MAX_PWD_LENGTH) return fail(CoreError::password_hash("secret trop long"));
    std::string out(out_len, '\0');
    int rc;
    {
        // The permit lives for this block only, so it is released before the result is examined.
        // The running count rises after the permit is obtained: callers still waiting are not part
        // of the peak.
        Argon2Permit permit;
        g_argon2_runs.fetch_add(1, std::memory_order_relaxed);
        if (db::held_on_this_thread() > 0) g_argon2_holding.fetch_add(1);
        uint64_t running = g_argon2_running.fetch_add(1) + 1;
        uint64_t peak = g_argon2_peak.load();
        // A failed exchange reloads peak, and the loop ends once another thread has recorded a
        // value at least as high. With running 3 and peak 2, it stores 3 unless a 4 got there
        // first.
        while (running > peak && !g_argon2_peak.compare_exchange_weak(peak, running)) {
        }
        // No encoded output is requested (null and 0): the raw bytes go to out and build_phc does
        // the formatting.
        rc = argon2_hash(params.passes, params.memory_kib, params.lanes, secret.data(), secret.size(),
                         params.salt.data(), params.salt.size(), out.data(), out.size(), nullptr, 0,
                         library_type(params.variant), params.version);
        g_argon2_running.fetch_sub(1);
    }
    if (rc != ARGON2_OK) return fail(CoreError::password_hash(argon2_error_message(rc)));
    return out;
}

// True for an empty text, so callers test the length as well.
bool only_ascii_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

Argon2Permit::Argon2Permit() {
    // Blocks until a permit is free. A thread must not take a second one while it holds the first:
    // with a single permit it would wait for itself forever.
    argon2_semaphore().acquire();
}
Argon2Permit::~Argon2Permit() {
    argon2_semaphore().release();
}

uint64_t argon2_computation_count() {
    return g_argon2_runs.load(std::memory_order_relaxed);
}

uint64_t argon2_runs_while_holding() {
    return g_argon2_holding.load();
}

uint64_t argon2_peak_concurrency() {
    return g_argon2_peak.load();
}

unsigned argon2_permit_count() {
    // hardware_concurrency may answer 0 when it does not know; the floor of 1 keeps the semaphore
    // from blocking every computation.
    static const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    return count;
}

std::string build_phc(const PhcHash& phc) {
    std::string out = "$";
    switch (phc.variant) {
        case Argon2Variant::D:
            out += "argon2d";
            break;
        case Argon2Variant::I:
            out += "argon2i";
            break;
        case Argon2Variant::ID:
            out += "argon2id";
            break;
    }
    // The version is written in decimal, as parse_phc expects: 0x13 becomes "v=19".
    out += "$v=" + std::to_string(phc.version);
    out += "$m=" + std::to_string(phc.memory_kib) + ",t=" + std::to_string(phc.passes) +
           ",p=" + std::to_string(phc.lanes);
    out += '$';
    out += b64_encode(phc.salt);
    out += '$';
    out += b64_encode(phc.hash);
    return out;
}

std::optional<PhcHash> parse_phc(std::string_view text) {
    // The leading "$" gives an empty first part, so "$argon2id$v=19$m=64,t=2,p=1$salt$hash" has
    // six parts, or five without the version.
    auto parts = split(text, '$');
    // "", algorithm, [version], parameters, salt, hash
    if (parts.size() != 5 && parts.size() != 6) return std::nullopt;
    if (!parts[0].empty()) return std::nullopt;
    PhcHash phc;
    if (parts[1] == "argon2id") {
        phc.variant = Argon2Variant::ID;
    } else if (parts[1] == "argon2i") {
        phc.variant = Argon2Variant::I;
    } else if (parts[1] == "argon2d") {
        phc.variant = Argon2Variant::D;
    } else {
        return std::nullopt;
    }
    // Index of the parameter segment: 2 without a version, 3 with one. The salt and the hash
    // follow it directly.
    size_t next = 2;
    if (parts.size() == 6) {
        std::string_view v = parts[2];
        if (!v.starts_with("v=")) return std::nullopt;
        auto version = phc_decimal(v.substr(2));
        if (!version || (*version != ARGON2_VERSION_10 && *version != ARGON2_VERSION_13)) return std::nullopt;
        phc.version = *version;
        next = 3;
    } else {
        // Without a version segment the string is of the first version.
        phc.version = ARGON2_VERSION_10;
    }
    // Empty until seen, which lets the three parameters come in any order while a repeated,
    // unknown or missing one refuses the string.
    std::optional<uint32_t> m, t, p;
    for (std::string_view item : split(parts[next], ',')) {
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view name = item.substr(0, eq);
        auto value = phc_decimal(item.substr(eq + 1));
        if (!value) return std::nullopt;
        std::optional<uint32_t>* slot = name == "m" ? &m : name == "t" ? &t : name == "p" ? &p : nullptr;
        if (slot == nullptr || slot->has_value()) return std::nullopt;
        *slot = *value;
    }
    if (!m || !t || !p) return std::nullopt;
    if (*p < 1 || *p > kMaxLanes || *t < 1 || *t > kMaxPasses) return std::nullopt;
    // Argon2 needs at least 8 KiB per lane: with p=4, m must be 32 or more. The lanes were bounded
    // just above, so the product cannot overflow.
    if (*m < 8 * *p || *m > kMaxMemoryKib) return std::nullopt;
    phc.memory_kib = *m;
    phc.passes = *t;
    phc.lanes = *p;
    auto salt = b64_decode(parts[next + 1], kMaxSaltLen);
    auto hash = b64_decode(parts[next + 2], kMaxHashLen);
    if (!salt || salt->size() < kMinSaltLen || !hash || hash->size() < kMinHashLen) return std::nullopt;
    phc.salt = std::move(*salt);
    phc.hash = std::move(*hash);
    return phc;
}

Result<std::string> hash_secret(std::string_view secret) {
    // The salt is the 16 bytes of a fresh version-4 UUID.
    auto salt = new_uuid_v4_bytes();
    PhcHash phc;
    phc.salt.assign(reinterpret_cast<const char*>(salt.data()), salt.size());
    // The cost parameters are PhcHash's defaults. They are written into the string with the salt,
    // so changing the defaults later leaves older hashes verifiable.
    TV_TRY_ASSIGN(phc.hash, argon2_raw(phc, secret, kArgon2OutputLen));
    return build_phc(phc);
}

Status verify_secret(std::string_view stored, std::string_view candidate) {
    ensure_sodium();
    auto phc = parse_phc(stored);
    if (!phc) return fail(CoreError::password_hash("empreinte Argon2 illisible"));
    // Repeats the computation with the stored salt, costs and output length, so both sides have
    // the same size for the comparison.
    TV_TRY_ASSIGN(std::string computed, argon2_raw(*phc, candidate, phc->hash.size()));
    // Compares in constant time, so the duration does not reveal how many leading bytes match.
    if (sodium_memcmp(computed.data(), phc->hash.data(), computed.size()) != 0) {
        return fail(CoreError::auth("Identifiants incorrects."));
    }
    return {};
}

size_t min_pin_length(std::string_view role) {
    return (role == "Propriétaire" || role == "Administrateur") ? 8 : 6;
}

Status check_pin_format(std::string_view pin, std::string_view role) {
    size_t n = min_pin_length(role);
    // The length is counted in bytes, which equals the digit count once the text is known to be
    // ASCII digits.
    if (pin.size() < n || !only_ascii_digits(pin)) {
        return fail(CoreError::validation("Le code PIN doit comporter au moins " + std::to_string(n) +
                                          " chiffres pour ce rôle."));
    }
    return {};
}

Result<LoginOutput> build_login_output(db::Connection& conn, std::string_view account_id,
                                       std::string_view account_name,
                                       const std::optional<std::string>& commerce_id) {
    LoginOutput out;
    {
        // A null commerce turns the filter off, and the oldest membership of the account is taken.
        // With a commerce given, only a membership in that commerce can match.
        db::Stmt st = conn.prepare(
            "SELECT m.id, m.commerce_id, m.role, m.mstatus, c.name\n"
            "             FROM memberships m JOIN commerces c ON c.id = m.commerce_id\n"
            "             WHERE m.account_id = ?1 AND (?2 IS NULL OR m.commerce_id = ?2)\n"
            "             ORDER BY m.created_at ASC LIMIT 1");
        st.bind(1, account_id).bind(2, commerce_id);
        auto row = st.step();
        if (!row) return fail(std::move(row).error());
        if (!*row) return fail(CoreError::auth("Aucun commerce associé à ce compte."));
        out.membership_id = st.text(0);
        out.commerce_id = st.text(1);
        out.role = st.text(2);
        out.mstatus = st.text(3);
        out.commerce_name = st.text(4);
    }
    if (out.mstatus == "Désactivé" || out.mstatus == "Suspendu") {
        return fail(CoreError::auth("Accès refusé — votre compte est " + out.mstatus + "."));
    }
    {
        db::Stmt st = conn.prepare("SELECT email FROM accounts WHERE id=?1");
        st.bind(1, account_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        // A NULL email leaves the field at its default; it does not refuse the login.
        if (row && st.type(0) == db::ColType::Text) out.email = st.text(0);
    }
    out.account_id = std::string(account_id);
    out.account_name = std::string(account_name);
    // A password login asks for no PIN change; login_with_pin sets its own value afterwards.
    out.pin_must_change = false;
    return out;
}

namespace {

// A stored hash that stands in for a missing account, so that an unknown
// identifier costs the same Argon2 verification as a known one.
const std::string& decoy_hash() {
    static const std::string hash = [] {
        auto h = hash_secret("tarveno-decoy");
        return h ? *h : std::string{};
    }();
    return hash;
}

}  // namespace

Result<LoginOutput> login_with_password(const db::ConnectionLender& lend, std::string_view identifier,
                                        std::string_view password,
                                        const std::optional<std::string>& commerce_id) {
    // Only the identifier is trimmed. The password is verified exactly as typed, since spaces may
    // belong to it.
    std::string ident = trim_unicode(identifier);
    if (ident.empty() || password.empty())
        return fail(CoreError::auth("Identifiant et mot de passe requis."));
    const char* kWrong = "Identifiant ou mot de passe incorrect.";
    std::string id, name;
    std::optional<std::string> hash;
    bool found = false;
    // Copies what is needed out of the row, because the statement and the connection are gone when
    // the verification runs.
    TV_TRY(lend.with([&](db::Connection& conn) -> Status {
        db::Stmt st = conn.prepare(
            "SELECT id, name, password_hash FROM accounts WHERE (phone = ?1 OR email = ?1) LIMIT 1");
        st.bind(1, ident);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) {
            found = true;
            id = st.text(0);
            name = st.text(1);
            hash = st.opt_text(2);
        }
        return {};
    }));
    if (!found) {
        // Same work as a wrong password: the answer's timing does not tell
        // whether the identifier exists.
        (void)verify_secret(decoy_hash(), password);
        return fail(CoreError::auth(kWrong));
    }
    if (!hash) return fail(CoreError::auth("Aucun mot de passe défini pour ce compte."));
    // Every failure of the verification ends in this one answer, whether the secret is wrong, the
    // stored hash is unreadable or the computation fails.
    if (!verify_secret(*hash, password)) return fail(CoreError::auth(kWrong));
    return lend.with([&](db::Connection& conn) { return build_login_output(conn, id, name, commerce_id); });
}

// Takes the same path as login_with_password for an account already identified by its id, hence a
// distinct answer for an unknown account.
Result<LoginOutput> verify_account_password(const db::ConnectionLender& lend, std::string_view account_id,
                                            std::string_view password,
                                            const std::optional<std::string>& commerce_id) {
    if (password.empty()) return fail(CoreError::auth("Mot de passe requis."));
    std::string name;
    std::optional<std::string> hash;
    TV_TRY(lend.with([&](db::Connection& conn) -> Status {
        db::Stmt st = conn.prepare("SELECT name, password_hash FROM accounts WHERE id = ?1");
        st.bind(1, account_id);
        auto row = st.step();
        if (!row) return fail(std::move(row).error());
        if (!*row) return fail(CoreError::auth("Compte introuvable."));
        name = st.text(0);
        hash = st.opt_text(1);
        return {};
    }));
    if (!hash) return fail(CoreError::auth("Aucun mot de passe défini pour ce compte."));
    if (!verify_secret(*hash, password)) return fail(CoreError::auth("Mot de passe incorrect."));
    return lend.with(
        [&](db::Connection& conn) { return build_login_output(conn, account_id, name, commerce_id); });
}

Result<LoginOutput> login_with_pin(const db::ConnectionLender& lend, std::string_view account_id,
                                   std::string_view pin, const std::optional<std::string>& commerce_id) {
    // The role's own minimum cannot be applied yet, because the role comes with the membership
    // read at the end. Four digits are enough to try; a PIN too short for its role is flagged
    // below.
    if (pin.size() < 4 || !only_ascii_digits(pin)) return fail(CoreError::auth("Code PIN invalide."));
    std::string name;
    std::optional<std::string> hash;
    int64_t provisional = 0;
    std::optional<std::string> scope;
    TV_TRY(lend.with([&](db::Connection& conn) -> Status {
        db::Stmt st = conn.prepare(
            "SELECT name, pin_hash, COALESCE(pin_provisoire,0), pin_scope_commerce\n"
            "             FROM accounts WHERE id = ?1");
        st.bind(1, account_id);
        auto row = st.step();
        if (!row) return fail(std::move(row).error());
        if (!*row) return fail(CoreError::auth("Compte introuvable."));
        name = st.text(0);
        hash = st.opt_text(1);
        provisional = st.i64(2);
        scope = st.opt_text(3);
        return {};
    }));
    if (!hash) return fail(CoreError::auth("Aucun code PIN défini pour ce compte."));
    if (!verify_secret(*hash, pin)) return fail(CoreError::auth("Code PIN incorrect."));
    std::optional<std::string> commerce = commerce_id;
    // A provisional PIN opens the commerce in its scope and no other: with no commerce requested
    // the scope is used, and a different one is refused. This comes after the PIN check, so a
    // wrong PIN does not get these answers.
    if (provisional != 0) {
        if (!scope) {
            return fail(
                CoreError::auth("Code provisoire sans commerce associé : demandez sa réinitialisation."));
        }
        if (!commerce) {
            commerce = scope;
        } else if (*commerce != *scope) {
            return fail(CoreError::auth("Ce code provisoire n'ouvre que le commerce où il a été défini." +
                                        std::string(22, ' ') +
                                        "Choisissez votre propre code pour accéder à vos autres commerces."));
        }
    }
    TV_TRY_ASSIGN(LoginOutput out, lend.with([&](db::Connection& conn) {
        return build_login_output(conn, account_id, name, commerce);
    }));
    // A six-digit PIN gives true for "Administrateur" (6 < 8) and false for a role with the
    // minimum of 6, unless the PIN is provisional.
    out.pin_must_change = provisional != 0 || pin.size() < min_pin_length(out.role);
    return out;
}

Result<std::optional<std::string>> read_account_email(db::Connection& conn, std::string_view account_id) {
    return db::query_text(conn, "SELECT email FROM accounts WHERE id=?1", account_id);
}

Result<std::optional<std::string>> find_active_account_by_email(db::Connection& conn, std::string_view email,
                                                                std::string_view commerce_id) {
    // Only the stored address is lowered by the query, so the caller must pass the email already
    // in lower case.
    return db::query_text(conn,
                          "SELECT a.id FROM accounts a JOIN memberships m ON m.account_id = a.id\n"
                          "             WHERE lower(COALESCE(a.email,'')) = ?1 AND m.commerce_id = ?2 AND "
                          "m.mstatus = 'Actif' LIMIT 1",
                          email, commerce_id);
}

Status store_pin_hash(db::Connection& conn, std::string_view account_id, std::string_view hash) {
    // Expects the finished PHC string, not the PIN. The provisional flag and its scope stay as
    // they are, and an unknown account id updates no row without being reported as an error.
    return db::execute(conn, "UPDATE accounts SET pin_hash = ?2 WHERE id = ?1", account_id, hash);
}

Result<std::optional<int64_t>> count_accounts(db::Connection& conn) {
    return db::query_i64(conn, "SELECT COUNT(*) FROM accounts");
}

}  // namespace tarveno
