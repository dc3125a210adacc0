// Appliers of a pulled commerce profile and of a commerce's country
// correction. A record only ever changes its own commerce.
#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/base/text.hpp"
#include "core/commerce/commerce.hpp"
#include "core/commerce/currency.hpp"
#include "core/sync/apply/appliers.hpp"
#include "core/sync/apply/payload.hpp"
#include "core/sync/conflicts.hpp"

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

}  // namespace

Status apply_commerce_change(db::Connection& conn, const PendingOp& op, const nlohmann::json* payload) {
    if (!payload) return {};
    const json& p = *payload;
    std::string id = row_id(p, op);
    if (id != op.commerce_id) return refuse_other_commerce(id);
    std::string updated_at = text_or_empty(p, "updated_at");
    std::string currency_in = trim_unicode(text_or_empty(p, "currency"));
    std::string country_in = trim_unicode(text_or_empty(p, "country_code"));
    std::string currency = upper_ascii(currency_in);
    if (currency.empty()) {
        auto deduced = country_in.empty() ? std::nullopt : country_currency(upper_ascii(country_in));
        currency = deduced.value_or("GNF");
        log_line("sync", "commerce " + id + " : op sans devise (journal antérieur au multi-pays) → " + currency +
                             " déduit du pays " + (country_in.empty() ? std::string("inconnu") : country_in));
    }
    std::string country = country_in.empty() ? std::string("GN") : country_in;
    auto deleted = opt_integer(p, "deleted").value_or(0);
    TV_TRY(db::execute(conn,
                       "INSERT INTO commerces\n (id, name, short_name, type, city, currency, color, initials, phone, "
                       "email, photo_path, created_at, join_code, deleted, updated_at, country_code)\n VALUES "
                       "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16) ON CONFLICT(id) DO NOTHING",
                       id, text_or_empty(p, "name"), opt_text(p, "short_name"), opt_text(p, "type"),
                       opt_text(p, "city"), currency, opt_text(p, "color").value_or("#d2592f"),
                       opt_text(p, "initials"), opt_text(p, "phone"), opt_text(p, "email"), opt_text(p, "photo_path"),
                       text_or_empty(p, "created_at"), opt_text(p, "join_code"), deleted, updated_at, country));
    std::string stored;
    if (auto s = db::query_text(conn, "SELECT COALESCE(updated_at,'') FROM commerces WHERE id=?1", id); s && *s) {
        stored = **s;
    }
    if (!(updated_at > stored)) return {};
    TV_TRY(db::execute(conn,
                       "UPDATE commerces SET name=?2, short_name=?3, type=?4, city=?5,\n color=?6, initials=?7, "
                       "phone=?8, email=?9, photo_path=?10,\n join_code=COALESCE(?11, join_code), deleted=?12, "
                       "updated_at=?13 WHERE id=?1",
                       id, text_or_empty(p, "name"), opt_text(p, "short_name"), opt_text(p, "type"),
                       opt_text(p, "city"), opt_text(p, "color").value_or("#d2592f"), opt_text(p, "initials"),
                       opt_text(p, "phone"), opt_text(p, "email"), opt_text(p, "photo_path"),
                       opt_text(p, "join_code"), deleted, updated_at));
    std::string local_currency, local_country;
    {
        db::Stmt st = conn.prepare("SELECT COALESCE(currency,''), COALESCE(country_code,'') FROM commerces WHERE id=?1");
        st.bind(1, id);
        auto row = st.step();
        if (row && *row) {
            local_currency = st.text(0);
            local_country = st.text(1);
        }
    }
    const std::string new_currency = upper_ascii(currency_in);
    const std::string new_country = upper_ascii(country_in);
    const bool currency_change = !currency_in.empty() && !local_currency.empty() && new_currency != local_currency;
    const bool country_change = !country_in.empty() && !local_country.empty() && new_country != local_country;
    if (!currency_change && !country_change) return {};
    auto money = commerce_has_money_data(conn, id);
    if (money && !*money) {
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
