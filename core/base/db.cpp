/*
 * Runs SQLite through leases and guards whose destructors undo what was left open.
 * Connection::prepare() lends a Stmt that keeps its first error until step() reports it, so
 * callers can chain binds and check once. Txn::begin() takes the process-wide writer lock before
 * opening a write transaction, or nests as a savepoint without it. A per-thread RequestDeadline,
 * installed by DeadlineScope, is consulted at the outer begin and again at COMMIT. Leases and
 * guards hold plain pointers or references to their Connection, so it must outlive them.
 */
#include "core/base/db.hpp"

#include "core/base/lender.hpp"

#include <sqlite3.h>

#include <utility>

#include "core/base/log.hpp"

namespace tarveno::db {

namespace {
CoreError error_of(sqlite3* db, int rc) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int code = db ? sqlite3_extended_errcode(db) : rc;
    return CoreError::database(code, std::move(msg));
}
}  // namespace

// ---------------------------------------------------------------- Stmt

Stmt::Stmt(Connection* conn, sqlite3_stmt* stmt, bool* in_use, std::optional<CoreError> error)
    : conn_(conn), stmt_(stmt), in_use_(in_use), error_(std::move(error)) {}

Stmt::Stmt(Stmt&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), in_use_(other.in_use_), error_(std::move(other.error_)) {
    // With stmt_ null the moved-from lease's destructor returns at once, so the statement is given
    // back or finalised only once.
    other.stmt_ = nullptr;
    other.conn_ = nullptr;
    other.in_use_ = nullptr;
}

Stmt::~Stmt() {
    if (!stmt_) return;
    // A cached statement is reset and unbound before its flag is cleared, so the next lease of the
    // same text starts without old values. A one-off statement has no flag and is destroyed here.
    if (in_use_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *in_use_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
}

void Stmt::note_bind(int rc) {
    // The first failure wins: a later failed bind does not replace it, and step() then refuses to
    // run.
    if (rc != SQLITE_OK && !error_) error_ = error_of(conn_ ? conn_->raw() : nullptr, rc);
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
    if (stmt_) note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}
Stmt& Stmt::bind(int index, int64_t value) {
    if (stmt_) note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}
Stmt& Stmt::bind(int index, double value) {
    if (stmt_) note_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}
Stmt& Stmt::bind(int index, std::string_view value) {
    if (stmt_)
        // An empty view may have no storage at all; SQLite binds NULL for a
        // null pointer, so an empty text always gets a real (empty) string.
        note_bind(sqlite3_bind_text64(stmt_, index, value.data() ? value.data() : "", value.size(),
                                      SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Stmt& Stmt::bind_blob(int index, const void* data, size_t size) {
    if (stmt_) note_bind(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
    return *this;
}

Result<bool> Stmt::step() {
    if (error_) return fail(*error_);
    if (!stmt_) return fail(CoreError::database(SQLITE_MISUSE, "requête non préparée"));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is copied before the reset, which is itself a call on this statement's connection.
    CoreError e = error_of(conn_->raw(), rc);
    sqlite3_reset(stmt_);
    return fail(std::move(e));
}

Status Stmt::run() {
    while (true) {
        TV_TRY_ASSIGN(bool row, step());
        if (!row) return {};
    }
}

int Stmt::column_count() const {
    return stmt_ ? sqlite3_column_count(stmt_) : 0;
}
std::string Stmt::column_name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}
ColType Stmt::type(int col) const {
    return static_cast<ColType>(sqlite3_column_type(stmt_, col));
}
int64_t Stmt::i64(int col) const {
    return sqlite3_column_int64(stmt_, col);
}
double Stmt::f64(int col) const {
    return sqlite3_column_double(stmt_, col);
}
std::string Stmt::text(int col) const {
    // The text is fetched before its size: the fetch may convert the value to UTF-8, and the size
    // must be that of the converted form. Using the size also keeps embedded NUL bytes.
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
std::string Stmt::blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
std::optional<int64_t> Stmt::opt_i64(int col) const {
    // NULL is tested first because i64() would turn it into 0, indistinguishable from a stored 0.
    if (is_null(col)) return std::nullopt;
    return i64(col);
}
std::optional<double> Stmt::opt_f64(int col) const {
    if (is_null(col)) return std::nullopt;
    return f64(col);
}
std::optional<std::string> Stmt::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

// ---------------------------------------------------------------- Connection

Result<std::unique_ptr<Connection>> Connection::open(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        CoreError e = error_of(db, rc);
        // A failed open can still leave a handle, which must be closed, after its message has been
        // copied.
        sqlite3_close_v2(db);
        return fail(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
    cache_.clear();
    sqlite3_close_v2(db_);
}

Status Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a NUL-terminated string, which a view does not promise.
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return fail(CoreError::database(sqlite3_extended_errcode(db_), std::move(msg)));
    }
    return {};
}

Stmt Connection::prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.in_use) {
        it->second.in_use = true;
        return Stmt(this, it->second.stmt, &it->second.in_use, std::nullopt);
    }
    sqlite3_stmt* stmt = nullptr;
    // A statement already in use (nested use of the same text) gets a
    // one-off copy; every other text is kept for the connection's life.
    bool cache_it = it == cache_.end();
    // The length is passed, so the view needs no terminator. No tail is asked for: only the first
    // statement of the text is compiled.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                cache_it ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        CoreError e = error_of(db_, rc);
        sqlite3_finalize(stmt);
        return Stmt(this, nullptr, nullptr, std::move(e));
    }
    // SQLite reports success with a null statement when the text holds only blanks or comments.
    if (!stmt) {
        return Stmt(this, nullptr, nullptr, CoreError::database(SQLITE_MISUSE, "requête vide"));
    }
    if (cache_it) {
        // Element addresses of an unordered_map stay valid across rehashing.
        auto [pos, _] = cache_.emplace(std::string(sql), CacheEntry{stmt, true});
        return Stmt(this, stmt, &pos->second.in_use, std::nullopt);
    }
    return Stmt(this, stmt, nullptr, std::nullopt);
}

bool Connection::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}
int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}
int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}
std::string Connection::path() const {
    const char* p = sqlite3_db_filename(db_, "main");
    return p ? p : "";
}
CoreError Connection::last_error(int rc) const {
    return error_of(db_, rc);
}

