/*
 * Turns an error into one French line by putting a prefix chosen from its kind before the carried
 * text, or by using a fixed sentence.
 */
#include "core/base/error.hpp"

namespace tarveno {

std::string fmt_core_error(const CoreError& e) {
    // Without a default case, compilers can warn when a new kind is not handled here.
    switch (e.kind) {
        case ErrorKind::Database:
            return "Base de données : " + e.text;
        case ErrorKind::PasswordHash:
            return "Hachage du mot de passe : " + e.text;
        case ErrorKind::Auth:
            return "Authentification : " + e.text;
        case ErrorKind::Permission:
            return "Permission refusée : " + e.text;
        case ErrorKind::NotFound:
            return "Ressource non trouvée";
        case ErrorKind::Validation:
            return "Validation : " + e.text;
        case ErrorKind::CommerceBlocked:
            return "Commerce bloqué : " + e.text;
        case ErrorKind::SessionInactive:
            return "Session inactive \xE2\x80\x94 veuillez vous reconnecter";
        case ErrorKind::UnknownSyncOp:
            return "Opération de synchronisation non reconnue";
        case ErrorKind::InconsistentSyncOp:
            return "Opération de synchronisation incohérente : " + e.text;
        case ErrorKind::Internal:
            return "Erreur interne : " + e.text;
    }
    // Reached only when kind holds a value outside the enumeration; it is then worded as an
    // internal error.
    return "Erreur interne : " + e.text;
}

}  // namespace tarveno
