// The backup download and the restore over HTTP: round trips plain and
// encrypted, every refusal leaving the database untouched, the owner-only
// rule, the other-commerce confirmation, and a restore while other requests run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "core/base/ids.hpp"
#include "core/base/log.hpp"
#include "core/base/migrations.hpp"
#include "core/sync/cursor.hpp"
#include "server/cloud/sync_tasks.hpp"
#include "tests/support/cloud_fixture.hpp"
#include "server/db_pool.hpp"
#include "server/local/backup_file.hpp"
#include "server/local/backup_store.hpp"
#include "server/routes/guards.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_db.hpp"
#include "tests/support/route_test.hpp"
#include "tests/support/server_process.hpp"

namespace tarveno {
namespace {

namespace fs = std::filesystem;
using testing::HeaderList;
using testing::http_request;
using testing::read_file;

const std::string kBlanks14(14, ' ');

// Rows of the tables a restore must bring back, as text.
std::string dump(db::Connection& conn) {
    std::string out;
    for (const char* table : {"commerces", "accounts", "memberships"}) {
        out += std::string("# ") + table + "\n";
        auto st = conn.prepare(std::string("SELECT * FROM ") + table + " ORDER BY id");
        while (st.step().value()) {
            for (int c = 0; c < st.column_count(); ++c)
                out += (st.is_null(c) ? std::string("NULL") : st.text(c)) + "|";
            out += "\n";
        }
    }
    return out;
}

size_t files_with(const fs::path& dir, std::string_view part) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(part) != std::string::npos) ++n;
    return n;
}

// A test route that writes one commerce row through the pool, so that a
// restore can be raced by writers.
std::vector<Route> writer_routes() {
    return {{.method = "POST",
             .path = "/api/essai/ecrire/:id",
             .handler = [](AppState& state, const Request& req) -> ApiResult<Response> {
                 auto lease = state.pool->acquire_connection();
                 auto r = db::execute(*lease, "INSERT INTO commerces (id, name, created_at) VALUES (?1, 'W', "
                                              "'2026-01-01T00:00:00+00:00')",
                                      std::string(req.param("id")));
                 if (!r) return api_fail(500, r.error().text);
                 return Response::json(200, "{\"ok\":true}");
             }}};
}

class BackupRoutes : public testing::RouteTest {
  protected:
    void SetUp() override {
        testing::TestServerOptions options;
        options.db_path = path;
        options.extra_routes = writer_routes();
        start_server(std::move(options));
        auto conn = db();
        testing::add_commerce(*db(), "COM-A", "Boutique A");
        testing::add_account(*conn, "USR-O", "Awa", std::nullopt);
        testing::add_account(*conn, "USR-D", "Dian", std::nullopt);
        testing::add_account(*conn, "USR-V", "Victor", std::nullopt);
        testing::add_membership(*conn, "MBR-O", "USR-O", "COM-A", "Propriétaire");
        testing::add_membership(*conn, "MBR-D", "USR-D", "COM-A", "Administrateur");
        testing::add_membership(*conn, "MBR-V", "USR-V", "COM-A", "Vendeur");
    }
    // A fresh local session; its bearer header.
    HeaderList session(const std::string& account, const std::string& membership, const std::string& role,
                       const std::string& commerce = "COM-A") {
        return local_session("loc-" + new_uuid_hex(),
                             MemberContext{account, membership, commerce, role, "Nom", "Boutique A"});
    }
    HeaderList owner() { return session("USR-O", "MBR-O", "Propriétaire"); }

    testing::HttpResponse download(HeaderList headers) {
        return http_request(server->port(), "GET", "/api/local/sauvegarde", std::move(headers));
    }
    testing::HttpResponse restore(const std::string& body, HeaderList headers, const std::string& query = "") {
        return http_request(server->port(), "POST", "/api/local/restaurer" + query, std::move(headers), body);
    }
    HeaderList with(HeaderList h, std::string name, std::string value) {
        h.emplace_back(std::move(name), std::move(value));
        return h;
    }
    void change_data() {
        ASSERT_TRUE(db()->exec("UPDATE commerces SET name='Changée' WHERE id='COM-A';"
                               "INSERT INTO accounts (id, name) VALUES ('USR-NEW', 'Nouveau');"));
    }

    // A connection of the test's own, opened anew each time: a restore
    // renames the file under any connection kept open.
    std::unique_ptr<db::Connection> db() const { return open_pooled_connection(path).value(); }
};

TEST_F(BackupRoutes, PlainAndEncryptedRoundTrips) {
    const std::string before = dump(*db());
    auto plain = download(owner());
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.header("content-type"), "application/octet-stream");
    EXPECT_EQ(plain.header("cache-control"), "no-store, private");
    auto disposition = plain.header("content-disposition").value_or("");
    EXPECT_TRUE(disposition.starts_with("attachment; filename=\"tarveno-sauvegarde-")) << disposition;
    EXPECT_TRUE(disposition.ends_with(".db\"")) << disposition;
    EXPECT_EQ(disposition.size(), std::string("attachment; filename=\"tarveno-sauvegarde-20261212-0830.db\"").size());
    EXPECT_TRUE(plain.body.starts_with(std::string("SQLite format 3") + '\0'));

    auto sealed = download(with(owner(), "x-tarveno-phrase", "  ma phrase\t"));
    ASSERT_EQ(sealed.status, 200) << sealed.body;
    EXPECT_TRUE(sealed.header("content-disposition").value_or("").ends_with(".trvn\""));
    EXPECT_TRUE(sealed.body.starts_with("TRVNBK01"));
    EXPECT_EQ(files_with(dir.path(), ".backup-"), 0u);
    EXPECT_EQ(db::query_i64(*db(), "SELECT COUNT(*) FROM audit_log WHERE action='backup'").value(), 2);

    // The plain file is a whole database.
    {
        const std::string copy = dir.file("copie.db");
        ASSERT_TRUE(check_backup_database(copy, plain.body, "COM-A", "USR-O").value().valid);
        auto c = db::Connection::open(copy).value();
        EXPECT_EQ(db::query_text(*c, "PRAGMA integrity_check").value(), "ok");
        EXPECT_EQ(dump(*c), before);
    }

    // Encrypted restore brings the first data back; every session is gone.
    change_data();
    auto headers = owner();
    auto r = restore(sealed.body, with(headers, "x-tarveno-phrase", "ma phrase"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"commerce_correspond\":true,\"fk_violations\":0,\"ok\":true}");
    EXPECT_EQ(dump(*db()), before);
    EXPECT_EQ(db::query_i64(*db(), "SELECT COUNT(*) FROM audit_log WHERE action='restore'").value(), 1);
    EXPECT_TRUE(fs::exists(path + ".avant-restore"));
    EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);
    auto gone = download(headers);
    EXPECT_EQ(gone.status, 401);
    EXPECT_EQ(gone.body, "Session requise.");
    {
        std::lock_guard g(server->state().local_sessions->lock);
        EXPECT_TRUE(server->state().local_sessions->entries.empty());
    }

    // Plain restore too.
    change_data();
    r = restore(plain.body, owner());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(dump(*db()), before);
}

