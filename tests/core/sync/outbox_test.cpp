// The outbox of two commerces: ids, the pending list, the synced mark, the
// heartbeat and the device id.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/auth/hooks.hpp"
#include "core/commerce/commerce.hpp"
#include "core/sync/outbox.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using testing::SyncFixture;

// Appends a record stamped `created_at`, as an installation whose clock reads
// that time and which has made or seen nothing later (its write clock is set
// back first).
void append(db::Connection& c, const char* commerce, const char* entity_id, const char* created_at) {
    ASSERT_TRUE(db::execute(c, "UPDATE write_clock SET newest = 0"));
    auto r = sync::append_sync_op(c, commerce, "client", entity_id, "insert", "{}", testing::kDeviceId,
                                  created_at);
    ASSERT_TRUE(r) << r.error().text;
}

bool is_lower_hex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::vector<std::string> entity_ids(const std::vector<sync::PendingOp>& ops) {
    std::vector<std::string> out;
    for (const auto& op : ops) out.push_back(op.entity_id);
    return out;
}

TEST(Outbox, RecordIdsAreRandomVersion4) {
    SyncFixture fx;
    for (int i = 0; i < 20; ++i) append(fx.conn(), "COM-1", "CLI-1", testing::kNow);
    std::set<std::string> seen;
    for (const auto& op : fx.all_ops()) {
        // "SYN-", then a version-4 UUID: digit 13 is 4, digit 17 one of 8, 9, a, b.
        ASSERT_EQ(op.id.size(), 36u);
        EXPECT_EQ(op.id.substr(0, 4), "SYN-");
        std::string_view hex = std::string_view(op.id).substr(4);
        EXPECT_TRUE(is_lower_hex(hex)) << op.id;
        EXPECT_EQ(hex[12], '4') << op.id;
        EXPECT_NE(std::string_view("89ab").find(hex[16]), std::string_view::npos) << op.id;
        seen.insert(op.id);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(Outbox, PendingListSyncedMarkAndHeartbeatStayWithinTheirCommerce) {
    SyncFixture fx;
    db::Connection& c = fx.conn();
    append(c, "COM-1", "A-late", "2026-03-05T10:00:02+00:00");
    append(c, "COM-2", "B-first", "2026-03-05T09:00:00+00:00");
    append(c, "COM-1", "A-early", "2026-03-05T10:00:00+00:00");
    // One business operation: three records with the same time.
    append(c, "COM-1", "A-same-1", "2026-03-05T10:00:01.5+00:00");
    append(c, "COM-1", "A-same-2", "2026-03-05T10:00:01.5+00:00");
    append(c, "COM-1", "A-same-3", "2026-03-05T10:00:01.5+00:00");
    append(c, "COM-2", "B-second", "2026-03-05T11:00:00+00:00");

    auto a = sync::list_pending_sync_ops(c, "COM-1", 1000);
    ASSERT_TRUE(a) << a.error().text;
    ASSERT_EQ(a->size(), 5u);
    EXPECT_EQ((*a)[0].entity_id, "A-early");
    EXPECT_EQ((*a)[4].entity_id, "A-late");
    // Equal times come in ascending id order, whatever the order of appending.
    EXPECT_LT((*a)[1].id, (*a)[2].id);
    EXPECT_LT((*a)[2].id, (*a)[3].id);
    for (const auto& op : *a) {
        EXPECT_EQ(op.commerce_id, "COM-1");
        EXPECT_EQ(op.payload, std::optional<std::string>("{}"));
        EXPECT_EQ(op.origin_device, std::optional<std::string>(testing::kDeviceId));
    }

    auto oldest = sync::list_pending_sync_ops(c, "COM-1", 1);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(entity_ids(*oldest), std::vector<std::string>{"A-early"});

    auto b = sync::list_pending_sync_ops(c, "COM-2", 1000);
    ASSERT_TRUE(b);
    EXPECT_EQ(entity_ids(*b), (std::vector<std::string>{"B-first", "B-second"}));

    // Marking: a repeated id counts once, an unknown id counts nothing, and the
    // first mark is kept.
    std::vector<std::string> ids = {(*a)[0].id, (*a)[0].id, "SYN-unknown", (*b)[0].id};
    auto marked = sync::mark_sync_ops_synced(c, ids, "2026-03-05T12:00:00+00:00");
    ASSERT_TRUE(marked) << marked.error().text;
    EXPECT_EQ(*marked, 2);
    std::vector<std::string> again = {(*a)[0].id};
    auto remarked = sync::mark_sync_ops_synced(c, again, "2026-03-05T13:00:00+00:00");
    ASSERT_TRUE(remarked);
    EXPECT_EQ(*remarked, 0);
    EXPECT_EQ(fx.text("SELECT synced_at FROM sync_operations WHERE id = '" + (*a)[0].id + "'"),
              "2026-03-05T12:00:00+00:00");

    auto a2 = sync::list_pending_sync_ops(c, "COM-1", 1000);
    ASSERT_TRUE(a2);
    ASSERT_EQ(a2->size(), 4u);
    EXPECT_EQ((*a2)[0].id, (*a)[1].id);
    EXPECT_EQ(a2->back().entity_id, "A-late");
    auto b2 = sync::list_pending_sync_ops(c, "COM-2", 1000);
    ASSERT_TRUE(b2);
    EXPECT_EQ(entity_ids(*b2), std::vector<std::string>{"B-second"});

    // Heartbeat: none until the first exchange, then the exact text given.
    EXPECT_EQ(sync::read_last_sync_at(c, "COM-1").value(), std::nullopt);
    sync::touch_sync_heartbeat(c, "COM-1", "2026-03-05T12:00:00.5+00:00");
    EXPECT_EQ(sync::read_last_sync_at(c, "COM-1").value(), std::optional<std::string>("2026-03-05T12:00:00.5+00:00"));
    sync::touch_sync_heartbeat(c, "COM-1", "2026-03-05T12:05:00+00:00");
    EXPECT_EQ(sync::read_last_sync_at(c, "COM-1").value(), std::optional<std::string>("2026-03-05T12:05:00+00:00"));
    EXPECT_EQ(sync::read_last_sync_at(c, "COM-2").value(), std::nullopt);
    sync::touch_sync_heartbeat(c, "COM-2", "2026-03-05T12:06:00+00:00");
    EXPECT_EQ(sync::read_last_sync_at(c, "COM-1").value(), std::optional<std::string>("2026-03-05T12:05:00+00:00"));
    EXPECT_EQ(sync::read_last_sync_at(c, "COM-2").value(), std::optional<std::string>("2026-03-05T12:06:00+00:00"));
}

// A push sends the records never refused first, oldest first, and refused
// ones only in the room left once they are due again, earliest due first; the
// batch goes out in the order the records were made.
TEST(Outbox, PushBatchPutsNeverRefusedRecordsFirst) {
    SyncFixture fx;
    db::Connection& c = fx.conn();
    append(c, "COM-1", "S-synced", "2026-03-05T08:00:00+00:00");
    append(c, "COM-1", "R-old", "2026-03-05T09:00:00+00:00");
    append(c, "COM-1", "R-recent", "2026-03-05T09:10:00+00:00");
    append(c, "COM-1", "F-1", "2026-03-05T09:20:00+00:00");
    append(c, "COM-1", "R-late", "2026-03-05T09:30:00+00:00");
    append(c, "COM-1", "F-2", "2026-03-05T12:00:00+00:00");
    append(c, "COM-2", "B-1", "2026-03-05T07:00:00+00:00");
    std::map<std::string, std::string> id_of;
    for (const auto& op : fx.all_ops()) id_of[op.entity_id] = op.id;
    auto refuse = [&](std::vector<std::string> entities, const char* commerce, const char* retry_at) {
        for (const auto& e : entities) {
            auto r = sync::mark_sync_op_refused(c, commerce, id_of.at(e), retry_at);
            ASSERT_TRUE(r) << r.error().text;
        }
    };
    ASSERT_TRUE(sync::mark_sync_ops_synced(c, std::vector<std::string>{id_of.at("S-synced")}, "pousse-1"));
    // A synced record and another commerce's record are never marked refused.
    refuse({"S-synced", "R-old", "R-recent", "R-late"}, "COM-1", "2026-03-05T10:00:00+00:00");
    refuse({"B-1"}, "COM-1", "2026-03-05T10:00:00+00:00");
    // A new refusal sets a new time to go again.
    refuse({"R-late"}, "COM-1", "2026-03-05T10:30:00.5+00:00");
    refuse({"R-recent"}, "COM-1", "2026-03-05T11:30:00+00:00");
    EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations WHERE retry_at IS NOT NULL"), 3);

    struct Case {
        const char* name;
        int64_t limit;
        const char* now;
        std::vector<std::string> batch;
    };
    const Case cases[] = {
        {"room for every refusal due", 10, "2026-03-05T11:00:00+00:00", {"R-old", "F-1", "R-late", "F-2"}},
        {"room for one: the earliest due", 3, "2026-03-05T11:00:00+00:00", {"R-old", "F-1", "F-2"}},
        {"no room left", 2, "2026-03-05T11:00:00+00:00", {"F-1", "F-2"}},
        {"less room than records never refused", 1, "2026-03-05T11:00:00+00:00", {"F-1"}},
        {"due half a second later", 10, "2026-03-05T10:30:00+00:00", {"R-old", "F-1", "F-2"}},
        {"every refusal due", 10, "2026-03-05T12:00:00+00:00", {"R-old", "R-recent", "F-1", "R-late", "F-2"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto batch = sync::list_push_batch(c, "COM-1", k.limit, k.now);
        ASSERT_TRUE(batch) << batch.error().text;
        EXPECT_EQ(entity_ids(*batch), k.batch);
    }
    auto other = sync::list_push_batch(c, "COM-2", 10, "2026-03-05T11:00:00+00:00");
    ASSERT_TRUE(other);
    EXPECT_EQ(entity_ids(*other), std::vector<std::string>{"B-1"});

    // The on-demand check sees only records never refused.
    EXPECT_EQ(sync::has_unrefused_pending_sync_ops(c, "COM-1").value(), true);
    ASSERT_TRUE(sync::mark_sync_ops_synced(c, std::vector<std::string>{id_of.at("F-1"), id_of.at("F-2")}, "pousse-2"));
    EXPECT_EQ(sync::has_unrefused_pending_sync_ops(c, "COM-1").value(), false);
    EXPECT_EQ(sync::has_unrefused_pending_sync_ops(c, "COM-3").value(), false);
    // A refused record accepted later is synced as any other.
    ASSERT_TRUE(sync::mark_sync_ops_synced(c, std::vector<std::string>{id_of.at("R-old")}, "pousse-3"));
    auto rest = sync::list_push_batch(c, "COM-1", 10, "2026-03-05T12:00:00+00:00");
    ASSERT_TRUE(rest);
    EXPECT_EQ(entity_ids(*rest), (std::vector<std::string>{"R-recent", "R-late"}));
}

// A record refused while the till's clock read a day, a year or centuries
// ahead was given a time to go again that far ahead: once the clock is right,
// a wait longer than the longest that a refusal sets has passed, while a
// record within its wait still waits.
TEST(Outbox, AWaitSetByAClockGoneAheadEndsOnceTheClockIsRight) {
    SyncFixture fx;
    db::Connection& c = fx.conn();
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"R-2262", "2262-01-01T00:01:00+00:00"},
        {"R-year", "2027-03-05T11:00:00+00:00"},
        {"R-hour", "2026-03-05T12:00:00+00:00"},
        {"R-due", "2026-03-05T10:00:00+00:00"},
    };
    std::map<std::string, std::string> id_of;
    for (const auto& [entity, retry_at] : refused) append(c, "COM-1", entity.c_str(), "2026-03-05T09:00:00+00:00");
    for (const auto& op : fx.all_ops()) id_of[op.entity_id] = op.id;
    for (const auto& [entity, retry_at] : refused)
        ASSERT_TRUE(sync::mark_sync_op_refused(c, "COM-1", id_of.at(entity), retry_at));
    auto batch = sync::list_push_batch(c, "COM-1", 10, "2026-03-05T11:00:00+00:00");
    ASSERT_TRUE(batch) << batch.error().text;
    EXPECT_EQ(entity_ids(*batch), (std::vector<std::string>{"R-2262", "R-year", "R-due"}));
}

// A setting written under a clock 30 hours ahead, then again under a right
// clock, beside a customer's record stamped between them: the second write
// replaces the first, which has not left, and names it (a restore of an
// earlier copy could bring it back). A third write, made while a push
// carries the second without an answer yet, names it too: it may be in the
// journal; once the push's answer refuses it, it is known never to be. A
// batch is never left empty, and holds its records in the order made.
TEST(Outbox, AWriteReplacesTheWaitingWritesOfItsRowAndNamesThoseThatMayHaveLeft) {
    SyncFixture fx;
    db::Connection& c = fx.conn();
    auto footer = [&](const char* value, const char* at) {
        const std::string payload = std::string(R"({"commerce_id":"COM-1","key":"ticket_footer","updated_at":")") +
                                    at + R"(","value":")" + value + "\"}";
        auto r = sync::append_sync_op_with_id(c, "COM-1", "setting", "ticket_footer", "update", payload,
                                              testing::kDeviceId, at);
        EXPECT_TRUE(r) << r.error().text;
        return r ? r->id : std::string();
    };
    auto names_of = [&](const std::string& id) {
        auto payload = db::query_text(c, "SELECT payload FROM sync_operations WHERE id = ?1", id);
        EXPECT_TRUE(payload && *payload);
        std::vector<std::string> names;
        if (!payload || !*payload) return names;
        for (const auto& n : nlohmann::json::parse(**payload).value("written_after_records", nlohmann::json::array()))
            names.push_back(n.get<std::string>());
        return names;
    };
    auto awaiting = [&](const std::string& id) {
        return fx.count("SELECT count(*) FROM write_ranks WHERE awaiting = 1 AND record_id = '" + id + "'");
    };
    const std::string first = footer("V1", "2026-03-06T14:00:00+00:00");
    const std::string second = footer("V2", "2026-03-05T08:00:00+00:00");
    ASSERT_TRUE(sync::append_sync_op(c, "COM-1", "client", "C-1", "insert", R"({"id":"C-1"})", testing::kDeviceId,
                                     "2026-03-05T09:00:00+00:00"));
    auto all = sync::list_pending_sync_ops(c, "COM-1", 10);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u) << "the first write was replaced";
    EXPECT_EQ((*all)[0].id, second);
    EXPECT_EQ(names_of(second), std::vector<std::string>{first});
    EXPECT_LT(first, second) << "the cloud hands out one push's records in id order";
    EXPECT_EQ(awaiting(first), 0) << "a write that never left waits for no verdict";
    const std::string client = (*all)[1].id;

    struct Case {
        const char* name;
        int64_t limit;
        size_t max_bytes;
        std::vector<std::string> batch;
    };
    const Case cases[] = {
        {"room for all", 10, 1 << 20, {second, client}},
        {"room for one: the first made", 1, 1 << 20, {second}},
        {"less than one record: the first made alone", 10, 10, {second}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto batch = sync::list_push_batch(c, "COM-1", k.limit, "2026-03-05T10:00:00+00:00", k.max_bytes);
        ASSERT_TRUE(batch) << batch.error().text;
        std::vector<std::string> ids;
        for (const auto& op : *batch) ids.push_back(op.id);
        EXPECT_EQ(ids, k.batch);
    }
    // A push carries the second; before its answer, a third write.
    auto handed = sync::take_push_batch(c, "COM-1", 10, "2026-03-05T10:00:00+00:00");
    ASSERT_TRUE(handed && handed->size() == 2u);
    const std::string third = footer("V3", "2026-03-05T08:30:00+00:00");
    // It names the write it replaces and the one that that write had
    // replaced: a restore of a backup can bring either back.
    EXPECT_EQ(names_of(third), (std::vector<std::string>{second, first}));
    EXPECT_LT(second, third);
    EXPECT_EQ(awaiting(second), 1) << "a write that may have left waits for its verdict";
    // The push's answer refuses it: it never reaches the journal.
    ASSERT_TRUE(sync::mark_sync_op_refused(c, "COM-1", second, "2026-03-05T10:01:00+00:00"));
    EXPECT_EQ(awaiting(second), 0);
    auto rest = sync::list_push_batch(c, "COM-1", 10, "2026-03-05T10:00:00+00:00");
    ASSERT_TRUE(rest);
    std::vector<std::string> ids;
    for (const auto& op : *rest) ids.push_back(op.id);
    EXPECT_EQ(ids, (std::vector<std::string>{client, third}));
}

// A till writes settings `ahead` times under a clock 30 hours ahead, then
// `behind` times once its clock is set right (those writes are stamped
// first), in turn over `rows` keys, a customer's record after every tenth
// write; each of its first `refused` writes was refused as soon as it was
// made, and goes again only once due. A write of a setting replaces the
// till's earlier writes of its row that have not left: of each row, only
// the last write waits. Page after page, the push carries every record
// exactly once: never an empty page while records wait, each within its
// count and bytes, in the order the records were made, each write after the
// writes it names or with them, unless one of those waits as refused or was
// replaced; no refused record before it is due; and a page reads a few
// times what it carries, not what waits behind it.
TEST(Outbox, PushPagesOfAChainDrainItInTheOrderMadeWithoutTheRefusedOnes) {
    struct Case {
        const char* name;
        int ahead;
        int behind;
        int refused;
        int64_t limit;
        size_t max_bytes;
        int rows;
    };
    const Case cases[] = {
        {"a chain of one row: its last write alone leaves", 60, 3, 0, 7, 1 << 20, 1},
        {"a refused chain of one row stamped ahead, its last write stamped first", 40, 3, 38, 7, 1 << 20, 1},
        {"writes of many rows, more than a page, the last stamped first", 60, 3, 0, 7, 1 << 20, 40},
        {"the same writes, their pages cut by bytes", 60, 3, 0, 1000, 1500, 40},
        {"a refused write of each of two rows", 0, 4, 2, 2, 1 << 20, 2},
        {"many rows refused, more than a page", 0, 40, 33, 7, 1 << 20, 35},
        {"many rows refused, stamped ahead, those after them stamped first", 40, 3, 38, 7, 1 << 20, 39},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SyncFixture fx;
        db::Connection& c = fx.conn();
        std::vector<std::string> writes;
        std::map<std::string, std::string> last_of_row;
        auto footer = [&](const std::string& at) {
            const std::string key = "note_" + std::to_string(static_cast<int>(writes.size()) % k.rows);
            const std::string payload = R"({"commerce_id":"COM-1","key":")" + key + R"(","updated_at":")" + at +
                                        R"(","value":"V)" + std::to_string(writes.size()) + "\"}";
            auto r = sync::append_sync_op_with_id(c, "COM-1", "setting", key, "update", payload,
                                                  testing::kDeviceId, at);
            ASSERT_TRUE(r) << r.error().text;
            if (static_cast<int>(writes.size()) < k.refused) {
                ASSERT_TRUE(sync::mark_sync_op_refused(c, "COM-1", r->id, "2026-03-05T10:30:00+00:00"));
            }
            writes.push_back(r->id);
            last_of_row[key] = r->id;
            if (writes.size() % 10 == 0) {
                ASSERT_TRUE(sync::append_sync_op(c, "COM-1", "client", "C-" + std::to_string(writes.size()),
                                                 "insert", "{}", testing::kDeviceId, at));
            }
        };
        char at[40];
        for (int i = 0; i < k.ahead; ++i) {
            std::snprintf(at, sizeof at, "2026-03-06T14:%02d:%02d+00:00", i / 60, i % 60);
            footer(at);
        }
        for (int i = 0; i < k.behind; ++i) {
            std::snprintf(at, sizeof at, "2026-03-05T08:00:%02d+00:00", i);
            footer(at);
        }
        // Half an hour after the first listing: within the longest wait.
        const std::string due = "2026-03-05T10:30:00+00:00";
        std::set<std::string> refused;
        for (int i = 0; i < k.refused; ++i) refused.insert(writes[static_cast<size_t>(i)]);
        // Of each row, its last write alone waits: the others were replaced.
        std::set<std::string> replaced(writes.begin(), writes.end());
        for (const auto& [key, id] : last_of_row) replaced.erase(id);
        for (const std::string& id : replaced) refused.erase(id);
        EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations WHERE entity_type = 'setting'"),
                  static_cast<int64_t>(last_of_row.size()));
        std::map<std::string, int64_t> made_as;
        {
            db::Stmt st = c.prepare("SELECT id FROM sync_operations WHERE commerce_id = 'COM-1' ORDER BY rowid");
            while (st.step().value_or(false)) made_as.emplace(st.text(0), static_cast<int64_t>(made_as.size()));
        }
        const int64_t made = static_cast<int64_t>(made_as.size());

        int64_t rows_read = 0;
        sqlite3_trace_v2(
            c.raw(), SQLITE_TRACE_ROW,
            [](unsigned, void* ctx, void*, void*) -> int {
                ++*static_cast<int64_t*>(ctx);
                return 0;
            },
            &rows_read);
        std::set<std::string> sent;
        // Before the refused ones are due, then once they are.
        for (const std::string& now : {std::string("2026-03-05T10:00:00+00:00"), due}) {
            SCOPED_TRACE(now);
            for (int page = 0; page < made + 1; ++page) {
                rows_read = 0;
                auto batch = sync::list_push_batch(c, "COM-1", k.limit, now, k.max_bytes);
                ASSERT_TRUE(batch) << batch.error().text;
                if (batch->empty()) break;
                SCOPED_TRACE("page " + std::to_string(page));
                EXPECT_LE(rows_read, 4 * (static_cast<int64_t>(batch->size()) + 1));
                EXPECT_LE(static_cast<int64_t>(batch->size()), k.limit);
                size_t body = std::string_view(R"({"ops":[]})").size() + batch->size() - 1;
                for (const auto& op : *batch) body += sync::push_record_bytes(op);
                if (batch->size() > 1) {
                    EXPECT_LE(body, k.max_bytes);
                }
                std::set<std::string> in_page;
                for (size_t i = 0; i < batch->size(); ++i) {
                    const auto& op = (*batch)[i];
                    if (i > 0) {
                        EXPECT_LT(made_as.at((*batch)[i - 1].id), made_as.at(op.id));
                    }
                    EXPECT_FALSE(sent.contains(op.id)) << op.id;
                    EXPECT_TRUE(now == due || !refused.contains(op.id)) << op.id << " went before it was due";
                    in_page.insert(op.id);
                }
                std::vector<std::string> ids;
                for (const auto& op : *batch) {
                    const auto payload = nlohmann::json::parse(op.payload.value_or("{}"));
                    for (const auto& named : payload.value("written_after_records", nlohmann::json::array())) {
                        const std::string id = named.get<std::string>();
                        EXPECT_TRUE(in_page.contains(id) || sent.contains(id) || refused.contains(id) ||
                                    replaced.contains(id))
                            << op.id << " names " << id;
                    }
                    ids.push_back(op.id);
                }
                sent.insert(ids.begin(), ids.end());
                ASSERT_TRUE(sync::mark_sync_ops_synced(c, ids, "pousse"));
            }
            if (now != due) {
                EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations WHERE synced_at IS NULL"),
                          static_cast<int64_t>(refused.size()))
                    << "only the refused records wait";
            }
        }
        sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
        EXPECT_EQ(static_cast<int64_t>(sent.size()), made);
        EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations WHERE synced_at IS NULL"), 0);
    }
}

