#include "server/cloud/client.hpp"

#include <curl/curl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_map>

#include "server/config.hpp"
#include "records/frame.hpp"  // records: the strict reader
#include "core/base/digest.hpp"  // core: sha256_hex
#include "core/base/json.hpp"   // core: dump_json, append_json_string
#include "core/base/text.hpp"   // core: trim_unicode, stored_text
#include "core/sync/cursor.hpp"  // core: the journal position

namespace tarveno {

using json = nlohmann::json;

// ===========================================================================
// Reading cloud answers: the strict reader of the records library (exact
// field rules, repeated keys refused, no recursion on skipped values).

namespace records {
TV_RECORD(AuthSession, TV_FIELD(access_token, Required), TV_FIELD(refresh_token, Required),
          TV_FIELD(expires_in, Optional))
TV_RECORD(CloudUser, TV_FIELD(id, Required), TV_FIELD(email, Optional), TV_FIELD(factors, Optional))
TV_RECORD(JournalStamp, TV_FIELD(id, Required), TV_FIELD(server_received_at, Optional))
TV_RECORD(JournalEntity, TV_FIELD(entity_id, Required))
}  // namespace records

namespace {

const json* member(const json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

CloudResult<AuthSession> read_auth_session(std::string_view json_text) {
    return records::decode_cloud<AuthSession>(json_text);
}

CloudResult<CloudUser> read_cloud_user(std::string_view json_text) {
    return records::decode_cloud<CloudUser>(json_text);
}

CloudResult<RawOp> deserialize_raw_op(std::string_view json_text) {
    return records::decode_cloud<RawOp>(json_text);
}

namespace {

// How much of a value that a reason shows (its JSON text, cut).
constexpr size_t kShownValueBytes = 120;

// The JSON type of a value, as a reason names it.
std::string_view json_kind(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "booléen";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "nombre";
        case json::value_t::string:
            return "texte";
        case json::value_t::object:
            return "objet";
        case json::value_t::array:
            return "tableau";
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    return "valeur";
}

// What a reason shows of a value: its type and the start of its JSON text.
std::string shown_value(const json& value) {
    if (value.is_null()) return "null";
    return std::string(json_kind(value)) + " " + stored_text(dump_json(value), kShownValueBytes);
}

// Whether a JSON value is of the type that a field of a record holds.
bool fits(records::FieldType type, const json& value) {
    switch (type) {
        case records::FieldType::Text:
            return value.is_string();
        case records::FieldType::Number:
            return value.is_number();
        case records::FieldType::Bool:
            return value.is_boolean();
        case records::FieldType::Int:
        case records::FieldType::UInt:
            return value.is_number_integer();
        case records::FieldType::List:
            return value.is_array();
    }
    return false;
}

std::string_view expected_kind(records::FieldType type) {
    switch (type) {
        case records::FieldType::Text:
            return "texte";
        case records::FieldType::Number:
            return "nombre";
        case records::FieldType::Bool:
            return "booléen";
        case records::FieldType::Int:
        case records::FieldType::UInt:
            return "entier";
        case records::FieldType::List:
            return "tableau";
    }
    return "valeur";
}

// The value of the record's field `k` (of the record's description), in
// either form; none when the record does not give it.
const json* field_value(const json& record, size_t k) {
    if (record.is_array()) return k < record.size() ? &record[k] : nullptr;
    if (!record.is_object()) return nullptr;
    const std::string_view key = records::desc_of<RawOp>().fields[k].key;
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

// The text of the record's field `key`, when it is a JSON text.
std::optional<std::string> field_text(const json& record, std::string_view key) {
    const auto& fields = records::desc_of<RawOp>().fields;
    for (size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].key != key) continue;
        const json* value = field_value(record, k);
        if (value == nullptr || !value->is_string()) return std::nullopt;
        return value->get<std::string>();
    }
    return std::nullopt;
}

// Why the strict reader refused a record of the journal (`message`, its
// words): each field of the record's description that is missing, null or
// of another JSON type, named with what it holds.
std::string unreadable_reason(const json& record, std::string_view message) {
    const auto& fields = records::desc_of<RawOp>().fields;
    std::vector<std::string> faults;
    if (!record.is_object() && !record.is_array()) {
        faults.push_back("enregistrement " + shown_value(record) + " (objet attendu)");
    } else if (record.is_array() && record.size() != fields.size()) {
        faults.push_back("tableau de " + std::to_string(record.size()) + " valeurs (" +
                         std::to_string(fields.size()) + " attendues)");
    }
    for (size_t k = 0; k < fields.size() && (record.is_object() || record.is_array()); ++k) {
        const records::FieldDesc& f = fields[k];
        const json* value = field_value(record, k);
        const bool may_lack = f.presence != records::Presence::Required;
        if (value == nullptr ? may_lack : (fits(f.type, *value) || (value->is_null() && f.nullable)))
            continue;
        faults.push_back("« " + std::string(f.key) + " » " +
                         (value == nullptr ? "absent" : shown_value(*value)) + " (" +
                         std::string(expected_kind(f.type)) + " attendu)");
    }
    std::string reason = "enregistrement illisible : ";
    if (faults.empty()) return reason.append(message);
    for (size_t i = 0; i < faults.size(); ++i) reason.append(i ? " ; " : "").append(faults[i]);
    return reason;
}

// A record that the strict reader refused, set aside: what could be read of
// it (each text cut to the bounded length of stored texts; `text_of` gives a
// field's text when it is a JSON text) and why. `source` is its JSON text as
// the journal gave it.
template <class TextOf>
JournalRecord set_aside_record(const TextOf& text_of, std::string reason, std::string_view source) {
    JournalRecord out;
    PendingOp& op = out.op;
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        std::optional<std::string> value = text_of(key);
        if (value) *value = stored_text(*value);
        return value;
    };
    if (std::optional<std::string> id = text_of("id")) {
        // Its id, whole: the look-back asks for the record by it, and finds
        // it settled by it.
        op.id = std::move(*id);
    } else {
        // No id names the record, and its place in the journal (its
        // reception time, when it has one) is no key either: records
        // received at one instant share it. The digest of its bytes keys it
        // alone: the same each time the journal gives it, whichever process
        // or page reads it, so that set aside once, it is passed over when a
        // pull brings it again; another for any record that differs from it
        // (128 bits of SHA-256). The prefix keeps it apart from the ids that
        // tills give their records ("SYN-" and hexadecimal digits).
        op.id = "illisible-" + sha256_hex(source).substr(0, 32);
        out.id_read = false;
    }
    op.commerce_id = text("commerce_id").value_or("");
    op.entity_type = text("entity_type").value_or("");
    op.entity_id = text("entity_id").value_or("");
    op.operation = text("operation").value_or("");
    // A payload is kept only when it is the JSON text that the relay writes:
    // a JSON value given in its place is named in the reason, never stored
    // where a payload is read.
    op.payload = text("payload");
    op.origin_device = text("origin_device");
    op.created_at = text("created_at").value_or("");
    op.received_at = text("server_received_at");
    op.unreadable = std::move(reason);
    return out;
}

// A record of a journal page that the strict reader refused: read after all
// when its stamp alone is no text (read as the text of its JSON value, which
// no reader takes for a time, so that it is refused as such when it is
// applied); else set aside.
JournalRecord read_refused_record(const records::RefusedElement& element) {
    auto parsed = records::decode_cloud_value(element.text);
    if (!parsed) {
        // Deeper than a value is held, a key given twice, a text that is not
        // UTF-8: each field is read alone, and the reason is the reader's.
        auto text_of = [&](std::string_view key) {
            return records::decode_cloud_text_field<RawOp>(element.text, key);
        };
        return set_aside_record(text_of, "enregistrement illisible : " + element.message, element.text);
    }
    json& record = *parsed;
    const std::string reason = unreadable_reason(record, element.message);
    if (record.is_object()) {
        auto stamp = record.find("created_at");
        if (stamp == record.end() || !stamp->is_string()) {
            record["created_at"] = stamp == record.end() ? std::string() : dump_json(*stamp);
            if (auto read = records::decode_cloud<RawOp>(dump_json(record)))
                return {raw_op_to_pending(std::move(*read))};
        }
    }
    auto text_of = [&](std::string_view key) { return field_text(record, key); };
    return set_aside_record(text_of, reason, element.text);
}

}  // namespace

CloudResult<std::vector<JournalRecord>> read_journal_page(std::string_view json_text) {
    auto page = records::decode_cloud_list<RawOp>(json_text);
    std::vector<JournalRecord> records;
    if (page) {
        records.reserve(page->size());
        for (RawOp& op : *page) records.push_back({raw_op_to_pending(std::move(op))});
        return records;
    }
    // The strict reader refused the page. When it is a JSON array, its
    // records are read one by one by the same reader, and each that it
    // refuses is read again alone (read_refused_record), so that the records
    // after it are pulled. Any other text fails, as the strict reader says.
    std::vector<records::RefusedElement> refused;
    auto each = records::decode_cloud_list_each<RawOp>(json_text, refused);
    if (!each) return cloud_fail(std::move(page.error()));
    records.reserve(each->size());
    auto next_refused = refused.begin();
    for (size_t i = 0; i < each->size(); ++i) {
        if (next_refused != refused.end() && next_refused->index == i) {
            records.push_back(read_refused_record(*next_refused++));
        } else {
            records.push_back({raw_op_to_pending(std::move((*each)[i]))});
        }
    }
    return records;
}

CloudResult<std::vector<std::string>> read_member_rows(std::string_view json_text) {
    auto rows = records::decode_cloud_list<records::MemberRow>(json_text);
    if (!rows) return cloud_fail(rows.error());
    std::vector<std::string> ids;
    ids.reserve(rows->size());
    for (auto& r : *rows) ids.push_back(std::move(r.commerce_id));
    return ids;
}

std::optional<PushResult> parse_push_response(std::string_view json_text) {
    auto doc = records::decode_cloud_value(json_text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json* accepted = member(*doc, "accepted");
    const json* rejected = member(*doc, "rejected");
    bool has_accepted = accepted && accepted->is_array();
    bool has_rejected = rejected && rejected->is_array();
    if (!has_accepted && !has_rejected) return std::nullopt;
    PushResult result;
    if (has_accepted) {
        for (const auto& e : *accepted) {
            if (e.is_string()) result.accepted.push_back(e.get<std::string>());
        }
    }
    if (has_rejected) {
        for (const auto& e : *rejected) {
            if (!e.is_object()) continue;
            const json* id = member(e, "id");
            if (!id || !id->is_string()) continue;
            const json* reason = member(e, "reason");
            result.rejected.push_back({id->get<std::string>(), reason && reason->is_string()
                                                                   ? reason->get<std::string>()
                                                                   : "(non précisé)"});
        }
    }
    return result;
}

// ===========================================================================
// HTTP client

namespace {

std::once_flag g_curl_init;

// Where an answer's body goes, and how much of it the call reads.
struct BodySink {
    std::string* out;
    size_t limit;
    bool over = false;
};

bool header_value_ok(std::string_view v) {
    for (char c : v) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// The instant by which the calling thread's cloud calls end (CloudCallLimit).
thread_local std::optional<std::chrono::steady_clock::time_point> t_call_limit;

// The client's limits, shortened to what is left until the thread's call
// limit; none when that limit has passed.
std::optional<CloudTimeouts> limits_for_this_call(CloudTimeouts own) {
    if (!t_call_limit) return own;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t_call_limit -
                                                                            std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    return CloudTimeouts{std::min(own.connect, left), std::min(own.total, left)};
}

// How many times the client's whole-call time the calling thread's uploads
// may last (CloudUploadStretch).
thread_local unsigned t_upload_stretch = 1;

// What cuts the calling thread's cloud calls short (CloudCallStop).
thread_local const std::function<bool()>* t_call_stop = nullptr;

// What a call's progress hook follows: the thread's stop, and for a call
// that sends a body, how much of it the server's side has acknowledged.
struct CallProgress {
    CURL* handle = nullptr;
    const std::function<bool()>* stop = nullptr;
    bool follows_upload = false;
    curl_off_t handed = 0;   // body bytes handed to the socket
    curl_off_t carried = 0;  // of those, acknowledged by the other end
};

// libcurl's progress hook: a non-zero answer aborts the transfer. The bytes
// that the line carried are those handed to the socket less those still in
// its send queue.
int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* progress = static_cast<CallProgress*>(data);
    if (progress->follows_upload && ulnow > 0) {
        progress->handed = std::max(progress->handed, ulnow);
        curl_socket_t sock = CURL_SOCKET_BAD;
        int unsent = 0;
        if (curl_easy_getinfo(progress->handle, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK &&
            sock != CURL_SOCKET_BAD && ::ioctl(sock, SIOCOUTQ, &unsent) == 0)
            progress->carried =
                std::max(progress->carried, ulnow - static_cast<curl_off_t>(std::max(unsent, 0)));
    }
    return progress->stop && (*progress->stop)() ? 1 : 0;
}

}  // namespace

CloudCallStop::CloudCallStop(std::function<bool()> stop) : previous_(t_call_stop), stop_(std::move(stop)) {
    t_call_stop = &stop_;
}

CloudCallStop::~CloudCallStop() { t_call_stop = previous_; }

CloudUploadStretch::CloudUploadStretch(unsigned factor) : previous_(t_upload_stretch) {
    t_upload_stretch = std::max(1u, factor);
}

CloudUploadStretch::~CloudUploadStretch() { t_upload_stretch = previous_; }

CloudCallLimit::CloudCallLimit(std::chrono::steady_clock::time_point until) : previous_(t_call_limit) {
    t_call_limit = until;
}

CloudCallLimit::~CloudCallLimit() { t_call_limit = previous_; }

// One libcurl share object (connection cache, DNS cache, TLS sessions) used by
// every easy handle, and a small pool of idle easy handles. Handles are taken
// out of the pool for one request, so no lock is held across a request.
class CloudHttp {
  public:
    explicit CloudHttp(CloudTimeouts timeouts) : timeouts_(timeouts) {
        std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        share_ = curl_share_init();
        if (!share_) throw std::runtime_error("curl_share_init");
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CloudHttp::lock_cb);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CloudHttp::unlock_cb);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~CloudHttp() {
        for (CURL* h : idle_) curl_easy_cleanup(h);
        curl_share_cleanup(share_);
    }
    CloudHttp(const CloudHttp&) = delete;
    CloudHttp& operator=(const CloudHttp&) = delete;

    HttpAnswer send(std::string_view method, const std::string& url, const HttpHeaders& headers,
                    const std::optional<std::string>& body, size_t max_body);

  private:
    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CloudHttp*>(user)->locks_[static_cast<size_t>(data) % kLockSlots].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<CloudHttp*>(user)->locks_[static_cast<size_t>(data) % kLockSlots].unlock();
    }
    // One header line of the answer: "Name: value" kept with the name in
    // lower case; the status line and the blank line are passed over.
    static size_t header_cb(char* data, size_t size, size_t count, void* user) {
        auto* out = static_cast<HttpHeaders*>(user);
        size_t n = size * count;
        std::string_view line(data, n);
        auto colon = line.find(':');
        if (colon != std::string_view::npos && out->size() < 200) {
            std::string name(line.substr(0, colon));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
                value.remove_suffix(1);
            out->emplace_back(std::move(name), std::string(value));
        }
        return n;
    }
    static size_t write_cb(char* data, size_t size, size_t count, void* user) {
        auto* sink = static_cast<BodySink*>(user);
        size_t n = size * count;
        if (sink->out->size() + n > sink->limit) {
            // What fits is kept (a cut journal page gives the records it
            // holds whole), then the transfer stops.
            sink->out->append(data, sink->limit - sink->out->size());
            sink->over = true;
            return 0;  // aborts the transfer
        }
        // Grown by a quarter rather than doubled, and never past the limit:
        // a large answer holds little more than its own bytes.
        std::string& out = *sink->out;
        if (out.capacity() < out.size() + n)
            out.reserve(std::min(sink->limit, std::max(out.size() + n, out.size() + out.size() / 4)));
        out.append(data, n);
        return n;
    }

    CURL* take() {
        {
            std::lock_guard<std::mutex> g(pool_lock_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* h) {
        std::lock_guard<std::mutex> g(pool_lock_);
        if (idle_.size() < kMaxIdle) {
            idle_.push_back(h);
        } else {
            curl_easy_cleanup(h);
        }
    }

    static constexpr size_t kLockSlots = 16;
    static constexpr size_t kMaxIdle = 16;
    CloudTimeouts timeouts_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, kLockSlots> locks_;
    std::mutex pool_lock_;
    std::vector<CURL*> idle_;
};

HttpAnswer CloudHttp::send(std::string_view method, const std::string& url, const HttpHeaders& headers,
                           const std::optional<std::string>& body, size_t max_body) {
    HttpAnswer answer;
    BodySink sink{&answer.body, max_body};
    for (const auto& [name, value] : headers) {
        if (!header_value_ok(name) || !header_value_ok(value)) {
            answer.error = "valeur d'en-tête invalide (" + name + ")";
            return answer;
        }
    }
    if (!header_value_ok(url)) {
        answer.error = "URL invalide";
        return answer;
    }
    CloudTimeouts own = timeouts_;
    if (body) own.total *= t_upload_stretch;
    const std::optional<CloudTimeouts> limits = limits_for_this_call(own);
    if (!limits) {
        answer.error = std::string(kCallLimitPassedText);
        return answer;
    }
    if (t_call_stop && (*t_call_stop)()) {
        answer.error = std::string(kCallStoppedText);
        return answer;
    }
    CURL* h = take();
    if (!h) {
        answer.error = "client HTTP indisponible";
        return answer;
    }
    curl_easy_reset(h);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        std::string line = name + ": " + value;
        if (value.empty()) line = name + ";";  // libcurl's form of a header with an empty value
        list = curl_slist_append(list, line.c_str());
    }
    if (body) list = curl_slist_append(list, "Content-Type: application/json");
    list = curl_slist_append(list, "Expect:");

    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits->connect.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits->total.count()));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CloudHttp::write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CloudHttp::header_cb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer.headers);
    CallProgress progress{h, t_call_stop, body.has_value()};
    if (progress.stop || progress.follows_upload) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        answer.received = true;
        answer.status = static_cast<int>(status);
    } else {
        // A time-out (the client's own or the thread's call limit) that came
        // while the answer arrived keeps what arrived of it, with its status:
        // whole records of it are worth keeping, and its size tells what the
        // line carries in that time.
        answer.timed_out_answering = rc == CURLE_OPERATION_TIMEDOUT && !sink.over &&
                                     (!answer.headers.empty() || !answer.body.empty());
        if (answer.timed_out_answering) {
            long status = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
            answer.status = static_cast<int>(status);
        } else if (!sink.over) {
            answer.body = std::string();
        }
        // Bytes of the body had left and the time ended before the other end
        // had them all: the line, not the server, took the time.
        answer.timed_out_sending = body && rc == CURLE_OPERATION_TIMEDOUT && progress.handed > 0 &&
                                   progress.carried < static_cast<curl_off_t>(body->size());
        answer.headers.clear();
        answer.over_limit = sink.over;
        answer.error = sink.over ? "réponse de plus de " + std::to_string(max_body) + " octets"
                       : rc == CURLE_ABORTED_BY_CALLBACK ? std::string(kCallStoppedText)
                       : errbuf[0]                       ? std::string(errbuf)
                                                         : std::string(curl_easy_strerror(rc));
    }
    // The pooled handle must not keep pointers to this call's buffers.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    give_back(h);
    return answer;
}

