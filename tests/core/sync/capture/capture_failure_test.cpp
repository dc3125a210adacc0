// Captures that cannot read their row append nothing and report a database
// error; a write and its change record are kept or dropped together.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/log.hpp"
#include "core/cash/ledger.hpp"
#include "core/sync/capture/capture.hpp"
#include "core/sync/snapshot.hpp"
#include "tests/core/sync/sync_fixture.hpp"

namespace tarveno {
namespace {

using testing::kNow;
using testing::SyncFixture;

// Forces captures to fail and checks what they leave behind. A failure comes either from the row
// (missing, filed under another commerce, or holding a value of the wrong type) or from the device
// id, which a test takes away by emptying sync_state. After each failure the tests read
// sync_operations, and where a row was to be written as well, that row too: both must be as
// before, alone or inside a caller's transaction. The audit entry differs, because its line stays
// and the failure is logged and stored beside it. The last test covers captures asked for under
// the wrong commerce.
constexpr const char* kProductCom2 =
    "INSERT INTO products (id, commerce_id, code, name, updated_at) VALUES ('PRD-9', 'COM-2', 'X', 'Clou', "
    "'2026-03-01T08:00:00+00:00');";
// A product of COM-1 for the cases that need a parent row: the unit with a bad factor, and the
// stock movement and product captures made without a device id.
constexpr const char* kProduct =
    "INSERT INTO products (id, commerce_id, code, name, updated_at) VALUES ('PRD-1', 'COM-1', 'P001', 'Riz', "
    "'2026-03-01T08:00:00+00:00');";

// One way to make a capture fail. The setup SQL and the capture run in the same transaction, so
// the capture sees rows that are never committed.
struct FailureCase {
    const char* name;
    // May hold several statements; an empty text means that the case needs no rows and nothing is
    // executed.
    std::string setup;
    std::function<Status(db::Connection&)> capture;
    int sqlite_code;        // expected code of the database error
    const char* text_part;  // a part of the error text, or null
};

// The cases fall into two groups. Rows that are missing or belong to another commerce give
// kNoRowCode. Rows that are found but hold an unreadable value give code 20 and a text naming the
// problem. SQLite keeps a value that does not fit its column's declared type, so 2.5 stays REAL in
// sort_order and 'douze' stays TEXT in factor. In the purchase case PIT-1 is good and PIT-2 is
// not, which shows that no partial record is written.
TEST(CaptureFailure, UnreadableRowsFailWithoutAppending) {
    // The lambdas below hold this string by reference, so it has to be declared before them and
    // outlive the loop that calls them.
    const std::string now = kNow;
    const FailureCase cases[] = {
        {"unknown product", "",
         [&](db::Connection& c) { return sync::capture_product(c, "COM-1", "PRD-404", "update", now); },
         sync::kNoRowCode, nullptr},
        {"product of another commerce", kProductCom2,
         [&](db::Connection& c) { return sync::capture_product(c, "COM-1", "PRD-9", "update", now); },
         sync::kNoRowCode, nullptr},
        {"stock level of another commerce", kProductCom2,
         [&](db::Connection& c) { return sync::capture_stock_level(c, "COM-1", "PRD-9", now); },
         sync::kNoRowCode, nullptr},
        {"expense of another commerce",
         "INSERT INTO expenses (id, commerce_id, ref, label, amount, status, expense_date) VALUES ('EXP-9', "
         "'COM-2', 'DEP-1', 'Loyer', 10, 'Validée', '2026-03-05');",
         [&](db::Connection& c) { return sync::capture_expense(c, "COM-1", "EXP-9", now); }, sync::kNoRowCode,
         nullptr},
        {"unknown quote", "",
         [&](db::Connection& c) { return sync::capture_quote(c, "COM-1", "DEV-404", now); }, sync::kNoRowCode,
         nullptr},
        {"setting of another commerce",
         "INSERT INTO settings (key, commerce_id, value, updated_at) VALUES ('k', 'COM-2', 'v', 'x');",
         [&](db::Connection& c) { return sync::capture_setting(c, "COM-1", "k", now); }, sync::kNoRowCode,
         nullptr},
        {"unknown account", "",
         [&](db::Connection& c) { return sync::capture_account(c, "COM-1", "ACC-404", now); },
         sync::kNoRowCode, nullptr},
        {"a REAL in an integer column",
         "INSERT INTO categories (id, commerce_id, name, sort_order, updated_at) VALUES ('CAT-1', 'COM-1', "
         "'A', "
         "2.5, 'x');",
         [&](db::Connection& c) { return sync::capture_category(c, "COM-1", "CAT-1", now); }, 20,
         "index 1, colonne sort_order, valeur REAL"},
        {"text in a floating column of a child row",
         std::string(kProduct) +
             "INSERT INTO product_units (id, product_id, name, factor, price, sort_order) VALUES ('UNI-1', "
             "'PRD-1', 'carton', 'douze', 0, 0);",
         [&](db::Connection& c) { return sync::capture_product(c, "COM-1", "PRD-1", "insert", now); }, 20,
         "index 2, colonne factor, valeur TEXT"},
        {"a blob in a text column",
         "INSERT INTO postes (id, commerce_id, name, updated_at) VALUES ('POS-1', 'COM-1', x'43616973', "
         "'x');",
         [&](db::Connection& c) { return sync::capture_workstation(c, "COM-1", "POS-1", now); }, 20,
         "index 0, colonne name, valeur BLOB"},
        {"text that is not UTF-8",
         "INSERT INTO alert_rules (id, commerce_id, label, type) VALUES ('ALR-1', 'COM-1', "
         "CAST(x'ff41' AS TEXT), 'stock_low');",
         [&](db::Connection& c) { return sync::capture_alert_rule(c, "COM-1", "ALR-1", now); }, 20, "UTF-8"},
        {"a bad purchase line fails the whole purchase",
         "INSERT INTO suppliers (id, commerce_id, name) VALUES ('SUP-1', 'COM-1', 'Sodiaf');"
         "INSERT INTO purchases (id, commerce_id, ref, supplier_id, ordered_at) VALUES ('ACH-1', 'COM-1', "
         "'A-1', "
         "'SUP-1', 'x');"
         "INSERT INTO purchase_items (id, purchase_id, product_name, qty) VALUES ('PIT-1', 'ACH-1', 'Riz', "
         "1), "
         "('PIT-2', 'ACH-1', 'Sel', 'beaucoup');",
         [&](db::Connection& c) { return sync::capture_purchase(c, "COM-1", "ACH-1", now); }, 20,
         "colonne qty"},
        {"an advance row that exists but cannot be read",
         "INSERT INTO clients (id, commerce_id, name) VALUES ('CLI-1', 'COM-1', 'Mariama');"
         "INSERT INTO customer_advances (id, commerce_id, client_id, amount, kind, ref_id, created_at) "
         "VALUES "
         "('ADV-1', 'COM-1', 'CLI-1', -2000, 'vente', NULL, x'00');",
         [&](db::Connection& c) { return sync::capture_customer_advance(c, "COM-1", "ADV-1", now); }, 20,
         "colonne created_at"},
    };

    // One fixture serves the whole table. This works only because each case's rows are undone: two
    // cases both insert PRD-9.
    SyncFixture fx;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Never committed, so the setup rows go when the transaction leaves scope at the end of
        // the iteration, including when an ASSERT returns early.
        auto txn = db::Txn::begin(fx.conn());
        ASSERT_TRUE(txn);
        if (!c.setup.empty()) {
            ASSERT_NO_THROW(fx.exec(c.setup));
        }
        auto r = c.capture(fx.conn());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Database);
        // The kind is Database in both groups; only the code tells a row that was not found from
        // one that could not be read.
        EXPECT_EQ(r.error().sqlite_code, c.sqlite_code) << r.error().text;
        if (c.text_part) {
            EXPECT_NE(r.error().text.find(c.text_part), std::string::npos) << r.error().text;
        }
        // Counted while the case's transaction is still open, so a record appended by the failed
        // capture would be seen here and not hidden by the rollback.
        EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations"), 0);
    }
}