// A push body holds at most its byte budget, in the same order, cut before
// the first record that does not fit; a record larger than the budget goes
// alone, and a refused record due again fills only the room left.
TEST(Outbox, PushBatchIsCutByBytes) {
    SyncFixture fx;
    db::Connection& c = fx.conn();
    auto add = [&](const char* entity, const char* at, size_t payload_bytes) {
        const std::string payload = "{\"t\":\"" + std::string(payload_bytes, 'x') + "\"}";
        auto r = sync::append_sync_op(c, "COM-1", "client", entity, "insert", payload, testing::kDeviceId, at);
        ASSERT_TRUE(r) << r.error().text;
    };
    add("R-small", "2026-03-05T08:00:00+00:00", 100);
    add("A-100", "2026-03-05T09:00:00+00:00", 100);
    add("B-big", "2026-03-05T09:10:00+00:00", 5000);
    add("C-100", "2026-03-05T09:20:00+00:00", 100);
    std::map<std::string, std::string> id_of;
    for (const auto& op : fx.all_ops()) id_of[op.entity_id] = op.id;
    ASSERT_TRUE(sync::mark_sync_op_refused(c, "COM-1", id_of.at("R-small"), "2026-03-05T10:00:00+00:00"));
    const char* due = "2026-03-05T11:00:00+00:00";

    // The body of a batch, as push_record_bytes counts it.
    auto body = [](const std::vector<sync::PendingOp>& ops) {
        size_t n = std::string_view(R"({"ops":[]})").size() + ops.size() - 1;
        for (const auto& op : ops) n += sync::push_record_bytes(op);
        return n;
    };
    auto all = sync::list_push_batch(c, "COM-1", 10, due, 1 << 20);
    ASSERT_TRUE(all);
    ASSERT_EQ(entity_ids(*all), (std::vector<std::string>{"R-small", "A-100", "B-big", "C-100"}));

    struct Case {
        const char* name;
        size_t max_bytes;
        std::vector<std::string> batch;
    };
    const Case cases[] = {
        {"less than one record: the first one alone", 10, {"A-100"}},
        {"room for one small record only", body({(*all)[1]}), {"A-100"}},
        {"the big record does not fit: it waits, the refused one too", body({(*all)[1]}) + 5000, {"A-100"}},
        {"room for the three never refused", body({(*all)[1], (*all)[2], (*all)[3]}), {"A-100", "B-big", "C-100"}},
        {"and a small refused one in the room left", body(*all), {"R-small", "A-100", "B-big", "C-100"}},
        {"room left smaller than the refused one", body(*all) - 1, {"A-100", "B-big", "C-100"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto batch = sync::list_push_batch(c, "COM-1", 10, due, k.max_bytes);
        ASSERT_TRUE(batch) << batch.error().text;
        EXPECT_EQ(entity_ids(*batch), k.batch);
        if (batch->size() > 1) {
            EXPECT_LE(body(*batch), k.max_bytes);
        }
    }

    // A refused record larger than the budget goes alone when nothing else waits.
    ASSERT_TRUE(sync::mark_sync_ops_synced(c, std::vector<std::string>{id_of.at("A-100"), id_of.at("B-big"),
                                                                       id_of.at("C-100")},
                                           "pousse-1"));
    auto refused = sync::list_push_batch(c, "COM-1", 10, due, 10);
    ASSERT_TRUE(refused);
    EXPECT_EQ(entity_ids(*refused), std::vector<std::string>{"R-small"});
}

// The pending check runs on nearly every request and the push listing at
// every cycle: each is an index seek, however many records wait or were
// refused, with no sort of its own; the records never refused are walked in
// the order they were made.
TEST(Outbox, PushListingAndPendingCheckSeekTheirIndexes) {
    SyncFixture fx;
    db::Connection& c = fx.conn();
    std::vector<std::string> refused;
    for (int i = 0; i < 4; ++i) {
        const std::string payload = R"({"commerce_id":"COM-1","key":"ticket_footer","updated_at":")" +
                                    std::string(testing::kNow) + R"(","value":"V)" + std::to_string(i) + "\"}";
        auto r = sync::append_sync_op_with_id(c, "COM-1", "setting", "ticket_footer", "update", payload,
                                              testing::kDeviceId, testing::kNow);
        ASSERT_TRUE(r) << r.error().text;
        if (i < 3) refused.push_back(r->id);
    }
    for (const std::string& id : refused) {
        ASSERT_TRUE(sync::mark_sync_op_refused(c, "COM-1", id, "2026-03-09T00:00:00+00:00"));
    }
    std::vector<std::string> texts;
    sqlite3_trace_v2(
        c.raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) -> int {
            static_cast<std::vector<std::string>*>(ctx)->emplace_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
            return 0;
        },
        &texts);
    ASSERT_TRUE(sync::has_unrefused_pending_sync_ops(c, "COM-1"));
    ASSERT_TRUE(sync::list_push_batch(c, "COM-1", 1, "2026-03-05T11:00:00+00:00"));
    ASSERT_TRUE(sync::list_push_batch(c, "COM-1", 10, "2026-03-05T11:00:00+00:00"));
    sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
    struct Case {
        const char* name;
        const char* sql_has;  // a piece of the statement's text
        const char* index;
    };
    const Case cases[] = {
        {"the pending check", "LIMIT 1", "idx_sync_ops_unrefused_made"},
        {"the records never refused, in the order made", "ORDER BY rowid LIMIT ?2", "idx_sync_ops_unrefused_made"},
        {"the refused records due", "retry_at <= ?3", "idx_sync_ops_refused"},
        {"the refused records whose wait a clock ahead set", "retry_at > ?3", "idx_sync_ops_refused"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto sql = std::find_if(texts.begin(), texts.end(),
                                      [&](const std::string& t) { return t.find(k.sql_has) != std::string::npos; });
        ASSERT_NE(sql, texts.end());
        db::Stmt plan = c.prepare("EXPLAIN QUERY PLAN " + *sql);
        int rows = 0;
        while (plan.step().value()) {
            const std::string detail = plan.text(3);
            EXPECT_EQ(detail.find("SCAN"), std::string::npos) << detail;
            EXPECT_EQ(detail.find("TEMP B-TREE"), std::string::npos) << detail;
            EXPECT_NE(detail.find(std::string("INDEX ") + k.index + " "), std::string::npos) << detail;
            ++rows;
        }
        EXPECT_EQ(rows, 1);
    }
}

TEST(Outbox, NullPayloadAndOriginAreStoredAsNull) {
    SyncFixture fx;
    auto r = sync::append_sync_op(fx.conn(), "COM-1", "membership", "MEM-1", "delete", std::nullopt,
                                  std::nullopt, testing::kNow);
    ASSERT_TRUE(r);
    EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations WHERE payload IS NULL AND origin_device IS NULL "
                       "AND synced_at IS NULL"),
              1);
    auto ops = sync::list_pending_sync_ops(fx.conn(), "COM-1", 10);
    ASSERT_TRUE(ops);
    ASSERT_EQ(ops->size(), 1u);
    EXPECT_FALSE((*ops)[0].payload.has_value());
    EXPECT_FALSE((*ops)[0].origin_device.has_value());
}