struct RelaySlot {
    std::mutex lock;
    RelayCheck value;
};

RelayCheck CloudClient::read_relay_check() const {
    std::lock_guard<std::mutex> g(relay_check->lock);
    return relay_check->value;
}

void CloudClient::store_relay_check(RelayCheck verdict) const {
    std::lock_guard<std::mutex> g(relay_check->lock);
    relay_check->value = std::move(verdict);
}

CloudConfig cloud_config_from_env() {
    CloudConfig c;
    c.url = env_value("SUPABASE_URL").value_or("");
    c.anon_key = env_value("SUPABASE_ANON_KEY").value_or("");
    auto non_empty = [](const char* name) -> std::optional<std::string> {
        auto v = env_value(name);
        if (v && v->empty()) return std::nullopt;
        return v;
    };
    c.sync_email = non_empty("TARVENO_SYNC_EMAIL");
    c.sync_password = non_empty("TARVENO_SYNC_PASSWORD");
    c.service_role_key = non_empty("SUPABASE_SERVICE_ROLE_KEY");
    return c;
}

CloudClient new_cloud_client(CloudConfig config, CloudTimeouts timeouts) {
    CloudClient client;
    client.config = std::move(config);
    client.http = std::make_shared<CloudHttp>(timeouts);
    client.relay_check = std::make_shared<RelaySlot>();
    return client;
}

