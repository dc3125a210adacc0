// server/http/router.hpp
// The route table's matcher: path patterns with ":name" segments, literal
// segments tried before parameters (with back-tracking), HEAD served by GET
// routes, the Allow list of a path, and each route's body limit.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/app_state.hpp"
#include "server/http/api_error.hpp"
#include "server/http/types.hpp"

namespace tarveno {

// A handler runs synchronously on the worker that serves the request, or on
// the blocking pool when its route says `blocking`. It answers a Response or
// an ApiError; the error becomes its plain-text answer once, where the
// handler is called.
using Handler = std::function<ApiResult<Response>(AppState&, const Request&)>;

// Whether this request of a route that is not `blocking` may wait on the
// cloud (a token to check, a synchronisation to run while resolving the
// caller); such a request runs on the blocking pool, never on a worker.
using CloudWaitCheck = bool (*)(AppState&, const Request&);

// A route's check of its caller from the request's head, before its body is
// read: a refusal is the answer, and the body is never read. It runs where
// the handler runs (on the blocking pool for a `blocking` route); the
// handler still makes its own checks.
using HeadCheck = ApiResult<void> (*)(AppState&, const Request&);

// Who sent a request, as far as its head tells, for a route without a check
// of its own: a caller that the server knows (a live session, a cloud token
// that verifies), or a stranger. It never refuses a request; it only decides
// how much of the body budget the request may wait for.
enum class HeadCaller { named, stranger, ask_cloud };
// A named caller has a key of his own (his cloud account, his local
// session's account), under which what his requests hold is counted, and
// the shop (commerce) that the request serves when the head tells it.
struct CallerName {
    HeadCaller kind = HeadCaller::stranger;
    std::string key;   // the named caller's, else empty
    std::string shop;  // his commerce's key; empty: none known
};
// With `may_wait` false it answers without waiting on the cloud, and gives
// ask_cloud when only the cloud can tell; with `may_wait` true (on the
// blocking pool) it never gives ask_cloud.
using CallerNaming = CallerName (*)(AppState&, const Request&, bool may_wait);

struct Route {
    std::string method;   // GET, POST, PUT or DELETE
    std::string path;  // "/api/ventes/:id"
    Handler handler;
    size_t body_limit = kDefaultBodyLimit;
    bool blocking = false;  // run on the blocking pool instead of the worker
    // The handler reads the body itself as it arrives, through
    // `Request::body_stream`, within a bound of its own (body_limit plays no
    // part); the route must be `blocking`.
    bool streamed_body = false;
    bool streams() const { return streamed_body && blocking; }
    // Asked for each request when the route is not blocking; none: the
    // request always runs on the worker.
    CloudWaitCheck may_wait_on_cloud = nullptr;
    // None: the body is read as soon as the head is.
    HeadCheck check_head = nullptr;
};

class Router {
  public:
    struct PathMatch {
        size_t path = 0;                         // index of the matched path
        std::vector<std::string_view> segments;  // the request path's segments (views into the request path)
    };

    // Every request's handler gets this one state by reference.
    Router(std::shared_ptr<AppState> state, std::vector<Route> routes);

    // The path that the request path matches, if any; the method plays no part.
    std::optional<PathMatch> match(std::string_view path) const;
    // The route of that path for the method (HEAD uses GET), or null.
    const Route* route_for(const PathMatch& m, std::string_view method) const;
    // The Allow header value of the matched path: methods in registration
    // order with GET first, GET followed by HEAD, joined by commas.
    const std::string& allow(const PathMatch& m) const;
    // Fills the request's parameters, percent-decoded. False when a decoded
    // value is not valid UTF-8.
    bool fill_params(const PathMatch& m, Request& req) const;
    // Body limit for a request: its route's limit, else the default.
    size_t body_limit(std::string_view path, std::string_view method) const;
    // The route that takes this method on this path, or null.
    const Route* find(std::string_view path, std::string_view method) const;

    // How the connection names the caller of a request whose route has no
    // check of its own (none: every such caller is a stranger).
    void set_caller_naming(CallerNaming naming) { naming_ = naming; }
    CallerNaming caller_naming() const { return naming_; }

    AppState& state() const { return *state_; }
    const std::shared_ptr<AppState>& shared_state() const { return state_; }
    size_t route_count() const { return routes_.size(); }

  private:
    struct Node;
    struct PathEntry {
        std::string pattern;
        std::vector<std::string> segments;
        std::vector<size_t> routes;  // GET first, then registration order
        std::string allow;
    };
    int match_from(const Node& node, const std::vector<std::string_view>& segs, size_t i) const;

    std::shared_ptr<AppState> state_;
    std::vector<Route> routes_;
    std::vector<PathEntry> paths_;
    std::shared_ptr<Node> root_;
    CallerNaming naming_ = nullptr;
};

// Splits "/a/b" into its segments after the leading "/" ("/" gives one empty segment).
std::vector<std::string_view> split_path(std::string_view path);
// Percent-decoding: "%XY" with two hexadecimal digits becomes the byte; any
// other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tarveno
