// core/base/db.hpp
// Thin RAII layer over the SQLite C API: connections with a prepared-statement
// cache, statement leases, and the transaction guard.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/dates.hpp"
#include "core/base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarveno::db {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX
inline constexpr int kOpenFlags = 0x8046;

class Connection;

// SQLite column type codes, as sqlite3_column_type reports them.
enum class ColType { Integer = 1, Float = 2, Text = 3, Blob = 4, Null = 5 };

// A prepared statement handed out by a connection. It is reset and its
// bindings cleared when the lease ends, and it goes back to the cache.
class Stmt {
  public:
    Stmt(Stmt&& other) noexcept;
    Stmt& operator=(Stmt&&) = delete;
    Stmt(const Stmt&) = delete;
    ~Stmt();

    bool ok() const { return stmt_ != nullptr && !error_; }

    // Binding (1-based). A binding error is kept and reported by step().
    Stmt& bind(int index, std::nullptr_t);
    Stmt& bind(int index, int64_t value);
    Stmt& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    Stmt& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
    Stmt& bind(int index, double value);
    Stmt& bind(int index, std::string_view value);
    Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Stmt& bind(int index, const Stamp& value) { return bind(index, std::string_view(value.text())); }
    template <class T>
    Stmt& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, nullptr);
    }
    Stmt& bind_blob(int index, const void* data, size_t size);

    // Binds every argument in order from ?1.
    template <class... Args>
    Stmt& bind_all(const Args&... args) {
        int i = 1;
        (bind(i++, args), ...);
        return *this;
    }

    // One step: true when a row is available, false when done.
    [[nodiscard]] Result<bool> step();
    // Steps until done (for statements that return no rows of interest).
    [[nodiscard]] Status run();

    int column_count() const;
    std::string column_name(int col) const;
    ColType type(int col) const;
    bool is_null(int col) const { return type(col) == ColType::Null; }
    int64_t i64(int col) const;
    double f64(int col) const;
    std::string text(int col) const;
    std::string blob(int col) const;
    std::optional<int64_t> opt_i64(int col) const;
    std::optional<double> opt_f64(int col) const;
    std::optional<std::string> opt_text(int col) const;

    sqlite3_stmt* raw() const { return stmt_; }

  private:
    friend class Connection;
    Stmt(Connection* conn, sqlite3_stmt* stmt, bool* in_use, std::optional<CoreError> error);
    void note_bind(int rc);

    Connection* conn_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool* in_use_ = nullptr;  // the cache entry's flag, or null for a one-off statement
    std::optional<CoreError> error_;
};

class Connection {
  public:
    // Opens a connection with the given flags. No pragma is run.
    [[nodiscard]] static Result<std::unique_ptr<Connection>> open(const std::string& path,
                                                                  int flags = kOpenFlags);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* raw() const { return db_; }

    // Runs a batch of statements separated by semicolons.
    [[nodiscard]] Status exec(std::string_view sql);
    // Prepares (or takes from the cache) one statement.
    Stmt prepare(std::string_view sql);

    bool in_transaction() const;
    int64_t changes() const;
    int64_t last_insert_rowid() const;
    std::string path() const;

    // Error value built from the connection's last error.
    CoreError last_error(int rc) const;

    // Moves on at every start and end of a write transaction on this
    // connection ("BEGIN IMMEDIATE" by Txn, its COMMIT or ROLLBACK): a value
    // taken once per transaction is kept with the serial of the transaction
    // that took it.
    uint64_t write_serial() const { return write_serial_; }
    struct TransactionMemo {
        uint64_t serial = 0;
        std::string text;
    };
    // The synchronisation's write stamp of the open transaction, if taken.
    TransactionMemo& stamp_memo() { return stamp_memo_; }

  private:
    friend class Stmt;
    friend class Txn;
    explicit Connection(sqlite3* db) : db_(db) {}