// Product, client and advance rows exist here, so their captures can fail only for want of the
// device id. ADV-404 has no row, and the capture still fails, whereas with a device id the same
// call succeeds: the device id is needed even when there turns out to be nothing to capture.
TEST(CaptureFailure, WithoutDeviceIdEveryCaptureFails) {
    SyncFixture fx;
    fx.exec(
        std::string(kProduct) +
        "INSERT INTO clients (id, commerce_id, name) VALUES ('CLI-1', 'COM-1', 'Mariama');"
        "INSERT INTO customer_advances (id, commerce_id, client_id, amount, kind) VALUES ('ADV-1', 'COM-1', "
        "'CLI-1', -5, 'vente');"
        "DELETE FROM sync_state;");
    const std::string now = kNow;
    const std::vector<std::function<Status(db::Connection&)>> captures = {
        [&](db::Connection& c) { return sync::capture_product(c, "COM-1", "PRD-1", "insert", now); },
        [&](db::Connection& c) { return sync::capture_client(c, "COM-1", "CLI-1", "insert", now); },
        [&](db::Connection& c) { return sync::capture_customer_advance(c, "COM-1", "ADV-1", now); },
        [&](db::Connection& c) { return sync::capture_customer_advance(c, "COM-1", "ADV-404", now); },
        [&](db::Connection& c) {
            // This capture and the two after it need no table row: they work from the caller's
            // values alone, so CRE-1, ATT-1 and DEB-1 are not set up.
            return sync::capture_opened_balance(c, sync::kCustomerCreditRows,
                                                {.commerce_id = "COM-1",
                                                 .id = "CRE-1",
                                                 .party_id = "CLI-1",
                                                 .document_id = "SAL-1",
                                                 .initial = 10,
                                                 .now = now});
        },
        [&](db::Connection& c) { return sync::capture_delete(c, "COM-1", "attachment", "ATT-1", now); },
        [&](db::Connection& c) {
            return sync::capture_due_date(c, "COM-1", "supplier_debt", "DEB-1", std::nullopt, now);
        },
    };
    for (size_t i = 0; i < captures.size(); ++i) {
        SCOPED_TRACE(i);
        auto r = captures[i](fx.conn());
        ASSERT_FALSE(r);
        // The missing sync_state row is reported with the same error as a missing entity row, so a
        // caller cannot tell them apart by this check.
        EXPECT_TRUE(sync::is_no_row_error(r.error()));
    }
    // One count after the loop is enough, since no transaction is rolled back between the
    // captures.
    EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations"), 0);
}

