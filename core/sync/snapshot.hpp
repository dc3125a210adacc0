// core/sync/snapshot.hpp
// Typed reads of the rows that the change captures snapshot.
//
// A snapshot reader takes a prepared statement and the texts to bind to ?1, ?2…,
// steps it once, reads the first row column by column in a fixed read kind and
// hands back a record that owns its strings. A child-row reader steps through
// every row of a child statement and turns each row into one JSON object.
//
// Read kinds: text (TEXT holding valid UTF-8), optional text (the same, or
// NULL), number (REAL, or INTEGER taken as its double), optional number (the
// same, or NULL) and integer (INTEGER only). NULL where a value is required, or
// any other storage class, fails the read with a database error that names the
// column's index, its name and the class found; text that is not valid UTF-8
// fails as a conversion error. A statement with no row gives the "no row"
// database error. Every error is the database kind of CoreError.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/db.hpp"
#include "core/base/error.hpp"

namespace tarveno::sync {

// SQLite result code carried by the "no row" error (a finished statement).
inline constexpr int kNoRowCode = 101;  // SQLITE_DONE

CoreError no_row_error();
bool is_no_row_error(const CoreError& e);

// Binds the texts to ?1, ?2, … after checking that the statement declares
// exactly that many parameters (otherwise the parameter-count error, before
// anything is bound).
[[nodiscard]] Status bind_text_params(db::Stmt& st, std::initializer_list<std::string_view> values);

// Reads the columns of the current row in order. The first failing column is
// kept as the error; later reads return empty values without touching the row.
class RowCursor {
  public:
    explicit RowCursor(const db::Stmt& st) : st_(st) {}

    std::string text();
    std::optional<std::string> opt_text();
    // Text whose bytes that are not UTF-8 are replaced by U+FFFD instead of
    // failing the row (texts written by older versions).
    std::optional<std::string> opt_lossy_text();
    double number();
    std::optional<double> opt_number();
    int64_t integer();

    bool ok() const { return !error_.has_value(); }
    const std::optional<CoreError>& error() const { return error_; }

