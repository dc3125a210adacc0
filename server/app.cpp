#include "server/app.hpp"

#include "server/admin/audit_push.hpp"
#include "server/admin/editor_config.hpp"
#include "server/app_state.hpp"
#include "core/alerts/capture_wiring.hpp"
#include "core/auth/credentials.hpp"
#include "server/cloud/link.hpp"
#include "server/http/cors.hpp"
#include "server/http/runtime.hpp"
#include "server/http/static_site.hpp"
#include "core/base/log.hpp"
#include "core/sync/apply/quarantine.hpp"
#include "server/routes/route_table.hpp"
#include "server/startup.hpp"
#include "server/cloud/startup.hpp"
#include "server/cloud/commerce_cycles.hpp"
#include "server/cloud/sync_cycle.hpp"
#include "server/cloud/sync_tasks.hpp"

namespace tarveno {

std::string first_commerce_id(DbPool& pool) {
    ConnLease lease = pool.acquire_connection();
    auto r = db::query_text(*lease, "SELECT id FROM commerces ORDER BY created_at LIMIT 1");
    if (!r || !*r) return {};
    return **r;
}

namespace {

// Start-up stops when authentication would be off outside local mode without
// the operator's written consent, or when public mode has no cloud to sign
// its members in.
void refuse_unsafe_configuration(const ServerConfig& config) {
    if (config.dev_open && !config.local) {
        if (env_or_default("TARVENO_ALLOW_UNSAFE_DEV_OPEN", "") != kAckPhrase)
            stop_process(
                "TARVENO_DEV_OPEN=1 hors mode local : DÉMARRAGE REFUSÉ (authentification désactivée). Pour "
                "un usage "
                "dev délibéré, définir TARVENO_ALLOW_UNSAFE_DEV_OPEN=YES_ACCEPT_RISK_OF_OPEN_DEV.");
    }
    std::string supabase_url = env_or_default("SUPABASE_URL", "");
    bool cloud_set = !supabase_url.empty() && !env_or_default("SUPABASE_ANON_KEY", "").empty();
    if (!config.local && !config.dev_open && !cloud_set)
        stop_process(
            "Configuration Supabase absente en mode public : définir SUPABASE_URL et SUPABASE_ANON_KEY. "
            "DÉMARRAGE "
            "REFUSÉ.");
}

// The server's commerce: the configured one, else the oldest local one in
// local and dev mode, else the first cloud commerce of the service account.
std::string server_commerce_of(const ServerConfig& config, DbPool& pool, const CloudFacts& cloud,
                               CloudClient& cloud_client) {
    std::string commerce_id = config.commerce_id;
    if (commerce_id.empty()) {
        if (config.local || config.dev_open) {
            commerce_id = first_commerce_id(pool);
        } else if (cloud.service_account) {
            commerce_id = service_account_commerce(cloud_client);
        }
    }
    if (!commerce_id.empty())
        log_line("config", "Multi-locataire actif. Pré-chauffage en tâche de fond du commerce " +
                               commerce_id + " (compte de synchro).");
    else
        log_line("config",
                 "Multi-locataire : chaque utilisateur accède à SON commerce (résolu via son token). Aucun "
                 "pré-chauffage en tâche de fond (compte de synchro non configuré).");
    return commerce_id;
}

// Background synchronisation: the materialisation task (service account and
// a commerce), the per-commerce refresh task (local mode). They run for the
// life of the process; the audit push follows once the listener is up.
// Requests and the attachment routes run the same cycle inline. The tasks
// read the server's commerce from the router's state, the one text that a
// restore empties when the restored database lacks it.
void start_background_sync(const std::shared_ptr<AppState>& state, const ServerConfig& config) {
    static std::unique_ptr<SyncTasks> sync_tasks;
    if (sync_tasks) sync_tasks->stop();
    sync_tasks = start_sync_tasks(state->pool, state->cloud,
                                  std::shared_ptr<const SharedText>(state, &state->server_commerce),
                                  config.poll_secs, config.local);
}

// The options of the HTTP stack: the mode, the web site when its folder
// exists, the allowed origins (a wildcard stops start-up).
StackOptions stack_options_of(const ServerConfig& config) {
    bool site_served = web_dir_exists(config.web_dir);
    CorsChoice cors = choose_cors(config, site_served);
    if (cors.wildcard)
        stop_process(
            "TARVENO_CORS_ORIGINS contient l'origine générique « * » : DÉMARRAGE REFUSÉ. Lister les origines "
            "autorisées une à une.");
    if (!cors.line.empty()) log_raw(cors.line);

    StackOptions options;
    options.local = config.local;
    options.site_served = site_served;
    options.web_dir = config.web_dir;
    options.cors = cors.policy;
    options.limits.body_budget = config.body_budget_mb * 1024 * 1024;
    options.limits.connection_budget = config.connection_budget_mb * 1024 * 1024;
    return options;
}

void print_banner(const HttpServer& server, const ServerConfig& config) {
    print_out("TARVENO serveur Web — http://" + server.local_address() + "  (base : " + config.db_path + ")");
    print_out("  GET /api/sante            (état du serveur)");
    print_out("  GET /api/tableau-de-bord  (authentifié)");
    print_out("  GET /api/ventes | /api/stock | /api/caisse | /api/credits | /api/dettes");
}

}  // namespace

std::expected<std::unique_ptr<HttpServer>, std::string> run_server(ServerConfig config, Runtime& runtime) {
    // The change captures and the alert rules' seeding, plugged into the
    // slots that the commerce operations call, before anything can write.
    install_capture_hooks();

    // Steps 1 to 4: rescue copy put back, first connection, pragmas, migrations.
    repair_interrupted_restore(config.db_path);
    auto first = open_and_migrate(config.db_path);
    if (!first) stop_process(first.error());
    // Step 5: the quarantined change records are replayed on the first
    // connection, before the pool opens and before any request is served.
    (void)sync::apply::replay_quarantine_at_startup(**first);
    auto pool = DbPool::open_database(std::move(*first), config.db_path, runtime.worker_count());
    report_broken_links(*pool);

    // Refusals, after the migrations ran.
    refuse_unsafe_configuration(config);

    // The one cloud client of the process; the frame keeps what it reads of
    // the cloud configuration.
    std::shared_ptr<CloudClient> cloud_client = start_cloud_client();
    CloudFacts cloud = cloud_facts_of(cloud_client->config);
    const std::string commerce_id = server_commerce_of(config, *pool, cloud, *cloud_client);
    auto shared_state = std::make_shared<AppState>();
    AppState& state = *shared_state;
    state.pool = pool;
    state.server_commerce.set(commerce_id);
    state.cloud_facts = cloud;
    state.cloud = cloud_client;
    state.db_path = config.db_path;
    state.local = config.local;
    state.dev_open = config.dev_open;
    // Caller resolution runs this cycle on demand, the attachment routes too.
    state.sync_cycle = sync_cycle_runner();
    start_background_sync(shared_state, config);
    // The operator's configuration document, copied from the cloud once,
    // beside the serving: a cloud that holds the connection and never
    // answers must not hold the shop's start-up for the call's whole
    // time-out. Until the copy arrives, the routes read the stored one.
    admin::start_editor_config_pull(pool, cloud_client);
    if (config.dev_open)
        log_line("ATTENTION", "TARVENO_DEV_OPEN=1 : authentification DÉSACTIVÉE (dev uniquement).");

    StackOptions options = stack_options_of(config);
    Router router = build_router(shared_state);
    if (options.site_served)
        log_line("config", "site web servi depuis : " + config.web_dir);
    else if (!config.web_dir.empty())
        log_line("config", "TARVENO_WEB_DIR introuvable (" + config.web_dir + ") — site non servi.");

    auto server = HttpServer::bind(runtime, config.bind, config.port, std::move(router), std::move(options));
    if (!server) return std::unexpected(server.error());
    print_banner(**server, config);
    (*server)->start();
    // The administrators' journal is copied to the cloud in the background,
    // in every mode.
    admin::start_audit_push_task(pool, cloud_client);
    return server;
}

}  // namespace tarveno
