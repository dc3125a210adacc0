#include "server/cloud/sync_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/base/log.hpp"
#include "server/cloud/commerce_cycles.hpp"
#include "server/cloud/link.hpp"
#include "server/cloud/member_access.hpp"
#include "server/cloud/sync_cycle.hpp"

namespace tarveno {

void StopSignal::stop() {
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
    }
    wake_.notify_all();
}

bool StopSignal::stopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

bool StopSignal::sleep_for(std::chrono::milliseconds wait) {
    std::unique_lock hold(lock_);
    return !wake_.wait_for(hold, wait, [this] { return stopped_; });
}

SyncTasks::~SyncTasks() { stop(); }

void SyncTasks::spawn(std::function<void(StopSignal&)> body) {
    threads_.emplace_back([signal = signal_, body = std::move(body)] { body(*signal); });
}

void SyncTasks::stop() {
    signal_->stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    if (commerce_cycles_of_) stop_commerce_cycles(*commerce_cycles_of_);
}

// ---------------------------------------------------------------------------
// Materialisation task

namespace {

using Mono = std::chrono::steady_clock;

struct ServiceSession {
    AuthSession session;
    Mono::time_point obtained;
    std::chrono::seconds validity{0};

    void take(AuthSession fresh) {
        session = std::move(fresh);
        obtained = Mono::now();
        validity = std::chrono::seconds(session_lifetime(session));
    }
    bool due() const { return Mono::now() - obtained + std::chrono::seconds(60) >= validity; }
};

}  // namespace

namespace {

// A cycle of a background task. Its calls end as soon as the task stops or a
// swap of the file waits: a push that a slow line is given longer than one
// call's time never keeps the server from stopping, and a restore never waits
// behind a cloud call (a push cut so loses nothing: its records stay pending,
// and the cloud keeps each once by its id). A restore still waits for the
// database work of the cycle under way.
// A refresh turn that gives its thread back (`give_back`) ends its calls
// alike.
SyncCycleOutcome background_cycle(DbPool& pool, const CloudClient& client, std::string_view commerce_id,
                                  std::string_view access_token, const SyncCycleOptions& options,
                                  SyncCycleReport* report, const StopSignal& stop,
                                  const std::atomic<bool>* give_back = nullptr) {
    CloudCallStop stop_calls([&stop, &pool, give_back] {
        return stop.stopped() || pool.gate().swap_waiting() || (give_back && give_back->load());
    });
    return run_sync_cycle(pool, client, commerce_id, access_token, options, report);
}

}  // namespace

void materialize_task(std::shared_ptr<DbPool> pool, CloudClient client,
                      std::shared_ptr<const SharedText> server_commerce, std::chrono::seconds poll,
                      StopSignal& stop) {
    const std::string tag = "matérialisation";
    if (!client.config.sync_email || !client.config.sync_password) {
        log_line(tag, "aucun identifiant cloud — désactivée.");
        return;
    }
    std::string commerce_id = server_commerce ? server_commerce->get() : std::string();
    if (commerce_id.empty()) {
        log_line(tag, "aucun commerce résolu — désactivée.");
        return;
    }
    ServiceSession current;
    while (true) {
        if (stop.stopped()) return;
        auto first = sign_in(client, *client.config.sync_email, *client.config.sync_password);
        if (first) {
            current.take(std::move(*first));
            break;
        }
        log_line(tag, "connexion échouée (" + first.error() + ") — nouvel essai dans 15 s.");
        if (!stop.sleep_for(std::chrono::seconds(15))) return;
    }
    log_line(tag, "démarrée pour le commerce " + commerce_id + ".");

    SyncCycleOptions options;
    options.pull_after_failed_push = true;
    options.should_stop = [&stop] { return stop.stopped(); };
    while (!stop.stopped()) {
        if (current.due()) {
            auto renewed = refresh_session(client, current.session.refresh_token);
            if (!renewed)
                renewed = sign_in(client, *client.config.sync_email, *client.config.sync_password);
            if (!renewed) {
                log_line(tag, "reconnexion échouée (" + renewed.error() + ").");
                if (!stop.sleep_for(poll)) return;
                continue;
            }
            current.take(std::move(*renewed));
        }
        // Read right before the cycle: a restore of a database without the
        // server's commerce empties the server's text, and from then on no
        // cycle pulls that commerce's journal into the restored file. The
        // file's number is read first: a restore that comes in between
        // settles the server's commerce before the file gets its new number,
        // and the cycle does not run on a file other than the one read here.
        options.file_number = pool->gate().file_number();
        if (std::string now_id = server_commerce->get(); now_id != commerce_id) {
            if (now_id.empty()) {
                log_line(tag, "commerce " + commerce_id + " absent de la base — désactivée.");
                return;
            }
            log_line(tag, "le commerce du serveur est désormais " + now_id + ".");
            commerce_id = std::move(now_id);
        }
        SyncCycleReport report;
        auto outcome =
            background_cycle(*pool, client, commerce_id, current.session.access_token, options, &report, stop);
        if (report.push_error) {
            log_line(tag, "push : " + *report.push_error);
        } else if (report.pending > 0) {
            log_line(tag, std::to_string(report.accepted) + " acceptée(s), " + std::to_string(report.rejected) +
                              " refusée(s).");
        }
        if (report.pulled > 0) log_line(tag, std::to_string(report.pulled) + " opération(s) appliquée(s).");
        if (!outcome) {
            if (report.interrupted)
                log_line(tag, outcome.error() + ".");
            else if (report.apply_failed)
                log_line(tag, "application : " + outcome.error() +
                                  " — curseur NON avancé, réessai au prochain tour.");
            else
                log_line(tag, "pull : " + outcome.error());
        }
        if (!stop.sleep_for(poll)) return;
    }
}

