#include "server/local/backup_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/base/ids.hpp"
#include "core/base/log.hpp"
#include "core/base/migrations.hpp"
#include "core/commerce/audit.hpp"
#include "server/startup.hpp"

namespace tarveno {

namespace fs = std::filesystem;

namespace {

std::mutex& stop_hook_lock() {
    static std::mutex m;
    return m;
}
std::function<bool(SwapStep)>& stop_hook() {
    static std::function<bool(SwapStep)> hook;
    return hook;
}
bool stop_here(SwapStep step) {
    std::lock_guard<std::mutex> g(stop_hook_lock());
    return stop_hook() && stop_hook()(step);
}

void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// A connection to a private in-memory database that holds a slot while the
// file is being replaced.
Result<std::unique_ptr<db::Connection>> open_placeholder() {
    return db::Connection::open(":memory:", db::kOpenFlags);
}

// Puts connections to the unchanged database back in every slot (first slot
// with its pragmas, the others through the pool).
void reopen_every_slot(std::vector<ConnLease>& held, const std::string& db_path) {
    auto first = reopen_original_database(db_path);
    if (first) {
        db::apply_wal_pragmas(**first);
        db::enable_foreign_keys(**first);
        held[0].replace(std::move(*first));
    } else {
        log_line("restore", "ROLLBACK : réouverture de la base d'origine échouée : " + first.error().text);
    }
    DbPool::open_connection(held, db_path);
}

}  // namespace

void set_swap_stop_for_tests(std::function<bool(SwapStep)> stop) {
    std::lock_guard<std::mutex> g(stop_hook_lock());
    stop_hook() = std::move(stop);
}

std::string backup_copy_path(const std::string& db_path) {
    return db_path + ".backup-" + new_uuid_text() + ".tmp";
}
std::string restore_scratch_path(const std::string& db_path) {
    return db_path + ".restore-" + new_uuid_text() + ".tmp";
}
std::string set_aside_path(const std::string& db_path) {
    return db_path + ".avant-restore";
}

std::expected<void, std::string> copy_database_into(db::Connection& conn, const std::string& path) {
    auto st = conn.prepare("VACUUM INTO ?1");
    st.bind(1, path);
    if (auto r = st.run(); !r) return std::unexpected(r.error().text);
    return {};
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::string out;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (!ec) out.reserve(static_cast<size_t>(size));
    std::array<char, 65536> buf{};
    while (in) {
        in.read(buf.data(), buf.size());
        out.append(buf.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) return std::unexpected(std::string("lecture de la copie impossible"));
    return out;
}

int64_t count_backup_fk_violations(db::Connection& conn) {
    auto st = conn.prepare("PRAGMA foreign_key_check");
    if (!st.ok()) return 0;
    int64_t n = 0;
    while (true) {
        auto row = st.step();
        if (!row || !*row) break;
        ++n;
    }
    return n;
}

Result<bool> holds_commerce(db::Connection& conn, const std::string& commerce_id) {
    TV_TRY_ASSIGN(auto found, db::query_i64(conn, "SELECT EXISTS(SELECT 1 FROM commerces WHERE id=?1)", commerce_id));
    return found.value_or(0) != 0;
}

bool restored_commerce_exists(db::Connection& conn, const std::string& commerce_id) {
    return holds_commerce(conn, commerce_id).value_or(false);
}

Result<OwnerCoverage> read_owner_coverage(db::Connection& conn, const std::string& account_id) {
    db::Stmt st = conn.prepare(
        "SELECT (SELECT COUNT(*) FROM commerces), NOT EXISTS(SELECT 1 FROM commerces c WHERE NOT EXISTS("
        "SELECT 1 FROM memberships m WHERE m.commerce_id=c.id AND m.account_id=?1 "
        "AND m.role='Propriétaire' AND m.mstatus='Actif'))");
    st.bind(1, account_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(CoreError::internal("lecture des propriétaires impossible"));
    return OwnerCoverage{st.i64(0), st.i64(1) != 0};
}

std::expected<BackupCheck, std::string> check_backup_database(const std::string& scratch_path,
                                                              std::string_view bytes,
                                                              const std::string& commerce_id,
                                                              const std::string& account_id,
                                                              const std::string& server_commerce_id) {
    int fd = ::open(scratch_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(err)));
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));

    BackupCheck out;
    auto opened = db::Connection::open(scratch_path, db::kOpenFlags);
    if (!opened) return out;
    auto& conn = **opened;

    auto integrity = db::query_text(conn, "PRAGMA integrity_check");
    bool integrity_ok = integrity && *integrity && **integrity == "ok";

    auto schema = db::query_i64(conn, "SELECT 1 FROM schema_version LIMIT 1");
    bool schema_ok = schema && schema->has_value();