// The deferred BEGIN takes no snapshot yet; the first read after it fixes what the later ones see.
ReadSnapshot::ReadSnapshot(Connection& conn) : conn_(conn) {
    open_ = !conn_.in_transaction() && conn_.prepare("BEGIN").step().has_value();
}

ReadSnapshot::~ReadSnapshot() {
    if (!open_) return;
    // If COMMIT fails and leaves the transaction open, the rollback closes it, so that the
    // connection's next user does not inherit it.
    if (!conn_.prepare("COMMIT").step() && conn_.in_transaction()) (void)conn_.exec("ROLLBACK");
}

void apply_wal_pragmas(Connection& conn) {
    (void)conn.exec("PRAGMA busy_timeout = 5000;PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;");
}

void enable_foreign_keys(Connection& conn) {
    (void)conn.exec("PRAGMA foreign_keys = ON;");
}

// Not recursive: a thread holding it through a Txn on one connection must not begin an outer Txn
// on another, or it would wait for itself. Nesting on the same connection uses a savepoint and
// does not lock.
std::mutex& writer_lock() {
    static std::mutex m;
    return m;
}

// Raised by Txn::begin() after locking and lowered by unlock_writer(); savepoints leave it
// unchanged.
int& held_on_this_thread() {
    thread_local int held = 0;
    return held;
}

namespace {
thread_local RequestDeadline* t_deadline = nullptr;

CoreError abandoned_error() {
    return CoreError::internal("requête abandonnée : délai dépassé");
}
}  // namespace

// expire() and settle() exclude each other under the lock: whichever comes first makes the other
// return false. Repeating the winning call returns true again.
bool RequestDeadline::expire() {
    std::lock_guard lock(lock_);
    if (settled_) return false;
    expired_ = true;
    return true;
}

bool RequestDeadline::settle() {
    std::lock_guard lock(lock_);
    if (expired_) return false;
    settled_ = true;
    return true;
}

void RequestDeadline::set_due(std::chrono::steady_clock::time_point due) {
    std::lock_guard lock(lock_);
    due_ = due;
}

std::optional<std::chrono::steady_clock::time_point> RequestDeadline::due() {
    std::lock_guard lock(lock_);
    return due_;
}

bool RequestDeadline::expired() {
    std::lock_guard lock(lock_);
    return expired_;
}

DeadlineScope::DeadlineScope(std::shared_ptr<RequestDeadline> deadline)
    : deadline_(std::move(deadline)), previous_(t_deadline) {
    // Only a raw pointer is published; the scope's shared_ptr keeps the deadline alive. Scopes
    // nest, and must end in reverse order on the thread that opened them, since each restores the
    // pointer it found.
    t_deadline = deadline_.get();
}

DeadlineScope::~DeadlineScope() {
    t_deadline = previous_;
}

RequestDeadline* current_deadline() {
    return t_deadline;
}

// ---------------------------------------------------------------- Txn

