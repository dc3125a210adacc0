#include "core/sync/restored_file.hpp"

#include <cstdint>
#include <optional>

#include "core/sync/newest_writes.hpp"

namespace tarveno::sync {

namespace {

constexpr std::string_view kAttachSql = "ATTACH DATABASE ?1 AS live";
constexpr std::string_view kDetachSql = "DETACH DATABASE live";

// The write clock never goes back: the later of the two newest stamps, and
// of the two newest receptions.
constexpr std::string_view kClockSql =
    "UPDATE main.write_clock SET newest = max(newest, COALESCE((SELECT newest FROM live.write_clock WHERE id = "
    "1), newest)), received = CASE WHEN (SELECT received FROM live.write_clock WHERE id = 1) IS NULL THEN "
    "received ELSE max(COALESCE(received, 0), (SELECT received FROM live.write_clock WHERE id = 1)) END "
    "WHERE id = 1";
constexpr std::string_view kClockSeedSql =
    "INSERT OR IGNORE INTO main.write_clock (id, newest, received) SELECT id, newest, received FROM "
    "live.write_clock WHERE id = 1";

// A rank is a function of its record alone: known for good in the live file,
// it is the same in the copy. A write made here whose verdict is to come is
// carried only when it may be in the journal (it left, or a push carried it
// without an answer): one that waited to leave is gone with the restore.
constexpr std::string_view kRanksSql =
    "INSERT OR IGNORE INTO main.write_ranks (commerce_id, record_id, entity_type, row_id, rank_at, stamp, "
    "awaiting, named_depth) SELECT w.commerce_id, w.record_id, w.entity_type, w.row_id, w.rank_at, w.stamp, "
    "w.awaiting, w.named_depth FROM live.write_ranks w WHERE w.commerce_id IN (SELECT id FROM main.commerces) "
    "AND (w.awaiting = 0 OR NOT EXISTS (SELECT 1 FROM live.sync_operations o WHERE o.id = w.record_id AND "
    "o.synced_at IS NULL AND o.push_unanswered = 0))";

// The caps that the live file noted for records named by a write it ranked
// before they came (a write that the restored file may bring back
// included): known later than the copy's, they hold over its own.
constexpr std::string_view kCapsSql =
    "INSERT OR REPLACE INTO main.rank_caps (commerce_id, record_id, cap_at, below_record) SELECT commerce_id, "
    "record_id, cap_at, below_record FROM live.rank_caps WHERE commerce_id IN (SELECT id FROM main.commerces)";

// The newest stamp of each value of the types that do not guard against far
// dates (their stamps are ranks as they stand), every part of the value
// together.
constexpr std::string_view kFloorsSql =
    "INSERT INTO main.newest_writes (commerce_id, entity_type, entity_id, part, written_at, record_id) "
    "SELECT commerce_id, entity_type, entity_id, ?1, max(written_at), '' FROM live.newest_writes "
    "WHERE awaiting = 0 AND entity_type NOT IN ('setting', 'account', 'membership') AND commerce_id IN "
    "(SELECT id FROM main.commerces) GROUP BY commerce_id, entity_type, entity_id "
    "ON CONFLICT(commerce_id, entity_type, entity_id, part) DO UPDATE SET "
    "written_at = max(written_at, excluded.written_at)";

}  // namespace

Status carry_write_knowledge(db::Connection& restored, const std::string& live_path) {
    // A file that is no database of this server has nothing to take in: its
    // installation fails on its own.
    TV_TRY_ASSIGN(const std::optional<int64_t> ours,
                  db::query_i64(restored, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'write_clock'"));
    if (!ours) return {};
    TV_TRY(db::execute(restored, kAttachSql, live_path));
    Status carried = [&]() -> Status {
        TV_TRY_ASSIGN(db::Txn txn, db::Txn::begin(restored));
        TV_TRY(db::execute(restored, kClockSeedSql));
        TV_TRY(db::execute(restored, kClockSql));
        TV_TRY(db::execute(restored, kRanksSql));
        TV_TRY(db::execute(restored, kCapsSql));
        TV_TRY(db::execute(restored, kFloorsSql, kRestoredPart));
        return txn.commit();
    }();
    Status detached = db::execute(restored, kDetachSql);
    if (!carried) return carried;
    return detached;
}

}  // namespace tarveno::sync