    bool tables_ok = true;
    for (const char* table : {"commerces", "accounts", "memberships", "products", "sales", "treasury_accounts"}) {
        auto any = db::query_i64(conn, std::string("SELECT 1 FROM ") + table + " LIMIT 1");
        if (any && any->has_value()) continue;
        auto listed =
            db::query_i64(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", std::string(table));
        if (listed && listed->has_value()) continue;
        tables_ok = false;
        break;
    }
    out.fk_violations = count_backup_fk_violations(conn);
    out.commerce_correspond = restored_commerce_exists(conn, commerce_id);
    if (auto owners = read_owner_coverage(conn, account_id)) out.file_owners = *owners;
    if (!server_commerce_id.empty()) {
        auto held = holds_commerce(conn, server_commerce_id);
        if (!held) {
            out.server_commerce_held = std::unexpected(held.error().text);
        } else {
            out.server_commerce_held = *held;
        }
    }
    out.valid = integrity_ok && schema_ok && tables_ok;
    return out;
}

std::expected<void, SchemaRefusal> bring_to_server_schema(const std::string& scratch_path) {
    {
        auto opened = db::Connection::open(scratch_path, kOpenExistingFlags);
        if (!opened) return std::unexpected(SchemaRefusal{500, "Lecture du schéma de la sauvegarde impossible (" +
                                                                   opened.error().text + ")."});
        auto unknown = unknown_schema_steps(**opened);
        if (!unknown)
            return std::unexpected(SchemaRefusal{500, "Lecture du schéma de la sauvegarde impossible (" +
                                                          unknown.error().text + ")."});
        if (!unknown->empty()) {
            std::string names;
            for (size_t i = 0; i < unknown->size() && i < 5; ++i) names += (i ? ", " : "") + (*unknown)[i];
            if (unknown->size() > 5) names += ", …";
            log_line("restore", "sauvegarde refusée : étape(s) de schéma inconnue(s) de ce serveur : " + names);
            return std::unexpected(SchemaRefusal{
                400, "Cette sauvegarde vient d'une version plus récente de TARVENO : ce serveur ne connaît pas "
                     "toutes les étapes de son schéma. Mettez-le à jour avant de la restaurer. Rien n'a été "
                     "remplacé."});
        }
    }
    // The very steps of start-up, on a connection of its own that closes here.
    auto migrated = open_and_migrate(scratch_path);
    if (!migrated)
        return std::unexpected(SchemaRefusal{500, "Mise à jour de la sauvegarde impossible (" + migrated.error() +
                                                      ") \xE2\x80\x94 rien n'a été remplacé."});
    return {};
}

void discard_scratch(const std::string& scratch_path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) remove_quietly(scratch_path + suffix);
}

std::expected<std::unique_ptr<db::Connection>, std::string> install_restored_database(
    const std::string& scratch_path, const std::string& db_path) {
    std::error_code ec;
    fs::rename(scratch_path, db_path, ec);
    if (ec) return std::unexpected("Installation impossible : " + ec.message());
    if (stop_here(SwapStep::Installed)) return std::unexpected(std::string("arrêt de test"));
    auto conn = db::Connection::open(db_path, kOpenExistingFlags);
    if (!conn) return std::unexpected("Réouverture impossible : " + conn.error().text);
    auto count = db::query_i64(**conn, "SELECT COUNT(*) FROM schema_version");
    if (!count) return std::unexpected("Base restaurée illisible : " + count.error().text);
    return std::move(*conn);
}

Result<std::unique_ptr<db::Connection>> reopen_original_database(const std::string& db_path) {
    return db::Connection::open(db_path, kOpenExistingFlags);
}

std::expected<bool, SwapFailure> swap_database(FileGate::SwapHold& hold, DbPool& pool, const std::string& db_path,
                                               const std::string& scratch_path, const MemberContext& caller) {
    if (!hold.holds(pool.gate()))
        return std::unexpected(SwapFailure{"remplacement de la base refusé : les cycles de synchronisation n'ont pas "
                                           "été écartés"});
    const std::string aside = set_aside_path(db_path);
    std::vector<ConnLease> held = pool.lock_all_slots();
    {
        // Checkpoints are serialised with the writes of the process.
        std::lock_guard<std::mutex> writer(db::writer_lock());
        (void)held[0]->exec("PRAGMA wal_checkpoint(TRUNCATE);");
    }
    for (auto& slot : held) {
        auto placeholder = open_placeholder();
        if (!placeholder) {
            reopen_every_slot(held, db_path);
            return std::unexpected(SwapFailure{placeholder.error().text});
        }
        slot.replace(std::move(*placeholder));
    }
    if (stop_here(SwapStep::PlaceholdersIn)) return std::unexpected(SwapFailure{"arrêt de test", true});

    std::error_code ec;
    fs::remove(aside, ec);
    ec.clear();
    fs::rename(db_path, aside, ec);
    if (ec) {
        reopen_every_slot(held, db_path);
        return std::unexpected(SwapFailure{"Mise de côté impossible : " + ec.message()});
    }
    if (stop_here(SwapStep::SetAside)) return std::unexpected(SwapFailure{"arrêt de test", true});
    remove_quietly(db_path + "-wal");
    remove_quietly(db_path + "-shm");
    if (stop_here(SwapStep::WalRemoved)) return std::unexpected(SwapFailure{"arrêt de test", true});

    auto installed = install_restored_database(scratch_path, db_path);
    if (!installed) {
        if (installed.error() == "arrêt de test") return std::unexpected(SwapFailure{installed.error(), true});
        // Roll-back: the previous file goes back in place.
        remove_quietly(db_path);
        remove_quietly(db_path + "-wal");
        remove_quietly(db_path + "-shm");
        fs::rename(aside, db_path, ec);
        reopen_every_slot(held, db_path);
        remove_quietly(scratch_path);
        return std::unexpected(
            SwapFailure{installed.error() + " \xE2\x80\x94 la base précédente a été remise en place."});
    }
    // From here on the pool serves the restored file.
    hold.file_replaced();
    auto& conn = **installed;
    (void)conn.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;");
    db::enable_foreign_keys(conn);
    bool correspond = restored_commerce_exists(conn, caller.commerce_id);
    if (correspond)
        append_audit_log(conn, caller, "restore", "Base locale restaurée depuis une sauvegarde", std::nullopt,
                         std::nullopt);
    held[0].replace(std::move(*installed));
    DbPool::open_connection(held, db_path);
    held.clear();
    remove_quietly(scratch_path);
    return correspond;
}

}  // namespace tarveno
