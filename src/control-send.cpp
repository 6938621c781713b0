// The sending side of the control channel: framing, the per-client output queue and its
// writes, and the error replies.
#include "control-send.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "json-stream.h"
#include "log.h"
#include "records.h"
#include "util.h"
#include "vpn.h"

namespace {

constexpr std::string_view FRAME_HEAD = "{ \"jsonrpc\": \"2.0\", ";
constexpr std::string_view FRAME_TAIL = "}\n";
static_assert(FRAME_HEAD.size() + FRAME_TAIL.size() == CONTROL_FRAME_LEN);

void control_write_callback(uv_write_t* req, int status) noexcept {
    auto* conn = static_cast<control_conn*>(req->data);
    if (status < 0)
        log_logf(LOG_LEVEL_DUMP, "control_write_callback: %s", util_error_text(status));
    conn->writing = 0;
    conn->gateway_writing = {};
    util_secure_clear(conn->wr_buf);
}

// The site a gateway message counts for: the tunnel's (0 for one whose site has gone, whose
// messages all share one count).
uint32_t site_key(const vpn* v) {
    return v->site != nullptr ? v->site->routing_id : 0;
}

// Gateway output of one site in one part of the client's output.
size_t site_bytes(const gateway_bytes& part, uint32_t key) {
    auto it = part.by_site.find(key);
    return it != part.by_site.end() ? it->second : 0;
}

bool gateway_admits(control_conn* conn, const vpn* v, size_t len) {
    size_t waiting = conn->gateway_queued.total + conn->gateway_writing.total;
    if (waiting + len <= CONTROL_GATEWAY_MAX)
        return true;
    const uint32_t key = site_key(v);
    size_t own = site_bytes(conn->gateway_queued, key) + site_bytes(conn->gateway_writing, key);
    if (own + len <= CONTROL_GATEWAY_TUNNEL_MIN)
        return true;
    // A gateway that sends faster than the client reads would repeat this for every message.
    log_logf_limited_for(v, LOG_LEVEL_WARN,
                         "[%s] Dropped a gateway message of %zu bytes for the client: %zu bytes of "
                         "gateway messages wait for it, %zu of them this site's",
                         v->name, len, waiting, own);
    return false;
}

// Frames the message straight into the client's queue. Its length is measured first, so that a
// message without room costs neither a copy nor a formatting of its text. v is the tunnel of a
// gateway's message, null for the service's own.
void queue_message(control_conn* conn, const vpn* v, const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0)
        return;
    const size_t body = static_cast<size_t>(n);
    const size_t len = FRAME_HEAD.size() + body + FRAME_TAIL.size();
    if (v != nullptr && !gateway_admits(conn, v, len))
        return;
    // The service's own messages are held to the cap without the gateway messages queued: those
    // have their bound, and a reply or a status never makes room for them.
    const size_t counted =
        conn->out_buf.size() -
        (v != nullptr ? 0 : std::min(conn->out_buf.size(), conn->gateway_queued.total));
    if (CONTROL_BUF_MAX - counted < len) {
        // A client that sends but never reads would repeat this for every request.
        log_logf_limited(LOG_LEVEL_WARN, "control_send: buffer overflow");
        return;
    }
    wiped_string& out = conn->out_buf;
    const size_t at = out.size();
    // Gateways and requests run this inside the event library's callbacks, where nothing may
    // throw: a queue that cannot grow drops the message as a full one does.
    try {
        out.append(len, '\0');
    } catch (const std::bad_alloc&) {
        log_logf_limited(LOG_LEVEL_WARN, "control_send: buffer overflow");
        return;
    }
    char* text = out.data() + at;
    std::memcpy(text, FRAME_HEAD.data(), FRAME_HEAD.size());
    // The body's terminating NUL lands where the tail goes.
    std::vsnprintf(text + FRAME_HEAD.size(), body + 1, format, args);
    std::memcpy(text + FRAME_HEAD.size() + body, FRAME_TAIL.data(), FRAME_TAIL.size());
    if (v != nullptr) {
        conn->gateway_queued.total += len;
        conn->gateway_queued.by_site[site_key(v)] += len;
    }
    // The method comes first in every notification: only the head is looked at, whatever the
    // length of the text.
    std::string_view head(text, std::min<size_t>(len, 64));
    bool quiet = head.find("\"method\": \"server-stats\"") != std::string_view::npos ||
                 head.find("\"method\": \"hello\"") != std::string_view::npos;
    int level = quiet ? LOG_LEVEL_DEBUG : LOG_LEVEL_INFO;
    // The line keeps a prefix of a long text; formatting more of it would be work for nothing.
    const size_t shown = std::min(len - 1, LOG_LINE_MAX);
    if (v == nullptr) {
        log_logf(level, "Sending reply to client <%.*s>", static_cast<int>(shown), text);
        return;
    }
    if (log_get_level() < level)
        return;
    // A gateway's message can carry tokens (the answer to a login): its line shows it through
    // the masker of requests. The masker decides on what comes before a value, so the prefix
    // that is shown is masked as the whole text would be.
    json_masked masked = json_mask_request(std::string_view(text, shown));
    scope_guard wipe([&] { util_secure_clear(masked.text); });
    log_logf_burst_for(v, LOG_GATEWAY_BURST, level, "Sending reply to client <%.*s>",
                       static_cast<int>(std::min(masked.text.size(), LOG_LINE_MAX)),
                       masked.text.c_str());
}

} // namespace

void control_send(control_conn* conn, const char* format, ...) {
    va_list args;
    va_start(args, format);
    queue_message(conn, nullptr, format, args);
    va_end(args);
}

void control_send_gateway(control_conn* conn, const vpn* v, const char* format, ...) {
    va_list args;
    va_start(args, format);
    queue_message(conn, v, format, args);
    va_end(args);
}

bool control_gateway_room(control_conn* conn, const vpn* v, size_t body_len) {
    return gateway_admits(conn, v, FRAME_HEAD.size() + body_len + FRAME_TAIL.size());
}

void control_write_queued(control_conn* conn) {
    if (conn->writing || conn->out_buf.empty())
        return;
    conn->wr_buf.swap(conn->out_buf);
    conn->out_buf.clear();
    conn->gateway_writing = std::move(conn->gateway_queued);
    conn->gateway_queued = {};
    uv_buf_t buf = uv_buf_init(conn->wr_buf.data(), static_cast<unsigned>(conn->wr_buf.size()));
    int rc = uv_write(&conn->wr_req, conn->stream, &buf, 1, control_write_callback);
    if (rc != 0) {
        log_logf(LOG_LEVEL_WARN, "failed to write to control channel, %s", util_error_text(rc));
        util_secure_clear(conn->wr_buf);
        conn->gateway_writing = {};
        return;
    }
    conn->writing = 1;
}

void control_send_error(control_conn* conn, int code, const char* message, const char* id) {
    control_send(conn, "\"error\": { \"code\": %d, \"message\": \"%s\" }, \"id\": %s", code,
                 json_escape(message).c_str(), id != nullptr ? id : "null");
}

void control_log_refusal(int code, const char* message) {
    log_logf(LOG_LEVEL_WARN, "Error when handling request: %s (%d)", message, code);
}

void control_refuse(control_conn* conn, int code, const char* message, const char* id) {
    control_log_refusal(code, message);
    control_send_error(conn, code, message, id);
}