// An advance is the exception among the captures tested here: an absent row is success with no
// record, while an unknown product, quote or account is an error. An advance row that exists but
// cannot be read still fails, as the table above checks.
TEST(CaptureFailure, MissingAdvanceRowIsNothingToCapture) {
    SyncFixture fx;
    auto r = sync::capture_customer_advance(fx.conn(), "COM-1", "ADV-404", kNow);
    EXPECT_TRUE(r);
    EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations"), 0);
}

// These four calls write to a table as well as to sync_operations: two insert a movement, and two
// set updated_at on the commerce or the quote. With sync_state empty the record cannot be made, so
// the table write must be undone as well.
TEST(CaptureFailure, RowsWrittenByACaptureGoWithItsRecord) {
    SyncFixture fx;
    fx.exec(
        std::string(kProduct) +
        "INSERT INTO treasury_accounts (id, commerce_id, title) VALUES ('TRA-1', 'COM-1', 'Caisse');"
        "INSERT INTO quotes (id, commerce_id, ref, seller_id, updated_at) VALUES ('DEV-1', 'COM-1', 'D-1', "
        "'ACC-1', 'before');"
        "DELETE FROM sync_state;");
    db::Connection& c = fx.conn();
    // Outside any transaction and inside one (a savepoint), alike.
    for (bool outer : {false, true}) {
        SCOPED_TRACE(outer ? "inside a transaction" : "alone");
        // Holds the outer transaction for one iteration only and stays empty in the first pass,
        // where each call has to undo its own writes without help from a caller.
        std::optional<db::Txn> txn;
        if (outer) {
            auto t = db::Txn::begin(c);
            ASSERT_TRUE(t);
            txn.emplace(std::move(*t));
        }
        EXPECT_FALSE(sync::record_stock_movement(c, "COM-1", "PRD-1", std::nullopt, 1.0, "adjustment",
                                                 std::nullopt, kNow));
        EXPECT_FALSE(ledger::post_to_account(c, "COM-1",
                                             {.account_id = "TRA-1",
                                              .amount = 5.0,
                                              .kind = "deposit",
                                              .balance = ledger::BalanceChange::already_counted},
                                             kNow));
        EXPECT_FALSE(sync::capture_commerce(c, "COM-1", kNow));
        EXPECT_FALSE(sync::capture_quote(c, "COM-1", "DEV-1", kNow));
        EXPECT_EQ(fx.count("SELECT count(*) FROM stock_movements"), 0);
        EXPECT_EQ(fx.count("SELECT count(*) FROM treasury_movements"), 0);
        // The value that the fixture gave the commerce; a capture that kept its write would show
        // kNow instead.
        EXPECT_EQ(fx.text("SELECT updated_at FROM commerces WHERE id = 'COM-1'"),
                  "2026-01-01T08:00:00+00:00");
        EXPECT_EQ(fx.text("SELECT updated_at FROM quotes WHERE id = 'DEV-1'"), "before");
        EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations"), 0);
        if (outer) {
            // The caller's transaction is still usable after the failures.
            EXPECT_TRUE(txn->commit());
        }
    }
}