// ---------------------------------------------------------------------------
// Per-commerce refresh task

Result<std::vector<LinkedCommerce>> list_cloud_linked_commerces(db::Connection& conn) {
    std::vector<LinkedCommerce> out;
    db::Stmt st = conn.prepare(
        "SELECT commerce_id, value FROM settings WHERE key='_cloud_refresh_token' AND COALESCE(value,'')<>''");
    while (true) {
        TV_TRY_ASSIGN(const bool row, st.step());
        if (!row) break;
        if (st.type(0) != db::ColType::Text || st.type(1) != db::ColType::Text) continue;
        std::string commerce_id = st.text(0);
        auto token = resolve_refresh_token(st.text(1), commerce_id);
        if (!token) continue;
        out.push_back({std::move(commerce_id), std::move(*token)});
    }
    return out;
}

namespace {

// How often the refresh task looks at the turns under way while it waits for
// its next pass (for a held turn to give its thread back, or its stop).
constexpr std::chrono::milliseconds kTurnsLook{100};

// What the refresh task shares with its threads: the commerces due for a
// turn (those whose last turn was held after the others), those whose turn
// is due or under way (one at a time per commerce), the turns under way, and
// the cloud sessions kept per commerce.
struct RefreshTurns {
    struct Due {
        LinkedCommerce commerce;
        uint64_t file_number = 0;  // the file whose commerces the pass listed
    };
    struct Running {
        Mono::time_point since;
        std::shared_ptr<std::atomic<bool>> give_back;
    };
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Due> due;
    std::deque<Due> due_held;
    std::unordered_set<std::string> taken;
    std::unordered_map<std::string, Running> running;
    // Commerces whose last turn lasted past the held time or gave its thread
    // back: their next turn comes after the others' and takes no one's thread.
    std::unordered_set<std::string> held;
    std::unordered_map<std::string, std::pair<std::string, Mono::time_point>> sessions;
    size_t threads = 0;
    bool done = false;
};

// One commerce's turn: a session (reused up to kSessionReuseAge), its queued
// revocations retried, one cycle, then the link state and the time of the
// last synchronisation. Once `give_back` is set, the cycle's calls end and
// the turn ends without a verdict on the session or the link: the records
// stay pending for the next turn.
void refresh_commerce(DbPool& pool, const CloudClient& client, const RefreshTurns::Due& turn,
                      RefreshTurns& turns, const StopSignal& stop, const std::atomic<bool>& give_back) {
    const std::string tag = "coquille-sync";
    const std::string& id = turn.commerce.commerce_id;
    std::optional<std::string> token;
    {
        std::lock_guard hold(turns.lock);
        auto cached = turns.sessions.find(id);
        if (cached != turns.sessions.end() && Mono::now() - cached->second.second <= kSessionReuseAge)
            token = cached->second.first;
    }
    if (!token) {
        // The refresh stores the rotated refresh token in place of the one
        // it spent, and writes the link state. It is never cut short: a
        // rotated token that the cloud gave is always stored.
        auto session = refresh_linked_session(pool, client, id);
        if (!session) {
            log_line(tag, id + " : refresh échoué (" + session.error() + ") → " +
                              cloud_state_from_error(session.error()));
            return;
        }
        token = session->access_token;
        std::lock_guard hold(turns.lock);
        turns.sessions[id] = {*token, Mono::now()};
    }
    if (auto retried = retry_pending_revocations(pool, client, id, *token); !retried) {
        log_line("révocation", id + " : file des révocations illisible : " + fmt_core_error(retried.error()));
    }
    SyncCycleOptions options;
    options.file_number = turn.file_number;
    options.should_stop = [&give_back] { return give_back.load(); };
    SyncCycleReport report;
    auto outcome = background_cycle(pool, client, id, *token, options, &report, stop, &give_back);
    if (outcome) {
        ConnLease lease = pool.acquire_connection();
        set_cloud_last_sync(*lease, id);
        set_cloud_state(*lease, id, cloud_state::kConnected);
    } else if (give_back.load()) {
        log_line(tag, id + " : appels retenus par le cloud — tour rendu à un commerce en attente, repris au "
                           "prochain passage.");
    } else {
        log_line(tag, id + " : " + outcome.error());
        // A cycle that a restore cut short says nothing of the session,
        // which stays good for the next pass.
        if (!report.interrupted) {
            std::lock_guard hold(turns.lock);
            turns.sessions.erase(id);
        }
    }
}

// One thread of the refresh task: takes the due turns one after another
// (those whose last turn was held last) and ends when none is due, counting
// itself out last: the task waits for its threads before it returns, so the
// pool, the client and the stop signal outlive them.
void refresh_thread(DbPool& pool, const CloudClient& client, const std::shared_ptr<RefreshTurns> shared,
                    const StopSignal& stop, const RefreshTaskLimits limits) {
    RefreshTurns& turns = *shared;
    while (true) {
        RefreshTurns::Due turn;
        auto give_back = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard hold(turns.lock);
            std::deque<RefreshTurns::Due>& from = turns.due.empty() ? turns.due_held : turns.due;
            if (turns.done || from.empty()) {
                --turns.threads;
                turns.changed.notify_all();
                return;
            }
            turn = std::move(from.front());
            from.pop_front();
            turns.running[turn.commerce.commerce_id] = {Mono::now(), give_back};
        }
        const Mono::time_point began = Mono::now();
        if (!stop.stopped()) refresh_commerce(pool, client, turn, turns, stop, *give_back);
        {
            std::lock_guard hold(turns.lock);
            const std::string& id = turn.commerce.commerce_id;
            turns.running.erase(id);
            turns.taken.erase(id);
            if (give_back->load() || Mono::now() - began >= limits.held_after)
                turns.held.insert(id);
            else
                turns.held.erase(id);
        }
        turns.changed.notify_all();
    }
}

