// What downloads and restores leave beside the database when the process
// dies under them: the server program killed with SIGKILL in the middle of a
// plain download, an encrypted one and a restore, then started again, finds
// and removes exactly its own leftovers, naming each in its log.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/base/ids.hpp"
#include "server/db_pool.hpp"
#include "server/local/backup_store.hpp"
#include "server/startup.hpp"
#include "tests/support/auth_fixture.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/test_db.hpp"

namespace tarveno {
namespace {

namespace fs = std::filesystem;

// The names in the folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

size_t names_with(const fs::path& dir, std::string_view part) {
    size_t n = 0;
    for (const auto& name : names_in(dir))
        if (name.find(part) != std::string::npos) ++n;
    return n;
}

void write_file(const std::string& path, size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// A connection that sends a request and then reads no more than the answer's
// head, with a small receive window: the server stays in the middle of the
// body for as long as the connection lives.
class StalledReader {
  public:
    StalledReader(uint16_t port, const std::string& request) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
        char c = 0;
        while (head_.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head_.push_back(c);
    }
    ~StalledReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    StalledReader(const StalledReader&) = delete;
    StalledReader& operator=(const StalledReader&) = delete;
    const std::string& head() const { return head_; }

  private:
    int fd_ = -1;
    std::string head_;
};

TEST(BackupLeftovers, KilledDownloadsAndRestoreLeaveNothingAfterStartUp) {
    testing::TempDir dir;
    const std::string path = dir.file("boutique.db");
    testing::copy_migrated_database(path);
    {
        auto conn = open_pooled_connection(path).value();
        testing::add_commerce(*conn, "COM-1", "Boutique");
        testing::add_account(*conn, "USR-O", "Awa", "12345678");
        testing::add_membership(*conn, "MBR-O", "USR-O", "COM-1", "Propriétaire");
        // Larger than what the sockets hold, so that a download stays under way.
        ASSERT_TRUE(conn->exec("CREATE TABLE ballast (b BLOB);"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<16) "
                               "INSERT INTO ballast SELECT randomblob(1048576) FROM n;"));
    }
    // What a restore kept, and files of other names that start-up leaves alone.
    write_file(set_aside_path(path), 100);
    const std::vector<std::string> others = {
        "autre.db.backup-" + new_uuid_text() + ".tmp",  // another database's copy
        "boutique.db.backup-notes.tmp",                  // not a name the server gives
        "boutique.db.restore-" + new_uuid_text() + ".tmp.old",
    };
    for (const auto& name : others) write_file(dir.file(name), 10);

    const std::regex banner("[\\s\\S]*http://127\\.0\\.0\\.1:([0-9]+) [\\s\\S]*/api/dettes\n");
    const std::vector<std::string> env = {"TARVENO_LOCAL=1", "TARVENO_DB=" + path, "TARVENO_PORT=0"};
    {
        testing::ServerProcess child = testing::spawn_server(TARVENO_SERVER_BIN, dir, env);
        ASSERT_GT(child.pid, 0);
        std::string out = child.wait_for_output(banner, std::chrono::seconds(30));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out, m, banner)) << out << child.err();
        const auto port = static_cast<uint16_t>(std::stoi(m[1]));
        auto login = testing::post_json(port, "/api/local/login", R"({"account_id":"USR-O","secret":"12345678"})");
        ASSERT_EQ(login.status, 200) << login.body;
        const std::string cookie = "Cookie: " + login.cookie("tarveno_local") + "\r\n";
        const std::string get = "GET /api/local/sauvegarde HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie;

        // A restore whose body stops half-way: its scratch file is being
        // written (the body comes to the handler a mebibyte at a time).
        testing::HttpClient restore(port);
        ASSERT_TRUE(restore.connect());
        ASSERT_TRUE(restore.write_raw("POST /api/local/restaurer HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
                                      "Content-Length: 4000000\r\n\r\n" + std::string(1'500'000, 'y')));
        // (beside the odd name "….tmp.old")
        ASSERT_TRUE(testing::eventually([&] { return names_with(dir.path(), "boutique.db.restore-") == 2; }))
            << child.err();
        StalledReader plain(port, get + "\r\n");
        StalledReader sealed(port, get + "X-Tarveno-Phrase: phrase\r\n\r\n");
        EXPECT_TRUE(plain.head().starts_with("HTTP/1.1 200")) << plain.head();
        EXPECT_TRUE(sealed.head().starts_with("HTTP/1.1 200")) << sealed.head();
        child.stop();
    }
    ASSERT_EQ(names_with(dir.path(), "boutique.db.backup-"), 3u);  // two copies and the odd name
    // SQLite's journal of a scratch file under examination when the process died.
    const std::string journal = restore_scratch_path(path) + "-journal";
    write_file(journal, 512);

