/*
 * Moves SQLite databases out of and into the running server. For a download, a VACUUM copy is made
 * beside the live file and streamed, sealed or not, by a body that deletes it once read. For a
 * restore, the upload is written to a scratch file beside the database, examined, migrated, and
 * then renamed into place while every pool slot is locked. Each step relies on the one before: the
 * scratch file must be flushed and closed before it is examined, and its write-ahead log folded in
 * before the rename, which takes one file only. The test hooks and the held restore turns are
 * process-wide statics, each behind its own mutex.
 */
#include "server/local/backup_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "core/base/ids.hpp"
#include "core/base/log.hpp"
#include "core/base/migrations.hpp"
#include "core/commerce/audit.hpp"
#include "core/sync/restored_file.hpp"
#include "server/cloud/link.hpp"
#include "server/startup.hpp"

namespace tarveno {

namespace fs = std::filesystem;

namespace {

// The hook and its lock are function-local statics, built on first use, so a caller in another
// translation unit never meets them before they are constructed.
std::mutex& stop_hook_lock() {
    static std::mutex m;
    return m;
}
std::function<bool(SwapStep)>& stop_hook() {
    static std::function<bool(SwapStep)> hook;
    return hook;
}
// The hook runs with its lock held: a hook that called set_swap_stop_for_tests would lock the same
// non-recursive mutex twice. With no hook set the answer is false and the swap goes on.
bool stop_here(SwapStep step) {
    std::lock_guard<std::mutex> g(stop_hook_lock());
    return stop_hook() && stop_hook()(step);
}

// The error_code overload keeps a failed removal from throwing, which the destructors that end up
// here depend on. A file that is already gone is no error, so calling it twice for one path does
// no harm.
void remove_quietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::mutex& free_space_lock() {
    static std::mutex m;
    return m;
}
std::function<uint64_t()>& free_space_measure() {
    static std::function<uint64_t()> measure;
    return measure;
}

std::mutex& scratch_fault_lock() {
    static std::mutex m;
    return m;
}
std::function<int(uint64_t)>& scratch_fault() {
    static std::function<int(uint64_t)> fault;
    return fault;
}

std::string system_error(int err) {
    return std::string(std::strerror(err));
}

// Writes every byte; errno on failure.
std::expected<void, int> write_all(int fd, const char* data, size_t size) {
    // write may take fewer bytes than asked, so each turn resumes where the last one ended: of 10
    // bytes, if 4 were taken, the next call starts at data + 4 with 6 to go. A size of 0 makes no
    // call and succeeds.
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            // A signal came before any byte was taken, so the same range is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

// Flushes to stable storage and closes; errno on failure.
std::expected<void, int> flush_and_close(int fd) {
    // The descriptor is closed on both paths, so the caller must give it up before calling. The
    // errno of fsync is saved first because close may overwrite it.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    // close can still report a write error that came late, so its result counts as much as that of
    // fsync.
    if (::close(fd) != 0) return std::unexpected(errno);
    return {};
}

// The suffixes of a scratch file's own name and of the journal files that
// SQLite may make beside it while it examines or migrates it.
constexpr std::string_view kScratchCompanions[] = {"", "-wal", "-shm", "-journal"};

// Whether a system error says that the file system ran out of room for the
// file (rather than failing it otherwise).
bool out_of_room(int err) {
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

std::string_view disk_fault_reason(int err) {
    switch (err) {
        case ENOSPC:
            return "disque plein";
        case EDQUOT:
            return "quota de disque atteint";
        case EFBIG:
            return "fichier trop grand pour ce système de fichiers";
        case EIO:
            return "erreur d'entrée-sortie";
        case EROFS:
            return "disque en lecture seule";
        case EACCES:
        case EPERM:
            return "accès refusé";
        default:
            return "erreur du système de fichiers";
    }
}

// The answer of a scratch file that the disk or the file system failed after
// `written` bytes, with its log line: 507 when room ran out, else 503 (the
// server cannot take the file now; the request itself is sound).
UploadRefusal disk_refusal(int err, uint64_t written) {
    // The log line announces the deletion before it happens: it is the IncomingScratch in
    // receive_backup that deletes the file when this refusal is returned. The function is
    // therefore only right for callers that hold such a guard.
    log_line("restore", "écriture de la sauvegarde reçue impossible après " + std::to_string(written) +
                            " octets : " + system_error(err) +
                            " \xE2\x80\x94 rien n'a été remplacé, fichier temporaire supprimé.");
    if (out_of_room(err))
        return {507, "Place insuffisante sur le disque de ce poste pour recevoir la sauvegarde (" +
                         std::string(disk_fault_reason(err)) +
                         "). Rien n'a été remplacé. Libérez de la place à côté de la base puis réessayez."};
    return {503, "Le disque de ce poste a refusé l'écriture de la sauvegarde (" + std::string(disk_fault_reason(err)) +
                     "). Rien n'a été remplacé. Vérifiez le disque puis réessayez."};
}

// The fault that the tests set for the next write of a scratch file; 0 when none.
int injected_scratch_fault(uint64_t written) {
    // The number the hook returns is used as an errno: receive_backup passes it to disk_refusal in
    // place of a real write failure, so ENOSPC leads to 507 and EIO to 503.
    std::lock_guard<std::mutex> g(scratch_fault_lock());
    return scratch_fault() ? scratch_fault()(written) : 0;
}

std::mutex& restore_turns_lock() {
    static std::mutex m;
    return m;
}
// The database files whose restore turn is held.
std::set<std::string>& restore_turns() {
    static std::set<std::string> held;
    return held;
}

// A UUID in its hyphenated lower-case form, as new_uuid_text writes it.
bool is_uuid_text(std::string_view s) {
    // 32 hexadecimal digits in groups of 8, 4, 4, 4 and 12, plus 4 hyphens, make 36 characters and
    // put the hyphens at 8, 13, 18 and 23. Upper case is refused. The test is strict because
    // remove_backup_leftovers deletes what matches.
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The kind of leftover that `name` is beside the database file named
// `db_name` (".backup-" or ".restore-"), or empty when it is none of ours.
std::string_view leftover_kind(std::string_view name, std::string_view db_name) {
    // Peels the name from the left. With "base.db", the name "base.db.restore-<uuid>.tmp-wal"
    // loses the database name, the kind, 36 characters and ".tmp", and the remaining "-wal" is a
    // known companion, so the answer is ".restore-". "base.db.avant-restore" has neither kind, so
    // the database set aside by a swap is not taken for a leftover.
    if (!name.starts_with(db_name)) return {};
    name.remove_prefix(db_name.size());
    // Views one of the literals below, not `name`, so the result stays valid after the caller's
    // name string is gone.
    std::string_view kind;
    for (std::string_view k : {std::string_view(".backup-"), std::string_view(".restore-")})
        if (name.starts_with(k)) kind = k;
    if (kind.empty()) return {};
    name.remove_prefix(kind.size());
    if (name.size() < 36 || !is_uuid_text(name.substr(0, 36))) return {};
    name.remove_prefix(36);
    if (!name.starts_with(".tmp")) return {};
    name.remove_prefix(4);
    for (std::string_view suffix : kScratchCompanions)
        if (name == suffix) return kind;
    return {};
}

// The download's body: header, the copy's bytes (sealed when there is a
// cipher), tag; the copy goes with the body.
class BackupCopyBody final : public BodySource {
  public:
    // Takes over the descriptor and the file: from here on this object closes the one and deletes
    // the other, even when the download is dropped halfway.
    BackupCopyBody(int fd, std::string path, uint64_t copy_size, std::optional<BackupSeal> seal)
        : fd_(fd), path_(std::move(path)), copy_size_(copy_size), seal_(std::move(seal)) {
        if (seal_) prefix_ = seal_->header;
    }
    ~BackupCopyBody() override { release_copy(); }
    // The exact length of all that read() will give. A sealed copy of 1000 bytes counts 1064: 48
    // of header, 1000 of cipher text, 16 of tag.
    uint64_t size() const override { return copy_size_ + (seal_ ? kBackupOverhead : 0); }

    // Goes through header, copy and tag in turn, one kind per call, and a call may give fewer
    // bytes than asked. prefix_ serves both ends: it holds the header at first and is refilled
    // with the tag after the last copy byte. Once that is used up, take_prefix returns 0, the end
    // of the body. While copy bytes remain, `size` must be above 0, since a read of nothing is
    // reported as a short copy.
    std::expected<size_t, std::string> read(char* into, size_t size) override {
        if (!prefix_.empty()) return take_prefix(into, size);
        if (read_ < copy_size_) {
            // Never asks beyond the size measured at opening, so the body keeps to the length that
            // size() gave. The minimum is taken in 64 bits before the cast to size_t.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(size, copy_size_ - read_));
            ssize_t n = ::read(fd_, into, want);
            while (n < 0 && errno == EINTR) n = ::read(fd_, into, want);
            if (n < 0) return std::unexpected("lecture de la copie de sauvegarde : " + system_error(errno));
            // The file ended before its measured size. The length is already settled by size(), so
            // this must be an error and not an early end.
            if (n == 0) return std::unexpected(std::string("copie de sauvegarde plus courte que prévu"));
            read_ += static_cast<uint64_t>(n);
            // Only the n bytes really read are sealed, in place and in file order, since the
            // cipher's key stream and tag run on from one call to the next.
            if (seal_) {
                auto* bytes = reinterpret_cast<unsigned char*>(into);
                seal_->cipher->seal(bytes, static_cast<size_t>(n), bytes);
            }
            if (read_ == copy_size_) {
                // Read whole: the copy goes before its last bytes are sent.
                release_copy();
                if (seal_) {
                    const BackupTag tag = seal_->cipher->tag();
                    prefix_.assign(reinterpret_cast<const char*>(tag.data()), tag.size());
                }
            }
            return static_cast<size_t>(n);
        }
        return take_prefix(into, size);
    }

  private:
    void release_copy() {
        // Called when the copy has been read whole and again by the destructor. The -1 set below
        // makes the second call do nothing, so a descriptor number that was reused meanwhile is
        // not closed by mistake.
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        remove_quietly(path_);
    }
    // The bytes due before the copy (header) or after it (tag).
    size_t take_prefix(char* into, size_t size) {
        const size_t n = std::min(size, prefix_.size());
        std::memcpy(into, prefix_.data(), n);
        prefix_.erase(0, n);
        return n;
    }

    int fd_;
    std::string path_;
    uint64_t copy_size_;
    uint64_t read_ = 0;
    std::optional<BackupSeal> seal_;
    std::string prefix_;
};

// The scratch file while a body comes in: deleted unless kept.
struct IncomingScratch {
    explicit IncomingScratch(std::string p) : path(std::move(p)) {}
    ~IncomingScratch() {
        if (fd >= 0) ::close(fd);
        if (!kept) discard_scratch(path);
    }
    std::string path;
    // -1 before the file is opened, and again once receive_backup has handed the descriptor to
    // flush_and_close.
    int fd = -1;
    // Set only after the file is complete, flushed and closed. An earlier return leaves it false,
    // and the destructor then deletes the file.
    bool kept = false;
};

constexpr std::string_view kEmptyUpload = "Fichier de sauvegarde vide ou invalide.";

UploadRefusal refusal_of(BodyFault fault) {
    switch (fault) {
        case BodyFault::OverBound:
            return upload_too_large();
        case BodyFault::TimedOut:
            return {408, "La requête a pris trop de temps et a été abandonnée."};
        case BodyFault::Cut:
            break;
    }
    return {400, "Envoi de la sauvegarde interrompu avant la fin du fichier. Rien n'a été remplacé."};
}

// Reads until `out` holds `want` bytes or the body ends.
std::expected<void, BodyFault> read_at_least(BodyReader& body, std::string& out, size_t want) {
    // Asks for no more than is missing, so `out` never exceeds `want` and the rest stays in the
    // body for the caller's own loop: with 60 of 100 bytes in hand it asks for 40. A body that
    // ends early is no error here; the caller has to check the size of `out`.
    char buf[256];
    while (out.size() < want) {
        auto n = body.read(buf, std::min(sizeof buf, want - out.size()));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return {};
}

// A connection to a private in-memory database that holds a slot while the
// file is being replaced.
Result<std::unique_ptr<db::Connection>> open_placeholder() {
    // swap_database recognises a slot that still holds one of these by its empty path.
    return db::Connection::open(":memory:", db::kOpenFlags);
}

// Writes the cloud links that the live file holds into the scratch file, and
// what the live file knew of its writes (so that the restore moves no write
// stamp back: core/sync/restored_file), on a connection of its own that is
// closed, its write-ahead log folded into the file, before the file moves:
// the scratch file on disk is whole with or without them, and the live file
// is not touched. The commerces whose links were carried, or the reason of
// the failure.
std::expected<std::vector<std::string>, std::string> carry_installation_links(db::Connection& live,
                                                                               const std::string& scratch_path) {
    auto links = read_installation_links(live);
    if (!links) return std::unexpected("lecture du lien cloud de ce poste : " + links.error().text);
    auto opened = db::Connection::open(scratch_path, kOpenExistingFlags);
    if (!opened) {
        // Nothing to carry into a file that cannot be opened: without links
        // to keep, its installation reports the fault.
        if (links->empty()) return std::vector<std::string>{};
        return std::unexpected("ouverture de la sauvegarde : " + opened.error().text);
    }
    auto& scratch = **opened;
    // Full synchronisation makes the checkpoint below reach the disk before the file is renamed
    // over the live one.
    if (auto r = scratch.exec("PRAGMA busy_timeout = 5000; PRAGMA synchronous = FULL;"); !r)
        return std::unexpected("ouverture de la sauvegarde : " + r.error().text);
    db::enable_foreign_keys(scratch);
    // Done even when there are no links to carry: the write stamps matter to a post without a
    // cloud link too.
    if (auto known = sync::carry_write_knowledge(scratch, live.path()); !known)
        return std::unexpected("écriture dans la sauvegarde : " + known.error().text);
    std::expected<std::vector<std::string>, std::string> carried = std::vector<std::string>{};
    if (!links->empty()) {
        auto written = write_installation_links(scratch, *links);
        if (!written) return std::unexpected("écriture dans la sauvegarde : " + written.error().text);
        carried = std::move(*written);
    }
    // The rename takes the file alone: what the write-ahead log holds must
    // be in the file first.
    db::Stmt st = scratch.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    auto row = st.step();
    if (!row) return std::unexpected("écriture dans la sauvegarde : " + row.error().text);
    if (*row && st.i64(0) != 0)
        return std::unexpected(std::string("écriture dans la sauvegarde : journal occupé"));
    return std::move(*carried);
}

// Puts connections to the unchanged database back in every slot (first slot
// with its pragmas, the others through the pool).
void reopen_every_slot(std::vector<ConnLease>& held, const std::string& db_path) {
    // When the file cannot be opened, the first slot keeps what it held. If that is a placeholder,
    // the next swap_database finds its empty path and restores without reading any live link.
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

// The form of both names must stay in step with leftover_kind, or files left by an interrupted run
// would no longer be recognised. For "base.db" this gives "base.db.backup-<uuid>.tmp".
std::string backup_copy_path(const std::string& db_path) {
    return db_path + ".backup-" + new_uuid_text() + ".tmp";
}
// Beside the database on purpose: install_restored_database renames this file, and a rename does
// not cross file systems.
std::string restore_scratch_path(const std::string& db_path) {
    return db_path + ".restore-" + new_uuid_text() + ".tmp";
}
// A fixed name, so there is one set-aside file per database: each swap deletes the one before it.
std::string set_aside_path(const std::string& db_path) {
    return db_path + ".avant-restore";
}

// VACUUM INTO writes one consistent snapshot, including what is still in the write-ahead log,
// which a plain file copy would miss. SQLite refuses a target that exists and is not empty, hence
// the fresh name of backup_copy_path, and refuses to run inside an open transaction.
std::expected<void, std::string> copy_database_into(db::Connection& conn, const std::string& path) {
    auto st = conn.prepare("VACUUM INTO ?1");
    st.bind(1, path);
    if (auto r = st.run(); !r) return std::unexpected(r.error().text);
    return {};
}

// On success the copy belongs to the returned body, which deletes it. On failure it is left where
// it is, and removing it remains with the caller.
std::expected<std::shared_ptr<BodySource>, std::string> open_backup_body(const std::string& copy_path,
                                                                         std::optional<BackupSeal> seal) {
    int fd = ::open(copy_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(system_error(err));
    }
    return std::make_shared<BackupCopyBody>(fd, copy_path, static_cast<uint64_t>(st.st_size), std::move(seal));
}

void set_free_space_for_tests(std::function<uint64_t()> measure) {
    std::lock_guard<std::mutex> g(free_space_lock());
    free_space_measure() = std::move(measure);
}

namespace {

// The free space of the file system that holds the database; 0 when unknown.
uint64_t free_space(const std::string& db_path) {
    {
        std::lock_guard<std::mutex> g(free_space_lock());
        if (free_space_measure()) return free_space_measure()();
    }
    // A bare file name such as "base.db" has an empty parent path, which statvfs would not accept,
    // so the current directory stands in for it.
    fs::path dir = fs::path(db_path).parent_path();
    if (dir.empty()) dir = ".";
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0) return 0;
    // f_bavail counts the blocks open to unprivileged processes, in units of f_frsize: 1000 blocks
    // of 4096 bytes give 4,096,000. Both are widened first so that the product does not overflow a
    // narrower type.
    return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

}  // namespace

uint64_t restore_room(const std::string& db_path) {
    // The comparison comes first because the subtraction is unsigned and would wrap to a huge
    // bound. One byte above the margin gives 1; the margin itself, less, or an unknown space (0)
    // gives 0.
    const uint64_t space = free_space(db_path);
    return space > kLiveDatabaseMargin ? space - kLiveDatabaseMargin : 0;
}

void set_scratch_fault_for_tests(std::function<int(uint64_t written)> fault) {
    std::lock_guard<std::mutex> g(scratch_fault_lock());
    scratch_fault() = std::move(fault);
}

// The 64 Mo in this text is written out by hand, so a change of kLiveDatabaseMargin has to be
// repeated here.
UploadRefusal upload_too_large() {
    return {413,
            "Sauvegarde trop volumineuse pour l'espace disque libre de ce poste : la restauration demande, à côté "
            "de la base, autant d'espace libre que la taille du fichier, plus 64 Mo laissés à la base en service. "
            "Rien n'a été remplacé."};
}

RestoreTurn::~RestoreTurn() {
    // An empty path marks an object that holds no turn and so has none to give back.
    if (db_path_.empty()) return;
    std::lock_guard<std::mutex> g(restore_turns_lock());
    restore_turns().erase(db_path_);
}

std::optional<RestoreTurn> take_restore_turn(const std::string& db_path) {
    std::lock_guard<std::mutex> g(restore_turns_lock());
    // Does not wait: when the path is already in the set, insert changes nothing and the caller
    // gets no turn. The key is the text of the path, so callers must spell the same database the
    // same way.
    if (!restore_turns().insert(db_path).second) return std::nullopt;
    // This temporary is destroyed while the lock is still held. The move into the optional must
    // therefore leave its path empty, so that its destructor returns at once instead of locking
    // the same mutex again.
    return RestoreTurn(db_path);
}

UploadRefusal restore_under_way() {
    return {409,
            "Une restauration est déjà en cours sur ce poste : attendez qu'elle se termine avant d'en lancer une "
            "autre. Rien n'a été remplacé."};
}

// Meant for start-up: the files of a running download or restore bear the same names and would be
// deleted with the rest. Names are gathered first and removed afterwards, so the directory does
// not change while it is being read.
void remove_backup_leftovers(const std::string& db_path) {
    const fs::path db(db_path);
    fs::path dir = db.parent_path();
    if (dir.empty()) dir = ".";
    const std::string db_name = db.filename().string();
    std::vector<std::pair<fs::path, std::string_view>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string_view kind = leftover_kind(it->path().filename().string(), db_name);
        if (kind.empty()) continue;
        // Only plain files: a link of that name is not one the server made.
        std::error_code type_ec;
        // symlink_status looks at the entry itself and does not follow a link. An entry whose type
        // cannot be read is not a regular file either, and is skipped.
        if (!fs::is_regular_file(fs::symlink_status(it->path(), type_ec))) continue;
        found.emplace_back(it->path(), kind);
    }
    if (ec) log_line("restore", "lecture du dossier de la base impossible (" + ec.message() +
                                    ") : restes de sauvegarde non recherchés.");
    std::sort(found.begin(), found.end());
    for (const auto& [path, kind] : found) {
        const bool copy = kind == ".backup-";
        std::error_code size_ec;
        // Read before the removal, since the log line gives the size of a file that is gone by
        // then.
        const uintmax_t size = fs::file_size(path, size_ec);
        const std::string what =
            std::string(copy ? "copie d'un téléchargement interrompu" : "fichier d'une restauration interrompue") +
            " : " + path.string() + " (" +
            (size_ec ? std::string("taille illisible") : std::to_string(size) + " octets") + ")";
        std::error_code rm_ec;
        fs::remove(path, rm_ec);
        log_line(copy ? "sauvegarde" : "restore",
                 rm_ec ? "reste non supprimé (" + rm_ec.message() + "), " + what
                       : "reste supprimé au démarrage, " + what);
    }
}

// Brings the upload to disk as a plain database, deciphering it on the way if it is sealed. On
// success the file at scratch_path is flushed, closed and the caller's to remove; on failure the
// guard has deleted it and its journals.
std::expected<void, UploadRefusal> receive_backup(BodyReader* body, const std::string& scratch_path,
                                                  const PassphraseHeader& phrase, uint64_t bound) {
    std::string first;
    if (body) {
        body->set_bound(bound);
        // The first 100 bytes are read before anything is created on disk: they settle whether the
        // file is long enough and whether it begins with the magic. 99 bytes are refused, 100 go
        // on.
        if (auto r = read_at_least(*body, first, 100); !r) return std::unexpected(refusal_of(r.error()));
    }
    // A null body ends here as well, with `first` still empty, so `body` is not null further down.
    if (first.size() <= 99) return std::unexpected(UploadRefusal{400, std::string(kEmptyUpload)});
    std::optional<BackupOpener> opener;
    if (is_encrypted_backup(first)) {
        // The passphrase header is judged only for an encrypted file. A plain backup goes through
        // whatever the header holds.
        if (phrase.kind == PassphraseHeader::Kind::Refused)
            return std::unexpected(UploadRefusal{400, std::string(kRefusedPassphrase)});
        if (phrase.kind == PassphraseHeader::Kind::Absent)
            return std::unexpected(UploadRefusal{400, std::string(kPassphraseRequired)});
        opener.emplace(phrase.passphrase);
    }

    // Made before the file is opened, so each return from here on cleans up.
    IncomingScratch scratch(scratch_path);
    // Readable by its owner alone, since the file will hold the database in clear.
    scratch.fd = ::open(scratch_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (scratch.fd < 0) return std::unexpected(disk_refusal(errno, 0));
    std::string plain;
    uint64_t written = 0;
    auto put = [&](std::string_view bytes) -> std::expected<void, UploadRefusal> {
        // The opener may give back fewer bytes than it was fed. Of a first piece of 100 bytes, 48
        // are the header and the last 16 are held back as a possible tag, which leaves 36 to
        // write. `written` therefore counts plain bytes, not received ones.
        if (opener) {
            plain.clear();
            if (auto fed = opener->feed(bytes, plain); !fed) return std::unexpected(UploadRefusal{400, fed.error()});
            bytes = plain;
        }
        if (int fault = injected_scratch_fault(written); fault != 0)
            return std::unexpected(disk_refusal(fault, written));
        if (auto w = write_all(scratch.fd, bytes.data(), bytes.size()); !w)
            return std::unexpected(disk_refusal(w.error(), written));
        written += bytes.size();
        return {};
    };
    // These bytes have already left the body, so they must be written before the loop reads on.
    TV_TRY(put(first));
    std::string piece(1u << 20, '\0');
    while (true) {
        auto n = body->read(piece.data(), piece.size());
        if (!n) return std::unexpected(refusal_of(n.error()));
        if (*n == 0) break;
        TV_TRY(put(std::string_view(piece.data(), *n)));
    }
    // The tag can be checked only once the whole file is in, so until here the scratch file holds
    // deciphered but unproven bytes. A mismatch returns with `kept` still false, which deletes
    // them.
    if (opener && !opener->finish()) return std::unexpected(UploadRefusal{400, std::string(kWrongPassphrase)});
    // Hands the descriptor over: flush_and_close closes it in every case, and the guard must not
    // close it a second time.
    const int fd = std::exchange(scratch.fd, -1);
    if (auto closed = flush_and_close(fd); !closed) return std::unexpected(disk_refusal(closed.error(), written));
    scratch.kept = true;
    return {};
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

// Folds a failed query into "no". examine_backup_file calls holds_commerce directly where the two
// answers must be told apart.
bool restored_commerce_exists(db::Connection& conn, const std::string& commerce_id) {
    return holds_commerce(conn, commerce_id).value_or(false);
}

Result<OwnerCoverage> read_owner_coverage(db::Connection& conn, const std::string& account_id) {
    // The second column asks that no commerce lack an active owner membership of this account.
    // With two commerces and ownership of one it is 0. With no commerce at all it is 1, since
    // nothing contradicts it, so the count beside it has to be read too.
    db::Stmt st = conn.prepare(
        "SELECT (SELECT COUNT(*) FROM commerces), NOT EXISTS(SELECT 1 FROM commerces c WHERE NOT EXISTS("
        "SELECT 1 FROM memberships m WHERE m.commerce_id=c.id AND m.account_id=?1 "
        "AND m.role='Propriétaire' AND m.mstatus='Actif'))");
    st.bind(1, account_id);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return fail(CoreError::internal("lecture des propriétaires impossible"));
    return OwnerCoverage{st.i64(0), st.i64(1) != 0};
}

// The counterpart of receive_backup for bytes already in memory and in clear. It does not delete
// the scratch file, whether it fails or succeeds.
std::expected<BackupCheck, std::string> check_backup_database(const std::string& scratch_path,
                                                              std::string_view bytes,
                                                              const std::string& commerce_id,
                                                              const std::string& account_id,
                                                              const std::string& server_commerce_id) {
    int fd = ::open(scratch_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(system_error(errno));
    if (auto w = write_all(fd, bytes.data(), bytes.size()); !w) {
        ::close(fd);
        return std::unexpected(system_error(w.error()));
    }
    if (auto closed = flush_and_close(fd); !closed) return std::unexpected(system_error(closed.error()));
    return examine_backup_file(scratch_path, commerce_id, account_id, server_commerce_id);
}

BackupCheck examine_backup_file(const std::string& scratch_path, const std::string& commerce_id,
                                const std::string& account_id, const std::string& server_commerce_id) {
    BackupCheck out;
    auto opened = db::Connection::open(scratch_path, db::kOpenFlags);
    if (!opened) return out;
    auto& conn = **opened;

    auto integrity = db::query_text(conn, "PRAGMA integrity_check");
    // Three things are tested in turn: the query ran, it gave a value, and that value is "ok". A
    // damaged file gives a description of the damage instead.
    bool integrity_ok = integrity && *integrity && **integrity == "ok";

    auto schema = db::query_i64(conn, "SELECT 1 FROM schema_version LIMIT 1");
    bool schema_ok = schema && schema->has_value();

    bool tables_ok = true;
    for (const char* table : {"commerces", "accounts", "memberships", "products", "sales", "treasury_accounts"}) {
        // A row proves that the table is there. No row may mean an empty table or a missing one,
        // so sqlite_master decides: a backup with no sales yet still passes.
        auto any = db::query_i64(conn, std::string("SELECT 1 FROM ") + table + " LIMIT 1");
        if (any && any->has_value()) continue;
        auto listed =
            db::query_i64(conn, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", std::string(table));
        if (listed && listed->has_value()) continue;
        tables_ok = false;
        break;
    }
    // The violations, the owners and the commerce matches are reported beside `valid` and do not
    // enter into it; weighing them is left to the caller.
    out.fk_violations = count_backup_fk_violations(conn);
    out.commerce_correspond = restored_commerce_exists(conn, commerce_id);
    if (auto owners = read_owner_coverage(conn, account_id)) out.file_owners = *owners;
    if (!server_commerce_id.empty()) {
        auto held = holds_commerce(conn, server_commerce_id);
        // A failed query is kept as an error, so that an unreadable file is not mistaken for one
        // that lacks the server's commerce.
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
        // The scope closes this connection before open_and_migrate opens its own. Unknown steps
        // are looked for first, so a backup from a newer schema is refused before any migration
        // touches it.
        auto opened = db::Connection::open(scratch_path, kOpenExistingFlags);
        if (!opened) return std::unexpected(SchemaRefusal{500, "Lecture du schéma de la sauvegarde impossible (" +
                                                                   opened.error().text + ")."});
        auto unknown = unknown_schema_steps(**opened);
        if (!unknown)
            return std::unexpected(SchemaRefusal{500, "Lecture du schéma de la sauvegarde impossible (" +
                                                          unknown.error().text + ")."});
        if (!unknown->empty()) {
            std::string names;
            // At most five names are logged: seven unknown steps give five names followed by an
            // ellipsis.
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
    // The empty first suffix stands for the scratch file itself; the others are its journals,
    // which may not exist.
    for (std::string_view suffix : kScratchCompanions) remove_quietly(scratch_path + std::string(suffix));
}

std::expected<std::unique_ptr<db::Connection>, std::string> install_restored_database(
    const std::string& scratch_path, const std::string& db_path) {
    std::error_code ec;
    // Replaces whatever stands at db_path in one step. After it the scratch name is gone, so on a
    // later failure here it is the file at db_path that swap_database has to take away.
    fs::rename(scratch_path, db_path, ec);
    if (ec) return std::unexpected("Installation impossible : " + ec.message());
    if (stop_here(SwapStep::Installed)) return std::unexpected(std::string("arrêt de test"));
    auto conn = db::Connection::open(db_path, kOpenExistingFlags);
    if (!conn) return std::unexpected("Réouverture impossible : " + conn.error().text);
    // SQLite reads little or nothing of a file when it opens it. This query makes it read the
    // file, so a damaged one shows here, while the previous database can still be put back.
    auto count = db::query_i64(**conn, "SELECT COUNT(*) FROM schema_version");
    if (!count) return std::unexpected("Base restaurée illisible : " + count.error().text);
    return std::move(*conn);
}

Result<std::unique_ptr<db::Connection>> reopen_original_database(const std::string& db_path) {
    return db::Connection::open(db_path, kOpenExistingFlags);
}

// Replaces the live file in a fixed order: lock all slots, carry the links, close the live
// connections, set the old file aside, install the new one. The result is true when the caller's
// commerce exists in the restored file.
std::expected<bool, SwapFailure> swap_database(FileGate::SwapHold& hold, DbPool& pool, const std::string& db_path,
                                               const std::string& scratch_path, const MemberContext& caller) {
    if (!hold.holds(pool.gate()))
        return std::unexpected(SwapFailure{"remplacement de la base refusé : les cycles de synchronisation n'ont pas "
                                           "été écartés"});
    const std::string aside = set_aside_path(db_path);
    // With all the slots held, no request can use a pooled connection until `held` is cleared or
    // destroyed.
    std::vector<ConnLease> held = pool.lock_all_slots();
    {
        // Checkpoints are serialised with the writes of the process.
        std::lock_guard<std::mutex> writer(db::writer_lock());
        (void)held[0]->exec("PRAGMA wal_checkpoint(TRUNCATE);");
    }
    // The installation's cloud links are read while no request can write
    // them: a refresh token rotated before this point is in the live file,
    // one rotated after it goes into the restored file. After a roll-back
    // that could not reopen the database, the first slot holds a placeholder
    // and there is no live link to read: the restore that puts a database
    // back in place goes on with the backup's own.
    std::expected<std::vector<std::string>, std::string> carried;
    // `carried` starts as an empty list and not as an error, so this branch passes the test below
    // and goes on.
    if (held[0]->path().empty()) {
        log_line("restore", "base en service non ouverte : lien cloud de la sauvegarde gardé tel quel.");
    } else {
        carried = carry_installation_links(*held[0], scratch_path);
    }
    if (!carried) {
        log_line("restore", "lien cloud de ce poste non reporté dans la sauvegarde (" + carried.error() +
                                ") \xE2\x80\x94 rien n'a été remplacé.");
        // Nothing has been closed or moved yet, so the slots go back with their live connections
        // as they were.
        held.clear();
        discard_scratch(scratch_path);
        return std::unexpected(SwapFailure{"Le lien cloud de ce poste n'a pas pu être conservé dans la "
                                           "sauvegarde : rien n'a été remplacé. Réessayez la restauration."});
    }
    if (!carried->empty()) {
        std::string names;
        for (const auto& id : *carried) names += (names.empty() ? "" : ", ") + id;
        log_line("restore", "lien cloud de ce poste conservé pour " + std::to_string(carried->size()) +
                                " commerce(s) : " + names + ".");
    }
    if (stop_here(SwapStep::LinksCarried)) return std::unexpected(SwapFailure{"arrêt de test", true});
    // Every connection to the live file has to be closed before the rename: one left open would go
    // on writing to the file that was set aside.
    for (auto& slot : held) {
        auto placeholder = open_placeholder();
        if (!placeholder) {
            // Slots before this one already hold placeholders, so all of them are opened again on
            // the database, which has not moved.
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
    // A log left under this name would be taken for the restored file's own.
    remove_quietly(db_path + "-wal");
    remove_quietly(db_path + "-shm");
    if (stop_here(SwapStep::WalRemoved)) return std::unexpected(SwapFailure{"arrêt de test", true});

    auto installed = install_restored_database(scratch_path, db_path);
    if (!installed) {
        // A test stop is told by its text and skips the roll-back, so the files stay as they were
        // at that step. The wording must match the one in install_restored_database.
        if (installed.error() == "arrêt de test") return std::unexpected(SwapFailure{installed.error(), true});
        // Roll-back: the previous file goes back in place.
        remove_quietly(db_path);
        // Opening the restored file may have made journals of its own, which must not meet the
        // previous file when it comes back.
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
    // The audit line is written under the caller's commerce, so it is added only when the restored
    // file knows that commerce.
    bool correspond = restored_commerce_exists(conn, caller.commerce_id);
    if (correspond)
        append_audit_log(conn, caller, "restore", "Base locale restaurée depuis une sauvegarde", std::nullopt,
                         std::nullopt);
    // The connection that passed the checks becomes the first slot's own, and the pool opens the
    // others from there. The slots are released only after that, so no request meets a
    // placeholder.
    held[0].replace(std::move(*installed));
    DbPool::open_connection(held, db_path);
    held.clear();
    remove_quietly(scratch_path);
    return correspond;
}

}  // namespace tarveno
