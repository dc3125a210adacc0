// core/sync/refs.hpp
// Checks that a row named by a synchronised record exists locally and
// belongs to the record's commerce, and the outcome that every coherence check
// of a record (core/sync/checks) gives.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"

namespace tarveno {

// The outcome of a coherence check that is not a success.
struct CheckRejection {
    enum class Kind {
        Invalid,  // the record is incoherent and is refused
        Pending,  // a row that the record needs has not arrived yet
        Failed,   // the check could not read its data (a database error)
    };
    Kind kind;
    std::string text;
    int sqlite_code = 0;  // the database error's code, for Failed

    static CheckRejection invalid(std::string t) { return {Kind::Invalid, std::move(t)}; }
    static CheckRejection pending(std::string t) { return {Kind::Pending, std::move(t)}; }
    // "lecture de <label> <id> impossible : <database message>"
    static CheckRejection failed(std::string_view label, std::string_view id, const CoreError& error);
};

using CheckOutcome = std::expected<void, CheckRejection>;

// The refusal of a check whose data could not be read: the record is held
// back and tried again, never let through.
inline std::unexpected<CheckRejection> unreadable_check_data(const CoreError& error) {
    return std::unexpected(CheckRejection::pending("lecture impossible : " + error.text));
}

enum class RowCommerce {
    Missing,        // no row, or a NULL commerce_id
    OtherCommerce,  // the row belongs to another commerce
    SameCommerce,   // the row belongs to the expected commerce (byte for byte)
};

// `table` is a fixed table name written into the statement. A failed read is
// returned, never taken for a missing row.
[[nodiscard]] Result<RowCommerce> check_row_commerce(db::Connection& conn, std::string_view table, std::string_view id,
                               std::string_view expected_commerce_id);

// Same commerce: success; other commerce: Invalide "le <label> <id> appartient
// à un autre commerce"; missing: EnAttente "<label> <id> pas encore répliqué";
// a failed read: Failed.
CheckOutcome check_reference(db::Connection& conn, std::string_view table, std::string_view id,
                             std::string_view expected_commerce_id, std::string_view label);
// As check_reference, but a missing row is a success (a failed read is not).
CheckOutcome check_reference_if_present(db::Connection& conn, std::string_view table, std::string_view id,
                                        std::string_view expected_commerce_id, std::string_view label);

}  // namespace tarveno