// A row written twice in one transaction (both records taking the
// transaction's stamp) is newer the second time, whichever record id is
// greater: the second record is stamped after the first and claimed as the
// row's newest write.
TEST(Outbox, ARowWrittenTwiceInOneWriteIsNewerTheSecondTime) {
    SyncFixture fx;
    db::Connection& c = fx.conn();
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        auto txn = db::Txn::begin(c);
        ASSERT_TRUE(txn);
        std::vector<sync::AppendedOp> ops;
        for (int k = 0; k < 2; ++k) {
            auto op = sync::append_sync_op_with_id(c, "COM-1", "client", "CL-1", "update", "{}", testing::kDeviceId,
                                                   testing::kNow);
            ASSERT_TRUE(op) << op.error().text;
            ops.push_back(*op);
        }
        ASSERT_TRUE(txn->commit());
        EXPECT_LT(ops[0].stamp, ops[1].stamp);
        EXPECT_EQ(fx.count("SELECT count(*) FROM newest_writes WHERE entity_id='CL-1' AND part='row' AND "
                           "record_id='" + ops[1].id + "'"),
                  1);
    }
}

// A record that no peer could apply is never written: its type must be a
// synchronised entity type, and its operation one that the type applies.
TEST(Outbox, OnlyRecordsThatPeersApplyAreAppended) {
    struct Case {
        const char* name;
        const char* entity_type;
        const char* operation;
        bool appended;
    };
    const Case cases[] = {
        {"a type with one applier for every operation", "category", "upsert", true},
        {"an operation that its type applies", "product", "update", true},
        {"a delete of a type with a delete rule", "attachment", "delete", true},
        {"a type missing from the table", "mystery", "insert", false},
        {"a type name differing by case", "Sale", "insert", false},
        {"an operation that its type does not apply", "sale", "update", false},
        {"a physical delete of a type deleted softly", "client", "delete", false},
    };
    SyncFixture fx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t before = fx.count("SELECT count(*) FROM sync_operations");
        auto r = sync::append_sync_op(fx.conn(), "COM-1", c.entity_type, "E-1", c.operation, "{}",
                                      testing::kDeviceId, testing::kNow);
        EXPECT_EQ(r.has_value(), c.appended);
        EXPECT_EQ(fx.count("SELECT count(*) FROM sync_operations"), before + (c.appended ? 1 : 0));
        if (!c.appended && !r) {
            EXPECT_EQ(r.error().kind, ErrorKind::Internal);
            EXPECT_EQ(r.error().text, std::string("modification non synchronisable : ") + c.entity_type + "/" +
                                          c.operation);
        }
    }
}

