// A record applied again changes nothing. Two tills write a random history
// through the core (sales cash and on credit, credit payments, cancels,
// returns, stock adjustments and counts, drawer movements, settings,
// purchases on credit and their payments), pulling each other's records now
// and then; one installation applies the journal once, page by page,
// another the same pages while it keeps forgetting which records it applied
// (as a till whose memory of them was lost), so that earlier records come
// again, repeated and interleaved with later ones, and then the whole
// journal once more in any order. Every table of the two ends the same.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/cash/session.hpp"
#include "core/catalogue/stock.hpp"
#include "core/commerce/settings.hpp"
#include "core/partners/credits.hpp"
#include "core/partners/debts.hpp"
#include "core/partners/purchases.hpp"
#include "core/sales/cancel.hpp"
#include "core/sales/sale.hpp"
#include "core/sales/sale_return.hpp"
#include "core/sync/apply/engine.hpp"
#include "tests/core/sync/peers.hpp"

namespace tarveno::testing {
namespace {

using sync::PendingOp;

// How many histories run (TARVENO_APPLIED_AGAIN), from which one
// (TARVENO_APPLIED_AGAIN_FROM, to replay a failing one).
size_t histories() {
    if (const char* n = std::getenv("TARVENO_APPLIED_AGAIN")) return static_cast<size_t>(std::atoi(n));
    return 20;
}
size_t first_history() {
    if (const char* n = std::getenv("TARVENO_APPLIED_AGAIN_FROM")) return static_cast<size_t>(std::atoi(n));
    return 0;
}

// The rows that every installation of the history holds before it: a
// supplier beside the peers' own rows.
void add_supplier(SyncPeer& at) {
    at.exec(
        "INSERT INTO suppliers (id, commerce_id, name, created_at, updated_at) VALUES "
        "('SU-1', 'COM-1', 'Sow', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
}

// The ids of the rows of `sql` on the writer, to pick one from.
std::vector<std::string> ids(SyncPeer& at, const std::string& sql) {
    std::vector<std::string> out;
    db::Stmt st = at.conn().prepare(sql);
    for (;;) {
        auto row = st.step();
        if (!row) throw std::runtime_error(row.error().text);
        if (!*row) break;
        out.push_back(st.text(0));
    }
    return out;
}

void pull_batch(SyncPeer& into, const std::vector<PendingOp>& batch);

// A till that writes through the core, pushes what it wrote into the
// journal, and pulls what the journal received since its last pull: two
// such tills write concurrently (a payment on a credit whose sale the other
// cancelled, a return of a sale the other cancelled, ...).
class Writer {
  public:
    Writer(std::mt19937& rng, const std::string& device) : rng_(rng), till_(device) {
        add_supplier(till_);
        take_pending(till_);
    }

    // The records written since the last push, received by the journal a
    // second apart.
    void push(std::vector<PendingOp>& journal) {
        for (PendingOp& op : take_pending(till_, PendingOrder::AsWritten)) {
            op.received_at = format_rfc3339(*parse_time("2026-03-05T12:00:00+00:00") +
                                            std::chrono::seconds(static_cast<int64_t>(journal.size())));
            journal.push_back(std::move(op));
        }
    }
    void pull(const std::vector<PendingOp>& journal) {
        if (pulled_ == journal.size()) return;
        pull_batch(till_, {journal.begin() + static_cast<std::ptrdiff_t>(pulled_), journal.end()});
        pulled_ = journal.size();
    }

    // One write of a random kind; a write that the core refuses (a payment
    // beyond the balance, a cancel of a returned sale, ...) writes nothing.
    void write_one() {
        switch (rng_() % 10) {
            case 0:
            case 1:
                (void)sell(true);
                break;
            case 2:
                (void)sell(false);
                break;
            case 3:
            case 4:
                (void)pay_credit();
                break;
            case 5:
                (void)cancel();
                break;
            case 6:
                (void)give_back();
                break;
            case 7:
                (void)move_stock_or_cash();
                break;
            case 8:
                (void)set_footer();
                break;
            case 9:
                (void)buy_or_pay_supplier();
                break;
        }
    }

  private:
    double amount(int max_hundreds) { return 100.0 * static_cast<double>(1 + rng_() % max_hundreds); }
    template <class T>
    T pick(const std::vector<T>& v) {
        return v[rng_() % v.size()];
    }

    // A sale of P-1 or P-2, on credit to Fatou (part of it paid at once,
    // maybe) or paid whole, in cash or by transfer.
    Status sell(bool on_credit) {
        sales::CreateSaleInput in;
        sales::SaleItemInput item;
        item.product_id = rng_() % 2 ? "P-1" : "P-2";
        item.product_code = "X";
        item.product_name = "Article";
        item.qty = static_cast<double>(1 + rng_() % 3);
        item.unit_price = 100;
        const double total = item.qty * 100;
        in.items.push_back(item);
        double credit = 0;
        if (on_credit) {
            in.client_id = "CL-1";
            credit = rng_() % 3 == 0 ? total - 100 : total;
            if (credit > 0) in.payments.push_back({std::nullopt, "Crédit client", credit});
        }
        if (total - credit > 0) {
            if (rng_() % 2) {
                in.payments.push_back({std::nullopt, "Espèces", total - credit});
            } else {
                in.payments.push_back({std::string("TA-BANK"), "Virement", total - credit});
            }
        }
        auto r = sales::create_sale(till_.conn(), kPeerOwner, in);
        if (!r) return fail(r.error());
        return {};
    }

    Status pay_credit() {
        const auto open = ids(till_, "SELECT id FROM customer_credits WHERE remaining > 0 ORDER BY rowid");
        if (open.empty()) return {};
        const bool by_bank = rng_() % 3 == 0;
        auto r = pay_customer_credit(
            till_.conn(), kPeerOwner, pick(open), amount(3), by_bank ? "Virement" : "Espèces",
            by_bank ? std::optional<std::string>("TA-BANK") : std::nullopt, std::nullopt);
        if (!r) return fail(r.error());
        return {};
    }

    Status cancel() {
        const auto sales = ids(till_, "SELECT id FROM sales WHERE state != 'Annulée' ORDER BY rowid");
        if (sales.empty()) return {};
        return sales::cancel_sale(till_.conn(), kPeerOwner, pick(sales), std::string("erreur"));
    }

    Status give_back() {
        const auto lines =
            ids(till_,
                "SELECT si.sale_id || '|' || si.id FROM sale_items si JOIN sales s ON s.id = si.sale_id "
                "WHERE s.state != 'Annulée' ORDER BY si.rowid");
        if (lines.empty()) return {};
        const std::string line = pick(lines);
        const size_t bar = line.find('|');
        sales::CreateReturnInput in;
        in.sale_id = line.substr(0, bar);
        in.items.push_back({line.substr(bar + 1), 1});
        in.reason = "abîmé";
        auto r = sales::create_return(till_.conn(), kPeerOwner, in);
        if (!r) return fail(r.error());
        return {};
    }

    Status move_stock_or_cash() {
        switch (rng_() % 3) {
            case 0: {
                static constexpr std::string_view kTypes[] = {catalogue::kAdjustEntry, catalogue::kAdjustExit,
                                                              catalogue::kAdjustCorrection};
                auto r = catalogue::adjust_stock(
                    till_.conn(), kPeerOwner,
                    {rng_() % 2 ? "P-1" : "P-2", std::string(kTypes[rng_() % 3]), std::nullopt, std::nullopt,
                     static_cast<double>(1 + rng_() % 8)});
                if (!r) return fail(r.error());
                return {};
            }
            case 1: {
                auto r = catalogue::resync_stock(till_.conn(), kPeerOwner, rng_() % 2 ? "P-1" : "P-2");
                if (!r) return fail(r.error());
                return {};
            }
            default: {
                auto r =
                    add_cash_movement(till_.conn(), kPeerOwner,
                                      {rng_() % 2 ? "Apport" : "Sortie", std::string("caisse"), amount(2)});
                if (!r) return fail(r.error());
                return {};
            }
        }
    }

    Status set_footer() {
        return set_setting(till_.conn(), kPeerOwner,
                           {"ticket_footer", "Merci " + std::to_string(rng_() % 1000)});
    }

    // A purchase received on credit (a supplier debt), or a payment of an
    // open debt from the bank.
    Status buy_or_pay_supplier() {
        const auto open = ids(till_, "SELECT id FROM supplier_debts WHERE remaining > 0 ORDER BY rowid");
        if (!open.empty() && rng_() % 2) {
            till_.exec("UPDATE treasury_accounts SET balance = balance + 1000 WHERE id = 'TA-BANK'");
            auto r = pay_supplier_debt(till_.conn(), kPeerOwner, pick(open), amount(3), "Virement",
                                       std::string("TA-BANK"), std::nullopt);
            if (!r) return fail(r.error());
            return {};
        }
        PurchaseRequest in;
        in.supplier_id = "SU-1";
        in.mode_label = "Crédit";
        in.receive_now = true;
        in.items.push_back(
            {std::string("P-1"), "Riz", std::nullopt, static_cast<double>(1 + rng_() % 5), std::nullopt, 50});
        auto r = create_purchase(till_.conn(), kPeerOwner, in);
        if (!r) return fail(r.error());
        return {};
    }

    std::mt19937& rng_;
    SyncPeer till_;
    size_t pulled_ = 0;
};

// Every table of an installation, row by row in a stable order; but which
// records it applied, which the test makes it forget. The records that it
// writes itself (the conflicts it raises) are compared but for their random
// ids and their stamps, which follow the newest stamp applied when a pull
// ends, wherever the batches end; the conflicts but for the time SQL gave
// them.
std::string every_table(SyncPeer& at) {
    std::string out;
    for (const std::string& table : ids(at,
                                        "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT "
                                        "LIKE 'sqlite_%' AND name != 'sync_applied_ops' ORDER BY name")) {
        std::string select = "SELECT * FROM \"" + table + "\"";
        if (table == "sync_operations") {
            select =
                "SELECT commerce_id, entity_type, entity_id, operation, payload, synced_at, origin_device "
                "FROM sync_operations";
        } else if (table == "sync_conflicts") {
            select =
                "SELECT id, commerce_id, kind, ref_id, op_id, payload, detail, status, resolved_by, "
                "resolved_at, resolution_note FROM sync_conflicts";
        }
        db::Stmt st = at.conn().prepare(select);
        std::vector<std::string> rows;
        for (;;) {
            auto row = st.step();
            if (!row) throw std::runtime_error(row.error().text);
            if (!*row) break;
            std::string line;
            for (int i = 0; i < st.column_count(); ++i) line += st.opt_text(i).value_or("<null>") + "|";
            rows.push_back(std::move(line));
        }
        std::sort(rows.begin(), rows.end());
        out += "== " + table + "\n";
        for (const auto& r : rows) out += r + "\n";
    }
    return out;
}

// The first line at which two dumps differ, with the table it lies in.
std::string first_difference(const std::string& once, const std::string& again) {
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (size_t at = 0; at < text.size();) {
            const size_t end = std::min(text.find('\n', at), text.size());
            out.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    };
    const std::vector<std::string> a = lines(once), b = lines(again);
    std::string table;
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string l1 = i < a.size() ? a[i] : "", l2 = i < b.size() ? b[i] : "";
        if (l1.rfind("== ", 0) == 0) table = l1;
        if (l1 != l2) return table + "\n  une fois : " + l1 + "\n  de nouveau : " + l2;
    }
    return "";
}

// `to` becomes a copy of `from`, through SQLite's online backup.
void copy_database(SyncPeer& from, SyncPeer& to) {
    sqlite3_backup* b = sqlite3_backup_init(to.conn().raw(), "main", from.conn().raw(), "main");
    if (b == nullptr) throw std::runtime_error(sqlite3_errmsg(to.conn().raw()));
    const int stepped = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (stepped != SQLITE_DONE) throw std::runtime_error("copie de la base : " + std::to_string(stepped));
}

void pull_batch(SyncPeer& into, const std::vector<PendingOp>& batch) {
    auto r = sync::apply::apply_remote_batch(into.conn(), batch);
    if (!r) throw std::runtime_error(fmt_core_error(r.error()));
}

// The writer's clock moves a second at every reading; the installations
// that apply read one fixed time, so that what they stamp is the same.
class HistoryClock {
  public:
    HistoryClock() {
        set_clock_for_tests([this] {
            return *parse_time("2026-03-05T10:00:00+00:00") + std::chrono::seconds(fixed_ ? 0 : ++ticks_);
        });
    }
    ~HistoryClock() { set_clock_for_tests({}); }
    void fix() { fixed_ = true; }

