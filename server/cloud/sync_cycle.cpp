#include "server/cloud/sync_cycle.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/alerts/rules.hpp"
#include "core/base/crash_point.hpp"
#include "core/base/dates.hpp"
#include "core/base/log.hpp"
#include "core/sync/applied_writes.hpp"
#include "core/sync/apply/engine.hpp"
#include "core/sync/cursor.hpp"
#include "core/sync/outbox.hpp"
#include <nlohmann/json.hpp>

#include "records/frame.hpp"
#include "server/app_state.hpp"
#include "server/cloud/apply_batch.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/look_back.hpp"
#include "server/cloud/token.hpp"
#include "server/config.hpp"

namespace tarveno {

namespace {

std::atomic<size_t> g_pull_budget{0};
std::atomic<size_t> g_push_body_bytes{0};

size_t push_body_bytes() {
    const size_t set = g_push_body_bytes.load();
    return set != 0 ? set : sync::kPushBodyBytes;
}

bool success_status(int status) { return status >= 200 && status <= 299; }

// ---------------------------------------------------------------------------
// Relay push

// The one-time check that the relay writes into this installation's cloud
// project. Gives the refusal text, or nothing when the push may go on.
std::optional<std::string> check_relay(const CloudClient& client, const std::string& relay,
                                       const std::string& relay_base) {
    RelayCheck stored = client.read_relay_check();
    if (stored.kind == RelayCheck::Kind::Refused) return stored.refusal;
    if (stored.kind == RelayCheck::Kind::Consistent) return std::nullopt;

    std::string local = cloud_project_ref(client.config.url);
    RelayCheck verdict;
    verdict.kind = RelayCheck::Kind::Consistent;
    if (!local.empty()) {
        HttpAnswer answer = cloud_send(client, "GET", relay_base + "/api/sante", {}, std::nullopt);
        // A relay that did not answer has not been checked: the verdict stays
        // open and the next push asks again, rather than trusting a relay that
        // nobody heard from for the life of the process.
        if (!answer.received) return std::nullopt;
        auto doc = records::decode_cloud_value(answer.body);
        if (doc && doc->is_object()) {
            auto it = doc->find("projet_cloud");
            if (it != doc->end() && it->is_string()) {
                std::string remote = it->get<std::string>();
                if (!remote.empty() && remote != local) {
                    verdict.kind = RelayCheck::Kind::Refused;
                    verdict.refusal = split_brain_error(local, relay, remote);
                    log_raw("[synchro] " + verdict.refusal);
                }
            }
        }
    }
    client.store_relay_check(verdict);
    if (verdict.kind == RelayCheck::Kind::Refused) return verdict.refusal;
    return std::nullopt;
}

// One push request: its answer read, or the answer 413 (a body larger than
// the receiver reads), or the failure text. `line_too_slow`: the call's time
// ended before the line had carried the request's bytes.
struct PushAnswer {
    CloudResult<PushResult> result;
    bool too_large = false;
    bool line_too_slow = false;
};

PushAnswer too_large_answer() { return PushAnswer{PushResult{}, true}; }

PushAnswer not_received(std::string text, const HttpAnswer& answer) {
    return PushAnswer{cloud_fail(std::move(text)), false, answer.timed_out_sending};
}

PushAnswer push_to_relay(const CloudClient& client, std::string_view access_token, const std::vector<PendingOp>& ops,
                         const std::string& base) {
    std::string body = "{\"ops\":" + serialize_push_ops(ops) + "}";
    HttpAnswer answer =
        cloud_send(client, "POST", base + "/api/sync/push", key_headers(client, KeyMode::Relay, access_token),
                   std::move(body));
    if (!answer.received) return not_received("push via relais : " + answer.error, answer);
    if (answer.status == 413) return too_large_answer();
    if (!success_status(answer.status))
        return {cloud_fail("push relais : " + status_text(answer.status) + " " + answer.body)};
    auto doc = records::decode_cloud_value(answer.body);
    if (!doc) return {cloud_fail("push relais : réponse illisible : " + doc.error())};
    auto result = parse_push_response(answer.body);
    if (!result) return {cloud_fail("push relais : réponse 200 sans accepted/rejected (serveur cloud v3 requis)")};
    return {std::move(*result)};
}

PushAnswer push_to_cloud(const CloudClient& client, std::string_view access_token, const std::vector<PendingOp>& ops) {
    HttpAnswer answer = send_sync_operations(client, ops, access_token);
    if (!answer.received) return not_received("push du journal : " + answer.error, answer);
    if (answer.status == 413) return too_large_answer();
    if (!success_status(answer.status)) return {cloud_fail("push : " + status_text(answer.status) + " " + answer.body)};
    PushResult result;
    result.accepted.reserve(ops.size());
    for (const auto& op : ops) result.accepted.push_back(op.id);
    return {std::move(result)};
}

// Pushes the records with `send`; a page that the receiver finds too large is
// cut in two halves, each sent in turn (in the order the records were made,
// the page's order) and cut again as
// needed, so that every record that fits goes. A record too large alone is
// refused with `too_large_reason`: it stays pending and goes again at the
// pace of refused records, never failing the cycle.
template <class Send>
PushAnswer push_in_fitting_parts(const std::vector<PendingOp>& ops, std::string_view too_large_reason,
                                 const Send& send) {
    PushAnswer answer = send(ops);
    if (!answer.too_large) return answer;
    if (ops.size() == 1) {
        PushResult refused;
        refused.rejected.push_back(RejectedOp{ops.front().id, std::string(too_large_reason)});
        return {std::move(refused)};
    }
    const auto middle = ops.begin() + static_cast<std::ptrdiff_t>(ops.size() / 2);
    PushResult merged;
    for (std::vector<PendingOp> part : {std::vector<PendingOp>(ops.begin(), middle),
                                        std::vector<PendingOp>(middle, ops.end())}) {
        PushAnswer pushed = push_in_fitting_parts(part, too_large_reason, send);
        if (!pushed.result) return pushed;
        for (auto& id : pushed.result->accepted) merged.accepted.push_back(std::move(id));
        for (auto& r : pushed.result->rejected) merged.rejected.push_back(std::move(r));
    }
    return {std::move(merged)};
}

PushAnswer push_through_relay(const CloudClient& client, std::string_view access_token,
                              const std::vector<PendingOp>& ops, const std::string& relay) {
    std::string base = relay;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (auto refusal = check_relay(client, relay, base)) return {cloud_fail(*refusal)};
    return push_in_fitting_parts(ops, kTooLargeForRelayText, [&](const std::vector<PendingOp>& part) {
        return push_to_relay(client, access_token, part, base);
    });
}

// push_ops with what the caller needs to know of a failure: whether the line
// could not carry the push in its time.
PushAnswer push_page(const CloudClient& client, std::string_view access_token,
                     const std::vector<PendingOp>& ops) {
    if (ops.empty()) return {PushResult{}};
    auto relay = env_value("TARVENO_SYNC_RELAY_URL");
    if (relay && !relay->empty()) return push_through_relay(client, access_token, ops, *relay);
    return push_in_fitting_parts(ops, kTooLargeForCloudText, [&](const std::vector<PendingOp>& part) {
        return push_to_cloud(client, access_token, part);
    });
}

// ---------------------------------------------------------------------------
// One cycle at a time per commerce

// The turn of one commerce of one database; it lives while someone holds or
// waits for it. The cycle holds the mutex from start to end. A starter that
// does not wait gets the turn only when nobody holds it and nobody waits for
// it: one that finds a waiter after taking the mutex gives it back at once.
struct CycleGate {
    std::mutex running;
    std::atomic<int> waiting{0};  // starters waiting for the turn
    int users = 0;                // starters holding, waiting for or asking for the turn
};

std::mutex g_gates_lock;
std::unordered_map<std::string, std::shared_ptr<CycleGate>> g_gates;

class CycleTurn {
  public:
    CycleTurn(const DbPool& pool, std::string_view commerce_id, bool wait)
        : key_(pool_commerce_key(pool, commerce_id)) {
        {
            std::lock_guard guard(g_gates_lock);
            auto& slot = g_gates[key_];
            if (!slot) slot = std::make_shared<CycleGate>();
            gate_ = slot;
            ++gate_->users;
        }
        hold_ = std::unique_lock(gate_->running, std::try_to_lock);
        if (hold_.owns_lock()) {
            if (wait || gate_->waiting.load() == 0) return;
            hold_.unlock();
            return;
        }
        if (!wait) return;
        waited_ = true;
        ++gate_->waiting;
        hold_.lock();
        --gate_->waiting;
    }
    ~CycleTurn() {
        if (hold_.owns_lock()) hold_.unlock();
        std::lock_guard guard(g_gates_lock);
        if (--gate_->users == 0) g_gates.erase(key_);
    }
    CycleTurn(const CycleTurn&) = delete;
    CycleTurn& operator=(const CycleTurn&) = delete;
    bool held() const { return hold_.owns_lock(); }
    bool waited() const { return waited_; }

