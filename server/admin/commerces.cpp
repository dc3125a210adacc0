/*
 * Builds the console's list of commerces and carries out the steps of trashing, restoring and
 * purging one. The list joins local rows with the cloud's fleet by commerce id; a cloud failure
 * only costs it the cloud's part, while a failed local query ends it with an error. A commerce
 * counts as trashed by its own deleted column or by a mark in admin_trash, and the mark also
 * serves commerces that have no local row. The purge works out the tables and their links from the
 * SQLite schema at run time, so it keeps no fixed table list.
 */
#include "server/admin/commerces.hpp"

#include <algorithm>
#include <map>

#include "core/base/dates.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "records/frame.hpp"

namespace tarveno::admin {

namespace {

bool is_2xx(int status) {
    return status >= 200 && status <= 299;
}

// GET with the service key; the parsed JSON array, or nothing.
std::optional<nlohmann::json> service_get_array(const CloudClient& client, const std::string& path) {
    HttpAnswer answer =
        cloud_send(client, "GET", client.config.url + path, key_headers(client, KeyMode::Service, {}), std::nullopt);
    // Transport errors, refusals and unreadable bodies all become "nothing" here: the two lookups
    // per commerce in fetch_fleet are optional details, and one failing must not lose the whole
    // fleet.
    if (!answer.received || !is_2xx(answer.status)) return std::nullopt;
    auto value = records::decode_cloud_value(answer.body);
    if (!value || !value->is_array()) return std::nullopt;
    return std::move(*value);
}

// The first element's member when it is a text, else null.
nlohmann::json first_text_member(const std::optional<nlohmann::json>& rows, const char* key) {
    if (!rows || rows->empty()) return nullptr;
    const nlohmann::json& first = (*rows)[0];
    if (!first.is_object()) return nullptr;
    auto it = first.find(key);
    if (it == first.end() || !it->is_string()) return nullptr;
    return *it;
}

// Quotes a table or column name for SQL text, since names cannot be bound as parameters. An inner
// quote is doubled: a"b becomes "a""b".
std::string quote_ident(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// One link of a child table: its column `from` holds a value of column `to` in the table `parent`.
struct ForeignKey {
    std::string parent;
    std::string from;
    std::string to;
};

// What purge_commerce needs to know of a table to decide which of its rows belong to a commerce.
struct TableShape {
    std::string name;
    bool has_commerce_id = false;
    std::vector<ForeignKey> foreign_keys;
};

Result<TableShape> read_table_shape(db::Connection& conn, const std::string& table) {
    TableShape shape{table, false, {}};
    {
        db::Stmt st = conn.prepare("PRAGMA table_info(" + quote_ident(table) + ")");
        while (true) {
            TV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            // In table_info, column 1 is the column name.
            if (st.type(1) == db::ColType::Text && st.text(1) == "commerce_id") {
                shape.has_commerce_id = true;
                break;
            }
        }
    }
    db::Stmt fk = conn.prepare("PRAGMA foreign_key_list(" + quote_ident(table) + ")");
    while (true) {
        TV_TRY_ASSIGN(bool row, fk.step());
        if (!row) break;
        // In foreign_key_list, column 2 is the parent table, 3 the child column and 4 the parent
        // column.
        if (fk.type(2) != db::ColType::Text || fk.type(3) != db::ColType::Text) continue;
        // SQLite gives null here when the key was declared without naming a parent column, meaning
        // the parent's primary key; that key is taken to be called id.
        std::string to = fk.type(4) == db::ColType::Text ? fk.text(4) : std::string("id");
        shape.foreign_keys.push_back(ForeignKey{fk.text(2), fk.text(3), std::move(to)});
    }
    return shape;
}

}  // namespace

// ---- Fleet overview ---------------------------------------------------------

CloudResult<std::vector<nlohmann::json>> fetch_fleet(const CloudClient& client) {
    // Unlike the lookups per commerce further down, a failure to read the membership list is an
    // error with its text, since without it there is no fleet at all.
    if (!client.config.service_role_key)
        return cloud_fail("flotte cloud indisponible (SUPABASE_SERVICE_ROLE_KEY absente)");
    HttpAnswer answer = cloud_send(client, "GET", client.config.url + "/rest/v1/commerce_members?select=commerce_id",
                                   key_headers(client, KeyMode::Service, {}), std::nullopt);
    if (!answer.received) return cloud_fail("flotte : " + answer.error);
    if (!is_2xx(answer.status)) return cloud_fail("flotte : " + status_text(answer.status) + " " + answer.body);
    auto members = records::decode_cloud_value(answer.body);
    if (!members) return cloud_fail("flotte illisible : " + members.error());
    if (!members->is_array()) return cloud_fail("flotte illisible : un tableau JSON est attendu");

    // The cloud returns one row per membership, so a commerce with several members repeats: A, B,
    // A gives A, B. The linear search keeps the order of first appearance, which a set would lose.
    std::vector<std::string> ids;
    for (const auto& row : *members) {
        if (!row.is_object()) continue;
        auto it = row.find("commerce_id");
        if (it == row.end() || !it->is_string()) continue;
        const std::string& id = it->get_ref<const std::string&>();
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }

    std::vector<nlohmann::json> fleet;
    // Two requests run one after the other for each commerce, so the time grows with the fleet: 10
    // commerces cost 21 requests, the membership list included.
    for (const auto& id : ids) {
        std::string encoded = percent_encode_value(id);
        // The name stays null unless each step below succeeds, so a commerce without a readable
        // name is still listed.
        nlohmann::json name = nullptr;
        // The name comes from the newest operation on the commerce entity itself: descending order
        // by receipt time with a limit of 1.
        auto named = service_get_array(client, "/rest/v1/sync_operations?commerce_id=eq." + encoded +
                                                   "&entity_type=eq.commerce&order=server_received_at.desc"
                                                   "&limit=1&select=payload");
        nlohmann::json payload_text = first_text_member(named, "payload");
        if (payload_text.is_string()) {
            // The payload member is a text that itself holds JSON, hence a second decoding after
            // that of the answer.
            auto payload = records::decode_cloud_value(payload_text.get_ref<const std::string&>());
            if (payload && payload->is_object()) {
                auto it = payload->find("name");
                if (it != payload->end() && it->is_string()) name = *it;
            }
        }
        // This one has no entity filter: the newest operation of any kind dates the last
        // synchronisation.
        auto last = service_get_array(client, "/rest/v1/sync_operations?commerce_id=eq." + encoded +
                                                  "&order=server_received_at.desc&limit=1"
                                                  "&select=server_received_at");
        nlohmann::json entry = nlohmann::json::object();
        entry["commerce_id"] = id;
        entry["nom"] = std::move(name);
        entry["derniere_synchro"] = first_text_member(last, "server_received_at");
        fleet.push_back(std::move(entry));
    }
    return fleet;
}

Result<std::vector<AdminCommerceRow>> query_admin_commerce_rows(db::Connection& conn) {
    // The owner is the earliest membership with the role 'Propriétaire', or an empty text when
    // there is none. The counts are 0 without matching rows, but MAX gives null, which is why
    // column 8 alone may be null. Column order matters: the checks and the row construction below
    // go by index.
    db::Stmt st = conn.prepare(
        "SELECT c.id, c.name, COALESCE(c.join_code,''), COALESCE(c.created_at,''), COALESCE(c.deleted,0),\n"
        "  COALESCE((SELECT (SELECT a.name FROM accounts a WHERE a.id = m.account_id) FROM memberships m\n"
        "            WHERE m.commerce_id = c.id AND m.role = 'Propriétaire' ORDER BY m.created_at LIMIT 1), ''),\n"
        "  (SELECT COUNT(*) FROM memberships m WHERE m.commerce_id = c.id),\n"
        "  (SELECT COUNT(DISTINCT s.origin_device) FROM sync_operations s WHERE s.commerce_id = c.id),\n"
        "  (SELECT MAX(d.last_seen_at) FROM device_presence d WHERE d.commerce_id = c.id)\n"
        "FROM commerces c ORDER BY c.name COLLATE NOCASE");
    std::vector<AdminCommerceRow> rows;
    auto wrong = [](const char* what) {
        return std::unexpected(CoreError::database(0, std::string("commerces : colonne illisible ") + what));
    };
    while (true) {
        TV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        // Types are checked before reading because SQLite columns can hold values of other types
        // than declared. One bad row fails the whole query instead of being left out silently.
        for (int col : {0, 1, 2, 3, 5})
            if (st.type(col) != db::ColType::Text) return wrong("(texte attendu)");
        for (int col : {4, 6, 7})
            if (st.type(col) != db::ColType::Integer) return wrong("(entier attendu)");
        if (st.type(8) != db::ColType::Text && st.type(8) != db::ColType::Null) return wrong("(présence)");
        rows.push_back(AdminCommerceRow{st.text(0), st.text(1), st.text(2), st.text(3), st.i64(4), st.text(5),
                                        st.i64(6), st.i64(7), st.opt_text(8)});
    }
    return rows;
}

// Entries that are not objects or have no text id are passed over, and duplicates collapse in the
// set.
std::set<std::string> collect_entry_ids(const std::vector<nlohmann::json>& entries) {
    std::set<std::string> ids;
    for (const auto& e : entries) {
        if (!e.is_object()) continue;
        auto it = e.find("id");
        if (it != e.end() && it->is_string()) ids.insert(it->get<std::string>());
    }
    return ids;
}

// Puts the local commerces first, completed with the cloud's last synchronisation, then adds those
// that only the cloud knows. Both kinds of entry use the same keys, and `materialise` tells them
// apart.
ApiResult<std::vector<nlohmann::json>> list_admin_commerces(AppState& state) {
    std::vector<nlohmann::json> fleet;
    if (state.cloud) {
        // The cloud is asked before a connection is taken, so that a slow answer does not keep one
        // out of the pool. On failure the fleet stays empty and the local list is still returned.
        if (auto fetched = fetch_fleet(*state.cloud)) fleet = std::move(*fetched);
    }

    ConnLease lease = state.pool->acquire_connection();
    auto rows = query_admin_commerce_rows(*lease);
    if (!rows) return std::unexpected(internal_error(rows.error()));
    std::set<std::string> trashed = trash_marks(*lease);

    // Indexes the fleet by id, so that each local row finds its date without a scan. A null value
    // means the cloud knows the commerce but gave no date.
    std::map<std::string, nlohmann::json> last_sync;
    for (const auto& f : fleet) {
        auto id = f.find("commerce_id");
        if (id == f.end() || !id->is_string()) continue;
        auto value = f.find("derniere_synchro");
        last_sync[id->get<std::string>()] =
            (value != f.end() && value->is_string()) ? *value : nlohmann::json(nullptr);
    }

    std::vector<nlohmann::json> entries;
    for (const auto& r : *rows) {
        nlohmann::json e = nlohmann::json::object();  // keys in byte order
        e["id"] = r.id;
        e["nom"] = r.name;
        e["code"] = r.join_code;
        e["cree_le"] = r.created_at;
        e["proprietaire"] = r.owner_name;
        e["nb_utilisateurs"] = r.member_count;
        e["nb_appareils"] = r.device_count;
        // Either sign is enough: restoring a commerce must clear both the column and the mark for
        // it to show as active.
        e["supprime"] = r.deleted != 0 || trashed.count(r.id) > 0;
        e["derniere_connexion_web"] = r.last_presence ? nlohmann::json(*r.last_presence) : nlohmann::json(nullptr);
        e["materialise"] = true;
        // The key is left out altogether when the fleet does not hold the commerce, which differs
        // from a null date.
        if (auto it = last_sync.find(r.id); it != last_sync.end()) e["derniere_synchro"] = it->second;
        entries.push_back(std::move(e));
    }
    std::set<std::string> local_ids = collect_entry_ids(entries);
    for (const auto& f : fleet) {
        auto id = f.find("commerce_id");
        if (id == f.end() || !id->is_string()) continue;
        const std::string& commerce = id->get_ref<const std::string&>();
        // Already listed from its local row, so it must not appear twice.
        if (local_ids.count(commerce)) continue;
        auto name = f.find("nom");
        nlohmann::json e = nlohmann::json::object();
        e["id"] = commerce;
        e["nom"] = (name != f.end() && name->is_string()) ? *name : nlohmann::json("");
        // No local row exists to fill these fields, so they take neutral values of the same JSON
        // types as in a local entry.
        e["code"] = "";
        e["cree_le"] = "";
        e["proprietaire"] = "";
        e["nb_utilisateurs"] = 0;
        e["nb_appareils"] = 0;
        // Without a commerces row there is no deleted column to read; the mark is the only sign of
        // trashing.
        e["supprime"] = trashed.count(commerce) > 0;
        e["derniere_connexion_web"] = nullptr;
        e["materialise"] = false;
        auto sync = f.find("derniere_synchro");
        e["derniere_synchro"] = sync != f.end() ? *sync : nlohmann::json(nullptr);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::map<std::string, std::string> local_commerce_names(db::Connection& conn) {
    std::map<std::string, std::string> names;
    db::Stmt st = conn.prepare("SELECT id, name FROM commerces");
    while (true) {
        auto row = st.step();
        // Stops at the end of the rows and on a failed step alike.
        if (!row || !*row) break;
        if (st.type(0) != db::ColType::Text || st.type(1) != db::ColType::Text) continue;
        names[st.text(0)] = st.text(1);
    }
    return names;
}

// ---- Trash mark -------------------------------------------------------------

void set_trash_mark(db::Connection& conn, std::string_view commerce_id) {
    (void)db::execute(conn,
                      "INSERT INTO admin_trash (commerce_id, at) VALUES (?1, ?2) "
                      "ON CONFLICT(commerce_id) DO UPDATE SET at=excluded.at",
                      commerce_id, now_utc_z());
}

// Removing a mark that does not exist changes nothing, so this can be called without checking
// first.
void clear_trash_mark(db::Connection& conn, std::string_view commerce_id) {
    (void)db::execute(conn, "DELETE FROM admin_trash WHERE commerce_id=?1", commerce_id);
}

// Unlike trash_marks, this passes a database error on, so the caller can tell "not marked" from
// "not known".
Result<bool> has_trash_mark(db::Connection& conn, std::string_view commerce_id) {
    TV_TRY_ASSIGN(auto found, db::query_i64(conn, "SELECT 1 FROM admin_trash WHERE commerce_id=?1", commerce_id));
    // The value read is a constant 1; only whether a row came back counts.
    return found.has_value();
}

std::set<std::string> trash_marks(db::Connection& conn) {
    std::set<std::string> ids;
    db::Stmt st = conn.prepare("SELECT commerce_id FROM admin_trash");
    while (true) {
        auto row = st.step();
        if (!row || !*row) break;
        // The set is used for commerces of both origins, so an id here need not exist in the
        // commerces table.
        if (st.type(0) == db::ColType::Text) ids.insert(st.text(0));
    }
    return ids;
}

// ---- Trash, restore, purge --------------------------------------------------

ApiResult<void> check_admin_password(const CloudClient& client, std::string_view email,
                                     std::string_view password) {
    if (trim_unicode(password).empty()) return std::unexpected(ApiError(400, "Mot de passe requis."));
    // The session is thrown away: the administrator's own one stays as it is.
    if (!sign_in(client, email, password)) return std::unexpected(ApiError(401, "Mot de passe incorrect."));
    return {};
}

// A commerce known only to the cloud has no row to update; its trashed state rests on the mark
// alone.
Status set_commerce_deleted_flag(db::Connection& conn, std::string_view commerce_id, bool deleted) {
    return db::execute(conn, "UPDATE commerces SET deleted=?2 WHERE id=?1", commerce_id,
                       static_cast<int64_t>(deleted ? 1 : 0));
}

CloudStatus purge_commerce_in_cloud(const CloudClient& client, std::string_view access_token,
                                    std::string_view commerce_id) {
    nlohmann::json body = nlohmann::json::object();
    // PostgREST matches arguments by name, so this key must equal the parameter name of the
    // database function.
    body["p_commerce_id"] = std::string(commerce_id);
    HttpAnswer answer = cloud_send(client, "POST", client.config.url + "/rest/v1/rpc/purge_commerce_editeur",
                                   key_headers(client, KeyMode::User, access_token), dump_json(body));
    if (!answer.received) return cloud_fail("purge_commerce_editeur : " + answer.error);
    if (!is_2xx(answer.status))
        return cloud_fail("purge_commerce_editeur : " + status_text(answer.status) + " " + answer.body);
    return {};
}

// Derives for each table a condition that selects the commerce's rows, then deletes from the
// deepest child tables up to the commerces row. A failure on the way returns before the commit.
Status purge_commerce(db::Connection& conn, std::string_view commerce_id) {
    std::vector<std::string> tables;
    {
        // The names are collected first, so that this statement is finished before the transaction
        // starts. SQLite's internal tables are left out.
        db::Stmt st = conn.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
        while (true) {
            TV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            if (st.type(0) == db::ColType::Text) tables.push_back(st.text(0));
        }
    }

    TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
    // Rows reference each other across tables; the deletion is checked as a
    // whole when it commits.
    TV_TRY(conn.exec("PRAGMA defer_foreign_keys = ON"));

    std::map<std::string, TableShape> shapes;
    for (const auto& t : tables) {
        // The commerces row is deleted last by its own statement, and the journal must survive.
        // With neither in the shapes, no condition can be built through them either.
        if (t == "commerces" || t == "admin_audit") continue;
        TV_TRY_ASSIGN(TableShape shape, read_table_shape(conn, t));
        shapes.emplace(t, std::move(shape));
    }

    // Which rows of each table belong to the commerce: its own commerce_id,
    // or, for a child table without one, a reference to a parent row that
    // belongs to it. Depth counts the steps to a table with commerce_id.
    std::map<std::string, std::string> owned;
    // Filled together with owned: a table has a depth exactly when it has a condition.
    std::map<std::string, int> depth;
    for (const auto& [name, shape] : shapes) {
        if (shape.has_commerce_id) {
            owned[name] = "commerce_id = ?1";
            depth[name] = 0;
        }
    }
    // Each round reaches one step further from the tables with commerce_id. Say sales has
    // commerce_id, lines refers to sales and notes refers to lines: sales has depth 0, round 1
    // adds lines, round 2 adds notes, and round 3 finds nothing and ends the loop. At most eight
    // steps are followed.
    for (int round = 1; round <= 8; ++round) {
        bool grew = false;
        for (const auto& [name, shape] : shapes) {
            if (owned.count(name)) continue;
            std::string predicate;
            for (const auto& fk : shape.foreign_keys) {
                // A reference to the table itself says nothing about which commerce a row belongs
                // to.
                if (fk.parent == name) continue;
                auto parent = owned.find(fk.parent);
                // A parent found in this same round has depth equal to round and must wait for the
                // next one. Otherwise the depths would depend on the alphabetical order of the
                // map.
                if (parent == owned.end() || depth[fk.parent] >= round) continue;
                if (!predicate.empty()) predicate += " OR ";
                // The parent's condition is nested whole. For notes above it reads: "line_id" IN
                // (SELECT "id" FROM "lines" WHERE "sale_id" IN (SELECT "id" FROM "sales" WHERE
                // commerce_id = ?1)). Several parents are joined by OR, so belonging through one
                // of them is enough.
                predicate += quote_ident(fk.from) + " IN (SELECT " + quote_ident(fk.to) + " FROM " +
                             quote_ident(fk.parent) + " WHERE " + parent->second + ")";
            }
            if (predicate.empty()) continue;
            owned[name] = predicate;
            depth[name] = round;
            grew = true;
        }
        if (!grew) break;
    }

    // Children first, while the parent rows that name them still exist.
    std::vector<std::string> order;
    for (const auto& t : tables)
        if (owned.count(t)) order.push_back(t);
    // Deepest first: notes (2), lines (1), sales (0). Were sales emptied first, the nested SELECT
    // for lines would find no parents and its rows would stay behind.
    std::stable_sort(order.begin(), order.end(),
                     [&](const std::string& a, const std::string& b) { return depth[a] > depth[b]; });
    for (const auto& t : order) {
        db::Stmt del = conn.prepare("DELETE FROM " + quote_ident(t) + " WHERE " + owned[t]);
        // One bind is enough however deep the nesting, since each level uses the same numbered
        // parameter ?1.
        del.bind(1, commerce_id);
        TV_TRY(del.run());
    }
    TV_TRY(db::execute(conn, "DELETE FROM commerces WHERE id=?1", commerce_id));
    // The deferred foreign keys are checked here: a remaining row that still refers to a deleted
    // one makes the commit fail.
    return txn.commit();
}

}  // namespace tarveno::admin