TEST_F(BackupRoutes, RefusedUploadsLeaveTheDatabaseUntouched) {
    auto sealed = download(with(owner(), "x-tarveno-phrase", "bonne phrase"));
    ASSERT_EQ(sealed.status, 200);
    auto plain = download(owner());
    ASSERT_EQ(plain.status, 200);
    change_data();
    const std::string current = dump(*db());
    const auto phrase = with(owner(), "x-tarveno-phrase", "bonne phrase");

    auto flip = [&](size_t at) {
        std::string f = sealed.body;
        f[at] = static_cast<char>(f[at] ^ 0x40);
        return f;
    };
    std::string other_program = "SQLite format 3";
    other_program.push_back('\0');
    other_program += std::string(200, 'x');
    std::string empty_db;
    {
        const std::string p = dir.file("vide.db");
        auto c = db::Connection::open(p).value();
        ASSERT_TRUE(c->exec("CREATE TABLE notes(x); INSERT INTO notes VALUES (1);"));
        c.reset();
        empty_db = read_file(p);
    }
    std::string truncated_plain = plain.body.substr(0, plain.body.size() / 2);

    const std::string kWrong(kWrongPassphrase);
    const std::string kInvalid = "Ce fichier n'est pas une sauvegarde TARVENO valide.";
    struct Case {
        const char* name;
        std::string body;
        HeaderList headers;
        int status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"wrong passphrase", sealed.body, with(owner(), "x-tarveno-phrase", "mauvaise"), 400, kWrong},
        {"no passphrase", sealed.body, owner(), 400,
         "Cette sauvegarde est chiffrée : saisissez la phrase de passe utilisée lors de sa" + kBlanks14 +
             "création."},
        {"blank passphrase", sealed.body, with(owner(), "x-tarveno-phrase", " \t "), 400,
         "Cette sauvegarde est chiffrée : saisissez la phrase de passe utilisée lors de sa" + kBlanks14 +
             "création."},
        {"accented passphrase", sealed.body, with(owner(), "x-tarveno-phrase", "caf\xC3\xA9"), 400,
         std::string(kRefusedPassphrase)},
        {"truncated encrypted file", sealed.body.substr(0, sealed.body.size() - 10), phrase, 400, kWrong},
        {"flipped salt", flip(10), phrase, 400, kWrong},
        {"flipped nonce", flip(40), phrase, 400, kWrong},
        {"flipped cipher text", flip(4000), phrase, 400, kWrong},
        {"flipped tag", flip(sealed.body.size() - 3), phrase, 400, kWrong},
        {"flipped magic", flip(0), phrase, 400, kInvalid},
        {"truncated plain file", truncated_plain, owner(), 400, kInvalid},
        {"99 bytes", std::string(99, 'x'), owner(), 400, "Fichier de sauvegarde vide ou invalide."},
        {"empty body", "", owner(), 400, "Fichier de sauvegarde vide ou invalide."},
        {"100 zero bytes", std::string(100, '\0'), owner(), 400, kInvalid},
        {"another program's file", other_program, owner(), 400, kInvalid},
        {"a database of another program", empty_db, owner(), 400, kInvalid},
        {"no session", plain.body, {}, 401, "Session requise."},
        {"administrator", plain.body, session("USR-D", "MBR-D", "Administrateur"), 403,
         "Restaurer une sauvegarde remplace l'intégralité des données de ce poste :" + kBlanks14 +
             "action réservée au propriétaire du commerce."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = restore(c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(dump(*db()), current);
        EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);
        EXPECT_FALSE(fs::exists(path + ".avant-restore"));
    }
    // A seller lacks the permission altogether.
    auto seller = restore(plain.body, session("USR-V", "MBR-V", "Vendeur"));
    EXPECT_EQ(seller.status, 403);
    EXPECT_EQ(dump(*db()), current);
}

TEST_F(BackupRoutes, DownloadRefusals) {
    auto r = download({});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "Session requise.");
    r = download(session("USR-V", "MBR-V", "Vendeur"));
    EXPECT_EQ(r.status, 403);
    // A passphrase that cannot be used is refused, never answered in clear.
    r = download(with(owner(), "x-tarveno-phrase", "\xC3\xA9t\xC3\xA9"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kRefusedPassphrase);
    // Only blanks: a plain backup.
    r = download(with(owner(), "x-tarveno-phrase", "   "));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.header("content-disposition").value_or("").ends_with(".db\""));
    EXPECT_EQ(files_with(dir.path(), ".backup-"), 0u);
    EXPECT_EQ(db::query_i64(*db(), "SELECT COUNT(*) FROM audit_log WHERE action='backup'").value(), 1);
}