// While a commerce whose last turn was not held waits and every thread is
// taken, the turns held longest past the held time give their threads back,
// one for each such commerce (lock held).
void give_back_held_turns(RefreshTurns& turns, const RefreshTaskLimits& limits) {
    if (turns.due.empty() || turns.threads < limits.threads) return;
    size_t given = 0;
    for (const auto& [id, run] : turns.running)
        if (run.give_back->load()) ++given;
    const Mono::time_point now = Mono::now();
    while (given < turns.due.size()) {
        RefreshTurns::Running* longest = nullptr;
        for (auto& [id, run] : turns.running) {
            if (run.give_back->load() || now - run.since < limits.held_after) continue;
            if (!longest || run.since < longest->since) longest = &run;
        }
        if (!longest) return;
        longest->give_back->store(true);
        ++given;
    }
}

}  // namespace

void commerce_refresh_task(std::shared_ptr<DbPool> pool, CloudClient client, std::chrono::seconds poll,
                           StopSignal& stop, RefreshTaskLimits limits) {
    const std::string tag = "coquille-sync";
    limits.threads = std::max<size_t>(1, limits.threads);
    auto shared = std::make_shared<RefreshTurns>();
    RefreshTurns& turns = *shared;
    // Threads for the due turns, one per turn up to the bound (lock held).
    auto add_threads = [&] {
        const size_t want =
            std::min(limits.threads, turns.running.size() + turns.due.size() + turns.due_held.size());
        while (turns.threads < want) {
            try {
                std::thread(refresh_thread, std::ref(*pool), std::cref(client), shared, std::cref(stop), limits)
                    .detach();
                ++turns.threads;
            } catch (const std::system_error& e) {
                log_line(tag, std::string("aucun fil d'exécution disponible (") + e.what() + ")");
                if (turns.threads > 0) return;
                // Nothing would take them: they are listed again next pass.
                for (const auto* line : {&turns.due, &turns.due_held})
                    for (const auto& d : *line) turns.taken.erase(d.commerce.commerce_id);
                turns.due.clear();
                turns.due_held.clear();
                return;
            }
        }
    };

    size_t listed_count = 0;
    while (!stop.stopped()) {
        // The pass's cycles run on the file whose commerces it lists.
        const uint64_t file_number = pool->gate().file_number();
        Result<std::vector<LinkedCommerce>> listed = [&] {
            ConnLease lease = pool->acquire_connection();
            return list_cloud_linked_commerces(*lease);
        }();
        if (!listed) {
            // Not an empty list: this pass syncs nothing and says why.
            log_line(tag, "liste des commerces liés illisible : " + fmt_core_error(listed.error()));
            if (!stop.sleep_for(poll)) break;
            continue;
        }
        listed_count = listed->size();
        const Mono::time_point next_pass = Mono::now() + poll;
        std::unique_lock hold(turns.lock);
        {
            std::unordered_set<std::string> ids;
            for (const auto& c : *listed) ids.insert(c.commerce_id);
            std::erase_if(turns.sessions, [&](const auto& e) { return !ids.contains(e.first); });
            std::erase_if(turns.held, [&](const std::string& id) { return !ids.contains(id); });
            // A commerce whose last turn is still under way (its call held)
            // skips this pass; the others take theirs, those whose last turn
            // was held after the rest.
            for (auto& c : *listed) {
                if (!turns.taken.insert(c.commerce_id).second) continue;
                auto& line = turns.held.contains(c.commerce_id) ? turns.due_held : turns.due;
                line.push_back({.commerce = std::move(c), .file_number = file_number});
            }
            add_threads();
        }
        // The next pass starts a poll interval later, once one of the listed
        // commerces is free at least, so that commerces whose calls are held
        // are not listed again and again. Meanwhile a commerce that waits for
        // a thread that held turns keep gets one of them.
        while (!stop.stopped()) {
            give_back_held_turns(turns, limits);
            if (Mono::now() >= next_pass && (listed_count == 0 || turns.taken.size() < listed_count)) break;
            const Mono::duration left = next_pass - Mono::now();
            turns.changed.wait_for(hold, left > Mono::duration(0) ? std::min<Mono::duration>(left, kTurnsLook)
                                                                  : Mono::duration(kTurnsLook));
        }
    }
    std::unique_lock hold(turns.lock);
    turns.done = true;
    turns.due.clear();
    turns.due_held.clear();
    turns.changed.notify_all();
    // The threads end after their turn, whose calls the stop cuts short.
    turns.changed.wait(hold, [&] { return turns.threads == 0; });
}

