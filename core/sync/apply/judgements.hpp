// core/sync/apply/judgements.hpp
// Conflicts that depend on the state the records of a pull leave, judged
// once they are all applied, never on a step between two of them: a stock
// level below zero, a write of a membership that the same pull removes. So
// every installation that applies the same records raises the same
// conflicts, whatever order they come in. Outside a pull (a record applied
// alone), each is judged at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/db.hpp"
#include "core/base/error.hpp"
#include "core/sync/outbox.hpp"
#include "core/sync/removals.hpp"

namespace tarveno::sync::apply {

// Collects what the records applied on `conn` leave to judge, from its
// creation until judge() (one per pull, on the pull's thread).
class PullJudgements {
  public:
    explicit PullJudgements(db::Connection& conn);
    ~PullJudgements();
    PullJudgements(const PullJudgements&) = delete;
    PullJudgements& operator=(const PullJudgements&) = delete;

    // Judges what was collected, in a transaction of its own, and forgets it.
    [[nodiscard]] Status judge();

    struct Level {
        std::string commerce_id;
        std::string product_id;
        std::optional<std::string> variant;  // none: the product's own level
        bool operator==(const Level&) const = default;
    };
    struct MemberWrite {
        PendingOp op;
        std::string membership_id;
        std::string what;
    };

  private:
    friend Status judge_level_later(db::Connection&, Level);
    friend bool judged_at_pull_end(db::Connection&);
    friend Status judge_member_write_later(db::Connection&, const PendingOp&, std::string_view,
                                           std::string_view);
    db::Connection& conn_;
    PullJudgements* outer_ = nullptr;
    std::vector<Level> levels_;
    std::vector<MemberWrite> member_writes_;
};

// A level that a pulled movement took down: a conflict when it ends below zero.
[[nodiscard]] Status judge_level_later(db::Connection& conn, PullJudgements::Level level);

// A pulled write of a membership (`what`: "adhésion" or its overrides), not
// refused when it was applied: refused after all, with the conflict of a
// refusal, when the membership ends removed by a removal that would have
// refused it.
[[nodiscard]] Status judge_member_write_later(db::Connection& conn, const PendingOp& op,
                                              std::string_view membership_id, std::string_view what);

// Whether what the records applied on `conn` leave is judged once their
// pull is applied (a pull is being applied on this thread), not at once.
bool judged_at_pull_end(db::Connection& conn);

// The refusal of a write of a removed membership.
CoreError removed_membership_refusal(std::string_view what, std::string_view membership_id);

// Whether a write of the membership by `op` gives way to its removal: written
// before it by the device that removed it (that device knew the write, and the
// removal only supersedes it). Any other write of a removed membership is refused.
bool superseded_by_its_removal(const PendingOp& op, const MembershipRemoval& removal);

}  // namespace tarveno::sync::apply
