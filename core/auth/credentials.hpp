// core/auth/credentials.hpp
// Local credentials: Argon2id hashes of passwords and PIN codes, the three
// sign-in checks of local accounts and PIN formats. A member's PIN is changed
// by core/members/pins.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/lender.hpp"
#include "core/base/error.hpp"
#include "core/auth/member_context.hpp"

namespace tarveno {

// ---- Argon2 -----------------------------------------------------------------

// The parameters of every hash that this system makes.
inline constexpr uint32_t kArgon2Version = 0x13;
inline constexpr uint32_t kArgon2MemoryKib = 19456;
inline constexpr uint32_t kArgon2Passes = 2;
inline constexpr uint32_t kArgon2Lanes = 1;
inline constexpr size_t kArgon2OutputLen = 32;

enum class Argon2Variant { D, I, ID };

// One PHC string of Argon2, split into its parts:
// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" with salt and hash in
// unpadded standard Base64.
struct PhcHash {
    Argon2Variant variant = Argon2Variant::ID;
    uint32_t version = kArgon2Version;
    uint32_t memory_kib = kArgon2MemoryKib;
    uint32_t passes = kArgon2Passes;
    uint32_t lanes = kArgon2Lanes;
    std::string salt;  // raw bytes
    std::string hash;  // raw bytes
};

// Writes the PHC string of the parts.
std::string build_phc(const PhcHash& phc);
// Reads a PHC string; nothing when it is not one that can be verified
// (unknown algorithm or version, missing or repeated parameter, costs outside
// the library's limits or beyond what this machine should spend, Base64 that
// is not canonical, salt shorter than 8 bytes, hash shorter than 4).
std::optional<PhcHash> parse_phc(std::string_view text);

// Holds one of the Argon2 permits: at most as many Argon2 computations run at
// once as the machine has processors. Waits until a permit is free.
class Argon2Permit {
  public:
    Argon2Permit();
    ~Argon2Permit();
    Argon2Permit(const Argon2Permit&) = delete;
    Argon2Permit& operator=(const Argon2Permit&) = delete;
};

// How many Argon2 computations this process has run (hashes and
// verifications alike). Lets tests see that a check really ran.
uint64_t argon2_computation_count();
// How many of them ran while their thread held a pooled connection or a write
// transaction (db::held_on_this_thread): the server keeps this at zero.
uint64_t argon2_runs_while_holding();
// The most Argon2 computations that have run at the same time in this process.
uint64_t argon2_peak_concurrency();
// The number of permits: the machine's processor count (at least 1).
unsigned argon2_permit_count();

// Hash string of a secret: a fresh 16-byte salt (a version-4 UUID) and the
// parameters above. Errors are of the password-hashing kind.
[[nodiscard]] Result<std::string> hash_secret(std::string_view secret);
// Verifies a candidate against a stored hash string, with the algorithm,
// version and costs that the string names. A string that does not read is a
// password-hashing error; a mismatch is the authentication error
// "Identifiants incorrects.".
[[nodiscard]] Status verify_secret(std::string_view stored, std::string_view candidate);

// ---- PIN formats ------------------------------------------------------------

// 8 for "Propriétaire" and "Administrateur", 6 for any other role text.
size_t min_pin_length(std::string_view role);
// At least min_pin_length(role) bytes, ASCII digits only; else the validation
// error "Le code PIN doit comporter au moins {n} chiffres pour ce rôle.".
[[nodiscard]] Status check_pin_format(std::string_view pin, std::string_view role);

// ---- Sign-in checks ---------------------------------------------------------

// The membership and commerce that a successful sign-in opens.
struct LoginOutput {
    std::string account_id;
    std::string membership_id;
    std::string commerce_id;
    std::string role;
    std::string account_name;
    std::string commerce_name;
    std::string mstatus;
    std::optional<std::string> email;
    bool pin_must_change = false;
};

// Every refusal of the four functions below is of the authentication kind.
// The three sign-ins read the account with a lent connection, give it back,
// verify the secret (Argon2, about 100 ms) holding nothing, then read the
// membership with a connection lent again.

// Identifier (phone or e-mail, trimmed) and password.
[[nodiscard]] Result<LoginOutput> login_with_password(const db::ConnectionLender& lend, std::string_view identifier,
                                        std::string_view password,
                                        const std::optional<std::string>& commerce_id);
// Account id and password.
[[nodiscard]] Result<LoginOutput> verify_account_password(const db::ConnectionLender& lend, std::string_view account_id,
                                            std::string_view password,
                                            const std::optional<std::string>& commerce_id);
// Account id and PIN.
[[nodiscard]] Result<LoginOutput> login_with_pin(const db::ConnectionLender& lend, std::string_view account_id,
                                   std::string_view pin, const std::optional<std::string>& commerce_id);
// The account's oldest membership (within the commerce when one is given),
// refused when that membership is "Désactivé" or "Suspendu".
[[nodiscard]] Result<LoginOutput> build_login_output(db::Connection& conn, std::string_view account_id,
                                                     std::string_view account_name,
                                                     const std::optional<std::string>& commerce_id);

// ---- Account reads and the provisioned PIN ---------------------------------

// The e-mail of an account; none without the account or without an e-mail.
[[nodiscard]] Result<std::optional<std::string>> read_account_email(db::Connection& conn,
                                                                    std::string_view account_id);
// The account whose e-mail, lower-cased, equals `email` and that has an
// active membership in the commerce; none without one.
[[nodiscard]] Result<std::optional<std::string>> find_active_account_by_email(db::Connection& conn,
                                                                              std::string_view email,
                                                                              std::string_view commerce_id);
// Stores a PIN hash on an account as it stands (no change record).
[[nodiscard]] Status store_pin_hash(db::Connection& conn, std::string_view account_id, std::string_view hash);
// The number of accounts of this installation.
[[nodiscard]] Result<std::optional<int64_t>> count_accounts(db::Connection& conn);

}  // namespace tarveno