TEST_F(BackupRoutes, OtherCommerceNeedsConfirmation) {
    // A backup of another installation.
    auto plain = download(owner());
    ASSERT_EQ(plain.status, 200);
    testing::add_commerce(*db(), "COM-B", "Boutique B");
    testing::add_membership(*db(), "MBR-B", "USR-O", "COM-B", "Propriétaire");
    auto other_owner = [&] { return session("USR-O", "MBR-B", "Propriétaire", "COM-B"); };
    const std::string text = "Cette sauvegarde ne contient pas le commerce ouvert sur ce poste : elle vient d'une" +
                             kBlanks14 +
                             "autre installation. Rien n'a été remplacé. Pour restaurer malgré tout (changement de" +
                             kBlanks14 + "machine), relancez en confirmant la récupération d'un autre commerce.";
    for (const char* query : {"", "?autre_commerce=Oui", "?autre_commerce=0", "?autre_commerce="}) {
        SCOPED_TRACE(query);
        auto r = restore(plain.body, other_owner(), query);
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(r.body, text);
        EXPECT_TRUE(restored_commerce_exists(*db(), "COM-B"));
        EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);
    }
    auto twice = restore(plain.body, other_owner(), "?autre_commerce=oui&autre_commerce=oui");
    EXPECT_EQ(twice.status, 400);
    auto r = restore(plain.body, other_owner(), "?autre_commerce=oui");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"commerce_correspond\":false,\"fk_violations\":0,\"ok\":true}");
    EXPECT_FALSE(restored_commerce_exists(*db(), "COM-B"));
    EXPECT_EQ(db::query_i64(*db(), "SELECT COUNT(*) FROM audit_log WHERE action='restore'").value(), 0);
}

// The rows of commerce B that a member of A must never read through a backup
// nor replace through a restore.
std::string dump_commerce_b(db::Connection& conn) {
    std::string out;
    for (const char* sql : {"SELECT * FROM commerces WHERE id='COM-B'",
                            "SELECT * FROM memberships WHERE commerce_id='COM-B' ORDER BY id",
                            "SELECT * FROM accounts WHERE id='USR-B'"}) {
        auto st = conn.prepare(sql);
        while (st.step().value()) {
            for (int c = 0; c < st.column_count(); ++c) out += (st.is_null(c) ? std::string("NULL") : st.text(c)) + "|";
            out += "\n";
        }
    }
    return out;
}

TEST_F(BackupRoutes, SharedMachineOnlyForAnOwnerOfEveryCommerce) {
    const std::string kRefused =
        "Sauvegarde refusée : cette machine tient des commerces dont vous n'êtes pas propriétaire.";
    // A backup made while the machine held A alone; there, an administrator
    // who may change the settings takes one too.
    auto old_copy = download(owner());
    ASSERT_EQ(old_copy.status, 200) << old_copy.body;
    EXPECT_EQ(download(session("USR-D", "MBR-D", "Administrateur")).status, 200);

    // B comes to the machine with its own owner, and changes after the copy.
    testing::add_commerce(*db(), "COM-B", "Boutique B");
    testing::add_account(*db(), "USR-B", "Binta", "12345678", "secret-b");
    testing::add_membership(*db(), "MBR-B", "USR-B", "COM-B", "Propriétaire");
    ASSERT_TRUE(db()->exec("UPDATE commerces SET name='Boutique B plus tard' WHERE id='COM-B'"));
    const std::string b_before = dump_commerce_b(*db());
    const auto audit_rows = [&] { return db::query_i64(*db(), "SELECT COUNT(*) FROM audit_log").value(); };
    const int64_t audits = audit_rows().value_or(0);

    struct Caller {
        const char* name;
        HeaderList headers;
    };
    const Caller refused[] = {
        {"owner of A only", owner()},
        {"administrator of A", session("USR-D", "MBR-D", "Administrateur")},
        {"owner of B only", session("USR-B", "MBR-B", "Propriétaire", "COM-B")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = download(c.headers);
        EXPECT_EQ(r.status, 403);
        EXPECT_TRUE(r.body == kRefused) << r.body.substr(0, 100);
        // Before the file is even looked at, the other-commerce confirmation included.
        for (const char* query : {"", "?autre_commerce=oui"}) {
            r = restore(old_copy.body, c.headers, query);
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, kRefused);
        }
        r = restore("court", c.headers);
        EXPECT_EQ(r.status, 403);
    }
    EXPECT_EQ(dump_commerce_b(*db()), b_before);
    EXPECT_EQ(audit_rows().value_or(0), audits);
    EXPECT_EQ(files_with(dir.path(), ".backup-"), 0u);
    EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);

    // A deleted commerce counts, and so does a suspended owner's membership.
    testing::add_membership(*db(), "MBR-OB", "USR-O", "COM-B", "Propriétaire", "Suspendu");
    EXPECT_EQ(download(owner()).status, 403);
    ASSERT_TRUE(db()->exec("UPDATE memberships SET mstatus='Actif' WHERE id='MBR-OB'"));
    testing::add_commerce(*db(), "COM-C", "Fermée");
    ASSERT_TRUE(db()->exec("UPDATE commerces SET deleted=1 WHERE id='COM-C'"));
    EXPECT_EQ(download(owner()).status, 403);
    testing::add_membership(*db(), "MBR-OC", "USR-O", "COM-C", "Propriétaire");

    // The owner of every commerce takes the whole machine.
    auto whole = download(owner());
    ASSERT_EQ(whole.status, 200) << whole.body;
    const std::string b_at_copy = dump_commerce_b(*db());

    // A file whose commerce B its caller does not own is refused, even on a
    // machine that the caller owns entirely.
    std::string not_owned;
    {
        const std::string p = dir.file("b-vendeur.db");
        { std::ofstream(p, std::ios::binary) << whole.body; }
        auto c = db::Connection::open(p).value();
        ASSERT_TRUE(c->exec("UPDATE memberships SET role='Vendeur' WHERE id='MBR-OB'"));
        c.reset();
        not_owned = read_file(p);
    }
    ASSERT_TRUE(db()->exec("UPDATE commerces SET name='Boutique B encore plus tard' WHERE id='COM-B'"));
    const std::string b_latest = dump_commerce_b(*db());
    auto r = restore(not_owned, owner());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, kRefused);
    EXPECT_EQ(dump_commerce_b(*db()), b_latest);
    EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);

    // The same file with B owned restores.
    r = restore(whole.body, owner());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(dump_commerce_b(*db()), b_at_copy);
}

