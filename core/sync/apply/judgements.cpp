/*
 * Holds back two kinds of verdict until a pull is fully applied: stock levels that end below zero,
 * and writes of memberships that end removed. The judge_..._later functions queue into the
 * collector active on this thread when it serves the same connection, and otherwise judge at once.
 * judge() empties the queues, adds the levels kept in the table stock_levels_to_judge, then judges
 * member writes and levels in two separate transactions, so a failure of one does not undo the
 * other. Levels that could not be judged go back to that table for a later judge().
 */
#include "core/sync/apply/judgements.hpp"

#include <algorithm>

#include "core/base/json.hpp"
#include "core/base/log.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/apply/quarantine.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/removals.hpp"
#include "core/sync/stock_counts.hpp"

namespace tarveno::sync::apply {

namespace {

// The collector of the pull being applied on this thread, if any.
thread_local PullJudgements* t_active = nullptr;

// Tolerance for rounding in sums of doubles: 0.3 - 0.1 - 0.2 leaves about -0.00000000000000003,
// which must count as zero, while -0.001 is a real shortage.
constexpr double kBelowZero = -0.000001;

// A level below zero once the pull is applied: one conflict per level, count
// it stands on and value, named alike on every installation that holds the
// same records.
Status judge_level_now(db::Connection& conn, const PullJudgements::Level& level) {
    std::string name = level.product_id;
    std::optional<double> product_stock;
    {
        db::Stmt st = conn.prepare("SELECT name, stock FROM products WHERE id=?1 AND commerce_id=?2");
        st.bind_all(level.product_id, level.commerce_id);
        TV_TRY_ASSIGN(const bool row, st.step());
        // A product that is gone, or that another commerce holds, has no level to judge.
        if (!row) return {};
        // The name only serves the message; a NULL name leaves the product id in its place.
        if (auto stored = st.opt_text(0)) name = *stored;
        product_stock = st.opt_f64(1);
    }
    std::optional<double> stock = product_stock;
    if (level.variant) {
        db::Stmt st = conn.prepare("SELECT stock FROM product_variants WHERE product_id=?1 AND value=?2");
        st.bind_all(level.product_id, *level.variant);
        TV_TRY_ASSIGN(const bool row, st.step());
        // A variant without a row has no level at all: falling back on the product's stock would
        // raise a conflict about the wrong level.
        stock = row ? st.opt_f64(0) : std::nullopt;
    }
    if (!stock || *stock >= kBelowZero) return {};
    TV_TRY_ASSIGN(const std::optional<StockCount> count,
                  stock_count_of(conn, level.commerce_id, level.product_id, level.variant.value_or("")));
    // The count is part of the conflict's key, and is empty when there is none: product p1 counted
    // by c9 gives "p1:c9:" and then the level. The same shortage after a new count thus gets
    // another key.
    const std::string count_id = count ? count->record_id : std::string();
    if (!level.variant) {
        return record_sync_conflict(conn, level.commerce_id, "stock_negatif", level.product_id,
                                    level.product_id + ":" + count_id + ":" + plain_number(*stock), std::nullopt,
                                    "Stock NÉGATIF après fusion hors-ligne : « " + name + " » à " +
                                        plain_number(*stock) +
                                        " (ventes concurrentes sur plusieurs appareils). Réapprovisionnement "
                                        "ou arbitrage requis.");
    }
    return record_sync_conflict(conn, level.commerce_id, "stock_negatif", level.product_id + "/" + *level.variant,
                                level.product_id + ":" + *level.variant + ":" + count_id + ":" +
                                    plain_number(*stock),
                                std::nullopt,
                                "Stock NÉGATIF (déclinaison « " + *level.variant + " » de « " + name +
                                    " ») après fusion hors-ligne : " + plain_number(*stock) +
                                    ". Arbitrage requis.");
}

Status judge_member_write_now(db::Connection& conn, const PullJudgements::MemberWrite& write) {
    TV_TRY_ASSIGN(const std::optional<MembershipRemoval> removal,
                  membership_removal(conn, write.op.commerce_id, write.membership_id));
    // The removal is read again here, not taken from the time the write was applied: a later
    // record of the pull may have brought it or replaced it. Without a removal the write stands.
    if (!removal || superseded_by_its_removal(write.op, *removal)) return {};
    // The refusal goes to the quarantine and is not returned as an error, so the loop in judge()
    // goes on to the next write.
    refuse_quarantined_op(conn, write.op,
                          fmt_core_error(removed_membership_refusal(write.what, write.membership_id)));
    return {};
}

}  // namespace

// The wording depends on `what`: for the membership itself "elle" is enough, while its overrides
// need the membership's id in the sentence.
CoreError removed_membership_refusal(std::string_view what, std::string_view membership_id) {
    const std::string text = what == "adhésion"
                                 ? std::string("elle a été retirée du commerce")
                                 : "l'adhésion " + std::string(membership_id) + " a été retirée du commerce";
    return sync_rejection_error(what, membership_id, CheckRejection::invalid(text));
}

// Equal stamps count as written before. Both devices must be known: a record or a removal without
// one is never superseded, so the write is refused. A write by device A at 10:00 gives way to A's
// removal at 10:05; the same write by device B does not.
bool superseded_by_its_removal(const PendingOp& op, const MembershipRemoval& removal) {
    return Stamp(op.created_at) <= removal.removed_at && op.origin_device && removal.removed_by &&
           *op.origin_device == *removal.removed_by;
}

// Collectors nest: the previous one is remembered and comes back on destruction, so they must be
// destroyed in reverse order, on the thread that created them.
PullJudgements::PullJudgements(db::Connection& conn) : conn_(conn), outer_(t_active) {
    t_active = this;
}

// Judges nothing: what is still queued goes with the object, so judge() has to be called before.
PullJudgements::~PullJudgements() {
    t_active = outer_;
}

namespace {

// Levels whose judgement failed before, kept for this one.
Status load_levels_left(db::Connection& conn, std::vector<PullJudgements::Level>& levels) {
    db::Stmt st = conn.prepare("SELECT commerce_id, product_id, variant FROM stock_levels_to_judge");
    while (true) {
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) return {};
        PullJudgements::Level level{st.text(0), st.text(1), std::nullopt};
        // The table stores the product's own level as an empty variant, as keep_levels_left writes
        // it; here it turns back into none.
        if (std::string variant = st.text(2); !variant.empty()) level.variant = std::move(variant);
        // A level both kept from before and touched by this pull is judged once.
        if (std::find(levels.begin(), levels.end(), level) == levels.end()) levels.push_back(std::move(level));
    }
}

// Keeps levels that could not be judged for the next judgement.
void keep_levels_left(db::Connection& conn, const std::vector<PullJudgements::Level>& levels) {
    if (levels.empty()) return;
    // The lambda gives TV_TRY a Status to return from, since the function itself returns nothing:
    // a failure here is only logged.
    auto kept = [&]() -> Status {
        TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn));
        for (const PullJudgements::Level& l : levels) {
            TV_TRY(db::execute(conn,
                               "INSERT OR IGNORE INTO stock_levels_to_judge (commerce_id, product_id, variant) "
                               "VALUES (?1,?2,?3)",
                               l.commerce_id, l.product_id, l.variant.value_or("")));
        }
        return txn.commit();
    }();
    if (!kept) log_line("sync", "niveaux de stock à juger perdus : " + fmt_core_error(kept.error()));
}

}  // namespace