TEST(SingleRowEdit, TreasuryAccountEditAndItsCaptureAreOne) {
    SyncFixture fx;
    fx.exec(
        "INSERT INTO treasury_accounts (id, commerce_id, title, type, created_at, updated_at) VALUES "
        "('TRA-1', 'COM-1', 'Caisse', 'cash', 'c', 'u'), ('TRA-2', 'COM-2', 'Banque', 'bank', 'c', 'u');");
    db::Connection& c = fx.conn();
    // The values are positional. Those checked further down are the title, the subtitle and the
    // payment flag, which start as Caisse, NULL and 0.
    sync::TreasuryAccountEdit edit{"Caisse principale", "Comptoir", "cash", 1, std::nullopt};

    // An account of another commerce is not touched, whatever its id.
    auto other = sync::update_treasury_account_row(c, "COM-1", "TRA-2", edit, kNow);
    // The edit reports NotFound here, not the Database error that captures give for a row of
    // another commerce.
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(fx.text("SELECT title || '|' || updated_at FROM treasury_accounts WHERE id = 'TRA-2'"),
              "Banque|u");

    // A capture that fails leaves neither the edit nor a record, alone or
    // inside a caller's transaction.
    fx.exec("DELETE FROM sync_state;");
    auto failed = sync::update_treasury_account_row(c, "COM-1", "TRA-1", edit, kNow);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(sync::is_no_row_error(failed.error()));
    {
        auto txn = db::Txn::begin(c);
        ASSERT_TRUE(txn);
        EXPECT_FALSE(sync::update_treasury_account_row(c, "COM-1", "TRA-1", edit, kNow));
        // The commit succeeds after the failed edit, and the values are read only afterwards, so
        // an edit left pending in the transaction would show up as Caisse principale.
        EXPECT_TRUE(txn->commit());
    }
    // The subtitle is still NULL, and in SQL a NULL operand makes the whole concatenation NULL,
    // hence the coalesce.
    EXPECT_EQ(
        fx.text("SELECT title || '|' || coalesce(subtitle, '-') || '|' || as_payment || '|' || updated_at "
                "FROM treasury_accounts WHERE id = 'TRA-1'"),
        "Caisse|-|0|u");
    EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations"), 0);

    // With the device id back, the edit and its record are both kept.
    fx.exec(std::string("INSERT INTO sync_state (id, device_id) VALUES (1, '") + testing::kDeviceId + "');");
    // The same call with the same arguments as the failed ones, so the device id is the only thing
    // that decided between failure and success.
    auto ok = sync::update_treasury_account_row(c, "COM-1", "TRA-1", edit, kNow);
    ASSERT_TRUE(ok) << fmt_core_error(ok.error());
    EXPECT_EQ(fx.text("SELECT title || '|' || subtitle || '|' || as_payment || '|' || updated_at FROM "
                      "treasury_accounts WHERE id = 'TRA-1'"),
              std::string("Caisse principale|Comptoir|1|") + kNow);
    auto ops = fx.all_ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].entity_type, "treasury_account");
    EXPECT_EQ(ops[0].entity_id, "TRA-1");
    EXPECT_NE(ops[0].payload->find("\"title\":\"Caisse principale\""), std::string::npos);
}