TEST_F(BackupRoutes, OrphanRowsAreCountedAndRestored) {
    ASSERT_TRUE(db()->exec("PRAGMA foreign_keys=OFF; INSERT INTO memberships (id, account_id, commerce_id, role) "
                           "VALUES ('MBR-X', 'USR-GONE', 'COM-A', 'Vendeur');"));
    auto plain = download(owner());
    ASSERT_EQ(plain.status, 200);
    auto r = restore(plain.body, owner());
    ASSERT_EQ(r.status, 200) << r.body;
    auto answer = nlohmann::json::parse(r.body);
    EXPECT_GE(answer["fk_violations"].get<int64_t>(), 1);
}

// The server's commerce outlives a restore only if the restored file holds
// it; otherwise the sign-in screen falls back to the file's oldest commerce.
TEST_F(BackupRoutes, RestoreWithoutTheServersCommerceForgetsIt) {
    auto plain = download(owner());  // holds COM-A only
    ASSERT_EQ(plain.status, 200);
    auto listed_names = [&] {
        auto r = http_request(server->port(), "GET", "/api/local/comptes");
        EXPECT_EQ(r.status, 200) << r.body;
        std::string names;
        const auto answer = nlohmann::json::parse(r.body);
        for (const auto& c : answer["comptes"]) names += c["nom"].get<std::string>() + ",";
        return names;
    };
    struct Case {
        const char* name;
        std::string server_commerce;
        std::string after;
    };
    const Case cases[] = {
        {"the file holds the server's commerce", "COM-A", "COM-A"},
        {"the file lacks the server's commerce", "COM-B", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::add_commerce(*db(), "COM-B", "Boutique B");
        testing::add_membership(*db(), "MBR-B", "USR-O", "COM-B", "Propriétaire");
        server->state().server_commerce.set(c.server_commerce);
        ASSERT_EQ(listed_names(), c.server_commerce == "COM-A" ? "Awa,Dian,Victor," : "Awa,");
        auto r = restore(plain.body, owner());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(server->state().commerce_id(), c.after);
        EXPECT_EQ(listed_names(), "Awa,Dian,Victor,");
    }
}

// The materialisation task reads the server's commerce where a restore
// leaves it: once the restored file lacks that commerce, no later cycle
// pulls its journal into the file.
TEST_F(BackupRoutes, SyncTaskFollowsTheServersCommerceThroughARestore) {
    using namespace std::chrono_literals;
    auto plain = download(owner());  // holds COM-A only
    ASSERT_EQ(plain.status, 200);
    testing::add_commerce(*db(), "COM-B", "Boutique B");
    testing::add_membership(*db(), "MBR-B", "USR-O", "COM-B", "Propriétaire");
    server->state().server_commerce.set("COM-B");

    testing::FakeCloud cloud;
    const std::string user = cloud.add_user("synchro@example.com", "secret-1");
    cloud.add_member("COM-B", user, "Propriétaire");
    cloud.insert_row("sync_operations",
                     R"({"id":"SYN-B1","commerce_id":"COM-B","entity_type":"category","entity_id":"CAT-B",
        "operation":"insert","payload":"{\"id\":\"CAT-B\",\"name\":\"Rayon B\"}","origin_device":null,
        "created_at":"2026-01-01T00:00:00+00:00","server_received_at":"2026-01-01T00:00:00.000001+00:00"})");
    CloudClient client = testing::client_for(cloud);
    client.config.sync_email = "synchro@example.com";
    client.config.sync_password = "secret-1";

    std::mutex lines_lock;
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view l) {
        std::lock_guard g(lines_lock);
        lines.emplace_back(l);
    });
    auto logged = [&](std::string_view part) {
        std::lock_guard g(lines_lock);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    };
    auto eventually = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1500 && !done(); ++i) std::this_thread::sleep_for(10ms);
        return done();
    };
    auto pulls_of_b = [&] {
        size_t n = 0;
        for (const auto& call : cloud.calls_to("/rest/v1/sync_operations"))
            if (call.method == "GET" && call.query.find("COM-B") != std::string::npos) ++n;
        return n;
    };
    // The task sees the server's commerce itself, not a copy taken at its
    // start. The restore runs while the task waits between two cycles (a
    // cycle under way during the swap is another matter).
    std::shared_ptr<const SharedText> commerce(std::shared_ptr<void>{}, &server->state().server_commerce);
    SyncTasks tasks;
    tasks.spawn([&](StopSignal& stop) { materialize_task(server->state().pool, client, commerce, 2s, stop); });
    ASSERT_TRUE(eventually([&] { return logged("[matérialisation] 1 opération(s) appliquée(s)."); }));
    ASSERT_EQ(db::query_i64(*db(), "SELECT COUNT(*) FROM categories WHERE id='CAT-B'").value(), 1);

    auto r = restore(plain.body, owner());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(server->state().commerce_id(), "");
    EXPECT_TRUE(eventually([&] { return logged("[matérialisation] commerce COM-B absent"); }));
    const size_t pulled = pulls_of_b();
    std::this_thread::sleep_for(100ms);
    tasks.stop();
    set_log_sink({});
    EXPECT_EQ(pulls_of_b(), pulled);
    EXPECT_EQ(db::query_i64(*db(), "SELECT COUNT(*) FROM categories WHERE commerce_id='COM-B'").value(), 0);
    EXPECT_EQ(db::query_i64(*db(), "SELECT COUNT(*) FROM commerces WHERE id='COM-B'").value(), 0);
}

