/*
 * Answers GET and HEAD requests from a directory on disk. serve_static builds a file path from the
 * request path one decoded segment at a time, giving up on a segment that could point elsewhere,
 * then loads the whole file into the response body. If that yields no readable file, the
 * directory's index.html is tried as the body of a 404. Nothing is cached, and a file-system error
 * counts as a missing file.
 */
#include "server/http/static_site.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/http/router.hpp"

namespace tarveno {

namespace fs = std::filesystem;

namespace {

const char* content_type_for(const fs::path& file) {
    std::string ext = file.extension().string();
    // Lowers ASCII letters by hand, so the locale has no effect: "LOGO.PNG" gives ".png". Only the
    // last extension counts, so "app.js.map" is typed by ".map".
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".html" || ext == ".htm") return "text/html";
    if (ext == ".js" || ext == ".mjs") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".json" || ext == ".map") return "application/json";
    if (ext == ".webmanifest") return "application/manifest+json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".woff") return "font/woff";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".ttf") return "font/ttf";
    if (ext == ".txt") return "text/plain";
    if (ext == ".wasm") return "application/wasm";
    return "application/octet-stream";
}

// Assigns `out` only on success. An empty file still succeeds: inserting nothing sets the fail bit
// on `ss`, not on `in`.
bool read_file(const fs::path& file, std::string& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return false;
    out = std::move(ss).str();
    return true;
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

bool web_dir_exists(const std::string& web_dir) {
    if (web_dir.empty()) return false;
    std::error_code ec;
    return fs::is_directory(web_dir, ec);
}

Response serve_static(const std::string& web_dir, const Request& req) {
    if (req.method != "GET" && req.method != "HEAD") {
        Response r = Response::empty(405);
        r.headers.set("allow", "GET,HEAD");
        return r;
    }
    // The file that the path names, when it names one inside the directory:
    // ".." segments, empty names inside the path and NUL bytes never leave it.
    fs::path file = web_dir;
    bool usable = true;
    auto segments = split_path(req.path);
    for (size_t i = 0; i < segments.size(); ++i) {
        // Decoding comes after splitting, so an encoded slash stays inside one segment, where the
        // test below sees it: "..%2Fx" becomes "../x".
        std::string seg = percent_decode(segments[i]);
        if (seg.empty()) {
            if (i + 1 == segments.size()) break;  // trailing "/": the directory itself
            continue;
        }
        // Appending an absolute path with /= would discard web_dir, so a decoded slash must not
        // reach the append.
        if (seg == "." || seg == ".." || seg.find('\0') != std::string::npos ||
            seg.find('/') != std::string::npos || seg.find('\\') != std::string::npos) {
            usable = false;
            break;
        }
        file /= seg;
    }
    if (segments.empty()) usable = false;
    if (usable) {
        std::error_code ec;
        // With or without a trailing "/", a directory gives its own index.html; there is no
        // redirect.
        if (fs::is_directory(file, ec)) file /= "index.html";
        std::string body;
        if (is_regular(file) && read_file(file, body)) {
            Response r;
            r.status = 200;
            r.headers.set("content-type", content_type_for(file));
            r.body = std::move(body);
            return r;
        }
    }
    // The status stays 404 even when index.html fills the body; without that file the answer has
    // neither body nor content-type.
    Response r = Response::empty(404);
    fs::path index = fs::path(web_dir) / "index.html";
    std::string body;
    if (is_regular(index) && read_file(index, body)) {
        r.headers.set("content-type", "text/html");
        r.body = std::move(body);
    }
    return r;
}

}  // namespace tarveno
