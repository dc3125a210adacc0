/*
 * Finds which product holds a barcode, refuses codes used twice, and produces new ones for a
 * commerce. A generated code is a prefix, a part taken from the installation's device id, a
 * counter and a check digit. prepare_generator reads the settings and the stored counter,
 * take_codes walks the counter past numbers already held, and save_counter writes back the last
 * one tried. These three steps must share one transaction, as in generate_barcode and
 * generate_missing_barcodes; otherwise two runs could start from the same counter.
 */
#include "core/catalogue/barcodes.hpp"

#include <charconv>
#include <unordered_map>

#include "core/auth/hooks.hpp"
#include "core/auth/permissions.hpp"
#include "core/base/dates.hpp"
#include "core/base/text.hpp"
#include "core/commerce/audit.hpp"
#include "core/commerce/commerce.hpp"
#include "core/sync/capture/catalogue.hpp"
#include "core/sync/outbox.hpp"

namespace tarveno::catalogue {

namespace {

// Each branch is served by a NOCASE index on the barcode (or on the code).
// The product's barcode and code are two branches, and "+p.active" keeps the
// planner off the (commerce_id, active) indexes, which would walk the whole
// catalogue for every code.
constexpr std::string_view kHolderSql =
    "SELECT nom FROM ("
    "SELECT p.name AS nom FROM products p WHERE p.commerce_id=?1 AND p.barcode = ?2 COLLATE NOCASE "
    "AND +p.active=1 AND p.id != ?3 "
    "UNION ALL "
    "SELECT p.name AS nom FROM products p WHERE p.commerce_id=?1 AND p.code = ?2 COLLATE NOCASE "
    "AND +p.active=1 AND p.id != ?3 "
    "UNION ALL "
    "SELECT p.name AS nom FROM product_variants v JOIN products p ON p.id = v.product_id "
    "WHERE p.commerce_id=?1 AND +p.active=1 AND p.id != ?3 AND v.barcode = ?2 COLLATE NOCASE "
    "UNION ALL "
    "SELECT p.name AS nom FROM product_units u JOIN products p ON p.id = u.product_id "
    "WHERE p.commerce_id=?1 AND +p.active=1 AND p.id != ?3 AND u.barcode = ?2 COLLATE NOCASE "
    "UNION ALL "
    "SELECT p.name AS nom FROM product_cell_codes cc JOIN products p ON p.id = cc.product_id "
    "WHERE p.commerce_id=?1 AND +p.active=1 AND p.id != ?3 AND cc.barcode = ?2 COLLATE NOCASE"
    ") LIMIT 1";

constexpr std::string_view kSettingSql = "SELECT value FROM settings WHERE key=?1 AND commerce_id=?2";
constexpr std::string_view kSaveCounterSql =
    "INSERT INTO settings (key, commerce_id, value, updated_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(key, commerce_id) DO UPDATE SET value=?3, updated_at=?4";

// NULL, empty and space-only codes all count as missing. A product without its own code and with
// two bare variants gives 3; the outer WHERE drops complete products, so COUNT(*) is the number of
// products to fill.
constexpr std::string_view kMissingCountsSql =
    "SELECT COALESCE(SUM(manquants), 0), COUNT(*) FROM ("
    "SELECT p.id, (CASE WHEN COALESCE(TRIM(p.barcode),'')='' THEN 1 ELSE 0 END) "
    "+ (SELECT COUNT(*) FROM product_variants v WHERE v.product_id=p.id AND COALESCE(TRIM(v.barcode),'')='') "
    "+ (SELECT COUNT(*) FROM product_units u WHERE u.product_id=p.id AND COALESCE(TRIM(u.barcode),'')='') "
    "AS manquants FROM products p WHERE p.commerce_id=?1 AND p.active=1"
    ") WHERE manquants > 0";

// The active products by name that miss at least one code, with whether the
// product itself misses one. Products with nothing missing are not read.
constexpr std::string_view kProductsMissingSql =
    "SELECT p.id, COALESCE(TRIM(p.barcode),'')='' FROM products p WHERE p.commerce_id=?1 AND p.active=1 "
    "AND (COALESCE(TRIM(p.barcode),'')='' "
    "OR EXISTS(SELECT 1 FROM product_variants v WHERE v.product_id=p.id AND COALESCE(TRIM(v.barcode),'')='') "
    "OR EXISTS(SELECT 1 FROM product_units u WHERE u.product_id=p.id AND COALESCE(TRIM(u.barcode),'')='')) "
    "ORDER BY p.name";
// The variants (and units) without a code of every active product of the
// commerce, in one statement each, by product then by position.
constexpr std::string_view kVariantsWithoutSql =
    "SELECT v.product_id, v.id FROM product_variants v JOIN products p ON p.id = v.product_id "
    "WHERE p.commerce_id=?1 AND p.active=1 AND COALESCE(TRIM(v.barcode),'')='' "
    "ORDER BY v.product_id, v.sort_order, v.id";
constexpr std::string_view kUnitsWithoutSql =
    "SELECT u.product_id, u.id FROM product_units u JOIN products p ON p.id = u.product_id "
    "WHERE p.commerce_id=?1 AND p.active=1 AND COALESCE(TRIM(u.barcode),'')='' "
    "ORDER BY u.product_id, u.sort_order, u.id";

// Seed and multiplier of the hash in device_code. Changing either gives installations another
// device code, and with it another counter key.
constexpr uint64_t kFnvOffset = 0x14650fb0739d0383ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// The generator's layout and counter for one commerce and installation.
struct Generator {
    // The fields follow the layout of a code. With a length of 9, prefix 2 and device code 042,
    // seven digits remain between prefix and check digit: three for the device and four for the
    // counter, so highest is 9999.
    std::string prefix;
    std::string device_part;
    int counter_digits = 1;
    int64_t highest = 9;
    std::string counter_key;
    int64_t next = 1;  // the next counter value to try
};

std::string digits_only(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

// A signed decimal integer as Rust's parse reads it: optional sign, digits only.
std::optional<int64_t> parse_i64_exact(std::string_view text) {
    // from_chars accepts a minus but not a plus, so the plus is removed by hand.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

Result<Generator> prepare_generator(db::Connection& conn, std::string_view commerce_id,
                                    std::optional<uint64_t> length) {
    TV_TRY_ASSIGN(const auto length_text, read_setting_text(conn, commerce_id, "barcode_longueur"));
    TV_TRY_ASSIGN(const auto prefix_text, read_setting_text(conn, commerce_id, "barcode_prefixe"));
    int n = parse_barcode_length(length_text);
    // Without a setting the prefix is 2; a stored one keeps only its digits and may end up empty.
    std::string prefix = digits_only(prefix_text.value_or("2"));
    // Three places are kept for at least one device digit, one counter digit and the check digit;
    // with the minimum length of 4 the prefix is cut to one digit.
    if (static_cast<int>(prefix.size()) > n - 3) prefix.resize(n - 3);
    if (length) {
        n = static_cast<int>(std::clamp<uint64_t>(*length, 4, 15));
        if (static_cast<int>(prefix.size()) > n - 3) prefix.resize(n - 3);
    }
    TV_TRY_ASSIGN(std::string device_id, sync::get_device_id(conn));
    const std::string code = device_code(device_id);
    Generator g;
    const int room = n - static_cast<int>(prefix.size()) - 1;
    // The device gets 1 digit for a room of 2 or 3, 2 digits for 4 to 6, and 3 from 7 on, which
    // leaves the counter at least one digit.
    const int k = room < 4 ? 1 : (room < 7 ? 2 : 3);
    g.prefix = std::move(prefix);
    g.device_part = code.substr(3 - k);
    g.counter_digits = room - k;
    g.highest = 1;
    for (int i = 0; i < g.counter_digits; ++i) g.highest *= 10;
    g.highest -= 1;
    // The key uses the whole three-digit code, not the shortened part, so the counter is shared by
    // all code lengths of this installation.
    g.counter_key = "_barcode_seq2_" + code;
    // The stored counter is read as it stands; anything unreadable starts at 1.
    std::optional<int64_t> stored;
    TV_TRY_ASSIGN(const auto& counter_text, read_setting_text(conn, commerce_id, g.counter_key));
    if (counter_text) stored = parse_i64_exact(*counter_text);
    g.next = 1;
    // The stored value is the last one tried. One at or above highest, say 5000 saved with four
    // digits and now read with two (highest 99), gives 100, which take_codes reports as exhausted;
    // the cap also keeps the + 1 from overflowing.
    if (stored && *stored >= 1) g.next = *stored < g.highest ? *stored + 1 : g.highest + 1;
    return g;
}

std::string build_code(const Generator& g, int64_t value) {
    std::string counter = std::to_string(value);
    std::string body = g.prefix + g.device_part;
    // Pads the counter to its fixed width: value 1 with four digits makes the body 20420001 and,
    // with check digit 5, the code 204200015.
    body.append(static_cast<size_t>(std::max<int>(0, g.counter_digits - static_cast<int>(counter.size()))), '0');
    body += counter;
    body += check_digit(body);
    return body;
}

// Gathers `count` free codes, advancing the counter over every value tried.
Result<std::vector<std::string>> take_codes(db::Connection& conn, std::string_view commerce_id, Generator& g,
                                            int64_t count) {
    std::vector<std::string> codes;
    while (static_cast<int64_t>(codes.size()) < count) {
        // Tested before each try, so running out fails the whole request, even if some codes were
        // already gathered.
        if (g.next > g.highest) return fail(CoreError::validation(std::string(kBarcodeRangeExhausted)));
        std::string code = build_code(g, g.next);
        TV_TRY_ASSIGN(auto holder, find_barcode_holder(conn, commerce_id, code, ""));
        if (!holder) codes.push_back(std::move(code));
        // Also moves past a number that is taken: from 5 with 6 in use, two codes are 5 and 7, and
        // next ends at 8.
        ++g.next;
    }
    return codes;
}

Status save_counter(db::Connection& conn, std::string_view commerce_id, const Generator& g) {
    return db::execute(conn, kSaveCounterSql, g.counter_key, commerce_id, std::to_string(g.next - 1),
                       now_rfc3339());
}

using IdsByProduct = std::unordered_map<std::string, std::vector<std::string>>;

// The ids of the rows without a code, grouped by product in position order.
Result<IdsByProduct> ids_without_barcode(db::Connection& conn, std::string_view sql, std::string_view commerce_id) {
    db::Stmt st = conn.prepare(sql);
    st.bind_all(commerce_id);
    IdsByProduct ids;
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        ids[st.text(0)].push_back(st.text(1));
    }
    return ids;
}

const std::vector<std::string>& ids_of(const IdsByProduct& ids, const std::string& product_id) {
    static const std::vector<std::string> kNone;
    auto it = ids.find(product_id);
    return it == ids.end() ? kNone : it->second;
}

}  // namespace

Result<std::optional<std::string>> find_barcode_holder(db::Connection& conn, std::string_view commerce_id,
                                                       std::string_view barcode, std::string_view exclude_id) {
    // No name means that no active product holds the code; inactive products do not count. NOCASE
    // ignores case for ASCII letters only.
    return db::query_text(conn, kHolderSql, commerce_id, barcode, exclude_id);
}

Status check_barcode_clashes(db::Connection& conn, std::string_view commerce_id,
                             const std::optional<std::string>& product_barcode,
                             const std::vector<VariantInput>& variants, const std::vector<UnitInput>& units,
                             const std::vector<CellCodeInput>& cell_codes, std::string_view exclude_id) {
    std::vector<std::string> codes;
    auto gather = [&](const std::optional<std::string>& code) {
        if (!code) return;
        std::string t = trim_unicode(*code);
        if (!t.empty()) codes.push_back(std::move(t));
    };
    gather(product_barcode);
    for (const auto& v : variants) gather(v.barcode);
    for (const auto& u : units) gather(u.barcode);
    for (const auto& c : cell_codes) gather(c.barcode);

    // The first pass compares the product's own codes with each other in lower case, so AB1 and
    // ab1 are a duplicate. It needs no query.
    std::vector<std::string> folded;
    folded.reserve(codes.size());
    for (const std::string& code : codes) {
        std::string f = lower_unicode(code);
        for (const std::string& earlier : folded)
            if (earlier == f)
                return fail(CoreError::validation("Le code-barres « " + code +
                                                  " » est utilisé deux fois dans ce produit "
                                                  "(produit/déclinaisons)."));
        folded.push_back(std::move(f));
    }
    // The second pass looks up the trimmed but unfolded code, as the SQL ignores case itself.
    // exclude_id keeps a product being edited from clashing with its own stored codes.
    for (const std::string& code : codes) {
        TV_TRY_ASSIGN(auto holder, find_barcode_holder(conn, commerce_id, code, exclude_id));
        if (holder)
            return fail(CoreError::validation("Le code-barres « " + code + " » est déjà utilisé par « " + *holder +
                                              " ». Deux produits actifs d'un même commerce ne peuvent pas "
                                              "porter le même code."));
    }
    return {};
}

Result<std::optional<std::string>> read_setting_text(db::Connection& conn, std::string_view commerce_id,
                                                     std::string_view key) {
    return db::query_text(conn, kSettingSql, key, commerce_id);
}

std::string device_code(std::string_view device_id) {
    uint64_t h = kFnvOffset;
    // Read as unsigned char so that bytes above 127 are not sign-extended before the XOR; the
    // multiplication wraps around, which is defined for unsigned values.
    for (unsigned char c : device_id) {
        h ^= c;
        h *= kFnvPrime;
    }
    // The remainder is padded to three digits, 7 giving 007, because prepare_generator cuts the
    // code by position.
    std::string out = std::to_string(h % 1000);
    while (out.size() < 3) out.insert(out.begin(), '0');
    return out;
}

char check_digit(std::string_view body) {
    int sum = 0;
    // Weights run 1, 3, 1, 3 from the left. For 20420001 the sum is 2 + 4 + 6 + 3 = 15 and the
    // digit is 5; the outer % 10 below turns a sum of 20 into 0 instead of 10.
    for (size_t i = 0; i < body.size(); ++i) sum += (body[i] - '0') * (i % 2 == 0 ? 1 : 3);
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Falls back to 9 when the setting is absent, blank or not a plain number; 13 stays 13, 2 becomes
// 4 and 20 becomes 15.
int parse_barcode_length(const std::optional<std::string>& setting) {
    int n = 9;
    if (setting) {
        std::string t = trim_unicode(*setting);
        std::string_view v = t;
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        uint64_t parsed = 0;
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
        if (!v.empty() && ec == std::errc() && ptr == v.data() + v.size())
            n = static_cast<int>(std::clamp<uint64_t>(parsed, 4, 15));
    }
    return std::clamp(n, 4, 15);
}

Result<std::vector<std::string>> generate_barcode(db::Connection& conn, std::string_view commerce_id,
                                                  int64_t count, std::optional<uint64_t> length) {
    // Begins before the counter is read, so no other run can take the same numbers. The codes are
    // only returned, not stored on a product: the saved counter is what keeps the next call from
    // giving them again.
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    TV_TRY_ASSIGN(Generator g, prepare_generator(conn, commerce_id, length));
    TV_TRY_ASSIGN(std::vector<std::string> codes, take_codes(conn, commerce_id, g, count));
    TV_TRY(save_counter(conn, commerce_id, g));
    TV_TRY(txn.commit());
    return codes;
}

Result<BarcodeFill> generate_missing_barcodes(db::Connection& conn, const MemberContext& caller) {
    TV_TRY(require_permission(conn, caller, PermissionKey::ManageProducts));
    TV_TRY(ensure_commerce_not_deleted(conn, caller.commerce_id));
    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    const std::string now = now_rfc3339();
    struct Missing {
        std::string id;
        bool own = false;
    };
    std::vector<Missing> products;
    {
        // The list is read to its end before the first UPDATE, since those updates change the
        // barcode column the query filters on.
        db::Stmt st = conn.prepare(kProductsMissingSql);
        st.bind_all(caller.commerce_id);
        while (true) {
            TV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            products.push_back({st.text(0), st.i64(1) != 0});
        }
    }
    // One generator for the whole run: the settings and the device code are
    // read once, the counter advances in memory and is saved at the end,
    // inside the same transaction, exactly as consecutive calls would leave it.
    TV_TRY_ASSIGN(Generator g, prepare_generator(conn, caller.commerce_id, std::nullopt));
    TV_TRY_ASSIGN(IdsByProduct all_variants, ids_without_barcode(conn, kVariantsWithoutSql, caller.commerce_id));
    TV_TRY_ASSIGN(IdsByProduct all_units, ids_without_barcode(conn, kUnitsWithoutSql, caller.commerce_id));
    BarcodeFill fill;
    for (const Missing& p : products) {
        const auto& variants = ids_of(all_variants, p.id);
        const auto& units = ids_of(all_units, p.id);
        const int64_t n = (p.own ? 1 : 0) + static_cast<int64_t>(variants.size() + units.size());
        if (n == 0) continue;
        TV_TRY_ASSIGN(auto codes, take_codes(conn, caller.commerce_id, g, n));
        // Walks the codes in one order: product, variants, units. With the product, two variants
        // and one unit missing, n is 4 and codes[0] to codes[3] are all used; n and these writes
        // must change together, or the index passes the end.
        size_t next = 0;
        // The product's own code and its new updated_at in one statement.
        if (p.own)
            TV_TRY(db::execute(conn, "UPDATE products SET barcode=?2, updated_at=?3 WHERE id=?1", p.id,
                               codes[next++], now));
        else
            TV_TRY(db::execute(conn, "UPDATE products SET updated_at=?2 WHERE id=?1", p.id, now));
        for (const auto& id : variants)
            TV_TRY(db::execute(conn, "UPDATE product_variants SET barcode=?2 WHERE id=?1", id, codes[next++]));
        for (const auto& id : units)
            TV_TRY(db::execute(conn, "UPDATE product_units SET barcode=?2 WHERE id=?1", id, codes[next++]));
        // Comes after the product's last code is written, so nothing in it changes once its sync
        // record is taken.
        TV_TRY(sync::capture_product(conn, caller.commerce_id, p.id, "update", now));
        fill.codes += n;
        fill.products += 1;
    }
    // With nothing filled the counter has not moved, so the settings stay untouched; the audit
    // line below is written all the same.
    if (fill.products > 0) TV_TRY(save_counter(conn, caller.commerce_id, g));
    TV_TRY(write_audit_line(conn, caller, "product",
                            "Codes-barres générés en masse : " + std::to_string(fill.codes) + " code(s) sur " +
                                std::to_string(fill.products) + " produit(s)",
                            std::nullopt, std::nullopt));
    TV_TRY(txn.commit());
    return fill;
}

Result<BarcodeFill> query_missing_barcode_counts(db::Connection& conn, std::string_view commerce_id) {
    db::Stmt st = conn.prepare(kMissingCountsSql);
    st.bind_all(commerce_id);
    // The aggregate gives one row even for an empty catalogue, with COALESCE turning the NULL sum
    // into 0.
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row || st.type(0) != db::ColType::Integer || st.type(1) != db::ColType::Integer)
        return fail(CoreError::database(1, "Invalid column type"));
    return BarcodeFill{st.i64(0), st.i64(1)};
}

}  // namespace tarveno::catalogue
