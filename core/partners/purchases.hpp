// core/partners/purchases.hpp
// Purchases from suppliers: creation (ordered, or received at once into stock
// and paid from an account or left owed), their reception and the stock entry
// of one line. The line totals in minor units, which creation shares with the
// coherence check of a purchase received from another device, live with that
// check (core/sync/checks/purchases).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/auth/member_context.hpp"
#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/partners/types.hpp"

namespace tarveno {

inline constexpr std::string_view kPurchaseEmptyText = "La commande doit contenir au moins un article.";
inline constexpr std::string_view kPurchaseQtyText = "Quantité d'achat invalide.";
inline constexpr std::string_view kPurchaseCostText = "Coût d'achat négatif interdit.";
inline constexpr std::string_view kSupplierUnknownText = "Fournisseur introuvable pour ce commerce.";
inline constexpr std::string_view kSupplierRequiredText = "Le fournisseur est requis.";
inline constexpr std::string_view kProductUnknownText = "Produit introuvable pour ce commerce.";
inline constexpr std::string_view kPurchaseAccountText =
    "Règlement d'achat : choisissez un compte de trésorerie source.";
inline constexpr std::string_view kPurchaseReceivedText = "Cette commande est déjà réceptionnée.";

// A line quantity above this is refused as invalid: no shop receives a
// trillion units, and such a number would only corrupt the stock.
inline constexpr double kMaxPurchaseQty = 1e12;

// Creates a purchase of the caller's commerce (gerer_produits) in one
// IMMEDIATE transaction: its supplier (the named one, else found by
// case-folded name, else created), its lines, and when received now the stock
// entry of every line and either an "Ouverte" supplier debt (credit mode) or
// the guarded debit of the named account for the whole amount. A repeat under
// the same idempotency key (read inside the transaction) answers the stored
// purchase; an empty or blank key is no key. A due date that is not a date is
// refused with the "Date invalide" text; amounts beyond any shop amount with
// "Montant invalide.".
[[nodiscard]] Result<PurchaseSummary> create_purchase(db::Connection& conn, const MemberContext& caller,
                                                      const PurchaseRequest& request);

// Receives a purchase of the commerce still "Commandé" (gerer_produits): every
// line into stock, then a supplier debt of the whole amount (credit mode) or
// the amount paid from the account of the request. Any other state is refused
// with "Cette commande est déjà réceptionnée."; an unknown id is not found.
[[nodiscard]] Result<PurchaseSummary> receive_purchase(db::Connection& conn, const MemberContext& caller,
                                                       const std::string& purchase_id,
                                                       const std::optional<std::string>& treasury_account_id,
                                                       const std::optional<std::string>& due_date);

// The audit details of the two routes.
std::string purchase_audit_detail(const PurchaseSummary& purchase);
std::string reception_audit_detail(const PurchaseSummary& purchase);

// One text per line: product id, variant, unit, quantity and cost joined by
// ":" (absent texts empty, numbers in shortest form).
std::vector<std::string> purchase_item_request_texts(std::span<const PurchaseLine> lines);
// The request text stored with a purchase's idempotency key.
std::string purchase_request_text(const PurchaseRequest& request);

// Whether a mode label settles on credit: it holds "Crédit" (exact bytes).
bool is_credit_mode(const std::optional<std::string>& mode_label);

// Puts one received line into the stock of its product (none: nothing) and
// records its stock movement.
[[nodiscard]] Status stock_in_purchase_line(db::Connection& conn, std::string_view commerce_id,
                                            const std::optional<std::string>& product_id,
                                            const std::optional<std::string>& variant,
                                            const std::optional<std::string>& unit_name, double qty,
                                            std::string_view now);

// The stored purchase of the commerce; none is the not-found error.
[[nodiscard]] Result<PurchaseSummary> read_purchase_output(db::Connection& conn, std::string_view purchase_id,
                                                           std::string_view commerce_id);

}  // namespace tarveno