// The server's commerce is read in the uploaded file before the swap and in
// the restored file after it. A file that cannot say whether it holds the
// commerce is refused with a support reference and nothing is replaced; a
// restored file that cannot say it any more (broken here as it is installed)
// leaves the server without a commerce, which stops its background
// synchronisation, and the log says why.
TEST_F(BackupRoutes, AServersCommerceThatCannotBeReadIsNeverKept) {
    auto good = download(owner());
    ASSERT_EQ(good.status, 200);
    // The file's commerces can no longer be found by their id.
    const auto break_commerces = [](const std::string& file) {
        auto conn = open_pooled_connection(file).value();
        ASSERT_TRUE(conn->exec("ALTER TABLE commerces RENAME COLUMN id TO ident;"));
    };
    std::string broken;
    {
        const std::string copy = dir.file("cassee.db");
        std::ofstream(copy, std::ios::binary) << good.body;
        break_commerces(copy);
        broken = read_file(copy);
    }
    struct Case {
        const char* name;
        const std::string* upload;
        bool break_on_install;
        int status;
        std::string server_commerce_after;
        const char* logged;
    };
    const Case cases[] = {
        {"unreadable in the uploaded file", &broken, false, 500, "COM-A", "[erreur interne] réf="},
        {"unreadable in the installed file", &good.body, true, 200, "",
         "[restore] commerce du serveur COM-A illisible dans la base restaurée ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->state().server_commerce.set("COM-A");
        std::mutex lines_lock;
        std::vector<std::string> lines;
        set_log_sink([&](std::string_view l) {
            std::lock_guard g(lines_lock);
            lines.emplace_back(l);
        });
        if (c.break_on_install)
            set_swap_stop_for_tests([&](SwapStep step) {
                if (step == SwapStep::Installed) break_commerces(path);
                return false;
            });
        auto r = restore(*c.upload, owner(), "?autre_commerce=oui");
        set_swap_stop_for_tests({});
        set_log_sink({});
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(server->state().commerce_id(), c.server_commerce_after);
        EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);
        bool found = false;
        for (const auto& l : lines) found = found || l.starts_with(c.logged);
        EXPECT_TRUE(found) << c.logged;
        if (c.status == 500) {
            EXPECT_TRUE(r.body.starts_with("Erreur interne du serveur. Référence à communiquer au support : "))
                << r.body;
            // Nothing was replaced.
            EXPECT_EQ(db::query_i64(*db(), "SELECT COUNT(*) FROM commerces WHERE id='COM-A'").value(), 1);
            EXPECT_FALSE(fs::exists(path + ".avant-restore"));
        }
    }
}

// The steps a database records, in name order.
std::vector<std::string> recorded_steps(db::Connection& conn) {
    std::vector<std::string> out;
    auto st = conn.prepare("SELECT version FROM schema_version ORDER BY version");
    while (st.step().value()) out.push_back(st.text(0));
    return out;
}

// A restored file serves with the server's schema at once: a backup of an
// older version (the tables of a late step and its line gone) gets the
// missing steps before the swap, and the routes that read their tables
// answer without a restart. A file that the server cannot bring to its
// schema (a step it does not know, a step that fails on it) replaces nothing.
TEST_F(BackupRoutes, ARestoredFileIsBroughtToTheServersSchemaFirst) {
    auto plain = download(owner());
    ASSERT_EQ(plain.status, 200);
    change_data();
    const std::string current = dump(*db());
    std::vector<std::string> every_step;
    for (const auto& step : core_migrations()) every_step.emplace_back(step.name);
    every_step.emplace_back(kMoneyGridStep);
    std::sort(every_step.begin(), every_step.end());

    // The backup as another version of the server would have written it.
    auto altered = [&](const std::string& sql) {
        const std::string p = dir.file("modifiee-" + new_uuid_hex() + ".db");
        {
            std::ofstream(p, std::ios::binary) << plain.body;
            auto c = db::Connection::open(p).value();
            EXPECT_TRUE(c->exec(sql));
        }
        return read_file(p);
    };
    struct Case {
        const char* name;
        std::string sql;
        int status;
        std::string answer;  // the beginning of the answer
    };
    const Case cases[] = {
        {"a step this server does not know",
         "INSERT INTO schema_version (version) VALUES ('0999_etape_future');", 400,
         "Cette sauvegarde vient d'une version plus récente de TARVENO : ce serveur ne connaît pas toutes les "
         "étapes de son schéma. Mettez-le à jour avant de la restaurer. Rien n'a été remplacé."},
        {"a step that fails on the file", "DELETE FROM schema_version WHERE version='0009_account_photo';", 500,
         "Mise à jour de la sauvegarde impossible (migrations partagées: duplicate column name: photo_path)"},
        {"a backup of an older version",
         "DROP TABLE audit_failures; DROP TABLE sync_rejected_ops; DROP TABLE web_cursor; "
         "DROP TABLE editor_config; DROP TABLE admin_audit; DROP TABLE admin_trash; "
         "DELETE FROM schema_version WHERE version='0101_server_tables';",
         200, "{"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = restore(altered(c.sql), owner());
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
        EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);
        if (c.status != 200) {
            EXPECT_EQ(dump(*db()), current);
            EXPECT_FALSE(fs::exists(path + ".avant-restore"));
            continue;
        }
        EXPECT_EQ(recorded_steps(*db()), every_step);
        auto diagnostics = http_request(server->port(), "GET", "/api/sync/diagnostics", owner());
        EXPECT_EQ(diagnostics.status, 200) << diagnostics.body;
        // The cycle reads its cursor from the restored step's table.
        auto lease = server->state().pool->acquire_connection();
        EXPECT_TRUE(sync::read_pull_cursor(*lease, "COM-A"));
    }
}

