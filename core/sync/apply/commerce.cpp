// Appliers of a pulled commerce profile and of a commerce's country
// correction. A record only ever changes its own commerce.
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/sync/newest_writes.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync::apply {

namespace {

using nlohmann::json;

std::string upper_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

Status refuse_other_commerce(const std::string& id) {
    return fail(CoreError::inconsistent_sync_op("commerce " + id + " appartient à un autre commerce"));
}

// What the record says of the currency and the country, trimmed as it came.
struct MoneyIdentity {
    std::string currency;
    std::string country;
};

// The record's profile with the currency and the country as a new row takes
// them: the currency in capitals (a record of an older version without one
// takes its country's, else GNF), the country as it came (GN when none). The
// other values are bound as they come.
json profile_to_write(const json& p, const std::string& id, const MoneyIdentity& in) {
    std::string currency = upper_ascii(in.currency);
    if (currency.empty()) {
        auto deduced = in.country.empty() ? std::nullopt : country_currency(upper_ascii(in.country));
        currency = deduced.value_or("GNF");
        log_line("sync", "commerce " + id + " : op sans devise (journal antérieur au multi-pays) → " +
                             currency + " déduit du pays " +
                             (in.country.empty() ? std::string("inconnu") : in.country));
    }
    json profile = p.is_object() ? p : json::object();
    profile["currency"] = currency;
    profile["country_code"] = in.country.empty() ? std::string("GN") : in.country;
    return profile;
}

// The commerce's row through its list: inserted when new, updated when the
// record is the newer write of the row (the currency, the country and the
// creation time stay: only inserted). Gives whether an existing row was
// updated.
Result<bool> write_profile(db::Connection& conn, const PendingOp& op, const std::string& id, const json& profile,
                           const std::string& updated_at) {
    const RowShape& row = rows::commerce();
    TV_TRY_ASSIGN(const std::optional<std::string> stored,
                  db::query_text(conn, "SELECT COALESCE(updated_at,'') FROM commerces WHERE id=?1", id));
    TV_TRY_ASSIGN(const bool newer, claim_row_write(conn, op.commerce_id, "commerce", id, stamp_of(op), stored.has_value()));
    if (!newer) return false;
    if (!stored) {
        static const std::string insert =
            insert_sql(row, {"id", "updated_at"}, kInserted, "ON CONFLICT(id) DO NOTHING");
        TV_TRY(write_fields(conn, insert, row, kInserted, profile, id, updated_at));
        return false;
    }
    static const std::string update = update_sql(row, kUpdated, "id=?1", 1, {"updated_at"});
    TV_TRY(write_fields(conn, update, row, kUpdated, profile, id, updated_at));
    // A record without a join code keeps the one here.
    if (auto code = opt_text(profile, "join_code")) {
        TV_TRY(db::execute(conn, "UPDATE commerces SET join_code=?2 WHERE id=?1", id, *code));
    }
    // A commerce that the platform put in the trash is the platform's to bring
    // back: the devices never knew of the trash, and each edit of the profile
    // that they push says "not deleted".
    TV_TRY(db::execute(conn,
                       "UPDATE commerces SET deleted=1 WHERE id=?1 AND "
                       "EXISTS (SELECT 1 FROM admin_trash WHERE commerce_id=?1)",
                       id));
    return true;
}

// A newer record that names another currency or country: taken while the
// commerce holds no money yet, else kept as it is here and recorded as a
// conflict.
Status follow_money_identity(db::Connection& conn, const PendingOp& op, const std::string& id,
                             const MoneyIdentity& in) {
    std::string local_currency, local_country;
    {
        db::Stmt st = conn.prepare("SELECT COALESCE(currency,''), COALESCE(country_code,'') FROM commerces WHERE id=?1");
        st.bind(1, id);
        TV_TRY_ASSIGN(const bool row, st.step());
        if (row) {
            local_currency = st.text(0);
            local_country = st.text(1);
        }
    }
    const std::string new_currency = upper_ascii(in.currency);
    const std::string new_country = upper_ascii(in.country);
    const bool currency_change =
        !in.currency.empty() && !local_currency.empty() && new_currency != local_currency;
    const bool country_change = !in.country.empty() && !local_country.empty() && new_country != local_country;
    if (!currency_change && !country_change) return {};
    TV_TRY_ASSIGN(const bool money, commerce_has_money_data(conn, id));
    if (!money) {
        return db::execute(conn,
                           "UPDATE commerces SET currency=COALESCE(?2, currency),\n country_code=COALESCE(?3, "
                           "country_code) WHERE id=?1",
                           id, currency_change ? std::optional<std::string>(new_currency) : std::nullopt,
                           country_change ? std::optional<std::string>(new_country) : std::nullopt);
    }
    std::string parts;
    if (currency_change) parts = "devise " + local_currency + " conservée (" + new_currency + " ignorée)";
    if (country_change) {
        if (!parts.empty()) parts += " · ";
        parts += "pays " + local_country + " conservé (" + new_country + " ignoré)";
    }
    return record_sync_conflict(conn, op.commerce_id, "devise_immuable", id, op.id, op.payload,
                                "Changement refusé par la synchro : " + parts +
                                    ". Ce commerce contient déjà des données monétaires, et la devise qualifie TOUS "
                                    "ses montants historiques — seule une bascule monétaire dédiée peut la changer.");
}

}  // namespace

Status apply_commerce_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    if (id != op.commerce_id) return refuse_other_commerce(id);
    const MoneyIdentity in{trim_unicode(text_or_empty(p, "currency")),
                           trim_unicode(text_or_empty(p, "country_code"))};
    TV_TRY_ASSIGN(const bool newer,
                  write_profile(conn, op, id, profile_to_write(p, id, in), text_or_empty(p, "updated_at")));
    if (!newer) return {};
    return follow_money_identity(conn, op, id, in);
}

Status apply_commerce_pays_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const nlohmann::json* p = payload;
    if (op.entity_id != op.commerce_id) return refuse_other_commerce(op.entity_id);
    std::string code = upper_ascii(trim_unicode(text_or_empty(*p, "country_code")));
    if (country_currency(code)) {
        return db::execute(conn, "UPDATE commerces SET country_code=?2 WHERE id=?1", op.entity_id, code);
    }
    log_line("sync", "correction de pays IGNORÉE pour " + op.commerce_id + " : « " + code + " » hors référentiel");
    return {};
}

}  // namespace tarveno::sync::apply