    sqlite3* db_ = nullptr;
    struct CacheEntry {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    // Looked up by the statement's text as given, without a copy of it.
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>> cache_;
    int savepoint_depth_ = 0;
    uint64_t write_serial_ = 0;
    TransactionMemo stamp_memo_;
};

// Runs the write-ahead-log batch; a failure is dropped.
void apply_wal_pragmas(Connection& conn);
// Runs "PRAGMA foreign_keys = ON;"; a failure is dropped.
void enable_foreign_keys(Connection& conn);

// Logs a ROLLBACK that failed (the connection may still hold the
// transaction); does nothing on success.
void log_failed_rollback(const Status& outcome);

// The one lock of the process that serialises every write transaction and
// every checkpoint. Held from "BEGIN IMMEDIATE" to "COMMIT"/"ROLLBACK".
std::mutex& writer_lock();

// Transaction guard. On a connection outside any transaction it takes the
// writer lock and opens "BEGIN IMMEDIATE"; inside one it opens a savepoint.
// The destructor rolls back unless commit() succeeded.
class Txn {
  public:
    [[nodiscard]] static Result<Txn> begin(Connection& conn);
    Txn(Txn&& other) noexcept;
    Txn& operator=(Txn&&) = delete;
    ~Txn();

    [[nodiscard]] Status commit();
    void rollback();
    bool is_savepoint() const { return !savepoint_.empty(); }

  private:
    Txn() = default;
    void unlock_writer();
    Connection* conn_ = nullptr;
    std::string savepoint_;
    std::unique_lock<std::mutex> lock_;
    bool done_ = false;
};

// Foreign-key guard: switches enforcement off for a bulk write whose rows may
// come before their parents (a pulled batch, a table rebuild), and back on
// when it ends. SQLite changes the setting only outside a transaction, so the
// guard is taken, and ends, outside any: begin() refuses inside one. When the
// keys were already off it switches nothing. A restore that fails is logged
// by the destructor, or returned by restore().
class ForeignKeysOff {
  public:
    [[nodiscard]] static Result<ForeignKeysOff> begin(Connection& conn);
    ForeignKeysOff(ForeignKeysOff&& other) noexcept;
    ForeignKeysOff& operator=(ForeignKeysOff&&) = delete;
    ~ForeignKeysOff();

    // Switches the keys back on now (when the guard switched them off).
    [[nodiscard]] Status restore();

  private:
    ForeignKeysOff() = default;
    Connection* conn_ = nullptr;  // null when there is nothing to restore
};

// Read guard: on a connection outside any transaction it opens a deferred
// "BEGIN", so that several reads see one snapshot and take the shared lock of
// the write-ahead-log index once instead of once per statement (that lock is
// the costly part of small reads when every worker takes it). Inside a
// transaction, or when BEGIN fails, it does nothing and each read runs alone.
// The destructor ends the read transaction.
class ReadSnapshot {
  public:
    explicit ReadSnapshot(Connection& conn);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  private:
    Connection& conn_;
    bool open_ = false;
};

// Convenience reads of the first column of the first row (none when no row
// or a NULL value).
template <class... Args>
[[nodiscard]] Result<std::optional<int64_t>> query_i64(Connection& conn, std::string_view sql,
                                                       const Args&... args) {
    Stmt st = conn.prepare(sql);
    st.bind_all(args...);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<int64_t>{};
    return st.opt_i64(0);
}
template <class... Args>
[[nodiscard]] Result<std::optional<std::string>> query_text(Connection& conn, std::string_view sql,
                                                            const Args&... args) {
    Stmt st = conn.prepare(sql);
    st.bind_all(args...);
    TV_TRY_ASSIGN(bool row, st.step());
    if (!row) return std::optional<std::string>{};
    return st.opt_text(0);
}
// Runs one statement with its arguments to completion.
template <class... Args>
[[nodiscard]] Status execute(Connection& conn, std::string_view sql, const Args&... args) {
    Stmt st = conn.prepare(sql);
    st.bind_all(args...);
    return st.run();
}

}  // namespace tarveno::db
