/*
 * Builds installations of one commerce in test databases, lets them write through the core and
 * carries their records from one to another. A typical run takes a writer's records with
 * `take_pending`, gives them ids in a chosen order with `push_in_order`, then applies them
 * elsewhere with `pull`. `every_order` supplies the orders to try. Time comes from a `PeerClock`
 * when one exists: it replaces the core's clock and, through a global pointer, stamps the pushed
 * records. Failures throw, so a broken step ends the test where it happens.
 */
#include "tests/core/sync/peers.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/alerts/rules.hpp"
#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/catalogue/stock.hpp"
#include "core/members/overrides.hpp"
#include "core/partners/credits.hpp"
#include "core/sales/sale.hpp"
#include "core/sync/apply/engine.hpp"
#include "tests/support/auth_fixture.hpp"

namespace tarveno::testing {

using sync::PendingOp;

// Every peer gets the same ids, levels and timestamps, and only the device differs, so a record
// written on one refers to rows that the others hold too. The commerce and accounts come first
// because the memberships and later rows name them. `device` is spliced into the SQL as it is, so
// it must hold no quote.
SyncPeer::SyncPeer(const std::string& device) {
    db::Connection& c = conn();
    exec("UPDATE sync_state SET device_id = '" + device + "' WHERE id = 1");
    add_commerce(c, "COM-1", "Boutique");
    exec("UPDATE commerces SET currency='GNF'");
    add_account(c, "USR-O", "Awa", std::nullopt);
    add_account(c, "USR-C", "Coumba", std::nullopt);
    add_membership(c, "MBR-O", "USR-O", "COM-1", "Propriétaire");
    add_membership(c, "MBR-C", "USR-C", "COM-1", "Caissier");
    exec(R"SQL(
INSERT INTO products (id, commerce_id, code, name, base_unit, stock, cost, price, created_at, updated_at) VALUES
  ('P-1', 'COM-1', 'RIZ', 'Riz', 'kg', 10, 50, 100, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00'),
  ('P-2', 'COM-1', 'SUC', 'Sucre', 'kg', 1000, 50, 100, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
INSERT INTO product_variants (id, product_id, value, stock) VALUES ('V-1', 'P-2', 'blanc', 40);
INSERT INTO clients (id, commerce_id, name, created_at, updated_at) VALUES
  ('CL-1', 'COM-1', 'Fatou', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');
INSERT INTO customer_credits (id, commerce_id, client_id, initial, paid, remaining, status, due_date, created_at,
                              updated_at)
  VALUES ('CR-1', 'COM-1', 'CL-1', 100, 0, 100, 'Crédit', '2030-06-30', '2026-01-01T00:00:00+00:00',
          '2026-01-01T00:00:00+00:00');
INSERT INTO cash_sessions (id, commerce_id, ref, seller_id, status, initial_fund, opened_at)
  VALUES ('CS-1', 'COM-1', 'CAI-1', 'USR-O', 'open', 0, '2026-01-01T00:00:00+00:00');
INSERT INTO treasury_accounts (id, commerce_id, title, type, balance, active, as_payment, created_at, updated_at)
  VALUES ('TA-BANK', 'COM-1', 'Banque', 'bank', 0, 1, 1, '2026-01-01 00:00:00', '2026-01-01T00:00:00+00:00');
)SQL");
}

void SyncPeer::exec(const std::string& sql) {
    if (auto r = conn().exec(sql); !r) throw std::runtime_error(sql + " : " + r.error().text);
}

// An absent value comes back as "<null>", which a test can tell from an empty string.
std::string SyncPeer::text(const std::string& sql) {
    auto r = db::query_text(conn(), sql);
    if (!r) throw std::runtime_error(sql + " : " + r.error().text);
    return r->value_or("<null>");
}

// Empty when the three tables are empty. `group_concat` over no rows gives NULL, and NULL joined
// to text is NULL, so without the COALESCE around each part one empty table would hide what the
// others hold.
std::string SyncPeer::troubles() {
    return text(
        "SELECT COALESCE((SELECT group_concat(id || ' ' || COALESCE(last_error, ''), ' ; ') FROM "
        "sync_unknown_ops), '') "
        "|| COALESCE((SELECT group_concat(id || ' ' || COALESCE(reason, ''), ' ; ') FROM "
        "sync_refused_ops), '') "
        "|| COALESCE((SELECT group_concat(kind || ' ' || COALESCE(detail, ''), ' ; ') FROM "
        "sync_conflicts), '')");
}

// The inner query sorts the joined texts before they are concatenated, so that two peers can be
// compared whatever order their conflicts were recorded in.
std::string SyncPeer::conflicts() {
    return text(
        "SELECT COALESCE(group_concat(c, ' ; '), '') FROM (SELECT kind || ' ' || COALESCE(detail, '') AS c "
        "FROM sync_conflicts ORDER BY 1)");
}

PeerShop::PeerShop() {
    for (SyncPeer* p : all()) {
        ok(alerts::ensure_default_alert_rules(p->conn(), "COM-1"));
        // The result is dropped on purpose: what creating the rules left in the outbox counts as
        // pushed and stays out of the tests' journals.
        take_pending(*p);
    }
}

void PeerShop::pull_everywhere(const std::vector<PendingOp>& journal) {
    for (SyncPeer* p : all()) pull(*p, journal);
}

namespace {
// The clock of the tests that run, which the journal reads to stamp the
// records it receives.
const PeerClock* g_peer_clock = nullptr;
}  // namespace

PeerClock::PeerClock() {
    // The lambda keeps `this`, so the clock must stay at one address until its destructor removes
    // it. The tick is added before the reading: with a peer 5000 ms ahead acting, the first
    // reading is 10:00:05.001.
    set_clock_for_tests([this] {
        const auto offset = acting_ ? acting_->ahead : std::chrono::milliseconds(0);
        return true_time(++ticks_) + offset;
    });
    // One `PeerClock` at a time: a second would take over both the core's clock and this pointer,
    // and the end of either clears both.
    g_peer_clock = this;
}

PeerClock::~PeerClock() {
    set_clock_for_tests({});
    g_peer_clock = nullptr;
}

TimePoint PeerClock::true_time(int64_t ticks) {
    return *parse_time("2026-03-05T10:00:00+00:00") + std::chrono::milliseconds(ticks);
}

QuietLog::QuietLog() {
    set_log_sink([](std::string_view) {});
}

// A sink set before the scope is not remembered, so it is not put back here.
QuietLog::~QuietLog() {
    set_log_sink({});
}

std::vector<PendingOp> take_pending(SyncPeer& from, PendingOrder order) {
    std::vector<PendingOp> ops;
    // The creation time decides first, and the id or rowid only separates equal times. The columns
    // must keep the order of `PendingOp`'s fields, which are filled by position.
    db::Stmt st = from.conn().prepare(
        std::string(
            "SELECT id, commerce_id, entity_type, entity_id, operation, payload, origin_device, created_at "
            "FROM sync_operations WHERE synced_at IS NULL ORDER BY created_at, ") +
        (order == PendingOrder::ById ? "id" : "rowid"));
    for (;;) {
        auto row = st.step();
        if (!row) throw std::runtime_error(row.error().text);
        if (!*row) break;
        ops.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.text(4), st.opt_text(5),
                       st.opt_text(6), st.text(7)});
    }
    // Marked only once all rows are read, with the same condition, so a failed read leaves the
    // outbox pending.
    from.exec("UPDATE sync_operations SET synced_at = '2026-01-01T00:00:00+00:00' WHERE synced_at IS NULL");
    return ops;
}

namespace {

// Gives a record another id, as if its random id had been that one: in the
// writer's outbox and wherever the writer remembers the record.
void rename_record(SyncPeer& writer, PendingOp& op, const std::string& id) {
    for (const char* sql : {"UPDATE sync_operations SET id = ?2 WHERE id = ?1",
                            "UPDATE stock_counts SET record_id = ?2 WHERE record_id = ?1",
                            "UPDATE newest_writes SET record_id = ?2 WHERE record_id = ?1"}) {
        // The last two tables are not in every version's schema.
        (void)db::execute(writer.conn(), sql, op.id, id);
    }
    // Changed last, since the updates above find the rows by the old id.
    op.id = id;
}

}  // namespace

// `records` is a copy: the caller's own keep their former ids, and only the returned ones match
// the writer's tables. `order` must leave out the audit lines, which would otherwise be added
// twice.
std::vector<PendingOp> push_in_order(SyncPeer& writer, std::vector<PendingOp> records,
                                     const std::vector<size_t>& order, int push_number) {
    std::vector<PendingOp> out;
    for (size_t i : order) out.push_back(records[i]);
    for (auto& op : records)
        if (op.entity_type == "audit") out.push_back(op);
    // For push 2, two records and one audit line, the order {1, 0} gives SYN-2-a to the second
    // record, SYN-2-b to the first and SYN-2-c to the audit line. The letters last for 26 records,
    // and ids compare as text, so push 10 sorts before push 2.
    for (size_t k = 0; k < out.size(); ++k) {
        std::string id = "SYN-" + std::to_string(push_number) + "-";
        id.push_back(static_cast<char>('a' + k));
        rename_record(writer, out[k], id);
    }
    std::sort(out.begin(), out.end(), [](const PendingOp& x, const PendingOp& y) { return x.id < y.id; });
    // The journal stamps what it receives with the true time, whatever the
    // writer's clock.
    if (g_peer_clock != nullptr) {
        // Read once, without moving the clock, so the whole push shares one stamp.
        const std::string received = format_rfc3339(g_peer_clock->journal_time());
        for (PendingOp& op : out) op.received_at = received;
    }
    return out;
}

void pull(SyncPeer& into, const std::vector<PendingOp>& journal) {
    auto r = sync::apply::apply_remote_batch(into.conn(), journal);
    if (!r) throw std::runtime_error(fmt_core_error(r.error()));
}

// The indexes start ascending, which `next_permutation` needs to go through them all. A stock
// record, an audit line and another stock record give {0, 2} and {2, 0}. With nothing but audit
// lines there is one empty order. The count grows as a factorial: 4 records already make 24.
std::vector<std::vector<size_t>> every_order(const std::vector<PendingOp>& records) {
    std::vector<size_t> order;
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].entity_type != "audit") order.push_back(i);
    std::vector<std::vector<size_t>> all;
    do all.push_back(order);
    while (std::next_permutation(order.begin(), order.end()));
    return all;
}