  private:
    bool usable();
    const db::Stmt& st_;
    int col_ = 0;
    std::optional<CoreError> error_;
};

// Binds the parameters and steps to the first row. A statement that finishes
// without a row is reset and gives the "no row" error.
[[nodiscard]] Status step_to_first_row(db::Stmt& st, std::initializer_list<std::string_view> params);

// ------------------------------------------------------------------ records
// One field per selected column, in statement order, named after its column.

struct PurchaseSnapshot {
    std::string ref;
    std::string supplier_id;
    std::optional<std::string> ordered_by;
    std::string state;
    std::optional<std::string> mode_label;
    double amount = 0;
    double paid = 0;
    double remaining = 0;
    std::string ordered_at;
    std::optional<std::string> received_at;
    std::optional<std::string> note;
    std::optional<std::string> treasury_account_id;
    std::optional<std::string> idempotency_key;
};

struct CustomerAdvanceSnapshot {
    std::string client_id;
    double amount = 0;
    std::string kind;
    std::optional<std::string> ref_id;
    std::string created_at;
};

struct MembershipSnapshot {
    std::string account_id;
    std::string role;
    std::string mstatus;
    std::optional<std::string> invited_by;
    std::optional<std::string> joined_at;
    std::string created_at;
    std::optional<std::string> updated_at;
    int64_t web_access = 0;
};

struct CategorySnapshot {
    std::string name;
    int64_t sort_order = 0;
    std::string updated_at;
};

struct CashMovementSnapshot {
    std::string cash_session_id;
    std::optional<std::string> ref;
    std::string type;
    std::optional<std::string> detail;
    std::optional<std::string> mode_label;
    std::optional<std::string> treasury_account_id;
    double amount = 0;
    std::optional<std::string> seller_id;
    std::string created_at;
    std::optional<std::string> root_type;
    std::optional<std::string> root_id;
};

struct CashHandoverSnapshot {
    std::string cash_session_id;
    std::optional<std::string> seller_id;
    double counted = 0;
    double expected = 0;
    double gap = 0;
    std::string status;
    std::optional<std::string> validated_by;
    std::optional<std::string> validated_at;
    std::optional<double> received;
    std::optional<double> validation_gap;
    std::string created_at;
};

struct CashSessionSnapshot {
    std::string ref;
    std::string seller_id;
    std::string status;
    double initial_fund = 0;
    std::optional<double> expected_cash;
    std::optional<double> counted_cash;
    std::optional<double> gap;
    std::string opened_at;
    std::optional<std::string> closed_at;
    std::optional<std::string> device_id;
    std::optional<std::string> close_breakdown;
};

struct QuoteSnapshot {
    std::string ref;
    std::optional<std::string> client_id;
    std::optional<std::string> client_name;
    std::optional<std::string> client_phone;
    std::string seller_id;
    std::string statut;
    std::string currency;
    double subtotal = 0;
    double discount = 0;
    double total = 0;
    std::optional<std::string> notes;
    std::optional<std::string> valid_until;
    std::optional<std::string> converted_sale_id;
    std::string created_at;
    int64_t deleted = 0;  // COALESCE(deleted,0)
};

struct SettingSnapshot {
    std::optional<std::string> value;
    std::string updated_at;
};

struct AttachmentSnapshot {
    std::string owner_type;
    std::string owner_id;
    std::string data_url;
    std::string created_at;
};

struct CommerceSnapshot {
    std::string name;
    std::optional<std::string> short_name;
    std::optional<std::string> type;
    std::optional<std::string> city;
    std::string currency;
    std::string color;
    std::optional<std::string> initials;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> photo_path;
    std::string created_at;
    std::optional<std::string> join_code;
    int64_t deleted = 0;       // COALESCE(deleted,0)
    std::string country_code;  // COALESCE(country_code,'GN')
};

struct ProductSnapshot {
    std::string code;
    std::string name;
    std::optional<std::string> category_id;
    std::optional<std::string> supplier_id;
    std::string base_unit;
    double stock_min = 0;
    std::optional<double> stock_max;
    double cost = 0;
    double price = 0;
    int64_t active = 0;
    std::optional<std::string> photo_path;
    std::optional<std::string> price_matrix;
    std::optional<std::string> barcode;
    std::string updated_at;
    int64_t suivi_stock = 1;  // COALESCE(suivi_stock,1)
};

struct ClientSnapshot {
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> city;
    std::string group_name;
    double credit_limit = 0;
    std::optional<std::string> note;
    std::string status;
    std::optional<std::string> photo_path;
    std::string updated_at;
};

struct StockLevelSnapshot {
    double stock = 0;
};

struct AuditEntrySnapshot {
    std::optional<std::string> account_id;
    std::string account_name;
    std::string action;
    std::string detail;
    std::optional<std::string> entity_ref;
    std::optional<double> amount;
    std::string created_at;
};

struct TreasuryAccountSnapshot {
    std::string title;
    std::optional<std::string> subtitle;
    std::string type;
    int64_t active = 0;
    int64_t as_payment = 0;
    std::optional<std::string> note;
    int64_t deleted = 0;
    std::optional<std::string> photo_path;
    std::string created_at;
    std::string updated_at;
};

struct TransferSnapshot {
    std::optional<std::string> ref;
    std::optional<std::string> title;
    std::string from_account_id;
    std::string to_account_id;
    double amount = 0;
    std::optional<std::string> created_by;
    std::string created_at;
};

struct SupplierSnapshot {
    std::optional<std::string> code;
    std::string name;
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::optional<std::string> city;
    std::optional<std::string> category;
    std::string status;
    std::optional<std::string> note;
    std::optional<std::string> photo_path;
    std::string updated_at;
};

struct InventorySessionSnapshot {
    std::string title;
    std::string scope;
    std::optional<std::string> scope_value;
    int64_t blind_count = 0;
    std::optional<std::string> responsible_id;
    std::string status;
    std::string created_at;
    std::optional<std::string> closed_at;
};

struct AlertRuleSnapshot {
    std::string label;
    std::string type;
    std::optional<std::string> trigger_config;
    std::string severity;
    std::string channels;
    int64_t active = 0;
};

struct AccountSnapshot {
    std::optional<std::string> phone;
    std::optional<std::string> email;
    std::string name;
    std::optional<std::string> photo_path;
    std::string created_at;
    std::string updated_at;
};

struct WorkstationSnapshot {
    std::string name;
    std::optional<std::string> type;
    std::optional<std::string> os;
    int64_t scanner = 0;
    std::optional<std::string> printer;
    int64_t drawer = 0;
    std::string updated_at;
};

struct ExpenseSnapshot {
    std::string ref;
    std::string label;
    std::optional<std::string> beneficiary;
    std::optional<std::string> category;
    double amount = 0;
    std::optional<std::string> mode_label;
    std::optional<std::string> treasury_account_id;
    std::string status;
    int64_t recurring = 0;
    std::optional<std::string> note;
    std::optional<std::string> created_by;
    std::optional<std::string> expense_date;
    std::string created_at;
    std::optional<std::string> cash_session_id;
};

// ------------------------------------------------------------------ readers
// `id` is bound as ?1 and `commerce_id` as ?2; the readers of one parameter
// bind only the id (the commerce id for the commerce reader).

[[nodiscard]] Result<PurchaseSnapshot> read_purchase_snapshot(db::Stmt& st, std::string_view id,
                                                              std::string_view commerce_id);
[[nodiscard]] Result<CustomerAdvanceSnapshot> read_customer_advance_snapshot(db::Stmt& st,
                                                                             std::string_view id,
                                                                             std::string_view commerce_id);
[[nodiscard]] Result<MembershipSnapshot> read_membership_snapshot(db::Stmt& st, std::string_view id,
                                                                  std::string_view commerce_id);
[[nodiscard]] Result<CategorySnapshot> read_category_snapshot(db::Stmt& st, std::string_view id,
                                                              std::string_view commerce_id);
[[nodiscard]] Result<CashMovementSnapshot> read_cash_movement_snapshot(db::Stmt& st, std::string_view id,
                                                                       std::string_view commerce_id);
[[nodiscard]] Result<CashHandoverSnapshot> read_cash_handover_snapshot(db::Stmt& st, std::string_view id,
                                                                      std::string_view commerce_id);
[[nodiscard]] Result<CashSessionSnapshot> read_cash_session_snapshot(db::Stmt& st, std::string_view id,
                                                                     std::string_view commerce_id);
[[nodiscard]] Result<QuoteSnapshot> read_quote_snapshot(db::Stmt& st, std::string_view id,
                                                        std::string_view commerce_id);
// ?1 is the setting's key.
[[nodiscard]] Result<SettingSnapshot> read_setting_snapshot(db::Stmt& st, std::string_view key,
                                                            std::string_view commerce_id);
[[nodiscard]] Result<AttachmentSnapshot> read_attachment_snapshot(db::Stmt& st, std::string_view id,
                                                                  std::string_view commerce_id);
[[nodiscard]] Result<CommerceSnapshot> read_commerce_snapshot(db::Stmt& st, std::string_view commerce_id);
[[nodiscard]] Result<ProductSnapshot> read_product_snapshot(db::Stmt& st, std::string_view id,
                                                            std::string_view commerce_id);
[[nodiscard]] Result<ClientSnapshot> read_client_snapshot(db::Stmt& st, std::string_view id,
                                                          std::string_view commerce_id);
[[nodiscard]] Result<StockLevelSnapshot> read_stock_level_snapshot(db::Stmt& st, std::string_view id,
                                                                   std::string_view commerce_id);
[[nodiscard]] Result<AuditEntrySnapshot> read_audit_entry_snapshot(db::Stmt& st, std::string_view id,
                                                                   std::string_view commerce_id);
[[nodiscard]] Result<TreasuryAccountSnapshot> read_treasury_account_snapshot(db::Stmt& st,
                                                                             std::string_view id,
                                                                             std::string_view commerce_id);
[[nodiscard]] Result<TransferSnapshot> read_transfer_snapshot(db::Stmt& st, std::string_view id,
                                                              std::string_view commerce_id);
[[nodiscard]] Result<SupplierSnapshot> read_supplier_snapshot(db::Stmt& st, std::string_view id,
                                                              std::string_view commerce_id);
[[nodiscard]] Result<InventorySessionSnapshot> read_inventory_session_snapshot(db::Stmt& st,
                                                                               std::string_view id,
                                                                               std::string_view commerce_id);
[[nodiscard]] Result<AlertRuleSnapshot> read_alert_rule_snapshot(db::Stmt& st, std::string_view id,
                                                                 std::string_view commerce_id);
[[nodiscard]] Result<AccountSnapshot> read_account_snapshot(db::Stmt& st, std::string_view id);
[[nodiscard]] Result<WorkstationSnapshot> read_workstation_snapshot(db::Stmt& st, std::string_view id,
                                                                    std::string_view commerce_id);
[[nodiscard]] Result<ExpenseSnapshot> read_expense_snapshot(db::Stmt& st, std::string_view id,
                                                            std::string_view commerce_id);

// The time of a commerce's last successful synchronisation exchange, from
// "SELECT last_sync_at FROM sync_heartbeat WHERE commerce_id=?1".
[[nodiscard]] Result<std::string> query_last_sync_at(db::Stmt& st, std::string_view commerce_id);

// ------------------------------------------------------------------ child rows
// Each takes its child statement with ?1 already bound to the parent's id and
// returns a JSON array of one object per row, in the order the rows come; the
// first row that cannot be read fails the whole list.

[[nodiscard]] Result<nlohmann::json> read_product_unit_snapshots(db::Stmt& st);
[[nodiscard]] Result<nlohmann::json> read_product_variant_snapshots(db::Stmt& st);
[[nodiscard]] Result<nlohmann::json> read_product_cell_code_snapshots(db::Stmt& st);
[[nodiscard]] Result<nlohmann::json> read_variant_stock_snapshots(db::Stmt& st);
[[nodiscard]] Result<nlohmann::json> read_inventory_count_snapshots(db::Stmt& st);
[[nodiscard]] Result<nlohmann::json> read_purchase_item_snapshots(db::Stmt& st);
[[nodiscard]] Result<nlohmann::json> read_permission_override_snapshots(db::Stmt& st);
[[nodiscard]] Result<nlohmann::json> read_quote_item_snapshots(db::Stmt& st);

}  // namespace tarveno::sync
