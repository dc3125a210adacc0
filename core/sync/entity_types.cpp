/*
 * Holds one table of the synchronised record types and answers lookups on it. An entry binds a
 * type's name to the functions that apply a received change and to the rules for pushing it, with
 * its row description and deletion rule where it has them. build_table fills the table,
 * entity_types keeps it for the life of the program, and find_entity_type searches it by name.
 * From the entry found, applier_for picks a function by operation, while writes_whole_row only
 * looks at whether a date is set.
 */
#include "core/sync/entity_types.hpp"

#include "core/sync/apply/appliers.hpp"
#include "core/sync/rows.hpp"

namespace tarveno::sync {

namespace {

using K = PermissionKey;
using namespace apply;

// Any key that writes something: what a record that several operations
// produce (attachments, money movements, treasury accounts) needs.
std::vector<PermissionKey> any_write_key() {
    // A key added to PermissionKey is not picked up here by itself: it must be listed if its
    // holders may produce these shared records. The quote keys, for instance, are absent, so
    // CreateQuote alone matches nothing in this list. The two movement types that use the list
    // also name a push_check, while attachments and treasury accounts rely on the keys.
    return {K::CreateSale,     K::CancelSale,      K::OpenCloseCash,     K::SellOnCredit,   K::ManageProducts,
            K::AdjustStock,    K::ManageInventory, K::TreasuryTransfers, K::AdjustTreasury, K::PaySuppliers,
            K::ManageExpenses, K::ManageUsers,     K::EditSettings};
}

// Builds the entries by designated initialisers, so the fields must be named in their declaration
// order and those left out keep their defaults. An applier is an operation, a function and a
// French label, and an empty operation accepts whatever operation comes. row_date is SQL text and
// may be an expression: COALESCE(closed_at, opened_at) dates a cash session by its opening until
// it is closed. Setting row_date also changes what writes_whole_row answers for the type.
std::vector<EntityType> build_table() {
    // The push rule goes with other fields: the Business entries below each list push_keys, while
    // the Administrative ones list none and, for some, name a push_check instead.
    const auto business = PushRule::Business;
    const auto administrative = PushRule::Administrative;
    // The deletion fields go in pairs: DeleteRow comes with delete_table, OwnApplier with
    // delete_applier, and Refused with neither. The table name is spelled out because it does not
    // follow from the type's name: "category" is stored in "categories" and "poste" in "postes".
    // Names must stay unique, since a search stops at the first match and would never reach a
    // second entry of the same name.
    return {
        // Sales, returns and cancellations.
        {.name = "sale", .appliers = {{{"insert", &apply_sale_change, "de vente"}}}, .row = &rows::sale,
         .push = business, .push_keys = {K::CreateSale}},
        {.name = "sale_return", .appliers = {{{"insert", &apply_sale_return_change, "de retour"}}},
         .row = &rows::sale_return, .push = business,
         .push_keys = {K::CancelSale}},
        {.name = "sale_cancel", .appliers = {{{"", &apply_sale_cancel_change, "annulation"}}},
         .row = &rows::sale_cancel, .row_key = "sale_id",
         .push = business, .push_keys = {K::CancelSale}},
        {.name = "quote", .appliers = {{{"", &apply_quote_change, "de devis"}}},
         .row = &rows::quote, .row_date = "updated_at", .push = business,
         .push_keys = {K::CreateQuote, K::EditQuote, K::ConvertQuote, K::CancelQuote}},

        // Catalogue and stock.
        {.name = "product",
         .appliers = {{{"insert", &apply_product_change, "produit"},
                       {"update", &apply_product_change, "produit"}}},
         .row = &rows::product, .row_date = "updated_at",
         .on_delete = DeleteRule::Refused, .push = business, .push_keys = {K::ManageProducts},
         .delete_key = K::ManageProducts, .first_push = true},
        {.name = "category", .appliers = {{{"", &apply_category_change, "catégorie"}}},
         .row = &rows::category, .row_date = "updated_at", .on_delete = DeleteRule::DeleteRow,
         .delete_table = "categories", .push = business, .push_keys = {K::ManageProducts},
         .delete_key = K::ManageProducts, .first_push = true},
        {.name = "stock_set", .appliers = {{{"", &apply_stock_set_change, "stock"}}},
         .row = &rows::stock_level, .push = business,
         .push_keys = {K::AdjustStock, K::ManageProducts}},
        {.name = "stock_adjustment", .appliers = {{{"", &apply_stock_adjustment_change, "ajustement"}}},
         .row = &rows::stock_adjustment, .push = business,
         .push_keys = {K::AdjustStock, K::ManageProducts, K::ManageInventory}},
        {.name = "inventory", .appliers = {{{"", &apply_inventory_change, "inventaire"}}},
         .row = &rows::inventory, .push = business,
         .push_keys = {K::ManageInventory}},
        {.name = "attachment", .appliers = {{{"", &apply_attachment_change, "justificatif"}}},
         .row = &rows::attachment, .on_delete = DeleteRule::DeleteRow,
         .delete_table = "attachments", .push = business, .push_keys = any_write_key()},

        // Cash drawers.
        {.name = "cash_session", .appliers = {{{"", &apply_cash_session_change, "session caisse"}}},
         .row = &rows::cash_session, .row_date = "COALESCE(closed_at, opened_at)", .push = business,
         .push_keys = {K::OpenCloseCash}},
        {.name = "cash_handover", .appliers = {{{"", &apply_cash_handover_change, "remise de caisse"}}},
         .row = &rows::cash_handover, .push = business,
         .push_keys = {K::OpenCloseCash, K::TreasuryTransfers}},
        {.name = "cash_movement", .appliers = {{{"", &apply_cash_movement_change, "mouvement caisse"}}},
         .row = &rows::cash_movement, .push = business,
         .push_keys = any_write_key(), .push_check = PushCheck::MovementRoot},

        // Treasury and expenses.
        {.name = "treasury_account", .appliers = {{{"", &apply_treasury_account_change, "compte trésorerie"}}},
         .row = &rows::treasury_account, .row_date = "updated_at",
         .on_delete = DeleteRule::DeleteRow, .delete_table = "treasury_accounts", .push = business,
         .push_keys = any_write_key(), .delete_key = K::TreasuryTransfers, .first_push = true},
        {.name = "treasury_movement",
         .appliers = {{{"", &apply_treasury_movement_change, "mouvement trésorerie"}}},
         .row = &rows::account_movements, .push = business,
         .push_keys = any_write_key(), .push_check = PushCheck::MovementRoots},
        {.name = "transfer", .appliers = {{{"", &apply_transfer_change, "virement"}}},
         .row = &rows::transfer, .push = business,
         .push_keys = {K::TreasuryTransfers}},
        {.name = "expense", .appliers = {{{"", &apply_expense_change, "dépense"}}},
         .row = &rows::expense, .on_delete = DeleteRule::DeleteRow,
         .delete_table = "expenses", .push = business, .push_keys = {K::ManageExpenses},
         .delete_key = K::ManageExpenses},

        // Customers, their credits and advances.
        {.name = "client",
         .appliers = {{{"insert", &apply_client_change, "client"},
                       {"update", &apply_client_change, "client"}}},
         .row = &rows::client, .row_date = "updated_at",
         .on_delete = DeleteRule::Refused, .push = business, .push_keys = {K::CreateSale},
         .delete_key = K::ManageProducts, .first_push = true},
        {.name = "customer_credit",
         .appliers = {{{"due_date", &apply_customer_credit_due_date, "échéance"},
                       {"insert", &apply_customer_credit_change, "crédit"}}},
         .row = &rows::customer_credit, .push = business, .push_keys = {K::CreateSale}},
        {.name = "credit_payment", .appliers = {{{"", &apply_credit_payment_change, "versement"}}},
         .row = &rows::credit_payment, .push = business,
         .push_keys = {K::CreateSale}},
        {.name = "customer_advance", .appliers = {{{"", &apply_customer_advance_change, "avance"}}},
         .row = &rows::customer_advance, .push = business,
         .push_keys = {K::TreasuryTransfers, K::CreateSale}},

        // Suppliers, purchases and debts.
        {.name = "supplier",
         .appliers = {{{"insert", &apply_supplier_change, "fournisseur"},
                       {"update", &apply_supplier_change, "fournisseur"}}},
         .row = &rows::supplier, .row_date = "updated_at",
         .on_delete = DeleteRule::Refused, .push = business, .push_keys = {K::ManageProducts},
         .delete_key = K::ManageProducts, .first_push = true},
        {.name = "purchase", .appliers = {{{"", &apply_purchase_change, "achat"}}},
         .row = &rows::purchase, .row_date = "COALESCE(received_at, ordered_at)", .push = business,
         .push_keys = {K::ManageProducts}},
        {.name = "supplier_debt",
         .appliers = {{{"due_date", &apply_supplier_debt_due_date, "échéance"},
                       {"insert", &apply_supplier_debt_change, "dette"}}},
         .row = &rows::supplier_debt, .push = business, .push_keys = {K::ManageProducts, K::PaySuppliers}},
        {.name = "debt_payment", .appliers = {{{"", &apply_debt_payment_change, "paiement dette"}}},
         .row = &rows::debt_payment, .push = business,
         .push_keys = {K::PaySuppliers}},

        // The commerce, its members and its settings.
        {.name = "commerce", .appliers = {{{"", &apply_commerce_change, "commerce"}}},
         .row = &rows::commerce, .row_date = "updated_at", .push = administrative,
         .first_push = true},
        {.name = "commerce_pays", .appliers = {{{"", &apply_commerce_pays_change, "pays"}}},
         .push = PushRule::Never},
        {.name = "setting", .appliers = {{{"", &apply_setting_change, "paramètre"}}},
         .row = &rows::setting, .row_date = "updated_at", .row_key = "key", .push = administrative,
         .push_check = PushCheck::SettingKey, .first_push = true, .far_ahead_guard = true},
        {.name = "account", .appliers = {{{"", &apply_account_change, "compte"}}},
         .row = &rows::account, .row_date = "updated_at", .push = administrative, .push_check = PushCheck::Account,
         .first_push = true, .far_ahead_guard = true},
        {.name = "membership", .appliers = {{{"", &apply_membership_change, "adhésion"}}},
         .row = &rows::membership, .row_date = "updated_at", .on_delete = DeleteRule::OwnApplier,
         .delete_applier = &apply_membership_delete, .push = administrative, .push_check = PushCheck::Membership,
         .first_push = true, .far_ahead_guard = true},
        {.name = "membership_perms", .appliers = {{{"", &apply_membership_perms_change, "overrides"}}},
         .row = &rows::membership_permissions,
         .row_key = "membership_id", .push = administrative, .push_check = PushCheck::MembershipOverrides},
        {.name = "poste", .appliers = {{{"", &apply_poste_change, "poste"}}},
         .row = &rows::workstation, .row_date = "updated_at", .on_delete = DeleteRule::DeleteRow,
         .delete_table = "postes", .push = administrative, .first_push = true},
        {.name = "alert_rule", .appliers = {{{"", &apply_alert_rule_change, "de règle"}}},
         .row = &rows::alert_rule, .on_delete = DeleteRule::OwnApplier,
         .delete_applier = &apply_alert_rule_delete, .push = PushRule::Unlisted, .first_push = true},

        // The journal's own rows.
        {.name = "audit", .appliers = {{{"", &apply_audit_change, "audit"}}},
         .row = &rows::audit, .push = PushRule::AnyMember},
        {.name = "sync_conflict",
         .appliers = {{{"resolve", &apply_sync_conflict_resolve, "résolution conflit"},
                       {"", &apply_sync_conflict_change, "conflit"}}},
         .row = &rows::sync_conflict, .push = PushRule::AnyMember},
    };
}

}  // namespace

// Takes the first entry that fits, so an empty operation has to come after the named ones. For
// "sync_conflict", "resolve" finds its own function and "insert" falls through to the empty entry;
// in the other order, "resolve" would reach the insert function, which leaves an existing conflict
// untouched. on_delete is not consulted here: "delete" on "category" returns the ordinary applier,
// so a deletion has to be told apart before this call.
const OperationApplier* EntityType::applier_for(std::string_view operation) const {
    for (const OperationApplier& a : appliers) {
        // The null test comes first because an entry without a function may have an empty
        // operation, which would otherwise match everything and hand back nothing to call.
        if (a.apply != nullptr && (a.operation.empty() || a.operation == operation)) return &a;
    }
    // Reached when a type names its operations and this is not one of them: "sale" lists only
    // "insert", so "update" ends here and the caller must handle null.
    return nullptr;
}

// The answer is derived from row_date rather than from a flag of its own: "product" has one and
// gives true, "stock_set" has none and gives false. An unknown type also gives false, so false
// does not prove that the type exists.
bool writes_whole_row(std::string_view entity_type) {
    const EntityType* type = find_entity_type(entity_type);
    return type != nullptr && type->row_date != nullptr;
}

// The table is built on the first call, and the language makes that initialisation happen once
// even if several threads arrive together. Later calls return the same vector, which is const and
// never resized, so pointers to its entries may be kept.
const std::vector<EntityType>& entity_types() {
    static const std::vector<EntityType> table = build_table();
    return table;
}

// The match is exact, including case, and the scan is linear over a small table. Null means an
// unknown name, so callers test the result before using it, as writes_whole_row does.
const EntityType* find_entity_type(std::string_view name) {
    for (const EntityType& t : entity_types()) {
        // The loop variable must remain a reference: with a copy, this address would dangle as
        // soon as the function returned.
        if (t.name == name) return &t;
    }
    return nullptr;
}

}  // namespace tarveno::sync