void adjust(SyncPeer& at, const std::string& type, double qty, std::optional<std::string> variant,
            const std::string& product) {
    ok(catalogue::adjust_stock(at.conn(), kPeerOwner, {product, type, std::move(variant), std::nullopt, qty}));
}

void count_stock(SyncPeer& at, const std::string& product) {
    ok(catalogue::resync_stock(at.conn(), kPeerOwner, product));
}

void sell(SyncPeer& at, const std::string& product, double qty, std::optional<std::string> variant) {
    sales::CreateSaleInput in;
    sales::SaleItemInput item;
    item.product_id = product;
    item.product_code = "X";
    item.product_name = "Article";
    item.variant = std::move(variant);
    item.qty = qty;
    item.unit_price = 100;
    in.items.push_back(std::move(item));
    sales::SalePaymentInput payment;
    payment.treasury_account_id = "TA-BANK";
    payment.mode_label = "Virement";
    // Must follow `unit_price`, so that the payment covers the sale: 2.5 units make 250.
    payment.amount = qty * 100;
    in.payments.push_back(std::move(payment));
    ok(sales::create_sale(at.conn(), kPeerOwner, in));
}

void correct_and_count(SyncPeer& at, double to) {
    adjust(at, "Correction", to);
    count_stock(at);
}

void set_due_date(SyncPeer& at, const std::string& date) {
    ok(set_credit_due_date(at.conn(), kPeerOwner, "CR-1", date));
}

void set_override(SyncPeer& at, bool granted) {
    ok(members::set_permission_override(at.conn(), kPeerOwner, {"MBR-C", "voir_stock", granted}));
}

// The id is looked up on each peer because each creates its own rules. The peer needs the default
// rules, which `PeerShop` adds and the `SyncPeer` constructor does not.
void set_severity(SyncPeer& at, const std::string& severity) {
    const std::string id = at.text("SELECT id FROM alert_rules WHERE type='stock'");
    ok(alerts::update_alert_rule(at.conn(), kPeerOwner, {id, severity, true, std::nullopt}));
}

}  // namespace tarveno::testing