std::unique_ptr<SyncTasks> start_sync_tasks(std::shared_ptr<DbPool> pool, std::shared_ptr<CloudClient> client,
                                            std::shared_ptr<const SharedText> server_commerce, uint64_t poll_secs,
                                            bool local) {
    auto tasks = std::make_unique<SyncTasks>();
    if (!pool || !client) return tasks;
    // The cycles that requests and sign-ins ask for stop with the tasks.
    tasks->stop_commerce_cycles_with(pool);
    const auto poll = std::chrono::seconds(poll_secs);
    if (client->config.sync_email && client->config.sync_password && server_commerce &&
        !server_commerce->get().empty()) {
        tasks->spawn([pool, client = *client, server_commerce, poll](StopSignal& stop) {
            materialize_task(pool, client, server_commerce, poll, stop);
        });
    }
    if (local) {
        tasks->spawn(
            [pool, client = *client, poll](StopSignal& stop) { commerce_refresh_task(pool, client, poll, stop); });
    }
    return tasks;
}

// ---------------------------------------------------------------------------
// Session refresh after a local sign-in

namespace {

// One refresh, shared by the sign-in that waits for it and the thread that
// runs it (and outlives a sign-in that stopped waiting).
struct LoginRefresh {
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    SharedRefresh outcome;
};

std::mutex g_login_refreshes_lock;
std::unordered_map<std::string, std::weak_ptr<LoginRefresh>> g_login_refreshes;

// The refresh of the commerce's session that a sign-in waits for: the one
// under way, which the sign-in joins, else a new one on a thread of its own.
// A slow cloud so leaves one thread per commerce, not one per sign-in.
std::shared_ptr<LoginRefresh> login_refresh(const std::shared_ptr<DbPool>& pool, const CloudClient& client,
                                            const std::string& commerce_id) {
    const std::string key = pool_commerce_key(*pool, commerce_id);
    std::lock_guard guard(g_login_refreshes_lock);
    std::weak_ptr<LoginRefresh>& slot = g_login_refreshes[key];
    if (std::shared_ptr<LoginRefresh> running = slot.lock()) {
        std::lock_guard hold(running->lock);
        if (!running->done) return running;
    }
    auto flight = std::make_shared<LoginRefresh>();
    slot = flight;
    std::thread([flight, pool, client, commerce_id] {
        // The refresh runs to its end even when the sign-in stopped waiting,
        // so that the rotated refresh token is always stored.
        SharedRefresh outcome = refresh_commerce_session(*pool, client, commerce_id);
        {
            std::lock_guard hold(flight->lock);
            flight->outcome = std::move(outcome);
            flight->done = true;
        }
        flight->finished.notify_all();
    }).detach();
    return flight;
}

// The cycle after a sign-in, on the commerce's thread: it joins the cycle
// that waits to start, so that a stream of sign-ins asks for one cycle at a
// time. A failed cycle is dropped: the link state stays "connected". The
// cycle runs on the file that the sign-in read, or not at all.
void start_login_cycle(std::shared_ptr<DbPool> pool, const CloudClient& client, std::string commerce_id,
                       std::string access_token, uint64_t file_number) {
    (void)ask_commerce_cycle(std::move(pool), client,
                             CycleAsk{.commerce_id = std::move(commerce_id),
                                      .access_token = std::move(access_token),
                                      .file_number = file_number,
                                      .stamp_last_sync = true});
}

}  // namespace

