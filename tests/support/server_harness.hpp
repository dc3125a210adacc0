// The real server stack started in-process on 127.0.0.1 (port 0) over a
// database file, and a small blocking HTTP/1.1 client to talk to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/router.hpp"

namespace tarveno::testing {

struct DbFileServerOptions {
    bool local = true;
    bool dev_open = false;
    std::string commerce_id;
    // Routes of the test itself, mounted after the route table.
    std::vector<Route> extra;
};

class DbFileServer {
  public:
    // Opens and migrates the database file, builds the state, the route table
    // and the listener as start-up does, and serves until destroyed.
    DbFileServer(const std::string& db_path, DbFileServerOptions options = {});
    ~DbFileServer();
    DbFileServer(const DbFileServer&) = delete;
    DbFileServer& operator=(const DbFileServer&) = delete;
    uint16_t port() const { return port_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

struct HttpReply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (ASCII case ignored).
    std::optional<std::string> header(const std::string& name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection ("Connection: close").
HttpReply http_request(uint16_t port, const std::string& method, const std::string& target,
                       const HeaderList& headers = {}, const std::string& body = {});
// A POST with a JSON body.
HttpReply post_json(uint16_t port, const std::string& target, const std::string& json,
                    const HeaderList& headers = {});

}  // namespace tarveno::testing
