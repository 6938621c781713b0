// The sending side of the control channel: framing, the per-client output queue and its
// writes, the error replies, and the "status" notification's text.
#include "control-send.h"

#include <algorithm>
#include <cstdarg>
#include <string>
#include <string_view>

#include "ip.h"
#include "json-stream.h"
#include "log.h"
#include "records.h"
#include "util.h"
#include "vpn.h"

namespace {

void control_write_callback(uv_write_t* req, int status) noexcept {
    auto* conn = static_cast<control_conn*>(req->data);
    if (status < 0)
        log_logf(LOG_LEVEL_DUMP, "control_write_callback: %s", uv_error_text(status));
    conn->writing = 0;
    secure_clear(conn->wr_buf);
}

} // namespace

void control_send(control_conn* conn, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string body = vformat(format, args);
    va_end(args);
    std::string text = "{ \"jsonrpc\": \"2.0\", " + body + "}\n";
    // The method comes first in every notification: only the head is looked at, whatever the
    // length of the text.
    std::string_view head = std::string_view(text).substr(0, 64);
    bool quiet = head.find("\"method\": \"server-stats\"") != std::string_view::npos ||
                 head.find("\"method\": \"hello\"") != std::string_view::npos;
    // The line keeps a prefix of a long text; formatting more of it would be work for nothing.
    log_logf(quiet ? LOG_LEVEL_DEBUG : LOG_LEVEL_INFO, "Sending reply to client <%.*s>",
             static_cast<int>(std::min(text.size() - 1, LOG_LINE_MAX)), text.c_str());
    if (CONTROL_BUF_MAX - conn->out_buf.size() < text.size()) {
        // A client that sends but never reads would repeat this for every request.
        log_logf_limited(LOG_LEVEL_WARN, "control_send: buffer overflow");
        return;
    }
    conn->out_buf += text;
}

void control_write_queued(control_conn* conn) {
    if (conn->writing || conn->out_buf.empty())
        return;
    conn->wr_buf.swap(conn->out_buf);
    conn->out_buf.clear();
    uv_buf_t buf = uv_buf_init(conn->wr_buf.data(), static_cast<unsigned>(conn->wr_buf.size()));
    int rc = uv_write(&conn->wr_req, conn->stream, &buf, 1, control_write_callback);
    if (rc != 0) {
        log_logf(LOG_LEVEL_WARN, "failed to write to control channel, %s", uv_error_text(rc));
        secure_clear(conn->wr_buf);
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

void control_send_status(deployment* dep, const char* error, bool brief) {
    if (dep == nullptr || dep->conn == nullptr)
        return;
    control_conn* conn = dep->conn;
    struct loop* lp = conn->loop;
    bool multi = (lp->flags & LOOP_FLAG_MULTI_USER) != 0;
    bool express = (lp->flags & LOOP_FLAG_EXPRESS_CONNECTOR) != 0;
    std::string body =
        "\"method\": \"status\", \"params\": { \"id\": \"" + json_escape(dep->id) + "\"";
    if (lp->has_ip4 && !brief)
        body += ", \"ip4\": \"" + ip_text(AF_INET, multi ? &conn->client_ip4 : &lp->ip4) + "\"";
    if (lp->has_ip6 && !brief)
        body += ", \"ip6\": \"" + ip_text(AF_INET6, multi ? conn->client_ip6 : lp->ip6) + "\"";
    if (error != nullptr)
        body += ", \"error\": \"" + json_escape(error) + "\"";
    body += ", \"sites\": {";
    if (!brief) {
        bool first = true;
        for (site* s : dep->sites) {
            if (express && s->parent != nullptr)
                continue;
            body += first ? "" : ",";
            first = false;
            body += " \"" + json_escape(s->id) + "\": {";
            site* shown = express && s->master != nullptr ? s->master : s;
            const char* status = "down";
            bool gw_written = false;
            if (shown->gateway != nullptr) {
                const std::string& gw_id = shown != s ? s->master_gw_id : shown->gateway->id;
                body += "\"gw-id\": \"" + json_escape(gw_id) + "\"";
                gw_written = true;
                vpn* v = shown->vpn;
                if (v != nullptr && (v->flags & VPN_FLAG_CONNECTED) &&
                    !(v->flags & VPN_FLAG_CLOSING)) {
                    body += ", \"host\": \"" + json_escape(shown->gateway->host) +
                            "\", \"ip\": \"" + sockaddr_text(shown->gateway->addr) + "\"";
                    if (v->server_version.protocol != 0)
                        body += ", \"protocol-version\": " +
                                std::to_string(static_cast<unsigned>(v->server_version.protocol));
                    shown->reason.clear();
                    shown->code = 0;
                    status = (v->flags & VPN_FLAG_READY) ? "up" : "connected";
                }
            }
            body += std::string(gw_written ? "," : "") + " \"status\": \"" + status + "\"";
            if (!shown->reason.empty())
                body += ", \"error\": \"" + json_escape(shown->reason) +
                        "\", \"code\": " + std::to_string(static_cast<int>(shown->code));
            body += "}";
        }
    }
    body += "} }";
    if (body == conn->last_status)
        return;
    conn->last_status = body;
    control_send(conn, "%s", body.c_str());
}