const std::string kTooLarge =
    "Sauvegarde trop volumineuse pour l'espace disque libre de ce poste : la restauration demande, à côté de la "
    "base, autant d'espace libre que la taille du fichier, plus 64 Mo laissés à la base en service. Rien n'a été "
    "remplacé.";
const std::string kCut = "Envoi de la sauvegarde interrompu avant la fin du fichier. Rien n'a été remplacé.";

// The head of a restore sent by hand: the session's headers and the given framing.
std::string restore_head(const HeaderList& headers, const std::string& framing) {
    std::string head = "POST /api/local/restaurer HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    return head + framing + "\r\n";
}

std::string chunked(const std::string& body) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += 100'000) {
        const std::string piece = body.substr(at, 100'000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Blobs that make the database some megabytes long, beyond several pieces of
// the server's reads and writes.
void grow(db::Connection& conn, int megabytes) {
    ASSERT_TRUE(conn.exec("CREATE TABLE IF NOT EXISTS ballast (b BLOB)"));
    for (int i = 0; i < megabytes; ++i) ASSERT_TRUE(conn.exec("INSERT INTO ballast VALUES (randomblob(1048576))"));
}

// The restore reads its body as it comes: a length far beyond what the
// server once held in memory is read (here, until the sender stops half-way),
// and a length beyond the free space beside the database is refused before
// any byte of it is read.
TEST_F(BackupRoutes, TheBodyIsReadAsItComesWithinTheFreeSpace) {
    auto plain = download(owner());
    ASSERT_EQ(plain.status, 200);
    change_data();
    const std::string current = dump(*db());
    const uint64_t beyond_old_bound = 300ull * 1000 * 1000;
    {
        set_free_space_for_tests([] { return uint64_t{1} << 40; });
        testing::HttpClient c(server->port());
        ASSERT_TRUE(c.connect());
        ASSERT_TRUE(c.write_raw(restore_head(owner(), "Content-Length: " + std::to_string(beyond_old_bound) + "\r\n") +
                                plain.body.substr(0, 4096)));
        c.stop_sending();
        auto r = c.read_response();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, kCut);
        set_free_space_for_tests({});
    }
    {
        testing::HttpClient c(server->port());
        ASSERT_TRUE(c.connect());
        ASSERT_TRUE(c.write_raw(restore_head(owner(), "Content-Length: 1000000000000000000\r\n")));
        auto r = c.read_response();
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, kTooLarge);
    }
    EXPECT_EQ(dump(*db()), current);
    EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);
}

// With less free space than the backup, a restore is refused before its body
// when the length is announced, and cut at the free space when it is not
// (chunked) or when the sender stops early; nothing is replaced and no scratch
// file is left either way.
TEST_F(BackupRoutes, ABodyBeyondTheFreeSpaceIsRefused) {
    grow(*db(), 3);
    auto plain = download(owner());
    ASSERT_EQ(plain.status, 200);
    ASSERT_GT(plain.body.size(), 3u << 20);
    auto sealed = download(with(owner(), "x-tarveno-phrase", "phrase"));
    ASSERT_EQ(sealed.status, 200);
    change_data();
    const std::string current = dump(*db());
    set_free_space_for_tests([] { return uint64_t{2} << 20; });
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        std::string answer;
    };
    const auto phrase = with(owner(), "x-tarveno-phrase", "phrase");
    const std::vector<std::pair<const char*, HeaderList>> kinds = {{"plain", owner()}, {"encrypted", phrase}};
    for (const auto& [kind, headers] : kinds) {
        const std::string& body = std::string(kind) == "plain" ? plain.body : sealed.body;
        const std::vector<Case> cases = {
            {"announced length", restore_head(headers, "Content-Length: " + std::to_string(body.size()) + "\r\n"), 413,
             kTooLarge},
            {"chunked", restore_head(headers, "Transfer-Encoding: chunked\r\n") + chunked(body), 413, kTooLarge},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(kind) + ", " + c.name);
            testing::HttpClient client(server->port());
            ASSERT_TRUE(client.connect());
            ASSERT_TRUE(client.write_raw(c.bytes));
            auto r = client.read_response();
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.answer);
            EXPECT_EQ(dump(*db()), current);
            EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);
        }
    }
    set_free_space_for_tests({});
    // A body that stops half-way leaves nothing behind.
    for (const auto& [kind, headers] : kinds) {
        SCOPED_TRACE(std::string(kind) + ", stopped half-way");
        const std::string& body = std::string(kind) == "plain" ? plain.body : sealed.body;
        testing::HttpClient client(server->port());
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.write_raw(restore_head(headers, "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                                     body.substr(0, body.size() / 2)));
        client.stop_sending();
        auto r = client.read_response();
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, kCut);
        EXPECT_EQ(dump(*db()), current);
        EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);
    }
    // With room enough, the same chunked body restores.
    testing::HttpClient client(server->port());
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.write_raw(restore_head(phrase, "Transfer-Encoding: chunked\r\n") + chunked(sealed.body)));
    auto r = client.read_response();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(dump(*db()), current);
}

// The free space that bounds a restore keeps room for the live database: a
// backup that the free space would just hold is refused before its body,
// and one that leaves the margin restores.
TEST_F(BackupRoutes, TheFreeSpaceKeepsRoomForTheLiveDatabase) {
    auto plain = download(owner());
    ASSERT_EQ(plain.status, 200);
    change_data();
    const std::string current = dump(*db());
    const uint64_t size = plain.body.size();
    const uint64_t mib = uint64_t{1} << 20;
    set_free_space_for_tests([&] { return size + mib; });
    testing::HttpClient client(server->port());
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.write_raw(restore_head(owner(), "Content-Length: " + std::to_string(size) + "\r\n")));
    auto r = client.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, kTooLarge);
    EXPECT_EQ(dump(*db()), current);
    EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);

    set_free_space_for_tests([&] { return size + kLiveDatabaseMargin + mib; });
    r = restore(plain.body, owner());
    set_free_space_for_tests({});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(dump(*db()), current);
}

