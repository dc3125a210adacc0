/*
 * Turns failures into HTTP answers by two paths. Four kinds of error keep their own text under a
 * 4xx status; the others pass through internal_error, which writes the details to the log and
 * answers with a reference alone. The same reference stands in both places, so a reported answer
 * can be matched to its log line.
 */
#include "server/http/api_error.hpp"

#include "core/base/ids.hpp"
#include "core/base/log.hpp"
#include "records/frame.hpp"

namespace tarveno {

std::string support_reference() {
    return new_uuid_hex().substr(0, 8);
}

ApiError::ApiError(CoreError error) : ApiError(error_status(std::move(error))) {}

ApiError::ApiError(const records::Refusal& refusal)
    : status(static_cast<uint16_t>(refusal.status)), message(refusal.text) {}

ApiError internal_error(std::string_view display_text) {
    std::string ref = support_reference();
    // One write, so that concurrent failures never interleave their lines.
    log_line("erreur interne", "réf=" + ref + " : " + std::string(display_text));
    return ApiError{500, "Erreur interne du serveur. Référence à communiquer au support : " + ref + "."};
}

ApiError internal_error(const CoreError& error) {
    return internal_error(fmt_core_error(error));
}

ApiError error_status(CoreError error) {
    switch (error.kind) {
        case ErrorKind::Auth:
            return ApiError{401, std::move(error.text)};
        case ErrorKind::Permission:
            return ApiError{403, std::move(error.text)};
        case ErrorKind::Validation:
            return ApiError{400, std::move(error.text)};
        case ErrorKind::CommerceBlocked:
            return ApiError{402, std::move(error.text)};
        case ErrorKind::Database:
        case ErrorKind::PasswordHash:
        case ErrorKind::NotFound:
        case ErrorKind::SessionInactive:
        case ErrorKind::UnknownSyncOp:
        case ErrorKind::InconsistentSyncOp:
        case ErrorKind::Internal:
            break;
    }
    // The text is still whole here: only the cases that return have moved it out, so the log line
    // gets the full error.
    return internal_error(error);
}

}  // namespace tarveno
