// What the service itself sends to a gateway: messages of its own (one control message, or
// FRAGMENT pieces when a message does not fit one), JSON-RPC text, and pings.
#include "vpn.h"

#include <cstring>
#include <vector>

#include "control.h"
#include "json-stream.h"
#include "log.h"
#include "loop.h"
#include "site.h"
#include "util.h"

namespace {

// Data bytes of one FRAGMENT piece at most, and at least (the receiver's rule: a piece whose
// length field is 10 or less is refused).
constexpr size_t FRAGMENT_PIECE_MAX = 65529;
constexpr size_t FRAGMENT_PIECE_MIN = 5;

} // namespace

bool vpn_send_payload(vpn* v, uint8_t subtype, uint8_t compression, const uint8_t* data,
                      size_t length) {
    if (length + 5 <= VPN_CTRL_MAX) {
        if (!v->is_tcp && length + 5 > VPN_RECORD_MAX)
            return false;
        std::vector<uint8_t> msg(length + 5);
        msg[0] = VPN_CTRL_MARKER;
        msg[1] = subtype;
        put_be16(&msg[2], length + 1);
        msg[4] = compression;
        if (length != 0)
            std::memcpy(&msg[5], data, length);
        return vpn_write(v, msg.data(), msg.size());
    }
    if (!v->is_tcp)
        return false;
    std::vector<uint8_t> piece(10 + FRAGMENT_PIECE_MAX);
    size_t remaining = length;
    while (remaining > 0) {
        size_t n = remaining < FRAGMENT_PIECE_MAX ? remaining : FRAGMENT_PIECE_MAX;
        // The last piece must not be shorter than the receiver accepts: shorten this one.
        if (remaining > n && remaining - n < FRAGMENT_PIECE_MIN)
            n = remaining - FRAGMENT_PIECE_MIN;
        piece[0] = VPN_CTRL_MARKER;
        piece[1] = VPN_SUBTYPE_FRAGMENT;
        put_be16(&piece[2], n + 6);
        piece[4] = subtype;
        piece[5] = compression;
        put_be32(&piece[6], remaining - n);
        std::memcpy(&piece[10], data + (length - remaining), n);
        if (!vpn_write(v, piece.data(), n + 10))
            return false;
        remaining -= n;
    }
    return true;
}

bool vpn_send_to(vpn* v, const char* text) {
    if (!(v->flags & VPN_FLAG_CONNECTED) || (v->flags & VPN_FLAG_CLOSING))
        return false;
    size_t n = std::strlen(text);
    if (!v->is_tcp && n + 5 > VPN_RECORD_MAX) {
        log_logf(LOG_LEVEL_ERROR, "[%s] Too large JSON message for DTLS: %lu / %d", v->name,
                 static_cast<unsigned long>(n), static_cast<int>(n));
        return false;
    }
    return vpn_send_payload(v, VPN_SUBTYPE_JSONRPC, 0, reinterpret_cast<const uint8_t*>(text), n);
}

bool vpn_inject_ping(vpn*, const char*, const char*, int) {
    return false;
}

void vpn_ping_answered(vpn* v) {
    v->ping_pending = 0;
    uv_timer_stop(&v->ping_timer);
    if (v->site == nullptr)
        return;
    deployment* dep = v->site->deployment;
    control_send(dep->conn,
                 "\"result\": { \"id\": \"%s\", \"site-id\": \"%s\", \"time\": %llu }, \"id\": %s",
                 json_escape(dep->id).c_str(), json_escape(v->site->id).c_str(),
                 static_cast<unsigned long long>((now_nanos() - v->ping_sent_at) / 1000),
                 v->ping_request_id);
}
