#include "server/startup.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/base/log.hpp"
#include "core/base/migrations.hpp"
#include "core/sync/apply/balances.hpp"
#include "server/local/backup_store.hpp"

namespace tarveno {

namespace {

// Puts the file that an interrupted restore set aside back in place when the
// database file is missing.
void put_back_set_aside_file(const std::string& db_path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string rescue = set_aside_path(db_path);
    if (fs::exists(fs::symlink_status(db_path, ec))) return;
    ec.clear();
    if (!fs::exists(rescue, ec)) return;
    fs::rename(rescue, db_path, ec);
    if (ec) {
        log_line("restore", "base absente et secours illisible : " + ec.message());
    } else {
        log_line("restore", "restauration interrompue détectée : base précédente remise en place.");
    }
}

}  // namespace

void repair_interrupted_restore(const std::string& db_path) {
    put_back_set_aside_file(db_path);
    // Nothing of this process uses them yet: the copies and scratch files
    // that a killed process left would otherwise stay for ever, eating the
    // free space that bounds a restore (and a sealed download's copy is the
    // shop in clear).
    remove_backup_leftovers(db_path);
}

namespace {

// The refusal of a file that records schema steps this server does not know
// (a newer version's), or that cannot tell which it records. Its connection
// then closes without folding its write-ahead log into the file.
std::optional<std::string> newer_schema_refusal(db::Connection& conn) {
    auto unknown = unknown_schema_steps(conn);
    if (unknown && unknown->empty()) return std::nullopt;
    (void)sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    if (!unknown) return "lecture des étapes de schéma de la base : " + unknown.error().text;
    return "base d'une version plus récente : étape(s) de schéma inconnue(s) de ce serveur : " +
           schema_step_list(*unknown) +
           " \xE2\x80\x94 DÉMARRAGE REFUSÉ, rien n'a été modifié. Mettez ce serveur à jour.";
}

}  // namespace

std::expected<std::unique_ptr<db::Connection>, std::string> open_and_migrate(const std::string& db_path) {
    auto conn = db::Connection::open(db_path, db::kOpenFlags);
    if (!conn) return std::unexpected("ouverture de la base matérialisée: " + conn.error().text);
    auto& c = **conn;
    // Reading the schema proves that the file is a database before anything is written.
    // The busy time-out comes first: after a crash another connection may be
    // recovering the WAL, and the reads would otherwise fail at once.
    if (auto r = c.exec("PRAGMA busy_timeout = 5000;SELECT count(*) FROM sqlite_master;"); !r)
        return std::unexpected("pragmas SQLite (WAL / busy_timeout): " + r.error().text);
    // A file that a newer version migrated is refused before anything is
    // written to it, the switch to the write-ahead log included.
    if (auto refusal = newer_schema_refusal(c)) return std::unexpected(std::move(*refusal));
    if (auto r = c.exec("PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;"); !r)
        return std::unexpected("pragmas SQLite (WAL / busy_timeout): " + r.error().text);
    // The stock SQLite library starts connections with foreign keys off; the
    // text steps of the migrations run with them on.
    db::enable_foreign_keys(c);
    if (auto r = run_core_migrations(c); !r)
        return std::unexpected("migrations partagées: " + r.error().text);
    // What an upgrade marked for the business rules to redo.
    if (auto r = sync::apply::recompute_marked_credits(c); !r)
        return std::unexpected("recalcul des crédits après la mise à jour: " + r.error().text);
    return std::move(*conn);
}

void report_broken_links(DbPool& pool) {
    auto lease = pool.acquire_connection();
    auto st = lease->prepare("PRAGMA foreign_key_check");
    int64_t count = 0;
    while (true) {
        auto row = st.step();
        if (!row || !*row) break;
        ++count;
    }
    if (count > 0)
        log_line("db", "TVN-009 : " + std::to_string(count) +
                           " lien(s) cassé(s) hérité(s) dans la base \xE2\x80\x94 clés étrangères désormais "
                           "actives ; à nettoyer.");
}

[[noreturn]] void stop_process(std::string_view text) {
    log_raw(std::string("[serveur] ") + std::string(text));
    std::exit(1);
}

}  // namespace tarveno
