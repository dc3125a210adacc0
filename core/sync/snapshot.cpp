#include "core/sync/snapshot.hpp"

#include <sqlite3.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <span>

#include "core/base/text.hpp"

namespace tarveno::sync {

namespace {

const char* class_name(db::ColType t) {
    switch (t) {
        case db::ColType::Integer:
            return "INTEGER";
        case db::ColType::Float:
            return "REAL";
        case db::ColType::Text:
            return "TEXT";
        case db::ColType::Blob:
            return "BLOB";
        case db::ColType::Null:
            return "NULL";
    }
    return "?";
}

CoreError invalid_type(const db::Stmt& st, int col, db::ColType found) {
    return CoreError::database(SQLITE_MISMATCH, "type de colonne invalide : index " + std::to_string(col) +
                                                    ", colonne " + st.column_name(col) + ", valeur " +
                                                    class_name(found));
}

CoreError conversion_failure(int col, db::ColType found) {
    return CoreError::database(SQLITE_MISMATCH, "conversion impossible : index " + std::to_string(col) +
                                                    ", valeur " + class_name(found) + " (UTF-8 invalide)");
}

// Reset after a read; a failure of the reset itself changes nothing.
void reset(db::Stmt& st) {
    if (st.raw()) sqlite3_reset(st.raw());
}

enum class Kind { Text, OptText, Number, OptNumber, Integer };

struct ChildColumn {
    const char* key;
    Kind kind;
};

// Reads one column of the current row in `kind` and returns its JSON value.
[[nodiscard]] Result<nlohmann::json> column_json(const db::Stmt& st, int col, Kind kind) {
    db::ColType t = st.type(col);
    bool optional = kind == Kind::OptText || kind == Kind::OptNumber;
    if (t == db::ColType::Null) {
        if (optional) return nlohmann::json(nullptr);
        return fail(invalid_type(st, col, t));
    }
    switch (kind) {
        case Kind::Text:
        case Kind::OptText: {
            if (t != db::ColType::Text) return fail(invalid_type(st, col, t));
            std::string s = st.text(col);
            if (!is_valid_utf8(s)) return fail(conversion_failure(col, t));
            return nlohmann::json(std::move(s));
        }
        case Kind::Number:
        case Kind::OptNumber:
            if (t == db::ColType::Float) return nlohmann::json(st.f64(col));
            if (t == db::ColType::Integer) return nlohmann::json(static_cast<double>(st.i64(col)));
            return fail(invalid_type(st, col, t));
        case Kind::Integer:
            if (t != db::ColType::Integer) return fail(invalid_type(st, col, t));
            return nlohmann::json(st.i64(col));
    }
    return fail(invalid_type(st, col, t));
}

[[nodiscard]] Result<nlohmann::json> read_child_rows(db::Stmt& st, std::span<const ChildColumn> columns) {
    nlohmann::json rows = nlohmann::json::array();
    while (true) {
        auto has_row = st.step();
        if (!has_row) {
            reset(st);
            return fail(std::move(has_row).error());
        }
        if (!*has_row) break;
        nlohmann::json obj = nlohmann::json::object();
        for (size_t i = 0; i < columns.size(); ++i) {
            auto value = column_json(st, static_cast<int>(i), columns[i].kind);
            if (!value) {
                reset(st);
                return fail(std::move(value).error());
            }
            obj[columns[i].key] = std::move(*value);
        }
        rows.push_back(std::move(obj));
    }
    reset(st);
    return rows;
}

// Runs one snapshot read: binds, steps to the first row, fills the record
// with `fill` and resets the statement whatever happens.
template <class Record, class Fill>
[[nodiscard]] Result<Record> read_one(db::Stmt& st, std::initializer_list<std::string_view> params,
                                      Fill fill) {
    TV_TRY(step_to_first_row(st, params));
    RowCursor row(st);
    Record rec;
    fill(row, rec);
    reset(st);
    if (!row.ok()) return fail(*row.error());
    return rec;
}

}  // namespace

CoreError no_row_error() {
    return CoreError::database(kNoRowCode, "aucune ligne retournée par la requête");
}

bool is_no_row_error(const CoreError& e) {
    return e.kind == ErrorKind::Database && e.sqlite_code == kNoRowCode;
}

Status bind_text_params(db::Stmt& st, std::initializer_list<std::string_view> values) {
    if (!st.raw()) {
        // A statement that failed to prepare reports its error at the first step.
        auto r = st.step();
        if (!r) return fail(std::move(r).error());
        return fail(CoreError::database(SQLITE_MISUSE, "requête non préparée"));
    }
    int expected = sqlite3_bind_parameter_count(st.raw());
    if (expected != static_cast<int>(values.size())) {
        return fail(CoreError::database(
            SQLITE_RANGE, "nombre de paramètres invalide : " + std::to_string(values.size()) + " donné(s), " +
                              std::to_string(expected) + " attendu(s)"));
    }
    int i = 1;
    for (std::string_view v : values) st.bind(i++, v);
    return {};
}

Status step_to_first_row(db::Stmt& st, std::initializer_list<std::string_view> params) {
    TV_TRY(bind_text_params(st, params));
    auto has_row = st.step();
    if (!has_row) {
        reset(st);
        return fail(std::move(has_row).error());
    }
    if (!*has_row) {
        reset(st);
        return fail(no_row_error());
    }
    return {};
}

// ------------------------------------------------------------------ RowCursor

bool RowCursor::usable() {
    return !error_.has_value();
}

std::string RowCursor::text() {
    if (!usable()) return {};
    int col = col_++;
    db::ColType t = st_.type(col);
    if (t != db::ColType::Text) {
        error_ = invalid_type(st_, col, t);
        return {};
    }
    std::string s = st_.text(col);
    if (!is_valid_utf8(s)) {
        error_ = conversion_failure(col, t);
        return {};
    }
    return s;
}

std::optional<std::string> RowCursor::opt_text() {
    if (!usable()) return std::nullopt;
    if (st_.type(col_) == db::ColType::Null) {
        ++col_;
        return std::nullopt;
    }
    std::string s = text();
    if (!usable()) return std::nullopt;
    return s;
}

std::optional<std::string> RowCursor::opt_lossy_text() {
    if (!usable()) return std::nullopt;
    int col = col_++;
    db::ColType t = st_.type(col);
    if (t == db::ColType::Null) return std::nullopt;
    if (t != db::ColType::Text) {
        error_ = invalid_type(st_, col, t);
        return std::nullopt;
    }
    std::string s = st_.text(col);
    if (!is_valid_utf8(s)) return utf8_lossy(s);
    return s;
}

double RowCursor::number() {
    if (!usable()) return 0;
    int col = col_++;
    db::ColType t = st_.type(col);
    if (t == db::ColType::Float) return st_.f64(col);
    if (t == db::ColType::Integer) return static_cast<double>(st_.i64(col));
    error_ = invalid_type(st_, col, t);
    return 0;
}

std::optional<double> RowCursor::opt_number() {
    if (!usable()) return std::nullopt;
    if (st_.type(col_) == db::ColType::Null) {
        ++col_;
        return std::nullopt;
    }
    double v = number();
    if (!usable()) return std::nullopt;
    return v;
}

int64_t RowCursor::integer() {
    if (!usable()) return 0;
    int col = col_++;
    db::ColType t = st_.type(col);
    if (t == db::ColType::Integer) return st_.i64(col);
    error_ = invalid_type(st_, col, t);
    return 0;
}

// ------------------------------------------------------------------ readers

Result<PurchaseSnapshot> read_purchase_snapshot(db::Stmt& st, std::string_view id,
                                                std::string_view commerce_id) {
    return read_one<PurchaseSnapshot>(st, {id, commerce_id}, [](RowCursor& r, PurchaseSnapshot& s) {
        s.ref = r.text();
        s.supplier_id = r.text();
        s.ordered_by = r.opt_text();
        s.state = r.text();
        s.mode_label = r.opt_text();
        s.amount = r.number();
        s.paid = r.number();
        s.remaining = r.number();
        s.ordered_at = r.text();
        s.received_at = r.opt_text();
        s.note = r.opt_text();
        s.treasury_account_id = r.opt_text();
        s.idempotency_key = r.opt_text();
    });
}

Result<CustomerAdvanceSnapshot> read_customer_advance_snapshot(db::Stmt& st, std::string_view id,
                                                               std::string_view commerce_id) {
    return read_one<CustomerAdvanceSnapshot>(st, {id, commerce_id},
                                             [](RowCursor& r, CustomerAdvanceSnapshot& s) {
                                                 s.client_id = r.text();
                                                 s.amount = r.number();
                                                 s.kind = r.text();
                                                 s.ref_id = r.opt_text();
                                                 s.created_at = r.text();
                                             });
}

Result<MembershipSnapshot> read_membership_snapshot(db::Stmt& st, std::string_view id,
                                                    std::string_view commerce_id) {
    return read_one<MembershipSnapshot>(st, {id, commerce_id}, [](RowCursor& r, MembershipSnapshot& s) {
        s.account_id = r.text();
        s.role = r.text();
        s.mstatus = r.text();
        s.invited_by = r.opt_text();
        s.joined_at = r.opt_text();
        s.created_at = r.text();
        s.updated_at = r.opt_text();
        s.web_access = r.integer();
    });
}

Result<CategorySnapshot> read_category_snapshot(db::Stmt& st, std::string_view id,
                                                std::string_view commerce_id) {
    return read_one<CategorySnapshot>(st, {id, commerce_id}, [](RowCursor& r, CategorySnapshot& s) {
        s.name = r.text();
        s.sort_order = r.integer();
        s.updated_at = r.text();
    });
}

Result<CashMovementSnapshot> read_cash_movement_snapshot(db::Stmt& st, std::string_view id,
                                                         std::string_view commerce_id) {
    return read_one<CashMovementSnapshot>(st, {id, commerce_id}, [](RowCursor& r, CashMovementSnapshot& s) {
        s.cash_session_id = r.text();
        s.ref = r.opt_text();
        s.type = r.text();
        s.detail = r.opt_text();
        s.mode_label = r.opt_text();
        s.treasury_account_id = r.opt_text();
        s.amount = r.number();
        s.seller_id = r.opt_text();
        s.created_at = r.text();
        s.root_type = r.opt_text();
        s.root_id = r.opt_text();
    });
}

Result<CashHandoverSnapshot> read_cash_handover_snapshot(db::Stmt& st, std::string_view id,
                                                        std::string_view commerce_id) {
    return read_one<CashHandoverSnapshot>(st, {id, commerce_id}, [](RowCursor& r, CashHandoverSnapshot& s) {
        s.cash_session_id = r.text();
        s.seller_id = r.opt_text();
        s.counted = r.number();
        s.expected = r.number();
        s.gap = r.number();
        s.status = r.text();
        s.validated_by = r.opt_text();
        s.validated_at = r.opt_text();
        s.received = r.opt_number();
        s.validation_gap = r.opt_number();
        s.created_at = r.text();
    });
}

Result<CashSessionSnapshot> read_cash_session_snapshot(db::Stmt& st, std::string_view id,
                                                       std::string_view commerce_id) {
    return read_one<CashSessionSnapshot>(st, {id, commerce_id}, [](RowCursor& r, CashSessionSnapshot& s) {
        s.ref = r.text();
        s.seller_id = r.text();
        s.status = r.text();
        s.initial_fund = r.number();
        s.expected_cash = r.opt_number();
        s.counted_cash = r.opt_number();
        s.gap = r.opt_number();
        s.opened_at = r.text();
        s.closed_at = r.opt_text();
        s.device_id = r.opt_text();
        s.close_breakdown = r.opt_text();
    });
}

Result<QuoteSnapshot> read_quote_snapshot(db::Stmt& st, std::string_view id, std::string_view commerce_id) {
    return read_one<QuoteSnapshot>(st, {id, commerce_id}, [](RowCursor& r, QuoteSnapshot& s) {
        s.ref = r.text();
        s.client_id = r.opt_text();
        s.client_name = r.opt_text();
        s.client_phone = r.opt_text();
        s.seller_id = r.text();
        s.statut = r.text();
        s.currency = r.text();
        s.subtotal = r.number();
        s.discount = r.number();
        s.total = r.number();
        s.notes = r.opt_text();
        s.valid_until = r.opt_text();
        s.converted_sale_id = r.opt_text();
        s.created_at = r.text();
        s.deleted = r.integer();
    });
}

Result<SettingSnapshot> read_setting_snapshot(db::Stmt& st, std::string_view key,
                                              std::string_view commerce_id) {
    return read_one<SettingSnapshot>(st, {key, commerce_id}, [](RowCursor& r, SettingSnapshot& s) {
        s.value = r.opt_text();
        s.updated_at = r.text();
    });
}

Result<AttachmentSnapshot> read_attachment_snapshot(db::Stmt& st, std::string_view id,
                                                    std::string_view commerce_id) {
    return read_one<AttachmentSnapshot>(st, {id, commerce_id}, [](RowCursor& r, AttachmentSnapshot& s) {
        s.owner_type = r.text();
        s.owner_id = r.text();
        s.data_url = r.text();
        s.created_at = r.text();
    });
}

Result<CommerceSnapshot> read_commerce_snapshot(db::Stmt& st, std::string_view commerce_id) {
    return read_one<CommerceSnapshot>(st, {commerce_id}, [](RowCursor& r, CommerceSnapshot& s) {
        s.name = r.text();
        s.short_name = r.opt_text();
        s.type = r.opt_text();
        s.city = r.opt_text();
        s.currency = r.text();
        s.color = r.text();
        s.initials = r.opt_text();
        s.phone = r.opt_text();
        s.email = r.opt_text();
        s.photo_path = r.opt_text();
        s.created_at = r.text();
        s.join_code = r.opt_text();
        s.deleted = r.integer();
        s.country_code = r.text();
    });
}

Result<ProductSnapshot> read_product_snapshot(db::Stmt& st, std::string_view id,
                                              std::string_view commerce_id) {
    return read_one<ProductSnapshot>(st, {id, commerce_id}, [](RowCursor& r, ProductSnapshot& s) {
        s.code = r.text();
        s.name = r.text();
        s.category_id = r.opt_text();
        s.supplier_id = r.opt_text();
        s.base_unit = r.text();
        s.stock_min = r.number();
        s.stock_max = r.opt_number();
        s.cost = r.number();
        s.price = r.number();
        s.active = r.integer();
        s.photo_path = r.opt_text();
        s.price_matrix = r.opt_text();
        s.barcode = r.opt_text();
        s.updated_at = r.text();
        s.suivi_stock = r.integer();
    });
}

Result<ClientSnapshot> read_client_snapshot(db::Stmt& st, std::string_view id, std::string_view commerce_id) {
    return read_one<ClientSnapshot>(st, {id, commerce_id}, [](RowCursor& r, ClientSnapshot& s) {
        s.name = r.text();
        s.phone = r.opt_text();
        s.email = r.opt_text();
        s.city = r.opt_text();
        s.group_name = r.text();
        s.credit_limit = r.number();
        s.note = r.opt_text();
        s.status = r.text();
        s.photo_path = r.opt_text();
        s.updated_at = r.text();
    });
}

Result<StockLevelSnapshot> read_stock_level_snapshot(db::Stmt& st, std::string_view id,
                                                     std::string_view commerce_id) {
    return read_one<StockLevelSnapshot>(st, {id, commerce_id},
                                        [](RowCursor& r, StockLevelSnapshot& s) { s.stock = r.number(); });
}

Result<AuditEntrySnapshot> read_audit_entry_snapshot(db::Stmt& st, std::string_view id,
                                                     std::string_view commerce_id) {
    return read_one<AuditEntrySnapshot>(st, {id, commerce_id}, [](RowCursor& r, AuditEntrySnapshot& s) {
        s.account_id = r.opt_text();
        s.account_name = r.text();
        s.action = r.text();
        s.detail = r.text();
        s.entity_ref = r.opt_text();
        s.amount = r.opt_number();
        s.created_at = r.text();
    });
}

Result<TreasuryAccountSnapshot> read_treasury_account_snapshot(db::Stmt& st, std::string_view id,
                                                               std::string_view commerce_id) {
    return read_one<TreasuryAccountSnapshot>(st, {id, commerce_id},
                                             [](RowCursor& r, TreasuryAccountSnapshot& s) {
                                                 s.title = r.text();
                                                 s.subtitle = r.opt_text();
                                                 s.type = r.text();
                                                 s.active = r.integer();
                                                 s.as_payment = r.integer();
                                                 s.note = r.opt_text();
                                                 s.deleted = r.integer();
                                                 s.photo_path = r.opt_text();
                                                 s.created_at = r.text();
                                                 s.updated_at = r.text();
                                             });
}

Result<TransferSnapshot> read_transfer_snapshot(db::Stmt& st, std::string_view id,
                                                std::string_view commerce_id) {
    return read_one<TransferSnapshot>(st, {id, commerce_id}, [](RowCursor& r, TransferSnapshot& s) {
        s.ref = r.opt_text();
        s.title = r.opt_text();
        s.from_account_id = r.text();
        s.to_account_id = r.text();
        s.amount = r.number();
        s.created_by = r.opt_text();
        s.created_at = r.text();
    });
}

Result<SupplierSnapshot> read_supplier_snapshot(db::Stmt& st, std::string_view id,
                                                std::string_view commerce_id) {
    return read_one<SupplierSnapshot>(st, {id, commerce_id}, [](RowCursor& r, SupplierSnapshot& s) {
        s.code = r.opt_text();
        s.name = r.text();
        s.phone = r.opt_text();
        s.email = r.opt_text();
        s.city = r.opt_text();
        s.category = r.opt_text();
        s.status = r.text();
        s.note = r.opt_text();
        s.photo_path = r.opt_text();
        s.updated_at = r.text();
    });
}

Result<InventorySessionSnapshot> read_inventory_session_snapshot(db::Stmt& st, std::string_view id,
                                                                 std::string_view commerce_id) {
    return read_one<InventorySessionSnapshot>(st, {id, commerce_id},
                                              [](RowCursor& r, InventorySessionSnapshot& s) {
                                                  s.title = r.text();
                                                  s.scope = r.text();
                                                  s.scope_value = r.opt_text();
                                                  s.blind_count = r.integer();
                                                  s.responsible_id = r.opt_text();
                                                  s.status = r.text();
                                                  s.created_at = r.text();
                                                  s.closed_at = r.opt_text();
                                              });
}

Result<AlertRuleSnapshot> read_alert_rule_snapshot(db::Stmt& st, std::string_view id,
                                                   std::string_view commerce_id) {
    return read_one<AlertRuleSnapshot>(st, {id, commerce_id}, [](RowCursor& r, AlertRuleSnapshot& s) {
        s.label = r.text();
        s.type = r.text();
        s.trigger_config = r.opt_text();
        s.severity = r.text();
        s.channels = r.text();
        s.active = r.integer();
    });
}

Result<AccountSnapshot> read_account_snapshot(db::Stmt& st, std::string_view id) {
    return read_one<AccountSnapshot>(st, {id}, [](RowCursor& r, AccountSnapshot& s) {
        s.phone = r.opt_text();
        s.email = r.opt_text();
        s.name = r.text();
        s.photo_path = r.opt_text();
        s.created_at = r.text();
        s.updated_at = r.text();
    });
}

Result<WorkstationSnapshot> read_workstation_snapshot(db::Stmt& st, std::string_view id,
                                                      std::string_view commerce_id) {
    return read_one<WorkstationSnapshot>(st, {id, commerce_id}, [](RowCursor& r, WorkstationSnapshot& s) {
        s.name = r.text();
        s.type = r.opt_text();
        s.os = r.opt_text();
        s.scanner = r.integer();
        s.printer = r.opt_text();
        s.drawer = r.integer();
        s.updated_at = r.text();
    });
}

Result<ExpenseSnapshot> read_expense_snapshot(db::Stmt& st, std::string_view id,
                                              std::string_view commerce_id) {
    return read_one<ExpenseSnapshot>(st, {id, commerce_id}, [](RowCursor& r, ExpenseSnapshot& s) {
        s.ref = r.text();
        s.label = r.text();
        s.beneficiary = r.opt_text();
        s.category = r.opt_text();
        s.amount = r.number();
        s.mode_label = r.opt_text();
        s.treasury_account_id = r.opt_text();
        s.status = r.text();
        s.recurring = r.integer();
        s.note = r.opt_text();
        s.created_by = r.opt_text();
        s.expense_date = r.opt_text();
        s.created_at = r.text();
        s.cash_session_id = r.opt_text();
    });
}

Result<std::string> query_last_sync_at(db::Stmt& st, std::string_view commerce_id) {
    struct Rec {
        std::string last_sync_at;
    };
    TV_TRY_ASSIGN(Rec rec,
                  read_one<Rec>(st, {commerce_id}, [](RowCursor& r, Rec& s) { s.last_sync_at = r.text(); }));
    return std::move(rec.last_sync_at);
}

// ------------------------------------------------------------------ child rows

Result<nlohmann::json> read_product_unit_snapshots(db::Stmt& st) {
    static constexpr ChildColumn kCols[] = {
        {"id", Kind::Text},
        {"name", Kind::Text},
        {"factor", Kind::Number},
        {"price", Kind::Number},
        {"ref_unit_id", Kind::OptText},
        {"barcode", Kind::OptText},
        {"sort_order", Kind::Integer},
    };
    return read_child_rows(st, kCols);
}

Result<nlohmann::json> read_product_variant_snapshots(db::Stmt& st) {
    static constexpr ChildColumn kCols[] = {
        {"id", Kind::Text},         {"value", Kind::Text},      {"stock", Kind::OptNumber},
        {"price", Kind::OptNumber}, {"barcode", Kind::OptText}, {"sort_order", Kind::Integer},
    };
    return read_child_rows(st, kCols);
}

Result<nlohmann::json> read_product_cell_code_snapshots(db::Stmt& st) {
    static constexpr ChildColumn kCols[] = {
        {"id", Kind::Text},
        {"unit", Kind::Text},
        {"variant", Kind::Text},
        {"barcode", Kind::Text},
    };
    return read_child_rows(st, kCols);
}

Result<nlohmann::json> read_variant_stock_snapshots(db::Stmt& st) {
    static constexpr ChildColumn kCols[] = {
        {"value", Kind::Text},
        {"stock", Kind::Number},
    };
    return read_child_rows(st, kCols);
}

Result<nlohmann::json> read_inventory_count_snapshots(db::Stmt& st) {
    static constexpr ChildColumn kCols[] = {
        {"id", Kind::Text},
        {"product_id", Kind::Text},
        {"product_variant_id", Kind::OptText},
        {"location", Kind::OptText},
        {"system_qty", Kind::OptNumber},
        {"counted_qty", Kind::OptNumber},
        {"variance", Kind::OptNumber},
        {"applied", Kind::Integer},
        {"counted_at", Kind::OptText},
    };
    return read_child_rows(st, kCols);
}

Result<nlohmann::json> read_purchase_item_snapshots(db::Stmt& st) {
    static constexpr ChildColumn kCols[] = {
        {"id", Kind::Text},          {"product_id", Kind::OptText}, {"product_name", Kind::Text},
        {"variant", Kind::OptText},  {"qty", Kind::Number},         {"unit_name", Kind::OptText},
        {"unit_cost", Kind::Number}, {"line_total", Kind::Number},
    };
    return read_child_rows(st, kCols);
}

Result<nlohmann::json> read_permission_override_snapshots(db::Stmt& st) {
    static constexpr ChildColumn kCols[] = {
        {"id", Kind::Text},        {"permission", Kind::Text}, {"granted", Kind::Integer},
        {"set_by", Kind::OptText}, {"set_at", Kind::Text},
    };
    return read_child_rows(st, kCols);
}

Result<nlohmann::json> read_quote_item_snapshots(db::Stmt& st) {
    static constexpr ChildColumn kCols[] = {
        {"id", Kind::Text},           {"product_id", Kind::OptText}, {"product_code", Kind::Text},
        {"product_name", Kind::Text}, {"variant", Kind::OptText},    {"unit_name", Kind::OptText},
        {"qty", Kind::Number},        {"unit_price", Kind::Number},  {"line_total", Kind::Number},
    };
    return read_child_rows(st, kCols);
}

}  // namespace tarveno::sync
