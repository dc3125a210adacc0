/*
 * Finds the route for a path and method through a tree keyed by path segments. The constructor
 * builds the tree and the Allow texts once, and lookups only read them. A lookup splits the path,
 * walks the tree to a path entry, then picks the method within it, so an unknown path can be told
 * from a method that is not served. Matched segments are views into the caller's path text, which
 * must outlive the match.
 */
#include "server/http/router.hpp"

#include <map>
#include <stdexcept>

#include "core/base/text.hpp"

namespace tarveno {

struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    // One child serves every parameter name at this position; the names stay in the path entry's
    // segments and are read by fill_params.
    std::unique_ptr<Node> param;
    int path = -1;  // index of the path ending here
};

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> segs;
    // A path without a leading slash yields no segments, which match() treats as no match. "/"
    // yields one empty segment and "/a/" yields "a" and "", so a trailing slash makes a different
    // path.
    if (path.empty() || path.front() != '/') return segs;
    size_t start = 1;
    while (true) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            segs.push_back(path.substr(start));
            break;
        }
        segs.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return segs;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Two characters must follow the "%". An incomplete or non-hex escape is copied as it
        // stands: "%41" becomes "A", while "100%" and "%zz" are unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

Router::Router(std::shared_ptr<AppState> state, std::vector<Route> routes)
    : state_(state ? std::move(state) : std::make_shared<AppState>()),
      routes_(std::move(routes)),
      root_(std::make_shared<Node>()) {
    // Routes with the same pattern text share one path entry and differ by method.
    std::map<std::string, size_t, std::less<>> by_pattern;
    for (size_t r = 0; r < routes_.size(); ++r) {
        const Route& route = routes_[r];
        auto it = by_pattern.find(route.path);
        size_t p;
        if (it == by_pattern.end()) {
            p = paths_.size();
            by_pattern.emplace(route.path, p);
            PathEntry entry;
            entry.pattern = route.path;
            for (auto s : split_path(route.path)) entry.segments.emplace_back(s);
            paths_.push_back(std::move(entry));
            Node* node = root_.get();
            for (const auto& seg : paths_[p].segments) {
                if (!seg.empty() && seg.front() == ':') {
                    if (!node->param) node->param = std::make_unique<Node>();
                    node = node->param.get();
                } else {
                    auto& child = node->literals[seg];
                    if (!child) child = std::make_unique<Node>();
                    node = child.get();
                }
            }
            // Reached when two different texts lead to the same node, such as "/a/:id" and
            // "/a/:x": no request could tell them apart.
            if (node->path >= 0) throw std::logic_error("two route patterns conflict: " + route.path);
            node->path = static_cast<int>(p);
        } else {
            p = it->second;
        }
        for (size_t other : paths_[p].routes)
            if (routes_[other].method == route.method)
                throw std::logic_error("route registered twice: " + route.method + " " + route.path);
        auto& list = paths_[p].routes;
        // GET goes to the front so that the Allow text starts with it: POST, GET and DELETE
        // registered in that order give "GET,HEAD,POST,DELETE".
        if (route.method == "GET")
            list.insert(list.begin(), r);
        else
            list.push_back(r);
    }
    for (auto& entry : paths_) {
        for (size_t r : entry.routes) {
            if (!entry.allow.empty()) entry.allow += ',';
            entry.allow += routes_[r].method;
            if (routes_[r].method == "GET") entry.allow += ",HEAD";
        }
    }
}

int Router::match_from(const Node& node, const std::vector<std::string_view>& segs, size_t i) const {
    // Still -1 when the request ends on an inner node, which the callers read as no match.
    if (i == segs.size()) return node.path;
    auto lit = node.literals.find(segs[i]);
    if (lit != node.literals.end()) {
        int found = match_from(*lit->second, segs, i + 1);
        // A literal branch that fails further down falls back to the parameter: with "/a/b" and
        // "/a/:x/c" registered, "/a/b/c" first enters "b", finds no "c" there, then matches
        // through ":x".
        if (found >= 0) return found;
    }
    // A parameter never takes an empty segment, so "/a/" does not match "/a/:id".
    if (node.param && !segs[i].empty()) return match_from(*node.param, segs, i + 1);
    return -1;
}

std::optional<Router::PathMatch> Router::match(std::string_view path) const {
    // Segments are compared before percent-decoding, so "%2F" inside a parameter does not split
    // the path.
    auto segs = split_path(path);
    if (segs.empty()) return std::nullopt;
    int found = match_from(*root_, segs, 0);
    if (found < 0) return std::nullopt;
    return PathMatch{static_cast<size_t>(found), std::move(segs)};
}

const Route* Router::route_for(const PathMatch& m, std::string_view method) const {
    // HEAD is served by the GET route, in line with the Allow text.
    std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
    for (size_t r : paths_[m.path].routes)
        if (routes_[r].method == wanted) return &routes_[r];
    return nullptr;
}

const std::string& Router::allow(const PathMatch& m) const {
    return paths_[m.path].allow;
}

bool Router::fill_params(const PathMatch& m, Request& req) const {
    const auto& pattern = paths_[m.path].segments;
    bool ok = true;
    for (size_t i = 0; i < pattern.size() && i < m.segments.size(); ++i) {
        if (pattern[i].empty() || pattern[i].front() != ':') continue;
        std::string value = percent_decode(m.segments[i]);
        // The value is stored even when it is not valid UTF-8, so the caller must check the result
        // before using the parameters.
        if (!is_valid_utf8(value)) ok = false;
        req.params.insert_or_assign(pattern[i].substr(1), std::move(value));
    }
    return ok;
}

size_t Router::body_limit(std::string_view path, std::string_view method) const {
    auto m = match(path);
    if (!m) return kDefaultBodyLimit;
    const Route* r = route_for(*m, method);
    // An unknown path and an unserved method both get the default limit, so a body has a bound
    // even when no route will handle it.
    return r ? r->body_limit : kDefaultBodyLimit;
}

// The pointer leads into this router's own route list, so it must not outlive the router. Null
// covers both an unknown path and a missing method; match() followed by route_for() tells them
// apart.
const Route* Router::find(std::string_view path, std::string_view method) const {
    auto m = match(path);
    return m ? route_for(*m, method) : nullptr;
}

}  // namespace tarveno
