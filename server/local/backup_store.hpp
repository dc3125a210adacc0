// server/local/backup_store.hpp
// The files of a local backup and restore: the "VACUUM INTO" copy of the
// download, the restore's scratch file and its examination, and the swap of
// the live database file with its roll-back.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "server/db_pool.hpp"
#include "server/http/types.hpp"
#include "server/local/backup_file.hpp"

namespace tarveno {

// <db>.backup-<uuid>.tmp and <db>.restore-<uuid>.tmp, fresh names each call.
std::string backup_copy_path(const std::string& db_path);
std::string restore_scratch_path(const std::string& db_path);
// <db>.avant-restore
std::string set_aside_path(const std::string& db_path);

// "VACUUM INTO" the path on this connection; the engine's message on failure.
[[nodiscard]] std::expected<void, std::string> copy_database_into(db::Connection& conn, const std::string& path);

// The body of a download: the copy read by pieces, sealed on the way when a
// seal is given (its header first, its tag last). The copy is deleted when
// the body is released, sent or not. The failure is the system's description.
[[nodiscard]] std::expected<std::shared_ptr<BodySource>, std::string> open_backup_body(
    const std::string& copy_path, std::optional<BackupSeal> seal);

// The answer of an upload refused before its check: status and text.
struct UploadRefusal {
    uint16_t status = 400;
    std::string message;
};
// The free space that a restore leaves to the live database beyond the
// backup's own bytes: the database goes on writing (its write-ahead log, new
// rows) while the body comes in and after the swap.
inline constexpr uint64_t kLiveDatabaseMargin = uint64_t{64} << 20;

// The bytes that a restore may receive: the free space of the file system
// that holds the database, where the scratch file is written and the
// replaced file is set aside, less the live database's margin.
uint64_t restore_room(const std::string& db_path);
// Replaces the measure of the free space (tests only; empty: the file system's).
void set_free_space_for_tests(std::function<uint64_t()> measure);
// Makes the writes of a restore's scratch file fail: called before each
// write with the bytes already written, a non-zero answer is the system
// error that the write gets (tests only; empty in the program).
void set_scratch_fault_for_tests(std::function<int(uint64_t written)> fault);

class RestoreTurn;
// The turn of the database file; none while another restore holds it.
[[nodiscard]] std::optional<RestoreTurn> take_restore_turn(const std::string& db_path);

// A restore's hold on its database file, from its body's first byte to the
// end of its swap: one restore at a time per file, so that the free space
// that bounds one is not counted by another. Released when destroyed.
class RestoreTurn {
  public:
    RestoreTurn(RestoreTurn&& other) noexcept : db_path_(std::exchange(other.db_path_, {})) {}
    RestoreTurn& operator=(RestoreTurn&&) = delete;
    ~RestoreTurn();

