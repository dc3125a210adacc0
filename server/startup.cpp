#include "server/startup.hpp"

#include <cstdlib>
#include <filesystem>

#include "core/base/log.hpp"
#include "core/base/migrations.hpp"

namespace tarveno {

void repair_interrupted_restore(const std::string& db_path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string rescue = db_path + ".avant-restore";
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

std::expected<std::unique_ptr<db::Connection>, std::string> open_and_migrate(const std::string& db_path) {
    auto conn = db::Connection::open(db_path, db::kOpenFlags);
    if (!conn) return std::unexpected("ouverture de la base matérialisée: " + conn.error().text);
    auto& c = **conn;
    // Reading the schema proves that the file is a database before anything is written.
    // The busy time-out comes first: after a crash another connection may be
    // recovering the WAL, and the journal mode would otherwise fail at once.
    if (auto r = c.exec("PRAGMA busy_timeout = 5000;PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;");
        !r)
        return std::unexpected("pragmas SQLite (WAL / busy_timeout): " + r.error().text);
    // The stock SQLite library starts connections with foreign keys off; the
    // text steps of the migrations run with them on.
    db::enable_foreign_keys(c);
    if (auto r = run_core_migrations(c); !r)
        return std::unexpected("migrations partagées: " + r.error().text);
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
