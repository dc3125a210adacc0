// core/base/error.hpp
// The single error value of every synchronous business operation, and the
// Result type that carries either a value or that error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace tarveno {

enum class ErrorKind {
    Database,
    PasswordHash,
    Auth,
    Permission,
    NotFound,
    Validation,
    CommerceBlocked,
    SessionInactive,
    UnknownSyncOp,
    InconsistentSyncOp,
    Internal,
};

struct CoreError {
    ErrorKind kind = ErrorKind::Internal;
    // The carried text: the SQLite message for Database, the user-facing
    // sentence for Auth/Permission/Validation/CommerceBlocked, a technical
    // phrase for the others. Empty for the kinds that carry nothing.
    std::string text;
    // The SQLite result code of a Database error (extended code), 0 otherwise.
    int sqlite_code = 0;

    static CoreError database(int code, std::string message) {
        return {ErrorKind::Database, std::move(message), code};
    }
    static CoreError password_hash(std::string t) { return {ErrorKind::PasswordHash, std::move(t)}; }
    static CoreError auth(std::string t) { return {ErrorKind::Auth, std::move(t)}; }
    static CoreError permission(std::string t) { return {ErrorKind::Permission, std::move(t)}; }
    static CoreError not_found() { return {ErrorKind::NotFound, {}}; }
    static CoreError validation(std::string t) { return {ErrorKind::Validation, std::move(t)}; }
    static CoreError commerce_blocked(std::string t) { return {ErrorKind::CommerceBlocked, std::move(t)}; }
    static CoreError session_inactive() { return {ErrorKind::SessionInactive, {}}; }
    static CoreError unknown_sync_op() { return {ErrorKind::UnknownSyncOp, {}}; }
    static CoreError inconsistent_sync_op(std::string t) {
        return {ErrorKind::InconsistentSyncOp, std::move(t)};
    }
    static CoreError internal(std::string t) { return {ErrorKind::Internal, std::move(t)}; }

    bool is(ErrorKind k) const { return kind == k; }
};

// A value or the error that kept it from being made. The class carries
// [[nodiscard]] itself, so a call whose outcome is dropped is a warning at
// every call site, whether or not its declaration repeats the attribute.
template <class T>
class [[nodiscard]] Result : public std::expected<T, CoreError> {
    using Base = std::expected<T, CoreError>;

  public:
    using Base::Base;
    Result() = default;
    // From a plain expected, e.g. the value of and_then() or transform().
    Result(Base other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<CoreError> fail(CoreError e) {
    return std::unexpected<CoreError>(std::move(e));
}

// The value of a single-row read, or none for its not-found error; every
// other error (a database error above all) is kept.
template <class T>
Result<std::optional<T>> none_if_not_found(Result<T> read) {
    if (read) return std::optional<T>(std::move(*read));
    if (read.error().is(ErrorKind::NotFound)) return std::optional<T>{};
    return fail(std::move(read).error());
}

// French display text of an error, used in logs and quarantine records.
std::string fmt_core_error(const CoreError& e);

}  // namespace tarveno

#define TV_CONCAT_INNER(a, b) a##b
#define TV_CONCAT(a, b) TV_CONCAT_INNER(a, b)

// Propagates the error of an expression returning Result/Status.
#define TV_TRY(expr)                                                                    \
    do {                                                                                \
        auto&& tv_try_result_ = (expr);                                                 \
        if (!tv_try_result_) return std::unexpected(std::move(tv_try_result_).error()); \
    } while (0)

// Declares `decl` from the value of a Result expression, or propagates its error.
#define TV_TRY_ASSIGN(decl, expr)                                                    \
    auto TV_CONCAT(tv_try_tmp_, __LINE__) = (expr);                                  \
    if (!TV_CONCAT(tv_try_tmp_, __LINE__))                                           \
        return std::unexpected(std::move(TV_CONCAT(tv_try_tmp_, __LINE__)).error()); \
    decl = std::move(*TV_CONCAT(tv_try_tmp_, __LINE__))
