// Rows written whole before their writers were remembered. An earlier
// version kept no writer for most rows: upgraded, an installation dates such
// a row by its own date, on the installation that writes it and on those that
// pull the write alike, so that the next write of a row written under a clock
// far ahead replaces it everywhere.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "core/base/dates.hpp"
#include "core/base/migrations.hpp"
#include "core/sync/capture/capture.hpp"
#include "tests/core/sync/peers.hpp"

namespace tarveno::testing {
namespace {

using sync::PendingOp;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kYear = 365 * 24h;
// Accounts, settings and memberships dated more than 49 h ahead are refused
// by their appliers: their writer's clock runs ahead by less, yet by more
// than the day within which stamps are followed.
constexpr std::chrono::milliseconds kTwoDays = 40h;

// One row written whole: where it is, the column that the writes change, the
// dates that B's write ahead and the later writes set, and its capture.
struct RowCase {
    const char* name;
    std::string table;
    std::string where;
    std::string column;
    std::chrono::milliseconds ahead;
    std::string dated_by_b;   // assignments of B's write, ?2 its time
    std::string dated_later;  // the same for A's and C's writes, empty when they leave the dates
    std::array<std::string, 3> values;  // B's, A's and C's
    std::function<Status(db::Connection&, const std::string& now)> capture;
};

std::vector<RowCase> row_cases() {
    const std::string c = "COM-1";
    return {
        {"produit", "products", "id='P-1'", "name", kYear, "updated_at=?2", "updated_at=?2", {"N999", "N400", "N500"},
         [c](db::Connection& db, const std::string& now) {
             return sync::capture_product(db, c, "P-1", "update", now);
         }},
        {"catégorie", "categories", "id='CAT-1'", "name", kYear, "updated_at=?2", "updated_at=?2",
         {"B", "A", "C"}, [c](db::Connection& db, const std::string& now) {
             return sync::capture_category(db, c, "CAT-1", now);
         }},
        {"client", "clients", "id='CL-1'", "name", kYear, "updated_at=?2", "updated_at=?2", {"N999", "N400", "N500"},
         [c](db::Connection& db, const std::string& now) {
             return sync::capture_client(db, c, "CL-1", "update", now);
         }},
        {"fournisseur", "suppliers", "id='SU-1'", "name", kYear, "updated_at=?2", "updated_at=?2", {"B", "A", "C"},
         [c](db::Connection& db, const std::string& now) {
             return sync::capture_supplier(db, c, "SU-1", "update", now);
         }},
        {"achat", "purchases", "id='PU-1'", "note", kYear, "received_at=?2", "", {"B", "A", "C"},
         [c](db::Connection& db, const std::string& now) { return sync::capture_purchase(db, c, "PU-1", now); }},
        {"devis", "quotes", "id='Q-1'", "notes", kYear, "updated_at=?2", "updated_at=?2", {"B", "A", "C"},
         [c](db::Connection& db, const std::string& now) { return sync::capture_quote(db, c, "Q-1", now); }},
        {"session de caisse", "cash_sessions", "id='CS-1'", "close_breakdown", kYear,
         "closed_at=?2, status='closed'", "", {"B", "A", "C"},
         [c](db::Connection& db, const std::string& now) {
             return sync::capture_cash_session(db, c, "CS-1", "close", now);
         }},
        {"compte de trésorerie", "treasury_accounts", "id='TA-BANK'", "title", kYear, "updated_at=?2",
         "updated_at=?2", {"B", "A", "C"}, [c](db::Connection& db, const std::string& now) {
             return sync::capture_treasury_account(db, c, "TA-BANK", now);
         }},
        {"commerce", "commerces", "id='COM-1'", "name", kYear, "updated_at=?2", "updated_at=?2", {"B", "A", "C"},
         [c](db::Connection& db, const std::string& now) { return sync::capture_commerce(db, c, now); }},
        {"paramètre", "settings", "key='ticket' AND commerce_id='COM-1'", "value", kTwoDays, "updated_at=?2",
         "updated_at=?2", {"B", "A", "C"},
         [c](db::Connection& db, const std::string& now) { return sync::capture_setting(db, c, "ticket", now); }},
        {"compte", "accounts", "id='USR-C'", "name", kTwoDays, "updated_at=?2", "updated_at=?2", {"B", "A", "C"},
         [c](db::Connection& db, const std::string& now) { return sync::capture_account(db, c, "USR-C", now); }},
        {"adhésion", "memberships", "id='MBR-C'", "role", kTwoDays, "updated_at=?2", "updated_at=?2",
         {"Vendeur", "Comptable", "Gestionnaire de stock"}, [c](db::Connection& db, const std::string& now) {
             return sync::capture_membership(db, c, "MBR-C", now);
         }},
        {"poste", "postes", "id='PO-1'", "name", kYear, "updated_at=?2", "updated_at=?2", {"B", "A", "C"},
         [c](db::Connection& db, const std::string& now) { return sync::capture_workstation(db, c, "PO-1", now); }},
    };
}

constexpr const char* kMoreRows = R"SQL(
INSERT INTO categories (id, commerce_id, name, updated_at) VALUES ('CAT-1', 'COM-1', 'Grains', '2026-01-01T00:00:00+00:00');
INSERT INTO suppliers (id, commerce_id, name, created_at, updated_at)
  VALUES ('SU-1', 'COM-1', 'Sow', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
INSERT INTO purchases (id, commerce_id, ref, supplier_id, state, amount, remaining, ordered_at)
  VALUES ('PU-1', 'COM-1', 'A-1', 'SU-1', 'Commandé', 1000, 1000, '2026-01-01T00:00:00+00:00');
INSERT INTO quotes (id, commerce_id, ref, seller_id, created_at, updated_at)
  VALUES ('Q-1', 'COM-1', 'D-1', 'USR-O', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
INSERT INTO postes (id, commerce_id, name, updated_at) VALUES ('PO-1', 'COM-1', 'Caisse', '2026-01-01T00:00:00+00:00');
INSERT INTO settings (key, commerce_id, value, updated_at) VALUES ('ticket', 'COM-1', 'Merci', '2026-01-01T00:00:00+00:00');
UPDATE commerces SET updated_at = '2026-01-01T00:00:00+00:00';
UPDATE accounts SET updated_at = '2026-01-01T00:00:00+00:00';
UPDATE memberships SET updated_at = '2026-01-01T00:00:00+00:00';
)SQL";

// The row's column set to `value` and its dates by `dates`, with its record,
// as a route writes them.
void edit(SyncPeer& at, const RowCase& c, const std::string& value, const std::string& dates) {
    const std::string now = now_rfc3339();
    std::string sql = "UPDATE " + c.table + " SET " + c.column + "=?1";
    if (!dates.empty()) sql += ", " + dates;
    sql += " WHERE " + c.where;
    db::Connection& conn = at.conn();
    ok(sync::edit_with_capture(
        conn,
        [&]() -> Status { return dates.empty() ? db::execute(conn, sql, value) : db::execute(conn, sql, value, now); },
        [&] { return c.capture(conn, now); }));
}

// What an installation that this version upgrades holds after an earlier
// one: no writer remembered for the rows it wrote or pulled, the write clock
// held within its lead, then the upgrade's steps.
void upgrade(SyncPeer& p) {
    p.exec("DELETE FROM newest_writes WHERE part = 'row'");
    ok(bound_write_clock(p.conn()));
    p.exec("DELETE FROM schema_version WHERE version = '0111_rows_by_their_dates'");
    ok(run_core_migrations(p.conn()));
}

// B writes each row while its clock runs ahead, A and C pull it; every
// installation is upgraded and B's clock put right. A writes the row, then
// C: each write reaches every installation.
TEST(Upgrade, ARowWrittenAheadBeforeItsWriterWasRememberedTakesTheNextWriteEverywhere) {
    QuietLog quiet;
    for (const RowCase& c : row_cases()) {
        SCOPED_TRACE(c.name);
        PeerClock clock;
        PeerShop shop;
        for (SyncPeer* p : shop.all()) p->exec(kMoreRows);
        const std::string query = "SELECT " + c.column + " FROM " + c.table + " WHERE " + c.where;
        shop.b.ahead = c.ahead;
        clock.acting(&shop.b);
        edit(shop.b, c, c.values[0], c.dated_by_b);
        std::vector<PendingOp> written = take_pending(shop.b);
        shop.pull_everywhere(push_in_order(shop.b, written, every_order(written).front(), 1));
        for (SyncPeer* p : shop.all()) ASSERT_EQ(p->text(query), c.values[0]);
        shop.b.ahead = 0ms;
        for (SyncPeer* p : shop.all()) {
            clock.acting(p);
            upgrade(*p);
        }
        SyncPeer* writers[] = {&shop.a, &shop.c};
        for (int turn = 1; turn <= 2; ++turn) {
            SCOPED_TRACE(turn == 1 ? "A écrit" : "C écrit");
            SyncPeer& writer = *writers[turn - 1];
            clock.pass(5ms);
            clock.acting(&writer);
            edit(writer, c, c.values[turn], c.dated_later);
            written = take_pending(writer);
            shop.pull_everywhere(push_in_order(writer, written, every_order(written).front(), turn + 1));
            EXPECT_EQ(shop.a.text(query), c.values[turn]) << "A";
            EXPECT_EQ(shop.b.text(query), c.values[turn]) << "B";
            EXPECT_EQ(shop.c.text(query), c.values[turn]) << "C";
        }
        for (SyncPeer* p : shop.all()) EXPECT_EQ(p->troubles(), "");
    }
}

}  // namespace
}  // namespace tarveno::testing