Result<Txn> Txn::begin(Connection& conn) {
    Txn t;
    t.conn_ = &conn;
    if (conn.in_transaction()) {
        // The depth makes nested names distinct: from depth 0 the first savepoint is tv_sp_1, and
        // one opened inside it tv_sp_2.
        t.savepoint_ = "tv_sp_" + std::to_string(++conn.savepoint_depth_);
        auto r = conn.exec("SAVEPOINT " + t.savepoint_);
        if (!r) {
            --conn.savepoint_depth_;
            // Marked done so that the destructor does not roll back a savepoint that was never
            // opened.
            t.done_ = true;
            return fail(std::move(r).error());
        }
        return t;
    }
    // Checked before queuing for the writer lock; commit() checks again because the time-out may
    // fall during the wait or the work.
    if (t_deadline && t_deadline->expired()) {
        t.done_ = true;
        return fail(abandoned_error());
    }
    t.lock_ = std::unique_lock<std::mutex>(writer_lock());
    ++held_on_this_thread();
    // BEGIN and COMMIT run as cached statements: every write pays them, and
    // exec() would parse them again each time.
    auto r = conn.prepare("BEGIN IMMEDIATE").run();
    // Makes values memoised under an earlier serial stale. From 4, begin moves it to 5 and the end
    // to 6, so a memo kept with 5 matches only inside this transaction.
    ++conn.write_serial_;
    if (!r) {
        t.done_ = true;
        t.unlock_writer();
        return fail(std::move(r).error());
    }
    return t;
}

Txn::Txn(Txn&& other) noexcept
    : conn_(other.conn_),
      savepoint_(std::move(other.savepoint_)),
      lock_(std::move(other.lock_)),
      done_(other.done_) {
    other.done_ = true;
    other.conn_ = nullptr;
}

Status Txn::commit() {
    if (done_) return fail(CoreError::internal("transaction déjà terminée"));
    if (!savepoint_.empty()) {
        // RELEASE only folds the changes into the enclosing transaction, whose rollback still
        // undoes them. On failure done_ stays false, so the destructor rolls back.
        auto r = conn_->exec("RELEASE " + savepoint_);
        if (!r) return r;
        --conn_->savepoint_depth_;
        done_ = true;
        return {};
    }
    // A request abandoned at its time-out commits nothing; the check and the
    // COMMIT are one step against the time-out.
    std::unique_lock<std::mutex> deadline_lock;
    if (t_deadline) {
        // Held until commit() returns, so expire() waits for COMMIT to finish. The flag is read
        // directly because expired() would lock the same mutex again.
        deadline_lock = std::unique_lock<std::mutex>(t_deadline->lock_);
        if (t_deadline->expired_) return fail(abandoned_error());
    }
    auto r = conn_->prepare("COMMIT").run();
    if (!r) {
        // A failed COMMIT leaves the transaction open; the destructor rolls it back.
        return r;
    }
    ++conn_->write_serial_;
    done_ = true;
    unlock_writer();
    return {};
}

void Txn::unlock_writer() {
    // A savepoint owns no lock, so rollback() can call this for both kinds without lowering the
    // thread's count wrongly.
    if (!lock_.owns_lock()) return;
    lock_.unlock();
    --held_on_this_thread();
}

Result<ForeignKeysOff> ForeignKeysOff::begin(Connection& conn) {
    if (conn.in_transaction()) {
        return fail(CoreError::internal("les clés étrangères ne peuvent changer dans une transaction"));
    }
    ForeignKeysOff guard;
    // A failed read counts as enforcement off: nothing is switched.
    auto enforced = query_i64(conn, "PRAGMA foreign_keys");
    // The guard returned here has a null conn_, so its end leaves the setting as it was found.
    if (!enforced || enforced->value_or(0) != 1) return guard;
    TV_TRY(conn.exec("PRAGMA foreign_keys=OFF"));
    // Set only once the switch has succeeded; before that there is nothing to restore.
    guard.conn_ = &conn;
    return guard;
}

ForeignKeysOff::ForeignKeysOff(ForeignKeysOff&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Status ForeignKeysOff::restore() {
    // Clearing conn_ first makes this a single attempt: after an explicit restore(), even a failed
    // one, the destructor does nothing.
    Connection* conn = std::exchange(conn_, nullptr);
    if (!conn) return {};
    // Inside a transaction the switch would be a silent no-op.
    if (conn->in_transaction()) {
        return fail(CoreError::internal("clés étrangères non rétablies : une transaction est encore ouverte"));
    }
    return conn->exec("PRAGMA foreign_keys=ON");
}

ForeignKeysOff::~ForeignKeysOff() {
    if (auto restored = restore(); !restored) {
        log_line("db", "rétablissement des clés étrangères impossible : " + fmt_core_error(restored.error()));
    }
}

void log_failed_rollback(const Status& outcome) {
    if (!outcome)
        log_line("db", "échec de l'annulation de la transaction : " + fmt_core_error(outcome.error()));
}

void Txn::rollback() {
    if (done_ || !conn_) return;
    if (!savepoint_.empty()) {
        // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it.
        log_failed_rollback(conn_->exec("ROLLBACK TO " + savepoint_ + "; RELEASE " + savepoint_));
        --conn_->savepoint_depth_;
    } else {
        // SQLite may already have rolled back by itself after a serious error, such as a full
        // disk, and a second ROLLBACK would then fail.
        if (conn_->in_transaction()) log_failed_rollback(conn_->exec("ROLLBACK"));
        ++conn_->write_serial_;
    }
    done_ = true;
    unlock_writer();
}

Txn::~Txn() {
    rollback();
}

}  // namespace tarveno::db
