// core/catalogue/barcodes.hpp
// Barcodes of the catalogue: the clash rules that keep a code on one active
// product, the generator of new codes (settings, device code, per-device
// counter, check digit), the bulk fill of missing codes and its count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/catalogue/types.hpp"

namespace tarveno::catalogue {

// The name of the active product of the commerce, other than `exclude_id`,
// that bears the barcode (as its barcode or code, or on a variant, unit or
// cell), ASCII letters folded; none when free.
Result<std::optional<std::string>> find_barcode_holder(db::Connection& conn, std::string_view commerce_id,
                                                       std::string_view barcode, std::string_view exclude_id);

// Refuses a barcode given twice in one product (Unicode case folded) and a
// barcode that another active product holds. `product_barcode` is trimmed.
Status check_barcode_clashes(db::Connection& conn, std::string_view commerce_id,
                             const std::optional<std::string>& product_barcode,
                             const std::vector<VariantInput>& variants, const std::vector<UnitInput>& units,
                             const std::vector<CellCodeInput>& cell_codes, std::string_view exclude_id);

// A settings value of the commerce; none for no row or NULL, the error of a
// failed read.
Result<std::optional<std::string>> read_setting_text(db::Connection& conn, std::string_view commerce_id,
                                                     std::string_view key);

// The three-digit code of an installation: FNV-1a 64 of the device id with
// the system's own offset basis, modulo 1000.
std::string device_code(std::string_view device_id);
// The check digit of a body of decimal digits (weights 1, 3, 1, 3 ... from the left).
char check_digit(std::string_view body);
// "barcode_longueur" as read: trimmed unsigned decimal, else 9; clamped to 4..15.
int parse_barcode_length(const std::optional<std::string>& setting);

inline constexpr std::string_view kBarcodeRangeExhausted =
    "Plage de codes épuisée pour cette longueur — augmentez la longueur des codes (Paramètres → "
    "Codes-barres).";

// `count` new codes of the commerce, in counter order, skipping codes that an
// active product holds. The counter read and its write share one
// transaction (a savepoint inside the caller's), so two concurrent calls
// never hand out the same code. No permission check.
Result<std::vector<std::string>> generate_barcode(db::Connection& conn, std::string_view commerce_id,
                                                  int64_t count, std::optional<uint64_t> length);

struct BarcodeFill {
    int64_t codes = 0;
    int64_t products = 0;
};

// Gives a new code to every active product, variant and unit of the commerce
// without one, all in one transaction. Needs gerer_produits.
Result<BarcodeFill> generate_missing_barcodes(db::Connection& conn, const MemberContext& caller);

// The codes missing in the commerce's active products and the number of
// products that miss at least one.
Result<BarcodeFill> query_missing_barcode_counts(db::Connection& conn, std::string_view commerce_id);

}  // namespace tarveno::catalogue
