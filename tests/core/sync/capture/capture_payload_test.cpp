// Every kind of change record, written from rows set up with SQL and compared
// byte for byte with the payload that other devices of the commerce receive.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <set>

#include "core/cash/ledger.hpp"
#include "core/sync/capture/capture.hpp"
#include "core/sync/entity_types.hpp"
#include "core/sync/newest_writes.hpp"
#include "tests/core/sync/sync_fixture.hpp"

namespace tarveno {
namespace {

using testing::kDeviceId;
using testing::kNow;
using testing::SyncFixture;

// Fixes the exact bytes of the change records. Each case sets up rows with SQL, runs one capture
// or ledger call, and the loop at the end reads back the single record in sync_operations and
// compares its type, id, operation, time, device and payload. Where the call inserts a row with a
// random id, a query fetches that id and puts it into the expected text. The payload's keys are
// then compared with the column list of its entity type, so a column added to a list without a
// matching change here makes the test fail.
constexpr const char* kPaidAt = "2026-03-05T16:30:00.250+00:00";

// Rows that several cases build on.
constexpr const char* kProduct =
    "INSERT INTO products (id, commerce_id, code, name, base_unit, stock, stock_min, cost, price, "
    "updated_at) "
    "VALUES ('PRD-1', 'COM-1', 'P001', 'Riz 25kg', 'sac', 10, 0, 1200, 1500, '2026-03-01T08:00:00+00:00');";
// An open session whose closing columns are left out, so the payload shows them as null. The
// closing case adds an UPDATE to this text, and the handover, cash movement and expense cases add
// rows that point to CSS-1.
constexpr const char* kCashSession =
    "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at) VALUES "
    "('CSS-1', 'COM-1', 'CAISSE-0001', 'ACC-1', 'open', 50000, '2026-03-05T08:00:00+00:00');";
// The two accounts mirror each other: TRA-1 has a subtitle but no note or photo and is active,
// while TRA-2 has a note and a photo, no subtitle, and is deleted. Between them each of these
// columns is seen both filled and null or both 0 and 1. TRA-1 also has a balance of 250000, which
// must not appear in its payload.
constexpr const char* kTwoAccounts =
    "INSERT INTO treasury_accounts (id, commerce_id, title, subtitle, type, balance, active, as_payment, "
    "note, "
    "created_at, updated_at, photo_path, deleted) VALUES "
    "('TRA-1', 'COM-1', 'Orange Money', 'Compte marchand', 'mobile', 250000, 1, 1, NULL, "
    "'2026-02-01T09:00:00+00:00', '2026-03-05T14:07:09.123456700+00:00', NULL, 0), "
    "('TRA-2', 'COM-1', 'Banque', NULL, 'bank', 0, 0, 0, 'Compte courant', '2026-02-01T09:00:00+00:00', "
    "'2026-02-01T09:00:00+00:00', 'data:image/png;base64,AAAA', 1);";
// The credit limit is 0, not NULL, and has to arrive as 0.0: the two must stay distinct in the
// payload. The row has a created_at as well, which the client payload does not carry.
constexpr const char* kClient =
    "INSERT INTO clients (id, commerce_id, name, phone, email, city, group_name, credit_limit, note, "
    "photo_path, "
    "status, created_at, updated_at) VALUES ('CLI-1', 'COM-1', 'Mariama Bah', '620112233', NULL, 'Conakry', "
    "'Régulier', 0, NULL, NULL, 'Actif', '2026-03-05T14:07:09.123456700+00:00', "
    "'2026-03-05T14:07:09.123456700+00:00');";
// Both times use a space and no zone, unlike the other rows, and the supplier payload must carry
// that text unchanged. The product edit and the purchase also need this row as the supplier they
// refer to.
constexpr const char* kSupplier =
    "INSERT INTO suppliers (id, commerce_id, code, name, status, created_at, updated_at) VALUES "
    "('SUP-1', 'COM-1', NULL, 'Sodiaf', 'Actif', '2026-03-05 14:07:09', '2026-03-05 14:07:09');";
// updated_at is NULL on purpose: the membership payload then has to show the time given to the
// capture. The account ACC-1 and the commerce COM-1 come from the fixture.
constexpr const char* kMembership =
    "INSERT INTO memberships (id, account_id, commerce_id, role, mstatus, invited_by, joined_at, created_at, "
    "updated_at, web_access) VALUES ('MEM-1', 'ACC-1', 'COM-1', 'Propriétaire', 'Actif', NULL, "
    "'2026-01-01T08:00:00+00:00', '2026-01-01T08:00:00+00:00', NULL, 1);";

// One call and the one record expected from it. The entity type, entity id, operation and creation
// time are compared with columns of that record, outside the payload, since the id filed there is
// not always that of the row written: a stock movement is filed under its product and a treasury
// movement under its account.
struct PayloadCase {
    const char* name;
    // Runs before the capture in the same transaction. It is empty for calls that build the record
    // from the caller's values or that use only the fixture's rows.
    std::string setup;
    std::function<Status(db::Connection&)> capture;
    const char* entity_type;
    const char* entity_id;
    const char* operation;
    // The time of the record itself. It is usually the time passed as now, but a payment's record
    // takes the time of payment and an audit record the time of its line.
    const char* created_at;
    // No value means that the record must have no payload at all, as for a delete; this differs
    // from a payload holding null values.
    std::optional<std::string> payload;
    // A query whose text replaces "{ID}" in the expected payload (the random
    // id of a row that the capture itself inserts).
    const char* id_query = nullptr;
};

// Joins the shared rows with a case's own SQL, adding nothing between the parts, so each part must
// end its last statement with a semicolon. The order matters where one row refers to another: the
// supplier comes before the product that names it.
std::string cat(std::initializer_list<const char*> parts) {
    std::string out;
    for (const char* p : parts) out += p;
    return out;
}

// A payload's keys are exactly the captured keys of its column list, and so
// are those of each of its child rows; a row that guards against far dates
// may carry beside them what its write ranks after.
void expect_list_keys(const nlohmann::json& payload, const sync::RowShape& shape, bool guarded = false) {
    // Only the columns marked as captured count, so a list may describe columns that never travel
    // in a record.
    std::set<std::string> listed;
    for (const sync::Column& c : shape.columns()) {
        if (c.in(sync::kCaptured)) listed.insert(c.key);
    }
    // Sets are compared, so this check ignores the order of the keys; the byte comparison made by
    // the caller covers that.
    std::set<std::string> written;
    for (const auto& [key, value] : payload.items()) {
        // Without the guarded flag these two keys count like any other and make the sets differ.
        // With it they are allowed but not required: an account payload may carry written_after
        // beside its listed columns and still pass.
        if (!(guarded && (key == sync::kWrittenAfterKey || key == sync::kWrittenAfterRecordsKey)))
            written.insert(key);
    }
    // The table name in the message tells which level failed, since the same check also runs on
    // child rows.
    EXPECT_EQ(written, listed) << shape.table();
    for (const sync::Column& c : shape.columns()) {
        // Only columns that hold child rows are followed. A missing key is skipped because the
        // comparison above has already reported it, and reading it from a const JSON object is not
        // allowed.
        if (c.kind != sync::Kind::Rows || !payload.contains(c.key)) continue;
        // Every child is checked, not just the first, as each is written separately. An empty list
        // checks nothing. The guarded flag is not passed on, so a child row that carried the
        // written-after keys would fail.
        for (const nlohmann::json& child : payload[c.key]) expect_list_keys(child, *c.rows);
    }
}

// The expected texts share a few rules. Keys come in alphabetical order at each level, and a
// column without a value is written as null, not left out. Amounts and quantities are floating, so
// a stored 1200 becomes 1200.0, while flags and sort orders stay integers. Accented letters are
// not escaped, and a column that itself holds JSON text, such as price_matrix or close_breakdown,
// travels as a quoted string and not as nested JSON.
TEST(CapturePayload, EveryEntityTypeByteForByte) {
    // Captured by reference in the lambdas, so it must live as long as the table. Its text,
    // 2026-03-05T14:07:09.123456700+00:00, is spelled out in the payloads below.
    const std::string now = kNow;
    // The raw string pieces of one payload are adjacent literals that the compiler joins without
    // any separator, so where a line is cut has no effect on the expected bytes. Most cases have
    // no id query because their ids are set in the SQL or in the call.
    const PayloadCase cases[] = {
        {"product insert with units, variants and cell codes",
         "INSERT INTO products (id, commerce_id, code, name, category_id, supplier_id, base_unit, stock, "
         "stock_min, stock_max, cost, price, active, photo_path, price_matrix, barcode, updated_at, "
         "suivi_stock) "
         "VALUES ('PRD-1', 'COM-1', 'P001', 'Riz 25kg', NULL, NULL, 'sac', 10, 0, NULL, 1200, 1500, 1, NULL, "
         "'[{\"unit\":\"sac\",\"variant\":\"\",\"price\":1500}]', '6190000000011', "
         "'2026-03-05T14:07:09.123456700+00:00', 1);"
         "INSERT INTO product_units (id, product_id, name, factor, price, ref_unit_id, sort_order, barcode) "
         "VALUES ('UNI-1', 'PRD-1', 'carton', 12, 18000, NULL, 1, '6190000000028');"
         "INSERT INTO product_variants (id, product_id, value, stock, price, barcode, sort_order) VALUES "
         "('VAR-1', 'PRD-1', 'Rouge', 4, NULL, NULL, 0), ('VAR-2', 'PRD-1', 'Bleu', NULL, 1750.5, "
         "'6190000000035', 1);"
         "INSERT INTO product_cell_codes (id, product_id, unit_name, variant_value, barcode) VALUES "
         "('CEL-1', 'PRD-1', 'carton', 'Rouge', '6190000000042');",
         [&](db::Connection& c) { return sync::capture_product(c, "COM-1", "PRD-1", "insert", now); },
         "product", "PRD-1", "insert", kNow,
         R"({"active":1,"barcode":"6190000000011","base_unit":"sac","base_updated_at":null,"category_id":null,)"
         R"("cell_codes":[{"barcode":"6190000000042","id":"CEL-1","unit":"carton","variant":"Rouge"}],)"
         R"("code":"P001","cost":1200.0,"id":"PRD-1","name":"Riz 25kg","photo_path":null,"price":1500.0,)"
         R"("price_matrix":"[{\"unit\":\"sac\",\"variant\":\"\",\"price\":1500}]","stock_max":null,)"
         R"("stock_min":0.0,"suivi_stock":1,"supplier_id":null,"units":[{"barcode":"6190000000028",)"
         R"("factor":12.0,"id":"UNI-1","name":"carton","price":18000.0,"ref_unit_id":null,"sort_order":1}],)"
         R"("updated_at":"2026-03-05T14:07:09.123456700+00:00","variants":[{"barcode":null,"id":"VAR-1",)"
         R"("price":null,"sort_order":0,"stock":4.0,"value":"Rouge"},{"barcode":"6190000000035","id":"VAR-2",)"
         R"("price":1750.5,"sort_order":1,"stock":null,"value":"Bleu"}]})"},
        {"product edit without child rows carries its base timestamp",
         cat({"INSERT INTO categories (id, commerce_id, name, sort_order, updated_at) VALUES ('CAT-1', "
              "'COM-1', "
              "'Céréales', 0, '2026-03-01T08:00:00+00:00');",
              kSupplier,
              "INSERT INTO products (id, commerce_id, code, name, category_id, supplier_id, base_unit, "
              "stock, "
              "stock_min, stock_max, cost, price, active, photo_path, updated_at, suivi_stock) VALUES "
              "('PRD-2', 'COM-1', 'P002', 'Huile 5L', 'CAT-1', 'SUP-1', 'bidon', 3, 2.5, 50, 0, 85000, 0, "
              "'data:image/webp;base64,UklGR', '2026-03-05T14:07:09.123+00:00', 0);"}),
         [&](db::Connection& c) {
             // The last argument is the time of the version that the edit started from and becomes
             // base_updated_at. The insert case above leaves it out and expects null. The
             // payload's updated_at is a third time: it comes from the row, here with only three
             // decimals, and not from the capture's time.
             return sync::capture_product(c, "COM-1", "PRD-2", "update", now, "2026-03-04T10:00:00+00:00");
         },
         "product", "PRD-2", "update", kNow,
         R"({"active":0,"barcode":null,"base_unit":"bidon","base_updated_at":"2026-03-04T10:00:00+00:00",)"
         R"("category_id":"CAT-1","cell_codes":[],"code":"P002","cost":0.0,"id":"PRD-2","name":"Huile 5L",)"
         R"("photo_path":"data:image/webp;base64,UklGR","price":85000.0,"price_matrix":null,"stock_max":50.0,)"
         R"("stock_min":2.5,"suivi_stock":0,"supplier_id":"SUP-1","units":[],)"
         R"("updated_at":"2026-03-05T14:07:09.123+00:00","variants":[]})"},
        {"category",
         "INSERT INTO categories (id, commerce_id, name, sort_order, updated_at) VALUES ('CAT-1', 'COM-1', "
         "'Céréales', 0, '2026-03-05T14:07:09.123456700+00:00');",
         [&](db::Connection& c) { return sync::capture_category(c, "COM-1", "CAT-1", now); }, "category",
         "CAT-1", "upsert", kNow,
         R"({"id":"CAT-1","name":"Céréales","sort_order":0,"updated_at":"2026-03-05T14:07:09.123456700+00:00"})"},
        {"stock level keeps only variants with a stock, zero included",
         cat({kProduct,
              "UPDATE products SET stock = 7.5 WHERE id = 'PRD-1';"
              "INSERT INTO product_variants (id, product_id, value, stock, sort_order) VALUES "
              "('VAR-1', 'PRD-1', 'Rouge', 7.5, 0), ('VAR-2', 'PRD-1', 'Bleu', NULL, 1), "
              "('VAR-3', 'PRD-1', 'Vert', 0, 2);"}),
         [&](db::Connection& c) { return sync::capture_stock_level(c, "COM-1", "PRD-1", now); }, "stock_set",
         "PRD-1", "set", kNow,
         R"({"id":"PRD-1","stock":7.5,"variants":[{"stock":7.5,"value":"Rouge"},{"stock":0.0,"value":"Vert"}]})"},
        {"stock movement without variant or reference", kProduct,
         [&](db::Connection& c) {
             // The call inserts the stock_movements row itself and gives it a random id, which the
             // query below finds. That query names every value of the row, so it also checks that
             // what was stored agrees with what was sent. The record is filed under PRD-1, with
             // the movement as the only entry of a list.
             return sync::record_stock_movement(c, "COM-1", "PRD-1", std::nullopt, -3.0, "adjustment",
                                                std::nullopt, now);
         },
         "stock_adjustment", "PRD-1", "update", kNow,
         R"({"ref":null,"stock_movements":[{"id":"{ID}","kind":"adjustment","product_id":"PRD-1",)"
         R"("qty_delta":-3.0,"variant":null}]})",
         "SELECT id FROM stock_movements WHERE product_id = 'PRD-1' AND qty_delta = -3.0 AND ref IS NULL "
         "AND variant IS NULL AND kind = 'adjustment' AND created_at = "
         "'2026-03-05T14:07:09.123456700+00:00'"},
        {"stock movement of a counted variant", kProduct,
         [&](db::Connection& c) {
             // The setup has no variant row: the variant is passed and stored as the text Rouge,
             // and the call does not need the product to have it. The reference INV-1 stands once,
             // beside the list of movements, and not inside the movement.
             return sync::record_stock_movement(c, "COM-1", "PRD-1", "Rouge", 2.5, "inventory", "INV-1", now);
         },
         "stock_adjustment", "PRD-1", "update", kNow,
         R"({"ref":"INV-1","stock_movements":[{"id":"{ID}","kind":"inventory","product_id":"PRD-1",)"
         R"("qty_delta":2.5,"variant":"Rouge"}]})",
         "SELECT id FROM stock_movements WHERE variant = 'Rouge' AND ref = 'INV-1'"},
        {"closed inventory with all its counts",
         cat({kProduct,
              "INSERT INTO product_variants (id, product_id, value, stock, sort_order) VALUES "
              "('VAR-1', 'PRD-1', 'Rouge', 4, 0);"
              "INSERT INTO inventory_sessions (id, commerce_id, title, scope, scope_value, blind_count, "
              "responsible_id, status, created_at, closed_at) VALUES ('INV-1', 'COM-1', 'Inventaire mars', "
              "'category', 'Céréales', 1, NULL, 'closed', '2026-03-01T10:00:00+00:00', "
              "'2026-03-05T14:07:09.123456700+00:00');"
              "INSERT INTO inventory_counts (id, session_id, product_id, product_variant_id, location, "
              "system_qty, counted_qty, variance, applied, counted_at) VALUES "
              "('CNT-1', 'INV-1', 'PRD-1', NULL, NULL, 10, NULL, NULL, 0, NULL), "
              "('CNT-2', 'INV-1', 'PRD-1', 'VAR-1', 'Réserve', 4, 3.5, -0.5, 1, "
              "'2026-03-02T09:00:00+00:00');"}),
         [&](db::Connection& c) { return sync::capture_inventory_session(c, "COM-1", "INV-1", now); },
         "inventory", "INV-1", "insert", kNow,
         R"({"blind_count":1,"closed_at":"2026-03-05T14:07:09.123456700+00:00","counts":[{"applied":0,)"
         R"("counted_at":null,"counted_qty":null,"id":"CNT-1","location":null,"product_id":"PRD-1",)"
         R"("product_variant_id":null,"system_qty":10.0,"variance":null},{"applied":1,)"
         R"("counted_at":"2026-03-02T09:00:00+00:00","counted_qty":3.5,"id":"CNT-2","location":"Réserve",)"
         R"("product_id":"PRD-1","product_variant_id":"VAR-1","system_qty":4.0,"variance":-0.5}],)"
         R"("created_at":"2026-03-01T10:00:00+00:00","id":"INV-1","responsible_id":null,"scope":"category",)"
         R"("scope_value":"Céréales","status":"closed","title":"Inventaire mars"})"},
        {"attachment keeps the table's own time text",
         "INSERT INTO attachments (id, commerce_id, owner_type, owner_id, data_url, created_at) VALUES "
         "('ATT-1', 'COM-1', 'expense', 'EXP-1', 'data:image/png;base64,iVBORw0KGgo=', '2026-03-05 "
         "14:07:09');",
         [&](db::Connection& c) { return sync::capture_attachment(c, "COM-1", "ATT-1", now); }, "attachment",
         "ATT-1", "insert", kNow,
         R"({"created_at":"2026-03-05 14:07:09","data_url":"data:image/png;base64,iVBORw0KGgo=","id":"ATT-1",)"
         R"("owner_id":"EXP-1","owner_type":"expense"})"},
        {"opened cash session", kCashSession,
         [&](db::Connection& c) { return sync::capture_cash_session(c, "COM-1", "CSS-1", "insert", now); },
         "cash_session", "CSS-1", "insert", kNow,
         R"({"close_breakdown":null,"closed_at":null,"counted_cash":null,"device_id":null,)"
         R"("expected_cash":null,"gap":null,"id":"CSS-1","initial_fund":50000.0,)"
         R"("opened_at":"2026-03-05T08:00:00+00:00","ref":"CAISSE-0001","seller_id":"ACC-1","status":"open"})"},
        {"closed cash session carries its breakdown as a string",
         cat({kCashSession,
              "UPDATE cash_sessions SET status = 'closed', expected_cash = 80500, counted_cash = 80000, "
              "gap = -500, closed_at = '2026-03-05T14:07:09.123456700+00:00', "
              "close_breakdown = '{\"10000\":8}' WHERE id = 'CSS-1';"}),
         [&](db::Connection& c) { return sync::capture_cash_session(c, "COM-1", "CSS-1", "update", now); },
         "cash_session", "CSS-1", "update", kNow,
         R"({"close_breakdown":"{\"10000\":8}","closed_at":"2026-03-05T14:07:09.123456700+00:00",)"
         R"("counted_cash":80000.0,"device_id":null,"expected_cash":80500.0,"gap":-500.0,"id":"CSS-1",)"
         R"("initial_fund":50000.0,"opened_at":"2026-03-05T08:00:00+00:00","ref":"CAISSE-0001",)"
         R"("seller_id":"ACC-1","status":"closed"})"},
        {"pending cash handover",
         cat({kCashSession,
              "INSERT INTO cash_handovers (id, cash_session_id, seller_id, counted, expected, gap, status, "
              "created_at) VALUES ('HOV-1', 'CSS-1', 'ACC-1', 80000, 80500, -500, 'pending', "
              "'2026-03-05T14:07:09.123456700+00:00');"}),
         [&](db::Connection& c) { return sync::capture_cash_handover(c, "COM-1", "HOV-1", "insert", now); },
         "cash_handover", "HOV-1", "insert", kNow,
         R"({"cash_session_id":"CSS-1","counted":80000.0,"created_at":"2026-03-05T14:07:09.123456700+00:00",)"
         R"("expected":80500.0,"gap":-500.0,"id":"HOV-1","received":null,"seller_id":"ACC-1",)"
         R"("status":"pending","validated_at":null,"validated_by":null,"validation_gap":null})"},
        {"validated cash handover",
         cat({kCashSession,
              "INSERT INTO cash_handovers (id, cash_session_id, seller_id, counted, expected, gap, status, "
              "validated_by, validated_at, created_at, received, validation_gap) VALUES ('HOV-1', 'CSS-1', "
              "NULL, 80000, 80500, -500, 'validated', 'ACC-1', '2026-03-06T09:00:00+00:00', "
              "'2026-03-05T14:07:09.123456700+00:00', 79999.5, -0.5);"}),
         [&](db::Connection& c) { return sync::capture_cash_handover(c, "COM-1", "HOV-1", "update", now); },
         "cash_handover", "HOV-1", "update", kNow,
         R"({"cash_session_id":"CSS-1","counted":80000.0,"created_at":"2026-03-05T14:07:09.123456700+00:00",)"
         R"("expected":80500.0,"gap":-500.0,"id":"HOV-1","received":79999.5,"seller_id":null,)"
         R"("status":"validated","validated_at":"2026-03-06T09:00:00+00:00","validated_by":"ACC-1",)"
         R"("validation_gap":-0.5})"},
        {"cash movement of the initial fund",
         cat({kCashSession,
              "INSERT INTO cash_movements (id, cash_session_id, commerce_id, ref, type, detail, mode_label, "
              "treasury_account_id, amount, seller_id, created_at, root_type, root_id) VALUES ('CMV-1', "
              "'CSS-1', 'COM-1', NULL, 'Fond initial', 'Espèces présentes dans le tiroir à l''ouverture', "
              "NULL, NULL, 50000, 'ACC-1', '2026-03-05T14:07:09.123456700+00:00', 'cash_session', "
              "'CSS-1');"}),
         [&](db::Connection& c) { return sync::capture_cash_movement(c, "COM-1", "CMV-1", now); },
         "cash_movement", "CMV-1", "insert", kNow,
         R"({"amount":50000.0,"cash_session_id":"CSS-1","created_at":"2026-03-05T14:07:09.123456700+00:00",)"
         R"("detail":"Espèces présentes dans le tiroir à l'ouverture","id":"CMV-1","mode_label":null,)"
         R"("ref":null,"root_id":"CSS-1","root_type":"cash_session","seller_id":"ACC-1",)"
         R"("treasury_account_id":null,"type":"Fond initial"})"},
        {"treasury account without its balance", kTwoAccounts,
         [&](db::Connection& c) { return sync::capture_treasury_account(c, "COM-1", "TRA-1", now); },
         "treasury_account", "TRA-1", "upsert", kNow,
         R"({"active":1,"as_payment":1,"created_at":"2026-02-01T09:00:00+00:00","deleted":0,"id":"TRA-1",)"
         R"("note":null,"photo_path":null,"subtitle":"Compte marchand","title":"Orange Money","type":"mobile",)"
         R"("updated_at":"2026-03-05T14:07:09.123456700+00:00"})"},
        {"deleted treasury account", kTwoAccounts,
         [&](db::Connection& c) { return sync::capture_treasury_account(c, "COM-1", "TRA-2", now); },
         "treasury_account", "TRA-2", "upsert", kNow,
         R"({"active":0,"as_payment":0,"created_at":"2026-02-01T09:00:00+00:00","deleted":1,"id":"TRA-2",)"
         R"("note":"Compte courant","photo_path":"data:image/png;base64,AAAA","subtitle":null,"title":"Banque",)"
         R"("type":"bank","updated_at":"2026-02-01T09:00:00+00:00"})"},
        {"treasury movement of a transfer, keyed by its account", kTwoAccounts,
         [&](db::Connection& c) {
             // No id is passed, so the movement gets a random one. The root is passed explicitly
             // as the transfer TRF-1, and the call succeeds although the setup has no such
             // transfer. The record's entity id is the account TRA-1, so two movements of one
             // account share an entity id and differ only by the id in the payload.
             return ledger::post_to_account(c, "COM-1",
                                            {.account_id = "TRA-1",
                                             .amount = -100.0,
                                             .kind = "transfer_out",
                                             .root = sync::MovementRoot{"transfer", "TRF-1"},
                                             .label = "Orange Money → Banque",
                                             .created_by = "ACC-1",
                                             .created_by_name = "Awa Diallo",
                                             .balance = ledger::BalanceChange::already_counted},
                                            now);
         },
         "treasury_movement", "TRA-1", "update", kNow,
         R"({"treasury_movements":[{"account_id":"TRA-1","amount":-100.0,"created_by":"ACC-1",)"
         R"("created_by_name":"Awa Diallo","id":"{ID}","kind":"transfer_out","label":"Orange Money → Banque",)"
         R"("root_id":"TRF-1","root_type":"transfer"}]})",
         "SELECT id FROM treasury_movements WHERE kind = 'transfer_out' AND amount = -100.0 AND "
         "label = 'Orange Money → Banque' AND created_by = 'ACC-1' AND created_by_name = 'Awa Diallo' AND "
         "root_type = 'transfer' AND root_id = 'TRF-1' AND created_at = "
         "'2026-03-05T14:07:09.123456700+00:00'"},
        {"manual treasury movement is its own root", kTwoAccounts,
         [&](db::Connection& c) {
             // Here the caller chooses the id and gives no root, so the movement becomes its own
             // root: root_id repeats TMV-HOV-HOV-1 and root_type is manual. With a known id there
             // is nothing to look up, hence no id query. The label and the creator are not given
             // and are written as null.
             return ledger::post_to_account(c, "COM-1",
                                            {.id = "TMV-HOV-HOV-1",
                                             .account_id = "TRA-2",
                                             .amount = 1500.0,
                                             .kind = "deposit",
                                             .balance = ledger::BalanceChange::already_counted},
                                            now);
         },
         "treasury_movement", "TRA-2", "update", kNow,
         R"({"treasury_movements":[{"account_id":"TRA-2","amount":1500.0,"created_by":null,)"
         R"("created_by_name":null,"id":"TMV-HOV-HOV-1","kind":"deposit","label":null,)"
         R"("root_id":"TMV-HOV-HOV-1","root_type":"manual"}]})"},
        {"transfer",
         cat({kTwoAccounts,
              "INSERT INTO treasury_transfers (id, commerce_id, ref, title, from_account_id, to_account_id, "
              "amount, created_by, created_at) VALUES ('TRF-1', 'COM-1', NULL, 'Dépôt', 'TRA-1', 'TRA-2', "
              "100, "
              "'ACC-1', '2026-03-05T14:07:09.123456700+00:00');"}),
         [&](db::Connection& c) { return sync::capture_treasury_transfer(c, "COM-1", "TRF-1", now); },
         "transfer", "TRF-1", "insert", kNow,
         R"({"amount":100.0,"created_at":"2026-03-05T14:07:09.123456700+00:00","created_by":"ACC-1",)"
         R"("from_account_id":"TRA-1","id":"TRF-1","ref":null,"title":"Dépôt","to_account_id":"TRA-2"})"},
        {"client with a credit limit of 0", kClient,
         [&](db::Connection& c) { return sync::capture_client(c, "COM-1", "CLI-1", "insert", now); },
         "client", "CLI-1", "insert", kNow,
         R"({"city":"Conakry","credit_limit":0.0,"email":null,"group_name":"Régulier","id":"CLI-1",)"
         R"("name":"Mariama Bah","note":null,"phone":"620112233","photo_path":null,"status":"Actif",)"
         R"("updated_at":"2026-03-05T14:07:09.123456700+00:00"})"},
        {"customer credit from the caller's values", "",
         [&](db::Connection& c) {
             // The setup is empty, so the payload can only come from these values. A newly opened
             // balance has nothing paid: from initial 25000 the capture writes paid 0.0 and
             // remaining 25000.0. The row description passed as second argument decides the names,
             // here client_id and sale_id, and the first status, Crédit. The due date is not given
             // and becomes null.
             return sync::capture_opened_balance(c, sync::kCustomerCreditRows,
                                                 {.commerce_id = "COM-1",
                                                  .id = "CRE-1",
                                                  .party_id = "CLI-1",
                                                  .document_id = "SAL-1",
                                                  .initial = 25000.0,
                                                  .now = now});
         },
         "customer_credit", "CRE-1", "insert", kNow,
         R"({"client_id":"CLI-1","created_at":"2026-03-05T14:07:09.123456700+00:00","due_date":null,)"
         R"("id":"CRE-1","initial":25000.0,"paid":0.0,"remaining":25000.0,"sale_id":"SAL-1","status":"Crédit"})"},
        {"credit payment stamped with its payment time", "",
         [&](db::Connection& c) {
             // Nothing is read from the tables: neither the credit CRE-1 nor the payment has a
             // row. paid_at serves twice, in the payload and as the time of the record, which is
             // why this case expects kPaidAt where most expect kNow. No treasury account is given,
             // so it is written as null.
             return sync::capture_balance_payment(c, sync::kCustomerCreditRows,
                                                  {.commerce_id = "COM-1",
                                                   .balance_id = "CRE-1",
                                                   .id = "CRP-1",
                                                   .amount = 5000.0,
                                                   .mode_label = "Espèces",
                                                   .paid_by = "ACC-1",
                                                   .ref = "VTE-0001",
                                                   .paid_at = kPaidAt});
         },
         "credit_payment", "CRP-1", "insert", kPaidAt,
         R"({"amount":5000.0,"credit_id":"CRE-1","id":"CRP-1","mode_label":"Espèces",)"
         R"("paid_at":"2026-03-05T16:30:00.250+00:00","paid_by":"ACC-1","ref":"VTE-0001",)"
         R"("treasury_account_id":null})"},
        {"customer advance used by a sale",
         cat({kClient,
              "INSERT INTO customer_advances (id, commerce_id, client_id, amount, kind, ref_id, created_at) "
              "VALUES ('ADV-1', 'COM-1', 'CLI-1', -2000, 'vente', 'SAL-1', "
              "'2026-03-05T14:07:09.123456700+00:00');"}),
         [&](db::Connection& c) { return sync::capture_customer_advance(c, "COM-1", "ADV-1", now); },
         "customer_advance", "ADV-1", "insert", kNow,
         R"({"amount":-2000.0,"client_id":"CLI-1","created_at":"2026-03-05T14:07:09.123456700+00:00",)"
         R"("id":"ADV-1","kind":"vente","ref_id":"SAL-1"})"},
        {"supplier created with the table's default times", kSupplier,
         [&](db::Connection& c) { return sync::capture_supplier(c, "COM-1", "SUP-1", "insert", now); },
         "supplier", "SUP-1", "insert", kNow,
         R"({"category":null,"city":null,"code":null,"email":null,"id":"SUP-1","name":"Sodiaf","note":null,)"
         R"("phone":null,"photo_path":null,"status":"Actif","updated_at":"2026-03-05 14:07:09"})"},
        {"purchase with its lines",
         cat({kSupplier, kProduct,
              "INSERT INTO purchases (id, commerce_id, ref, supplier_id, ordered_by, state, mode_label, "
              "amount, "
              "paid, remaining, ordered_at, received_at, note, treasury_account_id, idempotency_key) VALUES "
              "('ACH-1', 'COM-1', 'ACH-0001', 'SUP-1', 'ACC-1', 'Reçu', 'Crédit fournisseur', 30000, 0, "
              "30000, '2026-03-05T14:07:09.123456700+00:00', '2026-03-05T14:07:09.123456700+00:00', NULL, "
              "NULL, 'idem-42');"
              "INSERT INTO purchase_items (id, purchase_id, product_id, product_name, variant, qty, "
              "unit_name, "
              "unit_cost, line_total) VALUES ('PIT-1', 'ACH-1', 'PRD-1', 'Riz 25kg', NULL, 2, 'sac', 15000, "
              "30000), ('PIT-2', 'ACH-1', NULL, 'Divers', 'Rouge', 1.5, NULL, 0, 0);"}),
         [&](db::Connection& c) { return sync::capture_purchase(c, "COM-1", "ACH-1", now); }, "purchase",
         "ACH-1", "upsert", kNow,
         R"({"amount":30000.0,"id":"ACH-1","idempotency_key":"idem-42","items":[{"id":"PIT-1",)"
         R"("line_total":30000.0,"product_id":"PRD-1","product_name":"Riz 25kg","qty":2.0,"unit_cost":15000.0,)"
         R"("unit_name":"sac","variant":null},{"id":"PIT-2","line_total":0.0,"product_id":null,)"
         R"("product_name":"Divers","qty":1.5,"unit_cost":0.0,"unit_name":null,"variant":"Rouge"}],)"
         R"("mode_label":"Crédit fournisseur","note":null,"ordered_at":"2026-03-05T14:07:09.123456700+00:00",)"
         R"("ordered_by":"ACC-1","paid":0.0,"received_at":"2026-03-05T14:07:09.123456700+00:00",)"
         R"("ref":"ACH-0001","remaining":30000.0,"state":"Reçu","supplier_id":"SUP-1",)"
         R"("treasury_account_id":null})"},
        {"supplier debt from the caller's values", "",
         [&](db::Connection& c) {
             // The same function as for the customer credit, with the other row description: the
             // party becomes supplier_id, the document becomes purchase_id and the first status is
             // Ouverte. This case gives a due date, which the credit case leaves out, so both
             // forms are covered.
             return sync::capture_opened_balance(c, sync::kSupplierDebtRows,
                                                 {.commerce_id = "COM-1",
                                                  .id = "DEB-1",
                                                  .party_id = "SUP-1",
                                                  .document_id = "ACH-1",
                                                  .initial = 30000.0,
                                                  .due_date = "2026-04-01",
                                                  .now = now});
         },
         "supplier_debt", "DEB-1", "insert", kNow,
         R"({"created_at":"2026-03-05T14:07:09.123456700+00:00","due_date":"2026-04-01","id":"DEB-1",)"
         R"("initial":30000.0,"paid":0.0,"purchase_id":"ACH-1","remaining":30000.0,"status":"Ouverte",)"
         R"("supplier_id":"SUP-1"})"},
        {"debt payment stamped with its payment time", "",
         [&](db::Connection& c) {
             // The counterpart of the credit payment, with the optional values swapped: the
             // treasury account is given and the reference is not. The key that names the balance
             // is debt_id here and credit_id there, both filled from balance_id.
             return sync::capture_balance_payment(c, sync::kSupplierDebtRows,
                                                  {.commerce_id = "COM-1",
                                                   .balance_id = "DEB-1",
                                                   .id = "DPY-1",
                                                   .amount = 10000.0,
                                                   .mode_label = "Orange Money",
                                                   .treasury_account_id = "TRA-1",
                                                   .paid_by = "ACC-1",
                                                   .paid_at = kPaidAt});
         },
         "debt_payment", "DPY-1", "insert", kPaidAt,
         R"({"amount":10000.0,"debt_id":"DEB-1","id":"DPY-1","mode_label":"Orange Money",)"
         R"("paid_at":"2026-03-05T16:30:00.250+00:00","paid_by":"ACC-1","ref":null,)"
         R"("treasury_account_id":"TRA-1"})"},
        {"commerce with the time it writes", "",
         [&](db::Connection& c) { return sync::capture_commerce(c, "COM-1", now); }, "commerce", "COM-1",
         "upsert", kNow,
         R"({"city":null,"color":"#d2592f","country_code":"GN","created_at":"2026-01-01T08:00:00+00:00",)"
         R"("currency":"GNF","deleted":0,"email":null,"id":"COM-1","initials":"BA","join_code":"K7P2QX",)"
         R"("name":"Boutique Awa","phone":null,"photo_path":null,"short_name":null,"type":null,)"
         R"("updated_at":"2026-03-05T14:07:09.123456700+00:00"})"},
        {"setting with a null value, keyed by its key",
         "INSERT INTO settings (key, commerce_id, value, updated_at) VALUES ('ticket_footer', 'COM-1', NULL, "
         "'2026-03-05T14:07:09.123456700+00:00');",
         [&](db::Connection& c) { return sync::capture_setting(c, "COM-1", "ticket_footer", now); },
         "setting", "ticket_footer", "upsert", kNow,
         R"({"key":"ticket_footer","updated_at":"2026-03-05T14:07:09.123456700+00:00","value":null})"},
        {"alert rule with its JSON texts as strings",
         "INSERT INTO alert_rules (id, commerce_id, label, type, trigger_config, severity, channels, active) "
         "VALUES ('ALR-1', 'COM-1', 'Stock bas', 'stock_low', '{\"threshold\":5}', 'Attention', "
         "'{\"inapp\":true}', 1);",
         [&](db::Connection& c) { return sync::capture_alert_rule(c, "COM-1", "ALR-1", now); }, "alert_rule",
         "ALR-1", "upsert", kNow,
         R"({"active":1,"channels":"{\"inapp\":true}","id":"ALR-1","label":"Stock bas","severity":"Attention",)"
         R"("trigger_config":"{\"threshold\":5}","type":"stock_low"})"},
        {"audit line stamped with its own time",
         "INSERT INTO audit_log (id, commerce_id, account_id, account_name, action, detail, entity_ref, "
         "amount, "
         "created_at) VALUES ('AUD-1', 'COM-1', 'ACC-1', 'Awa Diallo', 'sale', 'Vente VTE-0001', 'VTE-0001', "
         "1500, '2026-03-05T14:07:09Z');",
         [&](db::Connection& c) {
             // The time is passed separately from the row and must become the record's own time.
             // It is in whole seconds with a Z, unlike kNow, so a capture that stamped the record
             // with another clock would fail the comparison.
             return sync::capture_audit_entry(c, "COM-1", "AUD-1", "2026-03-05T14:07:09Z");
         },
         "audit", "AUD-1", "insert", "2026-03-05T14:07:09Z",
         R"({"account_id":"ACC-1","account_name":"Awa Diallo","action":"sale","amount":1500.0,)"
         R"("created_at":"2026-03-05T14:07:09Z","detail":"Vente VTE-0001","entity_ref":"VTE-0001","id":"AUD-1"})"},
        {"audit line of the cloud attachment",
         "INSERT INTO audit_log (id, commerce_id, account_id, account_name, action, detail, created_at) "
         "VALUES "
         "('AUD-2', 'COM-1', '', 'Système', 'cloud_attach', 'Rattachement cloud', '2026-03-05T14:07:09Z');",
         [&](db::Connection& c) {
             // A line that the system wrote and no person. Its amount and entity reference are not
             // set in the SQL and arrive as null, while the account name Système is kept as
             // stored.
             return sync::capture_audit_entry(c, "COM-1", "AUD-2", "2026-03-05T14:07:09Z");
         },
         "audit", "AUD-2", "insert", "2026-03-05T14:07:09Z",
         R"({"account_id":"","account_name":"Système","action":"cloud_attach","amount":null,)"
         R"("created_at":"2026-03-05T14:07:09Z","detail":"Rattachement cloud","entity_ref":null,"id":"AUD-2"})"},
        {"account without password or PIN data, ranking after the account's own date", "",
         [&](db::Connection& c) { return sync::capture_account(c, "COM-1", "ACC-1", now); }, "account",
         "ACC-1", "upsert", kNow,
         R"({"created_at":"2026-01-01T08:00:00+00:00","email":null,"id":"ACC-1","name":"Awa Diallo",)"
         R"("phone":"620000001","photo_path":null,"updated_at":"2026-01-01T08:00:00+00:00",)"
         R"("written_after":"2026-01-01T08:00:00+00:00"})"},
        {"membership without updated_at takes the capture's time", kMembership,
         [&](db::Connection& c) { return sync::capture_membership(c, "COM-1", "MEM-1", now); }, "membership",
         "MEM-1", "upsert", kNow,
         R"({"account_id":"ACC-1","commerce_id":"COM-1","created_at":"2026-01-01T08:00:00+00:00","id":"MEM-1",)"
         R"("invited_by":null,"joined_at":"2026-01-01T08:00:00+00:00","mstatus":"Actif","role":"Propriétaire",)"
         R"("updated_at":"2026-03-05T14:07:09.123456700+00:00","web_access":1})"},
        {"every permission override of the membership",
         cat({kMembership,
              "INSERT INTO membership_permissions (id, membership_id, permission, granted, set_by, set_at) "
              "VALUES ('MPE-1', 'MEM-1', 'annuler_vente', 1, NULL, '2026-03-01T08:00:00+00:00'), "
              "('MPE-2', 'MEM-1', 'gerer_stock', 0, 'ACC-1', '2026-03-05T14:07:09.123456700+00:00');"}),
         [&](db::Connection& c) { return sync::capture_membership_permissions(c, "COM-1", "MEM-1", now); },
         "membership_perms", "MEM-1", "replace", kNow,
         R"({"membership_id":"MEM-1","perms":[{"granted":1,"id":"MPE-1","permission":"annuler_vente",)"
         R"("set_at":"2026-03-01T08:00:00+00:00","set_by":null},{"granted":0,"id":"MPE-2",)"
         R"("permission":"gerer_stock","set_at":"2026-03-05T14:07:09.123456700+00:00","set_by":"ACC-1"}]})"},
        {"membership without overrides", kMembership,
         [&](db::Connection& c) { return sync::capture_membership_permissions(c, "COM-1", "MEM-1", now); },
         "membership_perms", "MEM-1", "replace", kNow, R"({"membership_id":"MEM-1","perms":[]})"},
        {"workstation",
         "INSERT INTO postes (id, commerce_id, name, type, os, scanner, printer, drawer, status, created_at, "
         "updated_at) VALUES ('POS-1', 'COM-1', 'Caisse 1', 'desktop', NULL, 1, NULL, 0, 'offline', "
         "'2026-03-05T14:07:09.123456700+00:00', '2026-03-05T14:07:09.123456700+00:00');",
         [&](db::Connection& c) { return sync::capture_workstation(c, "COM-1", "POS-1", now); }, "poste",
         "POS-1", "upsert", kNow,
         R"({"drawer":0,"id":"POS-1","name":"Caisse 1","os":null,"printer":null,"scanner":1,"type":"desktop",)"
         R"("updated_at":"2026-03-05T14:07:09.123456700+00:00"})"},
        {"quote with its lines and the capture's time",
         cat({kProduct,
              "INSERT INTO quotes (id, commerce_id, ref, client_id, client_name, client_phone, seller_id, "
              "statut, "
              "currency, subtotal, discount, total, notes, valid_until, converted_sale_id, deleted, "
              "created_at, "
              "updated_at) VALUES ('DEV-1', 'COM-1', 'DEV-0001', NULL, 'Client comptoir', NULL, 'ACC-1', "
              "'brouillon', 'GNF', 3000, 0, 3000, NULL, NULL, NULL, 0, '2026-03-05T10:00:00+00:00', "
              "'2026-03-05T10:00:00+00:00');"
              "INSERT INTO quote_items (id, quote_id, product_id, product_code, product_name, variant, "
              "unit_name, "
              "qty, unit_price, line_total) VALUES ('QIT-1', 'DEV-1', 'PRD-1', 'P001', 'Riz 25kg', 'Rouge', "
              "NULL, 2, 1500, 3000);"}),
         [&](db::Connection& c) { return sync::capture_quote(c, "COM-1", "DEV-1", now); }, "quote", "DEV-1",
         "upsert", kNow,
         R"({"client_id":null,"client_name":"Client comptoir","client_phone":null,"converted_sale_id":null,)"
         R"("created_at":"2026-03-05T10:00:00+00:00","currency":"GNF","deleted":0,"discount":0.0,"id":"DEV-1",)"
         R"("items":[{"id":"QIT-1","line_total":3000.0,"product_code":"P001","product_id":"PRD-1",)"
         R"("product_name":"Riz 25kg","qty":2.0,"unit_name":null,"unit_price":1500.0,"variant":"Rouge"}],)"
         R"("notes":null,"ref":"DEV-0001","seller_id":"ACC-1","statut":"brouillon","subtotal":3000.0,)"
         R"("total":3000.0,"updated_at":"2026-03-05T14:07:09.123456700+00:00","valid_until":null})"},
        {"expense paid from the cash session",
         cat({kCashSession,
              "INSERT INTO expenses (id, commerce_id, ref, label, beneficiary, category, amount, mode_label, "
              "treasury_account_id, status, recurring, note, created_by, expense_date, created_at, "
              "idempotency_key, cash_session_id) VALUES ('EXP-1', 'COM-1', 'DEP-0001', 'Loyer mars', "
              "'SCI Kaloum', 'Loyer', 1500000, 'Comptant', NULL, 'Validée', 1, NULL, 'ACC-1', '2026-03-05', "
              "'2026-03-05T14:07:09.123456700+00:00', 'idem-7', 'CSS-1');"}),
         [&](db::Connection& c) { return sync::capture_expense(c, "COM-1", "EXP-1", now); }, "expense",
         "EXP-1", "insert", kNow,
         R"({"amount":1500000.0,"beneficiary":"SCI Kaloum","cash_session_id":"CSS-1","category":"Loyer",)"
         R"("created_at":"2026-03-05T14:07:09.123456700+00:00","created_by":"ACC-1","expense_date":"2026-03-05",)"
         R"("id":"EXP-1","label":"Loyer mars","mode_label":"Comptant","note":null,"recurring":1,)"
         R"("ref":"DEP-0001","status":"Validée","treasury_account_id":null})"},
        {"delete record has no payload", "",
         [&](db::Connection& c) { return sync::capture_delete(c, "COM-1", "membership", "MEM-9", now); },
         "membership", "MEM-9", "delete", kNow, std::nullopt},
        {"cleared due date", "",
         [&](db::Connection& c) {
             // Clearing a date is sent as a due_date key holding null, not as a missing key, so a
             // reader can tell a cleared date from a payload that says nothing of it. The record
             // has the type and id of the credit, with its own operation, due_date. No row for
             // CRE-1 is set up or needed.
             return sync::capture_due_date(c, "COM-1", "customer_credit", "CRE-1", std::nullopt, now);
         },
         "customer_credit", "CRE-1", "due_date", kNow, R"({"due_date":null,"id":"CRE-1"})"},
        {"new due date", "",
         [&](db::Connection& c) {
             // The same call for a debt, now with a date. The payload holds only the date and the
             // id, and that is why the loop below leaves due_date records out of the check against
             // the full column list.
             return sync::capture_due_date(c, "COM-1", "supplier_debt", "DEB-1", "2026-04-30", now);
         },
         "supplier_debt", "DEB-1", "due_date", kNow, R"({"due_date":"2026-04-30","id":"DEB-1"})"},
    };

    // Shared by the whole table, so the cases depend on the rollback at the end of each iteration:
    // many reuse PRD-1, CSS-1 or TRA-1, and the record count would otherwise grow with each case.
    SyncFixture fx;
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in a transaction that is rolled back afterwards.
        auto txn = db::Txn::begin(fx.conn());
        // ASSERT leaves the whole test, so a failure here or at the checks below also skips the
        // cases that follow; the trace above names the case that stopped it.
        ASSERT_TRUE(txn) << txn.error().text;
        if (!c.setup.empty()) {
            ASSERT_NO_THROW(fx.exec(c.setup));
        }
        // Runs inside the open transaction, so calls that make their own changes atomic have to
        // work nested in a caller's transaction as well.
        auto r = c.capture(fx.conn());
        ASSERT_TRUE(r) << fmt_core_error(r.error());

        // Read before the transaction ends, because the record disappears with it.
        auto ops = fx.all_ops();
        // Exactly one record, also for a product with units, variants and codes or a purchase with
        // two lines: child rows travel inside their parent's payload and get no records of their
        // own. The check also guards the access to the first element.
        ASSERT_EQ(ops.size(), 1u);
        const sync::PendingOp& op = ops[0];
        // The four characters of SYN- and 32 more. The rest of the id is random, so only its
        // length and its prefix can be checked.
        EXPECT_EQ(op.id.size(), 36u);
        EXPECT_EQ(op.id.rfind("SYN-", 0), 0u);
        // Every capture in the table is asked for under COM-1, so this is constant here; refusal
        // under another commerce is tested with the failures.
        EXPECT_EQ(op.commerce_id, "COM-1");
        EXPECT_EQ(op.entity_type, c.entity_type);
        EXPECT_EQ(op.entity_id, c.entity_id);
        EXPECT_EQ(op.operation, c.operation);
        EXPECT_EQ(op.created_at, c.created_at);
        // The device id is not passed to the captures; it comes from the fixture's sync_state row,
        // and every record has to carry it.
        EXPECT_EQ(op.origin_device, std::optional<std::string>(kDeviceId));
        // A copy, because the cases are const and the placeholder is replaced in the text.
        std::optional<std::string> expected = c.payload;
        // Both conditions are needed: a delete has no payload to edit, and most payloads have no
        // placeholder. A case that gives an id query must have {ID} in its payload, otherwise the
        // position found is past the end and replace throws.
        if (expected && c.id_query) {
            // The query has to run after the capture, which creates the row, and before the
            // rollback removes it.
            std::string id = fx.text(c.id_query);
            // Four is the length of {ID}. Only the first occurrence is replaced, so a payload that
            // repeated the random id would need more than this.
            expected->replace(expected->find("{ID}"), 4, id);
        }
        // Compares the optionals themselves, so a missing payload equals only an expected missing
        // payload, and an empty JSON object would not pass for a delete.
        EXPECT_EQ(op.payload, expected);
        const sync::EntityType* type = sync::find_entity_type(op.entity_type);
        // The key check needs a known entity type with a column list and a payload to parse. Types
        // without such a list are skipped, as are deletes, and due_date records, which use the
        // type of a full balance but carry two keys only. For those the byte comparison above is
        // the whole check.
        if (type && type->row && op.payload && op.operation != "due_date") {
            // The type's own far_ahead_guard flag decides whether the written-after keys are
            // tolerated, so a type without the guard that began to send them would fail here.
            expect_list_keys(nlohmann::json::parse(*op.payload), type->row(), type->far_ahead_guard);
        }
    }
}

}  // namespace
}  // namespace tarveno
