// tarveno-fake-cloud: the test stand-in of the cloud back end, started by hand
// to try the server in web mode without a real cloud project.
//
//   tarveno-fake-cloud [--port N] [--line UP:DOWN] [--user EMAIL:PASSWORD[:COMMERCE_ID]]...
//
// Each --user adds a confirmed account; with a commerce id the account is made
// its owner. --line slows the line as a shop's would: at most UP bytes per
// second reach the cloud and DOWN bytes per second come back (0: no limit). The server then runs with SUPABASE_URL set to the printed address,
// SUPABASE_ANON_KEY and SUPABASE_SERVICE_ROLE_KEY to the printed keys.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/fake_cloud.hpp"

int main(int argc, char** argv) {
    using tarveno::testing::FakeCloud;
    uint16_t port = 0;
    size_t up = 0;
    size_t down = 0;
    struct Seed {
        std::string email, password, commerce;
    };
    std::vector<Seed> seeds;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            port = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--line" && i + 1 < argc) {
            std::string rates = argv[++i];
            auto colon = rates.find(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "--line attend MONTANT:DESCENDANT (octets par seconde)\n");
                return 2;
            }
            up = static_cast<size_t>(std::strtoull(rates.substr(0, colon).c_str(), nullptr, 10));
            down = static_cast<size_t>(std::strtoull(rates.substr(colon + 1).c_str(), nullptr, 10));
        } else if (arg == "--user" && i + 1 < argc) {
            std::string seed_text = argv[++i];
            auto a = seed_text.find(':');
            if (a == std::string::npos) {
                std::fprintf(stderr, "--user attend EMAIL:MOT_DE_PASSE[:COMMERCE]\n");
                return 2;
            }
            auto b = seed_text.find(':', a + 1);
            seeds.push_back({seed_text.substr(0, a),
                             seed_text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1),
                             b == std::string::npos ? "" : seed_text.substr(b + 1)});
        } else {
            std::fprintf(stderr,
                         "usage : %s [--port N] [--line MONTANT:DESCENDANT] [--user EMAIL:MOT_DE_PASSE[:COMMERCE]]...\n",
                         argv[0]);
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    FakeCloud cloud(port);
    cloud.set_line_rates(up, down);
    for (const auto& s : seeds) {
        std::string id = cloud.add_user(s.email, s.password);
        if (!s.commerce.empty()) cloud.add_member(s.commerce, id);
    }
    std::printf("SUPABASE_URL=%s\nSUPABASE_ANON_KEY=%s\nSUPABASE_SERVICE_ROLE_KEY=%s\n", cloud.url().c_str(),
                std::string(FakeCloud::kAnonKey).c_str(), std::string(FakeCloud::kServiceKey).c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    cloud.stop();
    return 0;
}