size_t login_cycles_running() { return commerce_cycles_running(); }

std::string refresh_session_at_login(AppState& state, const std::string& commerce_id,
                                     std::chrono::milliseconds limit) {
    DbPool& pool = *state.pool;
    const uint64_t file_number = pool.gate().file_number();
    if (!state.cloud) {
        ConnLease lease = pool.acquire_connection();
        return login_cloud_state(*lease, commerce_id);
    }
    {
        ConnLease lease = pool.acquire_connection();
        if (!get_cloud_refresh_token(*lease, commerce_id)) {
            std::string s(has_pending_cloud_email(*lease, commerce_id) ? cloud_state::kPending
                                                                       : cloud_state::kAbsent);
            set_cloud_state(*lease, commerce_id, s);
            return s;
        }
    }
    std::shared_ptr<LoginRefresh> flight = login_refresh(state.pool, *state.cloud, commerce_id);

    SharedRefresh outcome;
    {
        std::unique_lock hold(flight->lock);
        if (!flight->finished.wait_for(hold, limit, [&] { return flight->done; })) {
            hold.unlock();
            ConnLease lease = pool.acquire_connection();
            set_cloud_state(*lease, commerce_id, cloud_state::kPending);
            return std::string(cloud_state::kPending);
        }
        outcome = flight->outcome;
    }
    std::string s;
    if (!outcome.had_token) {
        ConnLease lease = pool.acquire_connection();
        s = has_pending_cloud_email(*lease, commerce_id) ? cloud_state::kPending : cloud_state::kAbsent;
    } else if (outcome.session) {
        s = cloud_state::kConnected;
    } else {
        s = cloud_state_from_error(outcome.session.error());
    }
    {
        ConnLease lease = pool.acquire_connection();
        set_cloud_state(*lease, commerce_id, s);
    }
    if (outcome.session)
        start_login_cycle(state.pool, *state.cloud, commerce_id, outcome.session->access_token, file_number);
    return s;
}

}  // namespace tarveno