// A disk that fails while the body is written (it fills up, a quota, an
// input/output error), at the first byte or half-way, plain or encrypted:
// a French answer that says nothing was replaced, one log line, no scratch
// file, and the server goes on writing; the same file then restores.
TEST_F(BackupRoutes, ADiskThatFailsTheRestoreReplacesNothing) {
    grow(*db(), 2);
    auto plain = download(owner());
    ASSERT_EQ(plain.status, 200);
    auto sealed = download(with(owner(), "x-tarveno-phrase", "phrase"));
    ASSERT_EQ(sealed.status, 200);
    change_data();
    // The commerces written meanwhile are the owner's: the machine stays one
    // that the owner may restore.
    ASSERT_TRUE(db()->exec("CREATE TRIGGER owner_of_written AFTER INSERT ON commerces BEGIN "
                           "INSERT INTO memberships (id, account_id, commerce_id, role) "
                           "VALUES ('MBR-' || NEW.id, 'USR-O', NEW.id, 'Propriétaire'); END;"));
    const std::string kFull =
        "Place insuffisante sur le disque de ce poste pour recevoir la sauvegarde (disque plein). Rien n'a été "
        "remplacé. Libérez de la place à côté de la base puis réessayez.";
    const std::string kQuota =
        "Place insuffisante sur le disque de ce poste pour recevoir la sauvegarde (quota de disque atteint). Rien "
        "n'a été remplacé. Libérez de la place à côté de la base puis réessayez.";
    const std::string kFailed =
        "Le disque de ce poste a refusé l'écriture de la sauvegarde (erreur d'entrée-sortie). Rien n'a été "
        "remplacé. Vérifiez le disque puis réessayez.";
    struct Case {
        const char* name;
        bool encrypted;
        int err;
        uint64_t after;  // bytes written before the disk fails
        int status;
        const std::string& answer;
    };
    const Case cases[] = {
        {"full half-way, plain", false, ENOSPC, uint64_t{1} << 20, 507, kFull},
        {"full at once, encrypted", true, ENOSPC, 0, 507, kFull},
        {"quota half-way, encrypted", true, EDQUOT, uint64_t{1} << 20, 507, kQuota},
        {"input/output error, plain", false, EIO, uint64_t{1} << 20, 503, kFailed},
    };
    int written = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string current = dump(*db());
        set_scratch_fault_for_tests([&](uint64_t done) { return done >= c.after ? c.err : 0; });
        testing::LogCapture logs;
        auto r = c.encrypted ? restore(sealed.body, with(owner(), "x-tarveno-phrase", "phrase"))
                             : restore(plain.body, owner());
        set_scratch_fault_for_tests({});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(logs.with("écriture de la sauvegarde reçue impossible").size(), 1u);
        EXPECT_EQ(dump(*db()), current);
        EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);
        EXPECT_FALSE(fs::exists(path + ".avant-restore"));
        // The live database still takes writes.
        auto w = http_request(server->port(), "POST", "/api/essai/ecrire/COM-APRES-" + std::to_string(++written), {},
                              "");
        EXPECT_EQ(w.status, 200) << w.body;
    }
    auto r = restore(sealed.body, with(owner(), "x-tarveno-phrase", "phrase"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(restored_commerce_exists(*db(), "COM-APRES-1"));
}

// One restore at a time: while one receives its body, another is refused at
// once, before it sends a byte of its own, and writes nothing; the first
// goes on to its end, and the next restore proceeds.
TEST_F(BackupRoutes, OneRestoreAtATime) {
    // Half of the file is more than the mebibyte that the body comes by.
    grow(*db(), 3);
    auto plain = download(owner());
    ASSERT_EQ(plain.status, 200);
    change_data();
    const std::string current = dump(*db());
    const std::string length = "Content-Length: " + std::to_string(plain.body.size()) + "\r\n";

    testing::HttpClient first(server->port());
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(first.write_raw(restore_head(owner(), length) + plain.body.substr(0, plain.body.size() / 2)));
    ASSERT_TRUE(testing::eventually([&] { return files_with(dir.path(), ".restore-") == 1; }));

    testing::LogCapture logs;
    testing::HttpClient second(server->port());
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(second.write_raw(restore_head(owner(), length)));
    auto refused = second.read_response();
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body,
              "Une restauration est déjà en cours sur ce poste : attendez qu'elle se termine avant d'en lancer une "
              "autre. Rien n'a été remplacé.");
    EXPECT_TRUE(logs.has("[restore] restauration refusée : une autre restauration est déjà en cours."));
    EXPECT_EQ(files_with(dir.path(), ".restore-"), 1u);
    EXPECT_EQ(dump(*db()), current);

    ASSERT_TRUE(first.write_raw(plain.body.substr(plain.body.size() / 2)));
    auto done = first.read_response();
    EXPECT_EQ(done.status, 200) << done.body;
    EXPECT_NE(dump(*db()), current);
    EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);

    change_data();
    auto next = restore(plain.body, owner());
    EXPECT_EQ(next.status, 200) << next.body;
}