TEST(AuditCapture, FailedCaptureIsLoggedAndKeptLikeAFailedAuditWrite) {
    SyncFixture fx;
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    // The line that the cloud attachment wrote is captured normally.
    fx.exec(
        "INSERT INTO audit_log (id, commerce_id, account_id, account_name, action, detail, created_at) "
        "VALUES "
        "('AUD-1', 'COM-1', '', 'Système', 'cloud_attach', 'Rattachement cloud', '2026-03-05T14:07:09Z');");
    sync::capture_audit_entry_or_record_failure(fx.conn(), "COM-1", "AUD-1", "2026-03-05T14:07:09Z",
                                                "cloud_attach", "Rattachement cloud");
    EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations WHERE entity_type = 'audit'"), 1);
    EXPECT_TRUE(lines.empty());

    // A capture that fails leaves the line in place, a console line and an
    // audit_failures row.
    fx.exec("DELETE FROM sync_state;");
    // The call returns no status to check; its failure shows only in the log line and the
    // audit_failures row.
    sync::capture_audit_entry_or_record_failure(fx.conn(), "COM-1", "AUD-1", "2026-03-05T14:07:09Z",
                                                "cloud_attach", "Rattachement cloud");
    // The sink refers to the local vector, so it is removed before the ASSERT below, which could
    // otherwise return with the sink still set.
    set_log_sink({});
    ASSERT_EQ(lines.size(), 1u);
    // A search from the end limited to position 0 matches only a prefix, so this checks how the
    // line starts and leaves the database's own message free.
    EXPECT_EQ(lines[0].rfind("[audit] ÉCHEC d'écriture d'audit (action=cloud_attach, commerce=COM-1) : "
                             "capture_audit: Base de données : ",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find(" — detail: Rattachement cloud"), std::string::npos);
    EXPECT_EQ(fx.count("SELECT count(*) FROM audit_log"), 1);
    // Each underscore in the LIKE pattern stands for one character, so the time must have whole
    // seconds and end in Z.
    EXPECT_EQ(
        fx.count("SELECT count(*) FROM audit_failures WHERE commerce_id = 'COM-1' AND action = "
                 "'cloud_attach' AND detail = 'Rattachement cloud' AND error LIKE 'capture_audit: %' AND "
                 "id LIKE 'AUF-%' AND at LIKE '____-__-__T__:__:__Z'"),
        1);
    // Still the record of the first, successful capture; the second one added none.
    EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations"), 1);
}

TEST(CaptureReads, RowsOfAnotherCommerceAreRefusedAndTimesWrittenByTheCapture) {
    SyncFixture fx;
    db::Connection& c = fx.conn();
    // A handover has no commerce column: it belongs to its cash session's
    // commerce, and a capture asked for under another commerce is refused
    // instead of filing the handover there. The same holds for a quote.
    fx.exec(
        "INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, opened_at) VALUES "
        "('CSS-1', 'COM-1', 'C-1', 'ACC-1', 'x');"
        "INSERT INTO cash_handovers (id, cash_session_id, created_at) VALUES ('HOV-1', 'CSS-1', 'x');"
        "INSERT INTO quotes (id, commerce_id, ref, seller_id, updated_at) VALUES "
        "('DEV-1', 'COM-1', 'D-1', 'ACC-1', 'before');");
    auto foreign_handover = sync::capture_cash_handover(c, "COM-2", "HOV-1", "insert", kNow);
    ASSERT_FALSE(foreign_handover);
    EXPECT_TRUE(sync::is_no_row_error(foreign_handover.error()));
    auto foreign_quote = sync::capture_quote(c, "COM-2", "DEV-1", kNow);
    ASSERT_FALSE(foreign_quote);
    EXPECT_TRUE(sync::is_no_row_error(foreign_quote.error()));
    // The quote capture normally writes its time into the row, so the unchanged text shows that
    // the refusal came without a lasting write.
    EXPECT_EQ(fx.text("SELECT updated_at FROM quotes WHERE id = 'DEV-1'"), "before");
    EXPECT_TRUE(fx.all_ops().empty());

    ASSERT_TRUE(sync::capture_cash_handover(c, "COM-1", "HOV-1", "insert", kNow));
    auto ops = fx.all_ops();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].commerce_id, "COM-1");
    // The commerce and quote captures leave their time in the row itself.
    ASSERT_TRUE(sync::capture_commerce(c, "COM-2", kNow));
    ASSERT_TRUE(sync::capture_quote(c, "COM-1", "DEV-1", kNow));
    EXPECT_EQ(fx.text("SELECT updated_at FROM commerces WHERE id = 'COM-2'"), kNow);
    // Only the commerce that was captured gets the new time; its neighbour keeps the fixture's.
    EXPECT_EQ(fx.text("SELECT updated_at FROM commerces WHERE id = 'COM-1'"), "2026-01-01T08:00:00+00:00");
    EXPECT_EQ(fx.text("SELECT updated_at FROM quotes WHERE id = 'DEV-1'"), kNow);
}

}  // namespace
}  // namespace tarveno