  private:
    friend std::optional<RestoreTurn> take_restore_turn(const std::string& db_path);
    explicit RestoreTurn(std::string db_path) : db_path_(std::move(db_path)) {}
    std::string db_path_;  // empty once moved from
};
// The refusal of a restore that arrives while another holds the turn.
UploadRefusal restore_under_way();

// Removes what downloads and restores of an earlier run of the server left
// beside the database (a process killed while it sent a copy or received a
// body): exactly the names that backup_copy_path and restore_scratch_path
// give, with the journal files that SQLite may have made beside a scratch
// file, never "<db>.avant-restore" nor any other file. One log line names
// each file removed and its size. Start-up only: the files of a download or
// restore under way would go with them.
void remove_backup_leftovers(const std::string& db_path);

// The refusal of an upload larger than restore_room.
UploadRefusal upload_too_large();
// Receives a restore's body into the scratch file as it arrives, within
// `bound` bytes, flushed to stable storage. An encrypted body (the magic
// first) is opened by pieces with the passphrase of the header, and refused
// unless its tag matches once the last byte is in. A scratch file that the
// disk or the file system fails is refused with 507 when space ran out (no
// space, a quota, a file too large) and 503 otherwise, in French, with a log
// line. On any refusal the scratch file is gone. A null body counts as empty.
[[nodiscard]] std::expected<void, UploadRefusal> receive_backup(BodyReader* body, const std::string& scratch_path,
                                                                const PassphraseHeader& phrase, uint64_t bound);

// How many commerces a database holds (deleted ones included) and whether an
// account is an active Propriétaire of every one of them.
struct OwnerCoverage {
    int64_t commerces = 0;
    bool owner_of_all = false;
};
[[nodiscard]] Result<OwnerCoverage> read_owner_coverage(db::Connection& conn, const std::string& account_id);

struct BackupCheck {
    bool valid = false;
    bool commerce_correspond = false;
    int64_t fk_violations = 0;
    // The caller's ownership of the file's commerces; none when the file's
    // tables cannot answer.
    std::optional<OwnerCoverage> file_owners;
    // Whether the file holds the server's commerce (true when the server has
    // none), or the engine's message when the file cannot say.
    std::expected<bool, std::string> server_commerce_held = true;
};
// Writes the bytes to the scratch path (flushed to stable storage), then
// examines that file as a database: integrity, schema row, the six core
// tables, broken links, the caller's commerce, whether the caller's account
// owns every commerce of the file, and whether the file holds the server's
// commerce (when it has one). The failure message is the system's
// description of a write failure. The scratch file is left on disk.
[[nodiscard]] std::expected<BackupCheck, std::string> check_backup_database(
    const std::string& scratch_path, std::string_view bytes, const std::string& commerce_id,
    const std::string& account_id, const std::string& server_commerce_id = {});
// The same examination of a scratch file already written.
[[nodiscard]] BackupCheck examine_backup_file(const std::string& scratch_path, const std::string& commerce_id,
                                              const std::string& account_id,
                                              const std::string& server_commerce_id = {});
// Rows of "PRAGMA foreign_key_check" (those counted before a failed step).
int64_t count_backup_fk_violations(db::Connection& conn);
// Whether the database holds a commerce of that id; a failed read is the error.
[[nodiscard]] Result<bool> holds_commerce(db::Connection& conn, const std::string& commerce_id);
// The same, a failed read counting as no (the restore's answer and audit line).
bool restored_commerce_exists(db::Connection& conn, const std::string& commerce_id);

// Why a checked scratch file cannot be brought to the server's schema: the
// answer's status and text.
struct SchemaRefusal {
    int status = 500;
    std::string message;
};
// Brings the checked scratch file to the server's schema with the migration
// steps that start-up runs, its connection closed before it returns. A file
// that records a step this server does not know (a newer version's backup) is
// refused with 400 before anything runs; a step that fails, with 500 and the
// step's text. The file stays on disk either way.
[[nodiscard]] std::expected<void, SchemaRefusal> bring_to_server_schema(const std::string& scratch_path);
// Deletes the scratch file and what SQLite may have left beside it.
void discard_scratch(const std::string& scratch_path);

// Renames the scratch file to the database path and opens it (never creating
// it); the installed file must answer "SELECT COUNT(*) FROM schema_version".
[[nodiscard]] std::expected<std::unique_ptr<db::Connection>, std::string> install_restored_database(
    const std::string& scratch_path, const std::string& db_path);
// Opens the database path again without creating it.
[[nodiscard]] Result<std::unique_ptr<db::Connection>> reopen_original_database(const std::string& db_path);

// Points of the swap where a test may stop it as if the process had died.
enum class SwapStep { LinksCarried, PlaceholdersIn, SetAside, WalRemoved, Installed };
// Answers true to abandon the swap at that point, leaving files and slots as
// they are (tests only; empty in the program).
void set_swap_stop_for_tests(std::function<bool(SwapStep)> stop);

struct SwapFailure {
    std::string message;  // the 500 answer's text
    bool abandoned = false;  // stopped by the test hook
};
// Replaces the live database with the scratch file while every slot of the
// pool is held; on success the pool serves the new file and the answer is
// whether it holds the caller's commerce. Before any file moves, the cloud
// link of each commerce that the live file links is written into the
// scratch file (for the commerces that it holds), so that the restored file
// keeps the installation's credentials rather than the backup's; a link that
// cannot be carried fails the swap with nothing replaced and the scratch file
// gone. On failure the previous file is back in place and serving. The caller holds the pool's gate alone
// (`pool.gate().enter_swap()`), so that no synchronisation cycle is under way
// or starts before the swap is over; a swap that installed the file marks the
// hold, and the file gets its new number when the hold ends.
[[nodiscard]] std::expected<bool, SwapFailure> swap_database(FileGate::SwapHold& hold, DbPool& pool,
                                                            const std::string& db_path,
                                                            const std::string& scratch_path,
                                                            const MemberContext& caller);

}  // namespace tarveno