Status PullJudgements::judge() {
    // Both queues are taken and cleared first, so a second call does not judge the same entries
    // again.
    std::vector<Level> levels = std::move(levels_);
    std::vector<MemberWrite> writes = std::move(member_writes_);
    levels_.clear();
    member_writes_.clear();
    if (auto left = load_levels_left(conn_, levels); !left) {
        keep_levels_left(conn_, levels);
        return left;
    }
    if (levels.empty() && writes.empty()) return {};
    // Judged as one pull's own writes: no collector catches them.
    PullJudgements* const active = t_active;
    t_active = outer_;
    // Each group runs in a lambda so that a failing TV_TRY leaves only the lambda: t_active is put
    // back below whatever happens.
    Status members = [&]() -> Status {
        if (writes.empty()) return {};
        TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn_));
        for (const MemberWrite& w : writes) TV_TRY(judge_member_write_now(conn_, w));
        return txn.commit();
    }();
    Status stock = [&]() -> Status {
        if (levels.empty()) return {};
        TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(conn_));
        for (const Level& l : levels) TV_TRY(judge_level_now(conn_, l));
        // Emptying the whole table loses nothing, as `levels` includes every row loaded from it.
        // Being in the same transaction as the verdicts, the delete is undone when one of them
        // fails.
        TV_TRY(db::execute(conn_, "DELETE FROM stock_levels_to_judge"));
        return txn.commit();
    }();
    t_active = active;
    // Nothing of a failed judgement of the levels is kept: they wait for the next.
    if (!stock) keep_levels_left(conn_, levels);
    // Both groups have run by now; when both failed, the error of the member writes is the one
    // reported.
    return members ? stock : members;
}

Status judge_level_later(db::Connection& conn, PullJudgements::Level level) {
    PullJudgements* active = t_active;
    // Connections are compared by address: a collector says nothing about records applied on
    // another connection, even on the same thread.
    if (active == nullptr || &active->conn_ != &conn) return judge_level_now(conn, level);
    // Several movements of one level queue it once, and only its final value counts: a stock of 2
    // that goes to -1 and then to 4 raises nothing.
    if (std::find(active->levels_.begin(), active->levels_.end(), level) == active->levels_.end())
        active->levels_.push_back(std::move(level));
    return {};
}

// Lets an applier choose between returning a refusal itself and leaving it to judge(), as
// superseded_by_removal does in people.cpp.
bool judged_at_pull_end(db::Connection& conn) {
    return t_active != nullptr && &t_active->conn_ == &conn;
}

Status judge_member_write_later(db::Connection& conn, const PendingOp& op, std::string_view membership_id,
                                std::string_view what) {
    PullJudgements* active = t_active;
    // The record and both texts are copied, because the entry outlives the applier's call. Entries
    // are not merged: each refused record needs its own refusal.
    PullJudgements::MemberWrite write{op, std::string(membership_id), std::string(what)};
    if (active == nullptr || &active->conn_ != &conn) return judge_member_write_now(conn, write);
    active->member_writes_.push_back(std::move(write));
    return {};
}

}  // namespace tarveno::sync::apply