  private:
    std::string key_;
    std::shared_ptr<CycleGate> gate_;
    std::unique_lock<std::mutex> hold_;
    bool waited_ = false;
};

}  // namespace

bool sync_cycle_under_way(const DbPool& pool, std::string_view commerce_id) {
    const std::string key = pool_commerce_key(pool, commerce_id);
    std::lock_guard guard(g_gates_lock);
    return g_gates.contains(key);
}

namespace {

// ---------------------------------------------------------------------------
// Pull

// A page must hold the commerce's records only, each after the cursor and
// after the one before it; anything else is a broken or foreign journal, and
// nothing of it is applied (sync::may_follow).
std::optional<std::string> check_page(std::string_view commerce_id, const std::string& cursor,
                                      const PulledPage& page) {
    sync::JournalPosition previous = sync::parse_position(cursor);
    for (size_t i = 0; i < page.ops.size(); ++i) {
        const PendingOp& op = page.ops[i];
        if (op.commerce_id != commerce_id)
            return "journal illisible : l'enregistrement " + op.id + " appartient à un autre commerce (" +
                   op.commerce_id + ")";
        sync::JournalPosition here = page.position(i);
        if (!sync::may_follow(previous, here))
            return "journal illisible : enregistrement " + op.id + " hors d'ordre (après " +
                   sync::format_position(previous) + ")";
        previous = std::move(here);
    }
    return std::nullopt;
}

// The commerce's stored cursor, or the failure text (logged).
std::expected<std::string, std::string> read_stored_cursor(DbPool& pool, std::string_view commerce_id) {
    Result<std::string> stored = fail(CoreError::internal(""));
    {
        ConnLease lease = pool.acquire_connection();
        stored = sync::read_pull_cursor(*lease, commerce_id);
    }
    if (stored) return std::move(*stored);
    std::string text = "lecture du curseur de synchronisation : " + fmt_core_error(stored.error());
    log_line("synchro", std::string(commerce_id) + " : " + text);
    return std::unexpected(text);
}

// What a page read from the journal leaves its loop to do, once the pacer
// has heard of it: ask again (fewer records at a time), use its records, or
// end (nothing more after the position); else the failure's text.
enum class PageStep { again, use, end };
std::expected<PageStep, std::string> pace_page(const PulledPage& page, PullPacer& pacer,
                                               std::string_view position) {
    const size_t n = page.ops.size();
    // The cloud failed the page, or not one record arrived whole in the
    // call's time: the same records again, fewer at a time.
    if (page.cloud_failed || (page.over_limit && page.timed_out && n == 0)) {
        if (!pacer.after_failure()) return std::unexpected(page.failure);
        return PageStep::again;
    }
    if (page.over_limit) {
        // The position stays until a page of them is read whole, and none is
        // passed over: the records read whole are a page of their own, and
        // later pages ask for no more than arrived in the call's time.
        if (!pacer.after_cut(n, page.bytes))
            return std::unexpected(record_too_large_text(position, pacer.read_limit()));
        if (n == 0) return PageStep::again;
    }
    return n == 0 ? PageStep::end : PageStep::use;
}

// The records after the cursor, page after page, each page applied before
// the cursor moves past it; as many records per page as the pacer asks for.
// An answer cut at the read limit gives the records read whole as a page.
SyncCycleOutcome pull_pages(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                            std::string_view access_token, const SyncCycleOptions& options, std::string position,
                            PullLookBack& look_back, PullPacer& pacer, SyncCycleReport& report) {
    while (true) {
        if (auto cut = sync_interrupted(pool, report)) return std::unexpected(*cut);
        const uint32_t asked = pacer.records();
        auto page = pull_operations(client, access_token, commerce_id, position, asked, pacer.read_limit());
        if (!page) return std::unexpected(page.error());
        auto step = pace_page(*page, pacer, position);
        if (!step) return std::unexpected(step.error());
        if (*step == PageStep::again) continue;
        if (*step == PageStep::end) return {};
        const size_t n = page->ops.size();
        if (auto refusal = check_page(commerce_id, position, *page)) return std::unexpected(*refusal);
        auto applied = apply_batch_and_advance_cursor(pool, commerce_id, page->ops, page->next_cursor);
        if (!applied) {
            report.apply_failed = true;
            return std::unexpected(applied.error());
        }
        ++report.pages;
        report.pulled += n;
        look_back.note_page(*page);
        if (!page->over_limit) {
            pacer.after_page(n, page->bytes);
            if (n < asked) return {};
        }
        // A full page: the next one starts after its last record, also when
        // the stored cursor (which never moves back) stayed ahead of it. A
        // journal that gives the same full page again (a position it cannot
        // order) would keep the pull there for ever.
        std::string next = page->next_cursor.value_or(position);
        if (next == position)
            return std::unexpected("curseur de synchronisation immobile après une page pleine (" + position + ")");
        position = std::move(next);
        if (options.should_stop && options.should_stop()) {
            report.pull_unfinished = true;
            return {};
        }
    }
}

// The pacer of one commerce of one database, kept between cycles and used
// only by the cycle that holds the commerce's turn; a fresh one when the file
// changed (a restore). Beside it, how long the commerce's pushes may take:
// after a push that the line could not carry in its time, the next may last
// twice as long, up to kMaxUploadStretch times the client's whole-call time;
// a push that goes through brings it back to one call's time, and any other
// failure leaves it as it was.
struct RememberedPacer {
    uint64_t file = 0;
    PullPacer pacer;
    unsigned upload_stretch = 1;
    // Cycles in a row whose read of the writes applied before an upgrade
    // failed.
    unsigned applied_writes_failures = 0;
    // The same for the read of the verdicts on the writes remembered before
    // an upgrade.
    unsigned verdicts_failures = 0;
};

constexpr unsigned kMaxUploadStretch = 32;
constexpr unsigned kAppliedWritesTries = 3;

std::mutex g_pacers_lock;
std::unordered_map<std::string, std::shared_ptr<RememberedPacer>> g_pacers;

std::shared_ptr<RememberedPacer> remembered_pacer(const DbPool& pool, std::string_view commerce_id) {
    std::string key = pool_commerce_key(pool, commerce_id);
    std::shared_ptr<RememberedPacer> slot;
    {
        std::lock_guard guard(g_pacers_lock);
        auto& held = g_pacers[key];
        if (!held) held = std::make_shared<RememberedPacer>();
        slot = held;
    }
    const uint64_t file = pool.gate().file_number();
    if (slot->file != file) {
        slot->pacer = PullPacer();
        slot->upload_stretch = 1;
        slot->file = file;
    }
    slot->pacer.refresh_budget();
    return slot;
}

// The journal's records that write a value outright: counts, due dates,
// permission overrides, alert rules, resolutions and deletions.
constexpr std::string_view kOutrightWritesFilter =
    "and=(or(entity_type.in.(stock_set,membership_perms,alert_rule),operation.in.(due_date,resolve,delete)))";

// The journal's records of accounts, settings and memberships.
constexpr std::string_view kGuardedWritesFilter = "and=(or(entity_type.in.(account,setting,membership)))";

// A read of the whole journal that an upgraded file does once per commerce:
// which records, whether it is due, what each page leaves, and its end.
struct JournalReadOnce {
    std::string_view what;
    std::string_view filter;
    Result<bool> (*due)(db::Connection&, std::string_view commerce_id);
    Status (*page)(db::Connection&, std::string_view commerce_id, const std::vector<PendingOp>& records);
    Status (*done)(db::Connection&, std::string_view commerce_id);
};

// Page after page from the journal's start. The commerce is done once the
// journal was read to its end; a failure leaves it for the next cycle,
// before anything is pulled.
SyncCycleOutcome read_journal_once(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                                   std::string_view access_token, PullPacer& pacer, SyncCycleReport& report,
                                   const JournalReadOnce& read) {
    auto stored_failure = [&](const CoreError& e) {
        std::string text = std::string(read.what) + " : " + fmt_core_error(e);
        log_line("synchro", std::string(commerce_id) + " : " + text);
        return std::unexpected(text);
    };
    {
        ConnLease lease = pool.acquire_connection();
        auto due = read.due(*lease, commerce_id);
        if (!due) return stored_failure(due.error());
        if (!*due) return {};
    }
    std::string position(sync::kJournalStart);
    while (true) {
        if (auto cut = sync_interrupted(pool, report)) return std::unexpected(*cut);
        const uint32_t asked = pacer.records();
        auto page = pull_operations(client, access_token, commerce_id, position, asked, pacer.read_limit(),
                                    read.filter);
        if (!page) return std::unexpected(page.error());
        auto step = pace_page(*page, pacer, position);
        if (!step) return std::unexpected(step.error());
        if (*step == PageStep::again) continue;
        if (*step == PageStep::end) break;
        const size_t n = page->ops.size();
        if (auto refusal = check_page(commerce_id, position, *page)) return std::unexpected(*refusal);
        {
            // A record that could not be read was applied nowhere: it tells
            // these reads nothing.
            std::vector<PendingOp> records;
            records.reserve(page->ops.size());
            for (PendingOp& op : page->ops) {
                if (!op.unreadable) records.push_back(std::move(op));
            }
            ConnLease lease = pool.acquire_connection();
            if (auto kept = read.page(*lease, commerce_id, records); !kept)
                return stored_failure(kept.error());
        }
        if (!page->over_limit) {
            pacer.after_page(n, page->bytes);
            if (n < asked) break;
        }
        std::string next = page->next_cursor.value_or(position);
        if (next == position)
            return std::unexpected("curseur de synchronisation immobile après une page pleine (" + position + ")");
        position = std::move(next);
    }
    ConnLease lease = pool.acquire_connection();
    if (auto finished = read.done(*lease, commerce_id); !finished) return stored_failure(finished.error());
    return {};
}

// Once on a file whose earlier version kept no stamp of the records it
// applied: the journal's records that write a value outright, each page's
// stamps kept for the records applied here (none applied again).
SyncCycleOutcome read_applied_writes(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                                     std::string_view access_token, PullPacer& pacer, SyncCycleReport& report) {
    static constexpr JournalReadOnce kRead{"lecture des écritures appliquées avant la mise à jour",
                                           kOutrightWritesFilter, &sync::applied_writes_to_read,
                                           &sync::remember_applied_writes, &sync::applied_writes_read};
    return read_journal_once(pool, client, commerce_id, access_token, pacer, report, kRead);
}

// Once on a file whose earlier version kept no verdict on far writes: the
// journal's records of accounts, settings and memberships, each of which
// brings the verdict on the write it is, where the file remembers it.
SyncCycleOutcome read_write_verdicts(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                                     std::string_view access_token, PullPacer& pacer, SyncCycleReport& report) {
    static constexpr JournalReadOnce kRead{"lecture des verdicts des écritures d'avant la mise à jour",
                                           kGuardedWritesFilter, &sync::apply::write_verdicts_to_read,
                                           &sync::apply::note_verdicts_of, &sync::apply::write_verdicts_read};
    return read_journal_once(pool, client, commerce_id, access_token, pacer, report, kRead);
}

// The journal's records applied before an upgrade, once; the look-back behind
// the stored cursor, then the records after it.
SyncCycleOutcome pull_and_apply(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                                std::string_view access_token, const SyncCycleOptions& options,
                                SyncCycleReport& report) {
    auto stored = read_stored_cursor(pool, commerce_id);
    if (!stored) return std::unexpected(stored.error());
    PullLookBack look_back(pool, commerce_id, *stored);
    std::shared_ptr<RememberedPacer> remembered = remembered_pacer(pool, commerce_id);
    PullPacer& pacer = remembered->pacer;
    if (auto read = read_applied_writes(pool, client, commerce_id, access_token, pacer, report); !read) {
        // The read goes first so that what is pulled meets the stamps it
        // recovers; a journal that keeps failing it does not hold the
        // commerce's pulls for good: past a few cycles the pull goes on, and
        // the read is tried again at each cycle.
        if (report.interrupted || ++remembered->applied_writes_failures < kAppliedWritesTries) return read;
    } else {
        remembered->applied_writes_failures = 0;
    }
    if (auto read = read_write_verdicts(pool, client, commerce_id, access_token, pacer, report); !read) {
        // As above: what is pulled is best ranked after the verdicts, but a
        // journal that keeps failing the read does not hold the pulls.
        if (report.interrupted || ++remembered->verdicts_failures < kAppliedWritesTries) return read;
    } else {
        remembered->verdicts_failures = 0;
    }
    if (auto caught = look_back.run(client, access_token, pacer, report); !caught) return caught;
    return pull_pages(pool, client, commerce_id, access_token, options, std::move(*stored), look_back, pacer,
                      report);
}

// The pending records that go next: those never refused first, then in the
// room left the refused ones that are due again (the wait after a refusal
// grows from a minute to an hour: sync::refused_retry_delay), sent in the
// order they were made.
// A listing that fails is the failure text (logged).
std::expected<std::vector<PendingOp>, std::string> next_push_page(DbPool& pool, std::string_view commerce_id) {
    Result<std::vector<PendingOp>> pending = fail(CoreError::internal(""));
    {
        const std::string now = now_rfc3339();
        ConnLease lease = pool.acquire_connection();
        pending = sync::take_push_batch(*lease, commerce_id, static_cast<int64_t>(kSyncPageSize), now,
                                        push_body_bytes());
    }
    if (pending) return std::move(*pending);
    // A listing that fails is a failed cycle: pulling and reporting success
    // would hide that nothing of this commerce goes out.
    std::string text = "lecture des opérations en attente : " + fmt_core_error(pending.error());
    log_line("synchro", std::string(commerce_id) + " : " + text);
    return std::unexpected(text);
}

// The pushes of a cycle: page after page while records are due, each page
// goes through and moves something (a record sent before in this cycle and
// listed again ends it: its mark did not hold), for the cycle's push time bound at most.
// A failed listing is the cycle's failure; a failed push too, unless the
// pull runs after it (kept in the report).
SyncCycleOutcome push_pending(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                              std::string_view access_token, const SyncCycleOptions& options,
                              SyncCycleReport& report) {
    const auto until = std::chrono::steady_clock::now() + options.push_time_bound;
    std::shared_ptr<RememberedPacer> remembered = remembered_pacer(pool, commerce_id);
    std::unordered_set<std::string> sent;
    while (true) {
        auto page = next_push_page(pool, commerce_id);
        if (!page) return std::unexpected(page.error());
        if (page->empty()) return {};
        for (const auto& op : *page) {
            if (sent.contains(op.id)) return {};
        }
        if (auto cut = sync_interrupted(pool, report)) return std::unexpected(*cut);
        report.pending += page->size();
        PushAnswer answer = [&] {
            CloudUploadStretch stretch(remembered->upload_stretch);
            return push_page(client, access_token, *page);
        }();
        // Only a line that could not carry the push's bytes in its time gives
        // the next push longer; a refusal, a server error or a cloud out of
        // reach leave its time as it was.
        if (answer.result)
            remembered->upload_stretch = 1;
        else if (answer.line_too_slow)
            remembered->upload_stretch = std::min(remembered->upload_stretch * 2, kMaxUploadStretch);
        CloudResult<PushResult>& pushed = answer.result;
        if (!pushed) {
            if (!options.pull_after_failed_push) return std::unexpected(pushed.error());
            report.push_error = pushed.error();
            return {};
        }
        crash_point("sync.after_push");
        {
            ConnLease lease = pool.acquire_connection();
            record_push_result(*lease, commerce_id, *page, *pushed);
        }
        report.accepted += pushed->accepted.size();
        report.rejected += pushed->rejected.size();
        // A page that the receiver refused whole goes on to the next: its
        // records wait for their time, and those after them may leave.
        for (const auto& op : *page) sent.insert(op.id);
        if (std::chrono::steady_clock::now() >= until || (options.should_stop && options.should_stop())) {
            report.push_unfinished = true;
            return {};
        }
    }
}

}  // namespace


void set_pull_budget_for_tests(size_t bytes) { g_pull_budget.store(bytes); }
void set_push_body_bytes_for_tests(size_t bytes) { g_push_body_bytes.store(bytes); }

PullPacer::PullPacer() : budget_(kPullBudget), records_(static_cast<uint32_t>(kSyncPageSize)) {
    refresh_budget();
}

void PullPacer::refresh_budget() {
    const size_t set = g_pull_budget.load();
    budget_ = set != 0 ? set : kPullBudget;
}

size_t PullPacer::read_limit() const { return records_ > 1 ? budget_ : kMaxAnswerBody; }

size_t PullPacer::target(size_t record_bytes) const {
    size_t page_bytes = budget_ / 2;
    if (ceiling_ != 0) page_bytes = std::min(page_bytes, ceiling_ / 2);
    return std::clamp<size_t>(page_bytes / std::max<size_t>(record_bytes, 1), 1, kSyncPageSize);
}

void PullPacer::after_page(size_t n, size_t bytes) {
    if (n == 0) return;
    const size_t record_bytes = std::max<size_t>(bytes / n, 1);
    if (failed_records_ != 0) {
        // The page that failed, at the size of these records.
        const size_t failed = size_t{failed_records_} * record_bytes;
        ceiling_ = ceiling_ == 0 ? failed : std::min(ceiling_, failed);
        failed_records_ = 0;
        pages_under_ceiling_ = 0;
    } else if (ceiling_ != 0 && ++pages_under_ceiling_ >= kCeilingGrowBackPages) {
        // The cloud built these pages: it may build larger ones again.
        ceiling_ = ceiling_ >= budget_ ? 0 : ceiling_ * 2;
        pages_under_ceiling_ = 0;
    }
    records_ = static_cast<uint32_t>(std::min<size_t>(target(record_bytes), size_t{records_} * 2));
}

bool PullPacer::after_cut(size_t whole, size_t bytes) {
    if (whole == 0) {
        // One record alone passes the budget: a page of one, read whatever
        // its size.
        if (records_ == 1) return false;
        records_ = 1;
        return true;
    }
    const size_t record_bytes = std::max<size_t>(bytes / whole, 1);
    records_ = static_cast<uint32_t>(std::min<size_t>(target(record_bytes), whole));
    return true;
}

bool PullPacer::after_failure() {
    if (records_ == 1) return false;
    failed_records_ = failed_records_ == 0 ? records_ : std::min(failed_records_, records_);
    records_ = std::max<uint32_t>(records_ / 4, 1);
    return true;
}

std::string record_too_large_text(std::string_view position, size_t limit) {
    return "journal illisible : un enregistrement dépasse à lui seul " + std::to_string(limit) + " octets (" +
           std::string(position) + ")";
}

std::optional<std::string> sync_interrupted(const DbPool& pool, SyncCycleReport& report) {
    if (!pool.gate().swap_waiting()) return std::nullopt;
    report.interrupted = true;
    return std::string(kSyncInterruptedText);
}

CloudResult<PushResult> push_ops(const CloudClient& client, std::string_view access_token,
                                 const std::vector<PendingOp>& ops) {
    return push_page(client, access_token, ops).result;
}

SyncCycleOutcome run_sync_cycle(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                                std::string_view access_token, const SyncCycleOptions& options,
                                SyncCycleReport* report_out) {
    SyncCycleReport local_report;
    SyncCycleReport& report = report_out ? *report_out : local_report;
    report = SyncCycleReport{};
    // No starter waits for a restore: while a swap of the file waits or runs,
    // the cycle skips its turn, before it queues behind a cycle of the
    // commerce that the swap is waiting for, and again once its turn came.
    auto skipped = [&report] {
        report.interrupted = true;
        return std::unexpected(std::string(kSyncPostponedText));
    };
    if (pool.gate().swap_waiting()) return skipped();
    CycleTurn turn(pool, commerce_id, options.wait_for_turn);
    report.waited = turn.waited();
    if (!turn.held()) {
        report.busy = true;
        return std::unexpected(std::string(kSyncBusyText));
    }
    // Taken after the commerce's turn, so that a restore waits only for the
    // cycles that run, not for those queued behind them.
    std::optional<FileGate::CycleHold> on_file = pool.gate().try_enter_cycle();
    if (!on_file) return skipped();
    if (options.file_number && *options.file_number != pool.gate().file_number()) {
        report.interrupted = true;
        return std::unexpected(std::string(kSyncFileReplacedText));
    }

    // 1. to 3. The pending records, page after page, and their outcome.
    if (auto pushed = push_pending(pool, client, commerce_id, access_token, options, report); !pushed)
        return pushed;

    // 4. Pull and apply, page after page.
    if (auto pulled = pull_and_apply(pool, client, commerce_id, access_token, options, report); !pulled)
        return pulled;

    // 5. Heartbeat; 6. default alert rules (seeded once per commerce).
    ConnLease lease = pool.acquire_connection();
    sync::touch_sync_heartbeat(*lease, commerce_id, now_rfc3339());
    if (auto seeded = alerts::ensure_default_alert_rules(*lease, std::string(commerce_id)); !seeded)
        log_line("alertes",
                 "semis des règles par défaut (" + std::string(commerce_id) + ") : " + fmt_core_error(seeded.error()));
    return {};
}

SyncCycleOutcome apply_commerce_record(DbPool& pool, const PendingOp& record) {
    std::optional<FileGate::CycleHold> on_file = pool.gate().try_enter_cycle();
    if (!on_file) return std::unexpected(std::string(kSyncPostponedText));
    return apply_batch_and_advance_cursor(pool, record.commerce_id, {record}, std::nullopt);
}

bool sync_deferred(std::string_view failure) {
    return failure == kSyncBusyText || failure == kSyncQueuedText;
}

}  // namespace tarveno