TEST(Outbox, DeviceIdIsReadAtEveryCall) {
    testing::TestDb db;
    // The schema gives the installation its id once: 32 lower-case hex digits.
    auto first = sync::get_device_id(db.conn());
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first->size(), 32u);
    EXPECT_TRUE(is_lower_hex(*first)) << *first;
    ASSERT_TRUE(db.conn().exec("UPDATE sync_state SET device_id = 'ffffffffffffffffffffffffffffffff'"));
    auto second = sync::get_device_id(db.conn());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "ffffffffffffffffffffffffffffffff");
    ASSERT_TRUE(db.conn().exec("DELETE FROM sync_state"));
    auto none = sync::get_device_id(db.conn());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::Database);
}

}  // namespace
}  // namespace tarveno

namespace tarveno {
namespace {

// The commerce operations write their change records through the real captures.
TEST(CaptureWiring, CommerceCreationLeavesItsChangeRecords) {
    testing::TestDb tdb;
    auto& hooks = auth_hooks();
    auto saved = hooks;
    hooks.hash_secret = [](std::string_view s) -> Result<std::string> { return "$test$" + std::string(s); };
    CreateCommerceInput in;
    in.name = "Boutique Awa";
    in.currency = "GNF";
    in.owner_name = "Awa";
    in.pin = "12345678";
    auto created = create_commerce(tdb.conn(), in);
    hooks = saved;
    ASSERT_TRUE(created) << fmt_core_error(created.error());
    auto types = db::query_text(tdb.conn(),
                                "SELECT group_concat(entity_type, ',') FROM (SELECT entity_type FROM "
                                "sync_operations WHERE commerce_id = ?1 ORDER BY entity_type)",
                                created->commerce_id);
    ASSERT_TRUE(types);
    EXPECT_EQ(types->value_or(""), "account,commerce,membership");
}

}  // namespace
}  // namespace tarveno
