/*
 * Builds the shop's tills on their own databases, makes the writes that the tests compare, and
 * takes a till's schema back to an earlier migration step. Setup, schema changes and file copies
 * go through the till's direct connection, while sales, new members and text queries lease a
 * connection from its pool. The pool is therefore replaced whenever the file under it is restored
 * or upgraded. Both the core's clock and the relay address belong to the whole process, so they
 * are set before a till acts and taken back when the fixture goes. Most helpers turn a failed
 * result into a std::runtime_error, which ends the test with the error's text.
 */
#include "tests/support/far_write_tills.hpp"

#include <sqlite3.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/base/migrations.hpp"
#include "core/cash/session.hpp"
#include "core/catalogue/products.hpp"
#include "core/commerce/settings.hpp"
#include "core/members/membership.hpp"
#include "core/members/pins.hpp"
#include "core/partners/customers.hpp"
#include "core/sales/sale.hpp"
#include "core/sync/apply/balances.hpp"
#include "core/sync/restored_file.hpp"
#include "tests/support/auth_fixture.hpp"

namespace tarveno::testing {

namespace {

// What every till holds before the tests write: the members, the ticket's
// footer, a product and a customer, as an earlier day left them.
constexpr const char* kShopRows = R"SQL(
UPDATE commerces SET currency='GNF';
UPDATE accounts SET updated_at = '2026-01-01T00:00:00+00:00';
UPDATE memberships SET updated_at = '2026-01-01T00:00:00+00:00';
INSERT INTO settings (key, commerce_id, value, updated_at) VALUES ('ticket_footer', 'COM-1', 'V0',
                                                                  '2026-01-01T00:00:00+00:00');
INSERT INTO products (id, commerce_id, code, name, base_unit, stock, cost, price, created_at, updated_at) VALUES
  ('P-1', 'COM-1', 'RIZ', 'Riz', 'kg', 10, 50, 100, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
INSERT INTO clients (id, commerce_id, name, created_at, updated_at) VALUES
  ('CL-1', 'COM-1', 'Fatou', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
)SQL";

// Lets the helpers and the write lambdas, which have no result to return, stop at the first
// refusal by the core. Call it before reading the value of a result.
template <class T>
void ok(const Result<T>& r) {
    if (!r) throw std::runtime_error(fmt_core_error(r.error()));
}

// Copies the whole of `from` into `to` with SQLite's online backup.
void copy_database(sqlite3* from, sqlite3* to) {
    // A null handle means that the backup could not start; SQLite leaves the reason on the
    // destination connection, hence the message is read from `to`.
    sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
    if (b == nullptr) throw std::runtime_error(sqlite3_errmsg(to));
    // -1 copies all the pages in one step, so no write to the source can fall between two parts of
    // the copy.
    const int stepped = sqlite3_backup_step(b, -1);
    // Finished before the result is judged, so that the handle is released on the failing path
    // too.
    sqlite3_backup_finish(b);
    // SQLITE_DONE is the only full copy. Another code, such as SQLITE_BUSY when another connection
    // holds a lock, is not retried.
    if (stepped != SQLITE_DONE) throw std::runtime_error("copie de la base : " + std::to_string(stepped));
}

// A text and a number, written as GCC 12 builds them without a -Wrestrict
// false alarm at -O2 (which "literal" + std::to_string(i) raises).
std::string numbered(const char* text, size_t i) {
    std::string out(text);
    out.append(std::to_string(i));
    return out;
}

}  // namespace

// The order matters: kShopRows updates the commerce, accounts and memberships added just before
// it, and the rows can be remembered by their dates only once those dates are set. The pool is
// opened last, on a file that already holds the whole shop.
Till::Till(char n) : name(n) {
    db::Connection& c = db.conn();
    // The till's letter ends the device id, so each till signs its records as a different device.
    // NewTill starts its ids with 1 instead of 0, which keeps a new till 'a' apart from the till
    // 'a' here.
    exec("UPDATE sync_state SET device_id = '0000000000000000000000000000000" + std::string(1, n) +
         "' WHERE id = 1");
    add_commerce(c, "COM-1", "Boutique");
    add_account(c, "USR-O", "Awa", std::nullopt);
    add_account(c, "USR-C", "Coumba", std::nullopt);
    add_membership(c, "MBR-O", "USR-O", "COM-1", "Propriétaire");
    add_membership(c, "MBR-C", "USR-C", "COM-1", "Caissier");
    exec(kShopRows);
    if (auto r = remember_rows_by_their_dates(c); !r) throw std::runtime_error(r.error().text);
    pool = DbPool::open_database(db.open_another(), db.path());
}

// Sets the device id and nothing else: the shop's rows have to come from the test, by setting the
// shop up or by joining it.
NewTill::NewTill(char name) {
    if (auto r = db.conn().exec("UPDATE sync_state SET device_id = '1000000000000000000000000000000" +
                                std::string(1, name) + "' WHERE id = 1");
        !r)
        throw std::runtime_error(r.error().text);
    pool = DbPool::open_database(db.open_another(), db.path());
}

// An absent value comes back as "<null>", which a test can tell from an empty text.
std::string NewTill::text(const std::string& sql) {
    auto lease = pool->acquire_connection();
    auto r = db::query_text(*lease, sql);
    if (!r) throw std::runtime_error(sql + " : " + r.error().text);
    return r->value_or("<null>");
}

// Runs on the till's direct connection, not on a lease, and puts the SQL in the error so that a
// failing statement can be found among many.
void Till::exec(const std::string& sql) {
    if (auto r = db.conn().exec(sql); !r) throw std::runtime_error(sql + " : " + r.error().text);
}

// Reads through the pool, on another connection than exec() uses, so it shows what has been
// committed. It needs an open pool.
std::string Till::text(const std::string& sql) {
    auto lease = pool->acquire_connection();
    auto r = db::query_text(*lease, sql);
    if (!r) throw std::runtime_error(sql + " : " + r.error().text);
    return r->value_or("<null>");
}

// Copies through the open connection rather than copying the file, so pages that are still in a
// write-ahead log are part of the backup.
void Till::back_up(const std::string& to) {
    sqlite3* out = nullptr;
    if (sqlite3_open(to.c_str(), &out) != SQLITE_OK) {
        // sqlite3_open usually gives a handle even when it fails, and that handle has to be closed
        // as well.
        sqlite3_close(out);
        throw std::runtime_error("sauvegarde impossible : " + to);
    }
    copy_database(db.conn().raw(), out);
    sqlite3_close(out);
}

// The work is done on a scratch copy, so `backup` stays as it was taken and can be restored again.
void Till::restore(const std::string& backup) {
    // As the server's restore does: the copy takes in what the live file knew
    // of its writes before it replaces it.
    const std::string scratch = backup + ".restauration";
    std::filesystem::copy_file(backup, scratch, std::filesystem::copy_options::overwrite_existing);
    {
        // The block closes this connection before the scratch file is opened again for the copy.
        // What the live file knows must be carried over here, because the copy below overwrites
        // it.
        auto opened = db::Connection::open(scratch, db::kOpenFlags);
        if (!opened) throw std::runtime_error("restauration impossible : " + opened.error().text);
        if (auto r = sync::carry_write_knowledge(**opened, db.path()); !r)
            throw std::runtime_error("restauration impossible : " + r.error().text);
    }
    sqlite3* in = nullptr;
    if (sqlite3_open_v2(scratch.c_str(), &in, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(in);
        throw std::runtime_error("restauration impossible : " + backup);
    }
    // The pages are written into the live database through its open connection, so db.conn() stays
    // usable and the file keeps its path.
    copy_database(in, db.conn().raw());
    sqlite3_close(in);
    std::filesystem::remove(scratch);
    // A fresh pool, as the server opens the restored file again.
    pool = DbPool::open_database(db.open_another(), db.path());
}

CreateCommerceInput awa_shop(const std::string& email) {
    CreateCommerceInput input;
    input.name = "Boutique Awa";
    input.currency = "GNF";
    input.owner_name = "Awa";
    input.email = email;
    input.password = "motdepasse";
    input.pin = "12345678";
    return input;
}

sales::CreateSaleInput one_rice_sale(const std::string& product_id, double price, const std::string& mode) {
    sales::CreateSaleInput sale;
    sales::SaleItemInput item;
    item.product_id = product_id;
    item.product_code = "RIZ";
    item.product_name = "Riz";
    item.qty = 1;
    item.unit_price = price;
    sale.items.push_back(item);
    sales::SalePaymentInput payment;
    payment.mode_label = mode;
    // The payment equals the unit price because the quantity is 1; with another quantity it would
    // no longer cover the whole sale.
    payment.amount = price;
    sale.payments.push_back(payment);
    return sale;
}

// Relies on the product P-1 and the customer CL-1 that Till's constructor inserts. The sale gives
// its own unit price of 250, not the 100 of the product row.
std::string sell_on_credit(Till& till) {
    sales::CreateSaleInput in = one_rice_sale("P-1", 250, "Crédit client");
    in.client_id = "CL-1";
    auto lease = till.pool->acquire_connection();
    auto sold = sales::create_sale(*lease, kTillOwner, in);
    ok(sold);
    return sold->id;
}

JoinedMember join_and_sell(Till& till, size_t n) {
    auto lease = till.pool->acquire_connection();
    std::string phone = std::to_string(n);
    // Pads the number to seven digits before the prefix: 12 becomes "0000012", then "620000012".
    // The min keeps the unsigned subtraction from wrapping when `n` has more than seven digits;
    // such a number is left unpadded.
    phone.insert(0, 7 - std::min<size_t>(phone.size(), 7), '0');
    phone.insert(0, "62");
    const members::AddMemberInput in{.name = numbered("Caissière ", n),
                                     .role = "Caissier",
                                     .password = "motdepasse-caisse",
                                     .phone = phone,
                                     .email = {},
                                     .pin = {}};
    const auto checked = members::check_new_member(*lease, kTillOwner, in);
    ok(checked);
    // A hash made once: the cashier never signs in here, and hashing takes
    // a moment that a sequence of writes need not spend.
    const members::NewMemberSecrets secrets{"$argon2id$v=19$m=19456,t=2,p=1$c2VsLXRlc3Q$aGFjaGUtdGVzdA",
                                            std::nullopt};
    const auto added = members::insert_new_member(*lease, kTillOwner, *checked, secrets);
    ok(added);
    // The drawer and the sale are made in the new member's name, with the ids that the insert
    // gave, so the records that follow name an account and a membership created moments before.
    const MemberContext cashier{added->account_id, added->membership_id, "COM-1",
                                "Caissier",        added->name,          "Boutique"};
    ok(open_cash_session(*lease, cashier, 0));
    ok(sales::create_sale(*lease, cashier, one_rice_sale("P-1", 100, "Espèces")));
    return {added->account_id, added->membership_id};
}

// Cuts the fraction to six digits without rounding: ".123456789" becomes ".123456". A time without
// a fraction gets ".000000". The offset is written here rather than taken from the formatted text,
// so that text has to be in UTC.
std::string journal_time(TimePoint t) {
    const std::string full = format_rfc3339(t);
    const size_t dot = full.find('.');
    std::string frac = dot == std::string::npos ? std::string() : full.substr(dot + 1, 6);
    while (frac.size() < 6) frac.push_back('0');
    // 19 is the length of "2026-01-01T00:00:00", the part kept when there is no fraction.
    return full.substr(0, dot == std::string::npos ? 19 : dot) + "." + frac + "+00:00";
}

void as_upgraded_from_previous_version(Till& till) {
    // What the previous version kept of its remembered writes: their stamps
    // and records' ids, no verdict, no record set aside; then the upgrade.
    till.exec("UPDATE newest_writes SET far = 0, base_at = NULL, base_record_id = NULL");
    // Step 0112 itself stays in place, with the columns that the update above has just cleared;
    // the steps from 0113 on are undone, and upgrade() runs them over those cleared rows.
    as_left_by_earlier_build(till, "0112_far_writes_by_reception");
    upgrade(till);
}

namespace {

// What each migration step after an earlier build made, taken away, newest
// step first. A table that a later step may still add columns to is emptied
// rather than dropped: its step makes it only when it is missing.
struct StepUndone {
    // The step's name exactly as schema_version holds it; it is both compared and used to delete
    // the row.
    std::string_view step;
    // Empty when there is nothing to take away: the step is then only forgotten, and runs again on
    // the rows as they are.
    const char* sql;
};

// The order is needed by the statements too: undoing 0122 makes idx_sync_ops_refused_row again,
// which undoing 0120 then drops. A new migration step needs its entry at the top, or it stays
// recorded as done and upgrade() does not run it again.
constexpr StepUndone kStepsUndone[] = {
    {"0125_guard_refusals_judged_again", ""},
    {"0124_last_write_of_a_row", R"SQL(
DROP INDEX idx_sync_ops_pending_row;
ALTER TABLE sync_operations DROP COLUMN push_unanswered;
)SQL"},
    {"0123_kept_stamps_within_reach", ""},
    {"0122_ranks_below_their_namers", R"SQL(
DROP TABLE rank_caps;
CREATE INDEX idx_sync_ops_refused_row ON sync_operations(commerce_id, entity_type, entity_id)
    WHERE synced_at IS NULL AND retry_at IS NOT NULL;
)SQL"},
    {"0121_stamps_within_reach", "ALTER TABLE write_clock DROP COLUMN received;"},
    {"0120_push_in_order_made", R"SQL(
DROP INDEX idx_sync_ops_unrefused_made;
DROP INDEX idx_sync_ops_refused_row;
CREATE INDEX idx_sync_ops_unrefused ON sync_operations(commerce_id, created_at, id)
    WHERE synced_at IS NULL AND retry_at IS NULL;
)SQL"},
    {"0119_times_over_every_date", ""},
    {"0118_rows_and_credits_judged_again", "DROP TABLE writes_to_judge_again;"},
    {"0117_named_depth", "ALTER TABLE write_ranks DROP COLUMN named_depth;"},
    {"0116_stamps_in_one_form", R"SQL(
DROP INDEX write_ranks_row_rank;
DROP INDEX write_ranks_row_record;
CREATE INDEX write_ranks_row ON write_ranks (commerce_id, entity_type, row_id, awaiting);
)SQL"},
    {"0115_write_ranks", "DELETE FROM write_ranks;"},
    {"0114_applied_ids_by_reception", R"SQL(
DROP INDEX idx_sync_applied_ops_received;
ALTER TABLE sync_applied_ops DROP COLUMN received_at;
CREATE INDEX idx_sync_applied_ops_at ON sync_applied_ops(applied_at);
)SQL"},
    {"0113_ranks_from_records", R"SQL(
DELETE FROM newest_writes WHERE part = 'refused';
ALTER TABLE newest_writes DROP COLUMN received_at;
ALTER TABLE newest_writes DROP COLUMN awaiting;
ALTER TABLE newest_writes DROP COLUMN operation;
ALTER TABLE newest_writes DROP COLUMN payload;
ALTER TABLE newest_writes DROP COLUMN origin_device;
ALTER TABLE newest_writes DROP COLUMN record_entity_id;
ALTER TABLE newest_writes DROP COLUMN after_at;
DROP TABLE set_aside_writes;
DROP TABLE write_verdicts_to_read;
)SQL"},
    {"0112_far_writes_by_reception", R"SQL(
ALTER TABLE newest_writes DROP COLUMN far;
ALTER TABLE newest_writes DROP COLUMN base_at;
ALTER TABLE newest_writes DROP COLUMN base_record_id;
ALTER TABLE sync_unknown_ops DROP COLUMN received_at;
)SQL"},
};

}  // namespace

void as_left_by_earlier_build(Till& till, std::string_view last_step) {
    for (const StepUndone& undone : kStepsUndone) {
        // Names compare as text, which follows the step numbers because they all have four digits.
        // With "0120_push_in_order_made", the steps 0125 down to 0121 are undone and the loop
        // stops at 0120, which is kept.
        if (undone.step <= last_step) break;
        till.exec(undone.sql);
        // Without its row in schema_version the step counts as not yet run, which is what makes
        // upgrade() take it again.
        till.exec("DELETE FROM schema_version WHERE version = '" + std::string(undone.step) + "'");
    }
}

// The till lets go of its pool first, so that pooled connections do not stay open on the file
// while its schema changes. If a step fails, the exception leaves the till without a pool.
void upgrade(Till& till) {
    till.pool.reset();
    if (auto r = run_core_migrations(till.db.conn()); !r) throw std::runtime_error(r.error().text);
    // As the server does once a file is migrated.
    if (auto r = sync::apply::recompute_marked_credits(till.db.conn()); !r)
        throw std::runtime_error(r.error().text);
    till.pool = DbPool::open_database(till.db.open_another(), till.db.path());
}

// Unlike as_left_by_earlier_build, this removes only the record of step 0116 and undoes nothing
// that it made. Later steps stay recorded, so 0116 alone runs again, over the current rows and
// schema.
void as_upgraded_to_this_version(Till& till) {
    till.exec("DELETE FROM schema_version WHERE version = '0116_stamps_in_one_form'");
    till.pool.reset();
    if (auto r = run_core_migrations(till.db.conn()); !r) throw std::runtime_error(r.error().text);
    till.pool = DbPool::open_database(till.db.open_another(), till.db.path());
}

// The cloud's account has its own id, not USR-O; its membership of COM-1 is what lets the token
// see the journal rows of the shop that all three tills hold.
ShopTills::ShopTills() {
    const std::string user = cloud.add_user("awa@boutique.test", "motdepasse");
    cloud.add_member("COM-1", user, "Propriétaire");
    token = cloud.issue_access_token(user);
    for (size_t i = 0; i < 3; ++i) tills[i] = std::make_unique<Till>(static_cast<char>('a' + i));
}

void RelayTillsTest::SetUp() {
    set_log_sink([](std::string_view) {});
    // The shop is a member of the fixture, so its cloud is already listening and the port in the
    // address is known. The test sets with serve_relay how pushes are judged.
    setenv("TARVENO_SYNC_RELAY_URL", shop.cloud.url().c_str(), 1);
}

void RelayTillsTest::TearDown() {
    // The variable outlives the fixture, so leaving it set would send the pushes of later tests in
    // the same process to this cloud's port.
    unsetenv("TARVENO_SYNC_RELAY_URL");
    set_log_sink({});
}

SyncCycleOutcome RelayTillsTest::cycle(size_t k, SyncCycleReport* report) {
    // The clock stays on this till after the cycle: writes that follow are dated by it until
    // another act() or cycle.
    shop.clocks.act(ahead[k]);
    return run_sync_cycle(*till(k).pool, shop.client, "COM-1", shop.token, {}, report);
}

// The clock runs on with the true time and only its distance changes: act(kYear) stores 525600
// minutes, and later readings are a year ahead. The distance is atomic because other threads may
// read the clock while a test changes it.
TillClocks::TillClocks() {
    set_clock_for_tests([this] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
               std::chrono::minutes(acting_.load());
    });
}

// The installed function holds `this`, so it has to be removed before the object goes.
TillClocks::~TillClocks() {
    set_clock_for_tests({});
}

std::vector<TillValue> till_values() {
    // Static, so that the lambda below can use it without a capture and after this function has
    // returned.
    static const char* const kRoles[] = {"Vendeur", "Comptable", "Gestionnaire de stock", "Responsable des ventes",
                                         "Caissier"};
    return {
        {"le pied de ticket", true,
         [](db::Connection& c, size_t i) {
             // Number 0 writes "V0", the footer that every till starts with, so a change shows
             // only from number 1.
             ok(set_setting(c, kTillOwner, {"ticket_footer", numbered("V", i)}));
         },
         "SELECT value FROM settings WHERE key='ticket_footer' AND commerce_id='COM-1'"},
        {"le rôle d'un membre", true,
         [](db::Connection& c, size_t i) {
             // The roles repeat every five numbers: 1 and 6 both give "Comptable" and cannot be
             // told apart by the query. Number 4 gives "Caissier", the role that MBR-C starts
             // with.
             ok(members::change_member_role(c, kTillOwner, {"MBR-C", kRoles[i % 5]}));
         },
         "SELECT role FROM memberships WHERE id='MBR-C'"},
        {"le code PIN d'un membre", true,
         [](db::Connection& c, size_t i) {
             // The query does not read the PIN; the account's updated_at is what shows which reset
             // a till holds.
             ok(members::store_provisional_pin(c, kTillOwner, "MBR-C", numbered("pin-", i)));
         },
         "SELECT name || ' / ' || updated_at FROM accounts WHERE id='USR-C'"},
        {"le prix d'un produit (témoin)", false,
         [](db::Connection& c, size_t i) {
             // The other fields repeat the values of kShopRows, so the price is what differs:
             // number 3 gives 103, and number 0 gives the starting price of 100.
             catalogue::UpdateProductInput in;
             in.id = "P-1";
             in.code = "RIZ";
             in.name = "Riz";
             in.base_unit = "kg";
             in.cost = 50;
             in.price = 100 + static_cast<double>(i);
             ok(catalogue::update_product(c, kTillOwner, in));
         },
         "SELECT price FROM products WHERE id='P-1'"},
        {"le nom d'un client (témoin)", false,
         [](db::Connection& c, size_t i) {
             ClientFields fields;
             fields.name = numbered("Fatou ", i);
             ok(update_client(c, kTillOwner, "CL-1", fields));
         },
         "SELECT name FROM clients WHERE id='CL-1'"},
    };
}

}  // namespace tarveno::testing
