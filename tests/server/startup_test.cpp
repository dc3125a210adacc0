// The start-up sequence of the real program, run as a child process with its
// environment: refusals after the migrations, a port in use, the repair of an
// interrupted restore, and a full start with its banner.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "core/base/db.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

using testing::ServerProcess;
using testing::TempDir;

// Gives false when the file cannot be opened or the query fails, as well as when the table is
// missing.
bool has_table(const std::string& db_path, const std::string& table) {
    auto conn = db::Connection::open(db_path);
    if (!conn) return false;
    auto r =
        db::query_i64(**conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1", table);
    // Three layers are tested in turn: the query succeeded, it returned a value, and that value is
    // 1.
    return r && *r && **r == 1;
}

TEST(StartUp, RefusalsStopTheProcessAfterTheMigrations) {
    // env holds the variables that matter to the case; the database path and the port are added at
    // launch. text is a part of the expected error output, not the whole of it.
    struct Case {
        std::vector<std::string> env;
        std::string text;
    };
    // The second case ends its consent value with a space, which must not count as consent. The
    // third sets a key to an empty value, which counts as absent just like the fourth, where
    // nothing is set. The last is in local mode and is refused for the "*" among its origins.
    const Case cases[] = {
        {{"TARVENO_DEV_OPEN=1"},
         "[serveur] TARVENO_DEV_OPEN=1 hors mode local : DÉMARRAGE REFUSÉ (authentification désactivée). "
         "Pour un "
         "usage dev délibéré, définir TARVENO_ALLOW_UNSAFE_DEV_OPEN=YES_ACCEPT_RISK_OF_OPEN_DEV.\n"},
        {{"TARVENO_DEV_OPEN=1", "TARVENO_ALLOW_UNSAFE_DEV_OPEN=YES_ACCEPT_RISK_OF_OPEN_DEV "},
         "[serveur] TARVENO_DEV_OPEN=1 hors mode local"},
        {{"SUPABASE_URL=https://x.supabase.co", "SUPABASE_ANON_KEY="},
         "[serveur] Configuration Supabase absente en mode public : définir SUPABASE_URL et "
         "SUPABASE_ANON_KEY. "
         "DÉMARRAGE REFUSÉ.\n"},
        {{}, "[serveur] Configuration Supabase absente en mode public"},
        {{"TARVENO_LOCAL=1", "TARVENO_CORS_ORIGINS=*", "TARVENO_WEB_DIR=/"}, "« * »"},
    };
    // The processes run side by side. The first one migrates a new file,
    // which shows that the refusal comes after the migrations; the others
    // start on a copy of the migrated schema.
    const size_t n = std::size(cases);
    // Declared before the children, so it is destroyed after them: the directories outlive the
    // processes that use them.
    std::vector<TempDir> dirs(n);
    std::vector<ServerProcess> children;
    for (size_t i = 0; i < n; ++i) {
        std::string db = dirs[i].file("base.db");
        // Child 0 gets no file, so a schema_version table in its directory can come only from its
        // own migrations.
        if (i > 0) testing::copy_migrated_database(db);
        std::vector<std::string> env = cases[i].env;
        env.push_back("TARVENO_DB=" + db);
        env.push_back("TARVENO_PORT=0");
        // Launching does not wait. The waits are all in the next loop, which lets the processes
        // overlap.
        children.push_back(testing::spawn_server(TARVENO_SERVER_BIN, dirs[i], env));
    }
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].text);
        ServerProcess& child = children[i];
        // A fatal check before wait(), which needs a process that was really launched.
        ASSERT_GT(child.pid, 0);
        EXPECT_EQ(child.wait(), 1);
        EXPECT_NE(child.err().find(cases[i].text), std::string::npos) << child.err();
        EXPECT_EQ(child.out(), "");  // nothing listened, no banner
        // The refusal must leave a migrated file behind. For child 0 this is the proof that the
        // migrations ran first.
        EXPECT_TRUE(has_table(dirs[i].file("base.db"), "schema_version"));
    }
}