std::string cloud_project_ref(std::string_view url) {
    std::string rest = trim_unicode(url);
    std::string_view v = rest;
    while (v.starts_with("https://")) v.remove_prefix(8);
    while (v.starts_with("http://")) v.remove_prefix(7);
    auto dot = v.find('.');
    if (dot != std::string_view::npos) v = v.substr(0, dot);
    return std::string(v);
}

std::string percent_encode_value(std::string_view value) {
    if (value.empty()) return {};
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    if (!escaped) {
        // Out of memory only: encode by hand rather than send the raw value.
        static const char* hex = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : value) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back('%');
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            }
        }
        return out;
    }
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

namespace {

const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return nullptr;
    }
}

}  // namespace

std::string status_text(int status) {
    const char* phrase = reason_phrase(status);
    return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

HttpHeaders key_headers(const CloudClient& client, KeyMode mode, std::string_view token) {
    const auto& c = client.config;
    auto bearer = [](std::string_view t) { return "Bearer " + std::string(t); };
    switch (mode) {
        case KeyMode::Public:
            return {{"apikey", c.anon_key}};
        case KeyMode::User:
            return {{"apikey", c.anon_key}, {"Authorization", bearer(token)}};
        case KeyMode::Service: {
            std::string key = c.service_role_key.value_or("");
            return {{"apikey", key}, {"Authorization", bearer(key)}};
        }
        case KeyMode::ServiceIfConfigured:
            if (c.service_role_key) return key_headers(client, KeyMode::Service, token);
            return key_headers(client, KeyMode::User, token);
        case KeyMode::Relay:
            return {{"Authorization", bearer(token)}};
    }
    return {};
}

HttpAnswer cloud_send(const CloudClient& client, std::string_view method, const std::string& url,
                      const HttpHeaders& headers, const std::optional<std::string>& body, size_t max_body) {
    if (!client.http) return HttpAnswer{false, "client HTTP absent", 0, {}, {}};
    return client.http->send(method, url, headers, body, max_body);
}

// ===========================================================================
// Authentication

namespace {

std::string json_body(std::initializer_list<std::pair<const char*, std::string_view>> fields) {
    json body = json::object();
    for (const auto& [k, v] : fields) body[k] = std::string(v);
    return dump_json(body);  // nlohmann::json keeps keys in byte order
}

HttpAnswer post_json(const CloudClient& client, const std::string& url, HttpHeaders headers,
                     std::string body) {
    return cloud_send(client, "POST", url, headers, std::optional<std::string>(std::move(body)));
}
HttpAnswer get(const CloudClient& client, const std::string& url, const HttpHeaders& headers) {
    return cloud_send(client, "GET", url, headers, std::nullopt);
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

}  // namespace

bool is_email_not_confirmed(std::string_view text) {
    return text.find("email_not_confirmed") != std::string_view::npos ||
           text.find("Email not confirmed") != std::string_view::npos;
}

int64_t session_lifetime(const AuthSession& session) {
    if (!session.expires_in) return 3600;
    if (*session.expires_in <= 60) return 60;
    return *session.expires_in;
}

std::optional<bool> mfa_state(const CloudUser& user) {
    if (!user.factors) return std::nullopt;
    for (const auto& f : *user.factors) {
        if (f.factor_type == "totp" && f.status == "verified") return true;
    }
    return false;
}

CloudResult<AuthSession> sign_in(const CloudClient& client, std::string_view email,
                                 std::string_view password) {
    auto answer = post_json(client, client.config.url + "/auth/v1/token?grant_type=password",
                            key_headers(client, KeyMode::Public, {}),
                            json_body({{"email", email}, {"password", password}}));
    if (!answer.received) return cloud_fail(std::string(kNoConnectionText));
    if (is_success(answer.status)) {
        auto session = read_auth_session(answer.body);
        if (!session) return cloud_fail("réponse auth illisible : " + session.error());
        return session;
    }
    if (answer.status == 400 || answer.status == 401) {
        if (is_email_not_confirmed(answer.body)) {
            return cloud_fail(
                "E-mail non confirmé : ouvrez le message envoyé à votre adresse et cliquez le lien de "
                "confirmation, puis réessayez.");
        }
        return cloud_fail(std::string(kCloudCredentialsRefused));
    }
    return cloud_fail("Le cloud a refusé la connexion (" + status_text(answer.status) + "). " + answer.body);
}

CloudResult<AuthSession> refresh_session(const CloudClient& client, std::string_view refresh_token) {
    auto answer =
        post_json(client, client.config.url + "/auth/v1/token?grant_type=refresh_token",
                  key_headers(client, KeyMode::Public, {}), json_body({{"refresh_token", refresh_token}}));
    if (!answer.received) return cloud_fail(std::string(kNoConnectionText));
    if (is_success(answer.status)) {
        auto session = read_auth_session(answer.body);
        if (!session) return cloud_fail("réponse refresh illisible : " + session.error());
        return session;
    }
    if (answer.status == 400 || answer.status == 401 || answer.status == 403) {
        return cloud_fail("session cloud expirée");
    }
    return cloud_fail("cloud indisponible (" + std::to_string(answer.status) + ")");
}

std::optional<CloudUser> fetch_cloud_user(const CloudClient& client, std::string_view access_token) {
    auto answer =
        get(client, client.config.url + "/auth/v1/user", key_headers(client, KeyMode::User, access_token));
    if (!answer.received || !is_success(answer.status)) return std::nullopt;
    auto user = read_cloud_user(answer.body);
    if (!user) return std::nullopt;
    return std::move(*user);
}

CloudStatus resend_signup_confirmation(const CloudClient& client, std::string_view email) {
    auto answer =
        post_json(client, client.config.url + "/auth/v1/resend", key_headers(client, KeyMode::Public, {}),
                  json_body({{"email", trim_unicode(email)}, {"type", "signup"}}));
    if (!answer.received) return cloud_fail(std::string(kNoConnectionText));
    if (!is_success(answer.status)) {
        return cloud_fail("Renvoi impossible (" + status_text(answer.status) + "). " + answer.body);
    }
    return {};
}

CloudResult<std::optional<AuthSession>> sign_up(const CloudClient& client, std::string_view email,
                                                std::string_view password) {
    auto answer =
        post_json(client, client.config.url + "/auth/v1/signup", key_headers(client, KeyMode::Public, {}),
                  json_body({{"email", email}, {"password", password}}));
    if (!answer.received) return cloud_fail(std::string(kNoConnectionText));
    auto doc = records::decode_cloud_value(answer.body);
    if (!doc) return cloud_fail("réponse inscription illisible : " + doc.error());
    if (!is_success(answer.status)) {
        for (const char* key : {"msg", "error_description"}) {
            const json* v = doc->is_object() ? member(*doc, key) : nullptr;
            if (v && v->is_string()) return cloud_fail(v->get<std::string>());
        }
        return cloud_fail("inscription refusée");
    }
    auto session = read_auth_session(answer.body);
    if (!session || session->access_token.empty()) return std::optional<AuthSession>{};
    return std::optional<AuthSession>(std::move(*session));
}

namespace {

// The commerce's newest "commerce" record, when it was read and has a payload.
std::optional<PendingOp> newest_commerce_record(const CloudClient& client, std::string_view access_token,
                                                std::string_view commerce_id) {
    auto answer = get(client,
                      client.config.url + "/rest/v1/sync_operations?commerce_id=eq." +
                          percent_encode_value(commerce_id) +
                          "&entity_type=eq.commerce&order=server_received_at.desc&limit=1",
                      key_headers(client, KeyMode::User, access_token));
    if (!answer.received || !is_success(answer.status)) return std::nullopt;
    auto page = read_journal_page(answer.body);
    if (!page || page->empty()) return std::nullopt;
    PendingOp& record = page->front().op;
    if (record.unreadable || !record.payload) return std::nullopt;
    return std::move(record);
}

// One text member of a record's payload.
std::optional<std::string> payload_text(const PendingOp& record, const char* key) {
    auto payload = records::decode_cloud_value(*record.payload);
    if (!payload || !payload->is_object()) return std::nullopt;
    const json* value = member(*payload, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// One text member of the payload of the commerce's newest "commerce" record.
std::optional<std::string> newest_commerce_payload_text(const CloudClient& client,
                                                        std::string_view access_token,
                                                        std::string_view commerce_id, const char* key) {
    auto record = newest_commerce_record(client, access_token, commerce_id);
    if (!record) return std::nullopt;
    return payload_text(*record, key);
}

}  // namespace

std::optional<CommerceRecord> fetch_commerce_record(const CloudClient& client, std::string_view access_token,
                                                    std::string_view commerce_id) {
    auto record = newest_commerce_record(client, access_token, commerce_id);
    if (!record) return std::nullopt;
    auto code = payload_text(*record, "join_code");
    if (!code) return std::nullopt;
    return CommerceRecord{std::move(*record), std::move(*code)};
}

std::optional<std::string> fetch_commerce_name(const CloudClient& client, std::string_view access_token,
                                               std::string_view commerce_id) {
    auto name = newest_commerce_payload_text(client, access_token, commerce_id, "name");
    if (!name || name->empty()) return std::nullopt;
    return name;
}

std::optional<std::string> fetch_commerce_join_code(const CloudClient& client, std::string_view access_token,
                                                    std::string_view commerce_id) {
    return newest_commerce_payload_text(client, access_token, commerce_id, "join_code");
}

// ===========================================================================
// Journal

sync::JournalPosition PulledPage::position(size_t i) const {
    // A record whose id is no text has no id to be ordered by: the journal
    // orders by reception time, then by id ascending, where a null id comes
    // last, after every record of its time that has one. The position after
    // it is its time alone, which a pull from there passes as a whole (a
    // record of that same time left behind is one the look-back finds).
    const bool by_time_alone = std::binary_search(without_id.begin(), without_id.end(), i);
    return {received_at[i].value_or(""), by_time_alone ? std::string() : ops[i].id};
}

PendingOp raw_op_to_pending(RawOp op) {
    return PendingOp{std::move(op.id),
                     std::move(op.commerce_id),
                     std::move(op.entity_type),
                     std::move(op.entity_id),
                     std::move(op.operation),
                     std::move(op.payload),
                     std::move(op.origin_device),
                     std::move(op.created_at),
                     std::move(op.server_received_at)};
}

std::string serialize_pending_op(const PendingOp& op) {
    std::string out = "{";
    auto field = [&](const char* key, const std::optional<std::string>& value, bool first = false) {
        if (!first) out.push_back(',');
        append_json_string(out, key);
        out.push_back(':');
        if (value) {
            append_json_string(out, *value);
        } else {
            out += "null";
        }
    };
    field("id", op.id, true);
    field("commerce_id", op.commerce_id);
    field("entity_type", op.entity_type);
    field("entity_id", op.entity_id);
    field("operation", op.operation);
    field("payload", op.payload);
    field("origin_device", op.origin_device);
    field("created_at", op.created_at);
    out.push_back('}');
    return out;
}

std::string serialize_push_ops(const std::vector<PendingOp>& ops) {
    json array = json::array();
    for (const auto& op : ops) {
        json o = json::object();
        o["id"] = op.id;
        o["commerce_id"] = op.commerce_id;
        o["entity_type"] = op.entity_type;
        o["entity_id"] = op.entity_id;
        o["operation"] = op.operation;
        o["payload"] = op.payload ? json(*op.payload) : json(nullptr);
        o["origin_device"] = op.origin_device ? json(*op.origin_device) : json(nullptr);
        o["created_at"] = op.created_at;
        array.push_back(std::move(o));
    }
    return dump_json(array);
}

std::string cursor_filter(std::string_view cursor) {
    auto bar = cursor.find('|');
    if (bar != std::string_view::npos && bar + 1 < cursor.size()) {
        std::string t = percent_encode_value(cursor.substr(0, bar));
        std::string id = percent_encode_value(cursor.substr(bar + 1));
        return "or=(server_received_at.gt." + t + ",and(server_received_at.eq." + t + ",id.gt." + id + "))";
    }
    std::string_view time = bar != std::string_view::npos ? cursor.substr(0, bar) : cursor;
    return "server_received_at=gt." + percent_encode_value(time);
}

namespace {

constexpr std::string_view kJournalOrder = "&order=server_received_at.asc,id.asc";

std::string journal_url(const CloudClient& client, std::string_view commerce_id) {
    return client.config.url + "/rest/v1/sync_operations?commerce_id=eq." + percent_encode_value(commerce_id);
}

// One GET on the journal as the pull reads it.
struct JournalAnswer {
    std::string body;  // the answer, or what was read of it before the limit
    bool cut = false;  // the answer passed the read limit, or a time-out cut it (timed_out)
    bool timed_out = false;
    // A server error, or a time-out while the answer arrived: a smaller page
    // may go through. `failure` is the pull's failure text.
    bool failed = false;
    std::string failure;
};

CloudResult<JournalAnswer> read_journal(const CloudClient& client, std::string_view access_token,
                                        const std::string& url, size_t max_bytes) {
    auto answer =
        cloud_send(client, "GET", url, key_headers(client, KeyMode::User, access_token), std::nullopt, max_bytes);
    JournalAnswer out;
    if (answer.over_limit) {
        out.cut = true;
        out.body = std::move(answer.body);
        return out;
    }
    if (!answer.received) {
        if (!answer.timed_out_answering) return cloud_fail("pull du journal : " + answer.error);
        out.failure = "pull du journal : " + answer.error;
        if (is_success(answer.status) && !answer.body.empty()) {
            // What arrived before the time-out: its whole records are kept.
            out.cut = true;
            out.timed_out = true;
            out.body = std::move(answer.body);
            return out;
        }
        out.failed = true;
        return out;
    }
    if (answer.status >= 500 && answer.status <= 599) {
        out.failed = true;
        out.failure = "pull : " + status_text(answer.status) + " " + answer.body;
        return out;
    }
    if (!is_success(answer.status))
        return cloud_fail("pull : " + status_text(answer.status) + " " + answer.body);
    out.body = std::move(answer.body);
    return out;
}

// One GET on the journal: the answer's body, or the pull's failure texts.
CloudResult<std::string> get_journal(const CloudClient& client, std::string_view access_token,
                                     const std::string& url) {
    auto answer = read_journal(client, access_token, url, kMaxAnswerBody);
    if (!answer) return cloud_fail(answer.error());
    if (answer->failed || answer->timed_out) return cloud_fail(answer->failure);
    if (answer->cut)
        return cloud_fail("pull du journal : réponse de plus de " + std::to_string(kMaxAnswerBody) + " octets");
    return std::move(answer->body);
}

// The length of the records that the start of a journal page holds whole
// (the page's text cut at its read limit), up to the end of the last one;
// 0 when none is whole.
size_t whole_records_length(std::string_view text) {
    size_t i = text.find('[');
    if (i == std::string_view::npos) return 0;
    int depth = 1;
    bool in_string = false;
    bool escaped = false;
    size_t end = 0;
    for (++i; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
            if (depth == 1) end = i + 1;
            if (depth == 0) break;
        }
    }
    return end;
}

// Appends the records of a journal page of the commerce to `out`, in page
// order. A record set aside without a commerce that it names as a text is
// the commerce's: the journal gave it for the commerce's records alone.
void append_page(PulledPage& out, std::vector<JournalRecord>& page, std::string_view commerce_id) {
    out.ops.reserve(out.ops.size() + page.size());
    out.received_at.reserve(out.received_at.size() + page.size());
    for (auto& record : page) {
        if (record.op.unreadable && record.op.commerce_id.empty()) record.op.commerce_id = commerce_id;
        if (!record.id_read) out.without_id.push_back(out.ops.size());
        out.received_at.push_back(record.op.received_at);
        out.ops.push_back(std::move(record.op));
    }
}

// A position "time|id" (or a time alone) split in two, each part encoded.
std::pair<std::string, std::optional<std::string>> encoded_position(std::string_view cursor) {
    auto bar = cursor.find('|');
    if (bar != std::string_view::npos && bar + 1 < cursor.size())
        return {percent_encode_value(cursor.substr(0, bar)), percent_encode_value(cursor.substr(bar + 1))};
    return {percent_encode_value(bar != std::string_view::npos ? cursor.substr(0, bar) : cursor), std::nullopt};
}

// A page that the cloud failed to give.
PulledPage failed_page(std::string failure) {
    PulledPage page;
    page.cloud_failed = true;
    page.failure = std::move(failure);
    return page;
}

// The records read whole from an answer cut at its read limit (the text cut
// after the last of them and closed in place), appended to `out`, which
// comes back over_limit.
CloudStatus append_whole_records(PulledPage& out, std::string cut, std::string_view commerce_id) {
    out.over_limit = true;
    const size_t length = whole_records_length(cut);
    if (length == 0) return {};
    cut.resize(length);
    cut.push_back(']');
    auto whole = read_journal_page(cut);
    if (!whole) return cloud_fail("journal illisible : " + whole.error());
    out.bytes += length;
    append_page(out, *whole, commerce_id);
    return {};
}

// Appends the records of one journal answer to `out`: all of them, or those
// read whole before the read limit when the answer was cut there.
CloudStatus append_answer(PulledPage& out, JournalAnswer answer, std::string_view commerce_id) {
    if (answer.timed_out) {
        out.timed_out = true;
        out.failure = std::move(answer.failure);
    }
    if (answer.cut) return append_whole_records(out, std::move(answer.body), commerce_id);
    out.bytes += answer.body.size();
    auto page = read_journal_page(answer.body);
    answer.body = std::string();  // the text is no longer needed once read
    if (!page) return cloud_fail("journal illisible : " + page.error());
    append_page(out, *page, commerce_id);
    return {};
}

// The position after the page's last record, or none for an empty page.
std::optional<std::string> position_after(const PulledPage& page) {
    if (page.ops.empty()) return std::nullopt;
    std::string after = sync::format_position(page.position(page.ops.size() - 1));
    if (after.empty()) return std::nullopt;
    return after;
}

}  // namespace

CloudResult<PulledPage> pull_operations(const CloudClient& client, std::string_view access_token,
                                        std::string_view commerce_id, std::string_view cursor,
                                        uint32_t page_size, size_t max_bytes, std::string_view filter) {
    std::string url = journal_url(client, commerce_id) + "&" + cursor_filter(cursor);
    if (!filter.empty()) url.append("&").append(filter);
    url += std::string(kJournalOrder) + "&limit=" + std::to_string(page_size);
    auto answer = read_journal(client, access_token, url, max_bytes);
    if (!answer) return cloud_fail(answer.error());
    if (answer->failed) return failed_page(std::move(answer->failure));
    PulledPage out;
    if (auto read = append_answer(out, std::move(*answer), commerce_id); !read)
        return cloud_fail(read.error());
    out.next_cursor = position_after(out);
    return out;
}

namespace {

// The rows of a look-back page: read strictly; when the strict reader
// refuses them and they are a JSON array, each row is read alone, an id or a
// time of another JSON type than a text read as JournalStamp says, so that no
// record stops the look-back (its record, pulled whole, is set aside).
CloudResult<std::vector<JournalStamp>> read_stamps(std::string_view json_text) {
    auto rows = records::decode_cloud_list<JournalStamp>(json_text);
    if (rows) return rows;
    auto doc = records::decode_cloud_value(json_text);
    if (!doc || !doc->is_array()) return cloud_fail(std::move(rows.error()));
    std::vector<JournalStamp> stamps;
    stamps.reserve(doc->size());
    for (const json& row : *doc) {
        const json* id = nullptr;
        const json* time = nullptr;
        if (row.is_object()) {
            id = member(row, "id");
            time = member(row, "server_received_at");
        } else if (row.is_array()) {
            id = row.size() > 0 ? &row[0] : nullptr;
            time = row.size() > 1 ? &row[1] : nullptr;
        }
        JournalStamp stamp;
        stamp.id_read = id != nullptr && id->is_string();
        if (stamp.id_read) stamp.id = id->get<std::string>();
        if (time != nullptr && time->is_string()) stamp.server_received_at = time->get<std::string>();
        stamps.push_back(std::move(stamp));
    }
    return stamps;
}

}  // namespace

std::string window_filter(std::string_view after, std::string_view before) {
    auto [from_time, from_id] = encoded_position(after);
    auto [to_time, to_id] = encoded_position(before);
    std::string lower = from_id ? "or(server_received_at.gt." + from_time + ",and(server_received_at.eq." +
                                      from_time + ",id.gt." + *from_id + "))"
                                : "server_received_at.gt." + from_time;
    std::string upper = to_id ? "or(server_received_at.lt." + to_time + ",and(server_received_at.eq." + to_time +
                                    ",id.lt." + *to_id + "))"
                              : "server_received_at.lte." + to_time;
    return "and=(" + lower + "," + upper + ")";
}

CloudResult<std::vector<JournalStamp>> pull_stamps(const CloudClient& client, std::string_view access_token,
                                                   std::string_view commerce_id, std::string_view after,
                                                   std::string_view before, uint32_t page_size) {
    std::string url = client.config.url + "/rest/v1/sync_operations?select=id,server_received_at&commerce_id=eq." +
                      percent_encode_value(commerce_id) + "&" + window_filter(after, before) +
                      std::string(kJournalOrder) + "&limit=" + std::to_string(page_size);
    auto body = get_journal(client, access_token, url);
    if (!body) return cloud_fail(body.error());
    auto rows = read_stamps(*body);
    if (!rows) return cloud_fail("journal illisible : " + rows.error());
    return std::move(*rows);
}

CloudResult<std::optional<uint64_t>> count_window(const CloudClient& client, std::string_view access_token,
                                                  std::string_view commerce_id, std::string_view after,
                                                  std::string_view before) {
    std::string url = client.config.url + "/rest/v1/sync_operations?select=id&commerce_id=eq." +
                      percent_encode_value(commerce_id) + "&" + window_filter(after, before);
    HttpHeaders headers = key_headers(client, KeyMode::User, access_token);
    headers.emplace_back("Prefer", "count=exact");
    auto answer = cloud_send(client, "HEAD", url, headers, std::nullopt);
    if (!answer.received) return cloud_fail("pull du journal : " + answer.error);
    if (!is_success(answer.status))
        return cloud_fail("pull : " + status_text(answer.status) + " " + answer.body);
    // "0-24/3573" or "*/0": the total after the slash, when it is a number.
    for (const auto& [name, value] : answer.headers) {
        if (name != "content-range") continue;
        auto slash = value.rfind('/');
        if (slash == std::string::npos || slash + 1 >= value.size()) return std::optional<uint64_t>{};
        uint64_t total = 0;
        for (char c : std::string_view(value).substr(slash + 1)) {
            if (c < '0' || c > '9' || total > UINT64_MAX / 10 - 1) return std::optional<uint64_t>{};
            total = total * 10 + static_cast<uint64_t>(c - '0');
        }
        return std::optional<uint64_t>{total};
    }
    return std::optional<uint64_t>{};
}

namespace {

// One id of an in.(...) list: encoded, and quoted when the list would read
// one of its characters as its own.
std::string list_item(std::string_view id) {
    bool quote = id.empty() || id.find_first_of(",()\".\\: \t") != std::string_view::npos;
    if (!quote) return percent_encode_value(id);
    std::string escaped;
    for (char c : id) {
        if (c == '"' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return "%22" + percent_encode_value(escaped) + "%22";
}

// The URLs that ask for every listed id: `head`, as many quoted ids as the
// URL holds (one at least, whatever its length), then `tail`.
std::vector<std::string> id_list_urls(const std::string& head, const std::string& tail,
                                      const std::vector<std::string>& ids) {
    std::vector<std::string> urls;
    size_t next = 0;
    while (next < ids.size()) {
        std::string list;
        size_t taken = 0;
        while (next + taken < ids.size()) {
            std::string item = list_item(ids[next + taken]);
            size_t grown = head.size() + list.size() + (taken ? 1 : 0) + item.size() + tail.size();
            if (taken > 0 && grown > kMaxJournalUrl) break;
            if (taken) list.push_back(',');
            list += item;
            ++taken;
        }
        next += taken;
        urls.push_back(head + list + tail);
    }
    return urls;
}

}  // namespace

std::string id_list_filter(const std::vector<std::string>& ids) {
    std::string out = "id=in.(";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out.push_back(',');
        out += list_item(ids[i]);
    }
    out.push_back(')');
    return out;
}

CloudResult<PulledPage> fetch_operations(const CloudClient& client, std::string_view access_token,
                                         std::string_view commerce_id, const std::vector<std::string>& ids,
                                         size_t max_bytes) {
    PulledPage out;
    const std::string head = journal_url(client, commerce_id) + "&id=in.(";
    const std::string tail = ")" + std::string(kJournalOrder);
    for (const std::string& url : id_list_urls(head, tail, ids)) {
        auto answer = read_journal(client, access_token, url, max_bytes - out.bytes);
        if (!answer) return cloud_fail(answer.error());
        if (answer->failed) return failed_page(std::move(answer->failure));
        const bool cut = answer->cut;
        if (auto read = append_answer(out, std::move(*answer), commerce_id); !read)
            return cloud_fail(read.error());
        // The records after a cut are asked for again, fewer at a time.
        if (cut) return out;
    }
    out.next_cursor = position_after(out);
    return out;
}

CloudResult<std::set<std::string>> journal_entity_ids(const CloudClient& client, std::string_view entity_type,
                                                      const std::vector<std::string>& entity_ids,
                                                      std::string_view operation, std::string_view commerce_id) {
    std::set<std::string> known;
    std::string head = client.config.url + "/rest/v1/sync_operations?select=entity_id&entity_type=eq." +
                       percent_encode_value(entity_type);
    if (!operation.empty()) head += "&operation=eq." + percent_encode_value(operation);
    if (!commerce_id.empty()) head += "&commerce_id=eq." + percent_encode_value(commerce_id);
    head += "&entity_id=in.(";
    const HttpHeaders headers = key_headers(client, KeyMode::Service, "");
    for (const std::string& url : id_list_urls(head, ")", entity_ids)) {
        auto answer = get(client, url, headers);
        if (!answer.received) return cloud_fail("journal : " + answer.error);
        if (!is_success(answer.status)) return cloud_fail("journal : " + status_text(answer.status) + " " + answer.body);
        auto rows = records::decode_cloud_list<JournalEntity>(answer.body);
        if (!rows) return cloud_fail("journal illisible : " + rows.error());
        for (auto& row : *rows) known.insert(std::move(row.entity_id));
    }
    return known;
}

HttpAnswer send_sync_operations(const CloudClient& client, const std::vector<PendingOp>& ops,
                                std::string_view access_token) {
    std::string body = "[";
    for (size_t i = 0; i < ops.size(); ++i) {
        if (i) body.push_back(',');
        body += serialize_pending_op(ops[i]);
    }
    body.push_back(']');
    HttpHeaders headers = key_headers(client, KeyMode::ServiceIfConfigured, access_token);
    headers.emplace_back("Prefer", "return=minimal, resolution=ignore-duplicates");
    return post_json(client, client.config.url + "/rest/v1/sync_operations", std::move(headers), std::move(body));
}

CloudResult<std::vector<std::string>> upsert_sync_operations(const CloudClient& client,
                                                             const std::vector<PendingOp>& ops,
                                                             std::string_view access_token) {
    if (ops.empty()) return std::vector<std::string>{};
    auto answer = send_sync_operations(client, ops, access_token);
    if (!answer.received) return cloud_fail("push du journal : " + answer.error);
    if (!is_success(answer.status))
        return cloud_fail("push : " + status_text(answer.status) + " " + answer.body);
    std::vector<std::string> ids;
    ids.reserve(ops.size());
    for (const auto& op : ops) ids.push_back(op.id);
    return ids;
}

std::string split_brain_error(std::string_view local_ref, std::string_view relay,
                              std::string_view remote_ref) {
    return "SPLIT-BRAIN : ce poste est configuré sur le projet cloud « " + std::string(local_ref) +
           " », mais le relais " + std::string(relay) + " écrit dans « " + std::string(remote_ref) +
           " ». Synchronisation SUSPENDUE — les données partiraient dans une base que ce commerce ne lit "
           "pas. Vérifiez SUPABASE_URL du serveur et de l'installeur.";
}

// ===========================================================================
// Memberships

CloudResult<std::vector<std::string>> fetch_member_commerce_ids(const CloudClient& client,
                                                                std::string_view access_token) {
    auto answer = get(client, client.config.url + "/rest/v1/commerce_members?select=commerce_id",
                      key_headers(client, KeyMode::User, access_token));
    if (!answer.received) return cloud_fail("lecture des commerces : " + answer.error);
    if (!is_success(answer.status)) {
        return cloud_fail("commerces : " + status_text(answer.status) + " " + answer.body);
    }
    auto ids = read_member_rows(answer.body);
    if (!ids) return cloud_fail("commerces illisibles : " + ids.error());
    return ids;
}

std::optional<std::string> fetch_commerce_role(const CloudClient& client, std::string_view access_token,
                                               std::string_view commerce_id) {
    auto answer = get(client,
                      client.config.url + "/rest/v1/commerce_members?select=role&commerce_id=eq." +
                          percent_encode_value(commerce_id),
                      key_headers(client, KeyMode::User, access_token));
    if (!answer.received || !is_success(answer.status)) return std::nullopt;
    auto doc = records::decode_cloud_value(answer.body);
    if (!doc || !doc->is_array() || doc->empty()) return std::nullopt;
    const json& first = (*doc)[0];
    if (!first.is_object()) return std::nullopt;
    const json* role = member(first, "role");
    if (!role || !role->is_string()) return std::nullopt;
    return role->get<std::string>();
}

namespace {

// A POST whose success body is not read: transport label on no answer, status
// label with the status and body otherwise.
CloudStatus post_expect_success(const CloudClient& client, const std::string& url, HttpHeaders headers,
                                std::string body, std::string_view transport_label,
                                std::string_view status_label) {
    auto answer = post_json(client, url, std::move(headers), std::move(body));
    if (!answer.received) return cloud_fail(std::string(transport_label) + " : " + answer.error);
    if (!is_success(answer.status)) {
        return cloud_fail(std::string(status_label) + " : " + status_text(answer.status) + " " + answer.body);
    }
    return {};
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    for (const auto& v : list) {
        if (v == value) return true;
    }
    return false;
}

}  // namespace

CloudStatus invite_member_cloud(const CloudClient& client, std::string_view access_token,
                                std::string_view commerce_id, std::string_view email) {
    HttpHeaders headers = key_headers(client, KeyMode::User, access_token);
    headers.emplace_back("Prefer", "return=minimal, resolution=ignore-duplicates");
    return post_expect_success(client, client.config.url + "/rest/v1/invitations", std::move(headers),
                               json_body({{"commerce_id", commerce_id}, {"email", email}}),
                               "invitation cloud", "invitation");
}

CloudStatus revoke_member_access_cloud(const CloudClient& client, std::string_view access_token,
                                       std::string_view commerce_id, std::string_view email) {
    return post_expect_success(client, client.config.url + "/rest/v1/rpc/revoke_member_access",
                               key_headers(client, KeyMode::User, access_token),
                               json_body({{"p_commerce_id", commerce_id}, {"p_email", email}}),
                               "révocation cloud", "révocation");
}

CloudStatus push_commerce_member(const CloudClient& client, std::string_view access_token,
                                 std::string_view commerce_id) {
    if (client.config.service_role_key) return bootstrap_first_member(client, access_token, commerce_id);
    auto relay = env_value("TARVENO_SYNC_RELAY_URL");
    if (relay && !relay->empty()) {
        std::string base = *relay;
        while (!base.empty() && base.back() == '/') base.pop_back();
        return post_expect_success(
            client, base + "/api/commerce/rattacher", key_headers(client, KeyMode::Relay, access_token),
            json_body({{"commerce_id", commerce_id}}), "rattachement via relais", "rattachement via relais");
    }
    auto ids = fetch_member_commerce_ids(client, access_token);
    if (ids && contains(*ids, commerce_id)) return {};
    HttpHeaders headers = key_headers(client, KeyMode::User, access_token);
    headers.emplace_back("Prefer", "return=minimal, resolution=ignore-duplicates");
    return post_expect_success(client, client.config.url + "/rest/v1/commerce_members", std::move(headers),
                               json_body({{"commerce_id", commerce_id}}), "rattachement cloud",
                               "rattachement");
}

CloudStatus bootstrap_first_member(const CloudClient& client, std::string_view access_token,
                                   std::string_view commerce_id) {
    if (!client.config.service_role_key) return cloud_fail("rattachement privilégié : service_role absent");
    auto user = fetch_cloud_user(client, access_token);
    if (!user) return cloud_fail("rattachement : jeton invalide ou expiré");
    auto ids = fetch_member_commerce_ids(client, access_token);
    if (ids && contains(*ids, commerce_id)) return {};
    auto answer = post_json(client, client.config.url + "/rest/v1/rpc/bootstrap_premier_membre",
                            key_headers(client, KeyMode::Service, {}),
                            json_body({{"p_commerce", commerce_id}, {"p_user", user->id}}));
    if (!answer.received) return cloud_fail("rattachement cloud : " + answer.error);
    if (!is_success(answer.status)) {
        std::string detail = status_text(answer.status) + " " + answer.body;
        if (answer.status == 404 || answer.body.find("PGRST202") != std::string::npos ||
            answer.body.find("bootstrap_premier_membre") != std::string::npos) {
            return cloud_fail(
                "rattachement : la fonction bootstrap_premier_membre est absente du projet                   "
                "   "
                "Supabase. Exécutez `supabase_bootstrap_atomique.sql` (séquence n° 22) AVANT                 "
                "     "
                "de déployer cette version. Détail : " +
                detail);
        }
        return cloud_fail("rattachement : " + detail);
    }
    if (trim_unicode(answer.body) == "true") return {};
    return cloud_fail(
        "rattachement refusé : le commerce " + std::string(commerce_id) +
        " a déjà un membre.                  Rejoindre un commerce existant se fait par invitation, "
        "pas par rattachement.");
}

}  // namespace tarveno