  private:
    int64_t ticks_ = 0;
    bool fixed_ = false;
};

TEST(AppliedAgainProperty, ARandomHistoryAppliedAgainLeavesEveryTableAsAppliedOnce) {
    QuietLog quiet;
    for (size_t seq = first_history(); seq < first_history() + histories(); ++seq) {
        SCOPED_TRACE("histoire " + std::to_string(seq));
        std::mt19937 rng(static_cast<unsigned>(seq) * 7919u + 101u);
        HistoryClock clock;
        std::vector<PendingOp> history;
        {
            Writer a(rng, "0000000000000000000000000000000a");
            Writer c(rng, "0000000000000000000000000000000c");
            const size_t writes = 15 + rng() % 25;
            for (size_t i = 0; i < writes; ++i) {
                Writer& w = rng() % 3 == 0 ? c : a;
                w.write_one();
                if (rng() % 3 == 0) w.push(history);
                if (rng() % 3 == 0) w.pull(history);
            }
            a.push(history);
            c.push(history);
        }
        clock.fix();

        // The journal is pulled in pages of random sizes; conflicts are
        // judged once a page is applied, so both installations pull the
        // same pages.
        std::vector<std::pair<size_t, size_t>> pages;
        for (size_t i = 0; i < history.size();) {
            const size_t take = std::min<size_t>(1 + rng() % 8, history.size() - i);
            pages.emplace_back(i, i + take);
            i += take;
        }
        auto page = [&](size_t from, size_t to) {
            return std::vector<PendingOp>(history.begin() + static_cast<std::ptrdiff_t>(from),
                                          history.begin() + static_cast<std::ptrdiff_t>(to));
        };
        // The two installations start as one copy, so that every table can
        // match (times that SQL stamped at their set-up included).
        SyncPeer once("0000000000000000000000000000000b");
        add_supplier(once);
        SyncPeer again("0000000000000000000000000000000b");
        copy_database(once, again);
        for (const auto& [from, to] : pages) pull_batch(once, page(from, to));

        // Before each page, every applied record is forgotten; each page
        // holds earlier records again between its own.
        for (const auto& [from, to] : pages) {
            std::vector<PendingOp> batch = page(from, to);
            for (size_t k = from > 0 ? rng() % 5 : 0; k > 0; --k) {
                const PendingOp& earlier = history[rng() % from];
                batch.insert(batch.begin() + static_cast<std::ptrdiff_t>(rng() % (batch.size() + 1)),
                             earlier);
            }
            again.exec("DELETE FROM sync_applied_ops");
            pull_batch(again, batch);
        }
        // Then the whole history again, in any order.
        std::vector<PendingOp> shuffled = history;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        for (size_t i = 0; i < shuffled.size();) {
            const size_t take = std::min<size_t>(1 + rng() % 8, shuffled.size() - i);
            again.exec("DELETE FROM sync_applied_ops");
            pull_batch(again, {shuffled.begin() + static_cast<std::ptrdiff_t>(i),
                               shuffled.begin() + static_cast<std::ptrdiff_t>(i + take)});
            i += take;
        }

        const std::string expected = every_table(once);
        const std::string got = every_table(again);
        ASSERT_TRUE(expected == got) << "première différence : " << first_difference(expected, got);
    }
}

}  // namespace
}  // namespace tarveno::testing