TEST(StartUp, PortInUseEndsWithStatusOne) {
    // The test itself holds a listening socket, and the child is then told to use the same port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr was zeroed, so its port is 0 and the system picks a free one. The number is read back
    // below with getsockname, which avoids a fixed port that another program might hold.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);

    TempDir dir;
    testing::copy_migrated_database(dir.file("b.db"));
    ServerProcess child = testing::spawn_server(
        TARVENO_SERVER_BIN, dir,
        {"TARVENO_LOCAL=1", "TARVENO_DB=" + dir.file("b.db"), "TARVENO_PORT=" + std::to_string(port)});
    ASSERT_GT(child.pid, 0);
    // The socket is closed after the child has ended; closing it earlier would free the port and
    // let the child start.
    EXPECT_EQ(child.wait(), 1);
    ::close(fd);
    // The expected text stops before the system's reason, whose wording is not checked.
    std::string expected = "\n[serveur] liaison de 127.0.0.1:" + std::to_string(port) + " impossible : ";
    EXPECT_NE(child.err().find(expected), std::string::npos) << child.err();
    EXPECT_EQ(child.out(), "");
}

TEST(StartUp, InterruptedRestoreIsRepairedBeforeTheDatabaseOpens) {
    TempDir dir;
    std::string db = dir.file("base.db");
    {
        // Opening creates the file. Just the ".avant-restore" copy exists at this point and
        // base.db does not, which is the trace of a restore cut short. The enclosing block closes
        // the connection before the child touches the file.
        auto conn = db::Connection::open(db + ".avant-restore");
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->exec("CREATE TABLE marque (x TEXT); INSERT INTO marque VALUES ('avant')"));
    }
    // A refused start still runs the repair and the migrations, then stops.
    ServerProcess child =
        testing::spawn_server(TARVENO_SERVER_BIN, dir, {"TARVENO_DB=" + db, "TARVENO_PORT=0"});
    // The environment has neither local mode nor a Supabase configuration, which is what gets this
    // start refused.
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_NE(
        child.err().find("[restore] restauration interrompue détectée : base précédente remise en place.\n"),
        std::string::npos)
        << child.err();
    EXPECT_FALSE(std::filesystem::exists(db + ".avant-restore"));
    // The table marque was written to the rescue copy alone, so finding it in base.db shows that
    // the copy's content was put back and not replaced by a new database.
    EXPECT_TRUE(has_table(db, "marque"));
    EXPECT_TRUE(has_table(db, "schema_version"));

    // With both files present the rescue copy is left alone.
    {
        // base.db now exists after the first run, so this makes a second rescue copy next to it,
        // marked by a table of its own.
        auto conn = db::Connection::open(db + ".avant-restore");
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->exec("CREATE TABLE autre (x TEXT)"));
    }
    ServerProcess again =
        testing::spawn_server(TARVENO_SERVER_BIN, dir, {"TARVENO_DB=" + db, "TARVENO_PORT=0"});
    EXPECT_EQ(again.wait(), 1);
    EXPECT_EQ(again.err().find("[restore]"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(db + ".avant-restore"));
    // base.db would hold the table autre if the second start had put the copy in place.
    EXPECT_FALSE(has_table(db, "autre"));
}