    std::vector<std::string> leftovers;
    for (const auto& name : names_in(dir.path()))
        if (std::find(others.begin(), others.end(), name) == others.end() &&
            (name.find(".backup-") != std::string::npos || name.find(".restore-") != std::string::npos))
            leftovers.push_back(name);
    ASSERT_EQ(leftovers.size(), 4u);
    std::vector<uintmax_t> sizes;
    for (const auto& name : leftovers) sizes.push_back(fs::file_size(dir.file(name)));

    testing::ServerProcess child = testing::spawn_server(TARVENO_SERVER_BIN, dir, env);
    ASSERT_GT(child.pid, 0);
    std::string out = child.wait_for_output(banner, std::chrono::seconds(30));
    ASSERT_TRUE(std::regex_match(out, banner)) << out << child.err();
    const std::string log = child.err();
    child.stop();
    for (size_t i = 0; i < leftovers.size(); ++i) {
        SCOPED_TRACE(leftovers[i]);
        EXPECT_FALSE(fs::exists(dir.file(leftovers[i])));
        const bool copy = leftovers[i].find(".backup-") != std::string::npos;
        const std::string line =
            std::string(copy ? "[sauvegarde] reste supprimé au démarrage, copie d'un téléchargement interrompu : "
                             : "[restore] reste supprimé au démarrage, fichier d'une restauration interrompue : ") +
            dir.file(leftovers[i]) + " (" + std::to_string(sizes[i]) + " octets)\n";
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    EXPECT_TRUE(fs::exists(set_aside_path(path)));
    for (const auto& name : others) EXPECT_TRUE(fs::exists(dir.file(name))) << name;
}

// Exactly the server's own names go, a database's live files and every other
// name stay; one line per file removed.
TEST(BackupLeftovers, OnlyTheServersOwnNamesGo) {
    testing::TempDir dir;
    const std::string db = dir.file("shop.db");
    const std::string uuid = new_uuid_text();
    std::string upper = uuid;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::vector<std::string> removed = {
        "shop.db.backup-" + uuid + ".tmp",          "shop.db.restore-" + uuid + ".tmp",
        "shop.db.restore-" + uuid + ".tmp-wal",     "shop.db.restore-" + uuid + ".tmp-shm",
        "shop.db.restore-" + uuid + ".tmp-journal", "shop.db.backup-" + uuid + ".tmp-journal",
    };
    const std::vector<std::string> kept = {
        "shop.db",
        "shop.db-wal",
        "shop.db-shm",
        "shop.db.avant-restore",
        "shop.db.backup-" + upper + ".tmp",
        "shop.db.backup-" + uuid.substr(1) + ".tmp",
        "shop.db.backup-" + uuid + ".tmp.bak",
        "shop.db.backup-" + uuid,
        "shop.db.restore-" + uuid + ".tmp-wal2",
        "shop.db2.backup-" + uuid + ".tmp",
        "xshop.db.backup-" + uuid + ".tmp",
        "shop.backup-" + uuid + ".tmp",
    };
    for (const auto& name : removed) write_file(dir.file(name), 7);
    for (const auto& name : kept) write_file(dir.file(name), 3);
    // A folder, and a link to a file elsewhere, under names the server gives: not its own.
    const std::string folder = "shop.db.backup-" + new_uuid_text() + ".tmp";
    fs::create_directory(dir.file(folder));
    const std::string link = "shop.db.restore-" + new_uuid_text() + ".tmp";
    fs::create_symlink(dir.file("shop.db"), dir.file(link));

    testing::LogCapture logs;
    remove_backup_leftovers(db);
    std::vector<std::string> expected = kept;
    expected.push_back(folder);
    expected.push_back(link);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(logs.with("reste supprimé au démarrage").size(), removed.size());
    for (const auto& name : removed)
        EXPECT_EQ(logs.with(dir.file(name) + " (7 octets)").size(), 1u) << name;
    EXPECT_TRUE(fs::is_symlink(dir.file(link)));
}

}  // namespace
}  // namespace tarveno