// An encrypted backup of several pieces: the download is the one-shot
// construction's bytes under the key of its salt and the nonce it carries; a
// file sealed in one shot (as earlier versions wrote them) restores; any
// altered byte, a cut file or a wrong passphrase is refused with the same
// sentence, nothing replaced, no scratch file left.
TEST_F(BackupRoutes, ALargeEncryptedBackup) {
    grow(*db(), 4);
    const std::string before = dump(*db());
    auto plain = download(owner());
    ASSERT_EQ(plain.status, 200);
    auto sealed = download(with(owner(), "x-tarveno-phrase", "phrase"));
    ASSERT_EQ(sealed.status, 200);
    const std::string& file = sealed.body;
    ASSERT_GT(file.size(), 4u << 20);
    ASSERT_GE(sodium_init(), 0);
    const auto key = derive_backup_key("phrase", reinterpret_cast<const unsigned char*>(file.data() + 8)).value();
    const auto* nonce = reinterpret_cast<const unsigned char*>(file.data() + 24);
    std::string opened(file.size() - kBackupOverhead, '\0');
    unsigned long long opened_len = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  reinterpret_cast<unsigned char*>(opened.data()), &opened_len, nullptr,
                  reinterpret_cast<const unsigned char*>(file.data() + kBackupHeaderLen), file.size() - kBackupHeaderLen,
                  nullptr, 0, nonce, key.data()),
              0);
    std::string resealed(opened.size() + kBackupTagLen, '\0');
    unsigned long long resealed_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(resealed.data()), &resealed_len,
                                               reinterpret_cast<const unsigned char*>(opened.data()), opened.size(),
                                               nullptr, 0, nullptr, nonce, key.data());
    EXPECT_TRUE(file.substr(kBackupHeaderLen) == resealed);
    EXPECT_EQ(opened.size(), plain.body.size());

    change_data();
    const std::string current = dump(*db());
    const auto phrase = with(owner(), "x-tarveno-phrase", "phrase");
    auto flip = [&](size_t at) {
        std::string f = file;
        f[at] = static_cast<char>(f[at] ^ 0x01);
        return f;
    };
    const std::string kWrong(kWrongPassphrase);
    const size_t mib = size_t{1} << 20;
    struct Case {
        std::string name;
        std::string body;
        HeaderList headers;
    };
    std::vector<Case> cases = {
        {"wrong passphrase", file, with(owner(), "x-tarveno-phrase", "Phrase")},
        {"cut by one byte", file.substr(0, file.size() - 1), phrase},
        {"cut by a megabyte", file.substr(0, file.size() - mib), phrase},
    };
    for (size_t at : {size_t{8}, size_t{48}, mib + 48, file.size() / 2, file.size() - 17, file.size() - 1})
        cases.push_back({"byte " + std::to_string(at) + " altered", flip(at), phrase});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = restore(c.body, c.headers);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, kWrong);
        EXPECT_EQ(dump(*db()), current);
        EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);
        EXPECT_FALSE(fs::exists(path + ".avant-restore"));
    }

    // Sealed in one shot under a fresh salt and nonce.
    unsigned char salt[kBackupSaltLen];
    unsigned char fresh[kBackupNonceLen];
    randombytes_buf(salt, sizeof salt);
    randombytes_buf(fresh, sizeof fresh);
    const auto old_key = derive_backup_key("ancienne", salt).value();
    std::string earlier = "TRVNBK01" + std::string(reinterpret_cast<const char*>(salt), sizeof salt) +
                          std::string(reinterpret_cast<const char*>(fresh), sizeof fresh);
    earlier.resize(kBackupHeaderLen + plain.body.size() + kBackupTagLen);
    unsigned long long earlier_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(earlier.data() + kBackupHeaderLen),
                                               &earlier_len, reinterpret_cast<const unsigned char*>(plain.body.data()),
                                               plain.body.size(), nullptr, 0, nullptr, fresh, old_key.data());
    auto r = restore(earlier, with(owner(), "x-tarveno-phrase", "ancienne"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(dump(*db()), before);
    EXPECT_EQ(files_with(dir.path(), ".restore-"), 0u);
}

TEST(BackupRoutesOutsideLocalMode, AnswerNotFound) {
    testing::TestServer server(testing::TestServerOptions{.local = false});
    auto r = http_request(server.port(), "GET", "/api/local/sauvegarde");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Sauvegarde locale indisponible.");
    r = http_request(server.port(), "POST", "/api/local/restaurer", {}, std::string(200, 'x'));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Restauration locale indisponible.");
}

// Writers racing a restore: each write that was answered 200 is in exactly
// one of the two databases (none went into a placeholder), no request is
// left without an answer, and every slot serves the restored file afterwards.
TEST_F(BackupRoutes, RestoreWhileRequestsRun) {
    auto plain = download(owner());
    ASSERT_EQ(plain.status, 200);
    change_data();
    // Each commerce the writers add is the owner's too, in the same statement:
    // the machine stays one that the owner may restore.
    ASSERT_TRUE(db()->exec("CREATE TRIGGER owner_of_written AFTER INSERT ON commerces BEGIN "
                           "INSERT INTO memberships (id, account_id, commerce_id, role) "
                           "VALUES ('MBR-' || NEW.id, 'USR-O', NEW.id, 'Propriétaire'); END;"));

    std::atomic<bool> stop{false};
    std::vector<std::vector<std::string>> written(4);
    std::atomic<int> unanswered{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; !stop.load() || i < 3; ++i) {
                std::string id = "COM-W" + std::to_string(t) + "-" + std::to_string(i);
                auto r = http_request(server->port(), "POST", "/api/essai/ecrire/" + id, {}, "");
                if (r.status == 200) written[t].push_back(id);
                else if (r.status == 0) ++unanswered;
                auto read = http_request(server->port(), "GET", "/api/local/comptes");
                if (read.status == 0) ++unanswered;
                if (i > 200) break;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto r = restore(plain.body, owner());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& w : writers) w.join();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(unanswered.load(), 0);

    auto previous = open_pooled_connection(path + ".avant-restore").value();
    auto current = db();
    size_t total = 0;
    for (const auto& ids : written) {
        for (const auto& id : ids) {
            SCOPED_TRACE(id);
            ++total;
            EXPECT_NE(restored_commerce_exists(*current, id), restored_commerce_exists(*previous, id));
        }
    }
    EXPECT_GT(total, 0u);
    auto held = server->state().pool->lock_all_slots();
    for (auto& slot : held) {
        SCOPED_TRACE(slot.slot_index());
        EXPECT_EQ(db::query_text(*slot, "SELECT name FROM commerces WHERE id='COM-A'").value(), "Boutique A");
    }
}

}  // namespace
}  // namespace tarveno