// A file that a newer version migrated records steps that this server does
// not know: start-up refuses it in one line that names them, before it
// writes anything (the switch to the write-ahead log included), and the file
// keeps every byte.
TEST(StartUp, AFileOfANewerVersionIsRefusedUnchanged) {
    TempDir dir;
    std::string db = dir.file("base.db");
    testing::copy_migrated_database(db);
    {
        auto conn = db::Connection::open(db);
        ASSERT_TRUE(conn);
        // Leaving write-ahead mode matters for the byte comparison: SQLite records the journal
        // mode in the file header, so a start that switched it back would change the file. The two
        // added steps are both expected by name in the message.
        ASSERT_TRUE(
            (*conn)->exec("PRAGMA journal_mode=DELETE;"
                          "INSERT INTO schema_version (version) VALUES ('0900_etape_future'), "
                          "('0901_autre_etape')"));
    }
    // Read after the block has closed the connection, so that the bytes are final.
    const std::string before = testing::read_file(db);
    // Two failed reads would compare equal below, so an empty result must stop the test here.
    ASSERT_FALSE(before.empty());
    ServerProcess child = testing::spawn_server(TARVENO_SERVER_BIN, dir,
                                                {"TARVENO_LOCAL=1", "TARVENO_DB=" + db, "TARVENO_PORT=0"});
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 1);
    EXPECT_NE(
        child.err().find("[serveur] base d'une version plus récente : étape(s) de schéma inconnue(s) de ce "
                         "serveur : 0900_etape_future, 0901_autre_etape"),
        std::string::npos)
        << child.err();
    EXPECT_EQ(child.out(), "");
    // Compared inside EXPECT_TRUE, so a mismatch is reported as false instead of printing two
    // whole databases.
    EXPECT_TRUE(testing::read_file(db) == before);
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
}

TEST(StartUp, LocalModeStartsPrintsTheBannerAndServes) {
    TempDir dir;
    std::string db = dir.file("base.db");
    testing::copy_migrated_database(db);
    ServerProcess child = testing::spawn_server(
        TARVENO_SERVER_BIN, dir,
        {"TARVENO_LOCAL=1", "TARVENO_DB=" + db, "TARVENO_PORT=0", "TARVENO_WEB_DIR=" + dir.file("absent")});
    ASSERT_GT(child.pid, 0);
    std::smatch m;
    // Group 1 is the port and group 2 the database path. The dots, parentheses and bars of the
    // text are escaped because they have a meaning in a regular expression.
    const std::regex banner(
        "TARVENO serveur Web — http://127\\.0\\.0\\.1:([0-9]+)  \\(base : (.*)\\)\n"
        "  GET /api/sante            \\(état du serveur\\)\n"
        "  GET /api/tableau-de-bord  \\(authentifié\\)\n"
        "  GET /api/ventes \\| /api/stock \\| /api/caisse \\| /api/credits \\| /api/dettes\n");
    std::string out = child.wait_for_output(banner, std::chrono::seconds(120));
    // regex_match needs the whole output to fit, so an extra line before or after the banner
    // fails. The matches point into out, which must stay unchanged while m is used.
    ASSERT_TRUE(std::regex_match(out, m, banner)) << out;
    EXPECT_EQ(m[2], db);
    // Port 0 was asked for, so the banner is where the test learns the real port.
    int port = std::stoi(m[1]);
    EXPECT_GT(port, 0);
    testing::HttpClient client(static_cast<uint16_t>(port));
    testing::HttpResponse r = client.get("/api/sante");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"local\":true"), std::string::npos);
    // The child is stopped before its error output is read, so that the lines below are looked up
    // in the complete text.
    child.stop();
    std::string err = child.err();
    // Local mode starts without a Supabase address, so nothing stands between the colon and the
    // end of the line.
    EXPECT_NE(err.find("[config] Supabase ciblé : \n"), std::string::npos) << err;
    EXPECT_NE(err.find("[config] Multi-locataire : chaque utilisateur accède à SON commerce"),
              std::string::npos);
    EXPECT_NE(err.find("[config] CORS dev restreint aux origines Vite locales"), std::string::npos);
    EXPECT_NE(
        err.find("[config] TARVENO_WEB_DIR introuvable (" + dir.file("absent") + ") — site non servi.\n"),
        std::string::npos);
    EXPECT_EQ(err.find("TVN-009"), std::string::npos);
}

}  // namespace
}  // namespace tarveno
