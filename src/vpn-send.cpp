// What the service itself sends to a gateway: messages of its own (one control message, or
// FRAGMENT pieces when a message does not fit one), JSON-RPC text, and pings.
#include "vpn-internal.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <zlib.h>

#include "byte-order.h"
#include "clock.h"
#include "control-send.h"
#include "device-tun.h"
#include "in_checksum.h"
#include "json-stream.h"
#include "log.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "zlib-memory.h"

namespace {

// Data bytes of one FRAGMENT piece at most, and at least (the receiver's rule: a piece whose
// length field is 10 or less is refused).
constexpr size_t FRAGMENT_PIECE_MAX = 65529;
constexpr size_t FRAGMENT_PIECE_MIN = 5;
// A piece's 16-bit length field counts its data and 6 bytes of header.
static_assert(FRAGMENT_PIECE_MAX + 6 <= UINT16_MAX);
// A message's 16-bit length field counts its data and the compression byte.
static_assert(VPN_CTRL_MAX - VPN_CTRL_HEADER == UINT16_MAX);
// The 32-bit count of data bytes still to come: a message is a gateway's IP_STATES (one message)
// or a client's text, taken from a request no longer than the control channel's buffer and
// printed again without white space, which leaves it far below 4 GiB.
static_assert(CONTROL_BUF_MAX <= UINT32_MAX / 16);
// JSON texts up to this length are not worth compressing.
constexpr size_t COMPRESS_ABOVE = 100;
constexpr uint64_t PING_TIMEOUT_MS = 1000;
constexpr size_t ECHO4_HEADER = 28;
constexpr size_t ECHO6_HEADER = 48;
constexpr size_t IP_PACKET_MAX = 65535;

// Compresses in zlib format at the default level in one pass into out, whose size is zlib's
// bound for n bytes; returns the compressed size, or 0 when compression failed (logged).
size_t zlib_compress(const char* text, size_t n, wiped_bytes& out) {
    z_stream zs{};
    zlib_use_wiping_memory(&zs);
    if (n > UINT_MAX || out.size() > UINT_MAX || deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
        log_logf(LOG_LEVEL_WARN, "zlib compression setup failed");
        return 0;
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text));
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    size_t produced = out.size() - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        log_logf(LOG_LEVEL_WARN, "zlib compression failed");
        return 0;
    }
    log_logf(LOG_LEVEL_TRACE, "zlib compression: %u --> %d", static_cast<unsigned>(n),
             static_cast<int>(produced));
    return produced;
}

// The source of an echo request of the family, false when there is none. In multi-user mode it
// is the requesting client's own tunnel address: the clients share the device, and replies must
// find their way back to the client that asked.
bool ping_source(const vpn* v, bool six, uint8_t* out) {
    const struct loop* lp = v->loop;
    if ((lp->flags & LOOP_FLAG_MULTI_USER) && v->site != nullptr) {
        const control_conn* conn = v->site->deployment->conn;
        if (six) {
            static const uint8_t none[16] = {};
            std::memcpy(out, conn->client_ip6, 16);
            return std::memcmp(out, none, 16) != 0;
        }
        std::memcpy(out, &conn->client_ip4, 4);
        return conn->client_ip4 != 0;
    }
    if (six) {
        std::memcpy(out, lp->ip6, 16);
        return lp->has_ip6 != 0;
    }
    std::memcpy(out, &lp->ip4, 4);
    return lp->has_ip4 != 0;
}

// An ICMP or ICMPv6 echo request with `length` zero bytes of payload. The identifier and
// sequence fields take counter and random as they are stored (the reply is matched by the same
// bytes).
std::vector<uint8_t> echo_request(bool six, const uint8_t* src, const uint8_t* dst,
                                  uint16_t counter, uint16_t random, size_t length) {
    std::vector<uint8_t> p((six ? ECHO6_HEADER : ECHO4_HEADER) + length, 0);
    if (!six) {
        p[0] = 0x45;
        store_be16(&p[2], static_cast<uint16_t>(p.size()));
        p[6] = 0x40; // don't fragment
        p[8] = 64;
        p[9] = IPPROTO_ICMP;
        std::memcpy(&p[12], src, 4);
        std::memcpy(&p[16], dst, 4);
        store_be16(&p[10], in_checksum(p.data(), 20));
        p[20] = 8; // echo request
        std::memcpy(&p[24], &counter, 2);
        std::memcpy(&p[26], &random, 2);
        store_be16(&p[22], in_checksum(&p[20], p.size() - 20));
        return p;
    }
    p[0] = 0x60;
    store_be16(&p[4], static_cast<uint16_t>(8 + length));
    p[6] = IPPROTO_ICMPV6;
    p[7] = 64;
    std::memcpy(&p[8], src, 16);
    std::memcpy(&p[24], dst, 16);
    p[40] = 128; // echo request
    std::memcpy(&p[44], &counter, 2);
    std::memcpy(&p[46], &random, 2);
    store_be16(&p[42], in6_upper_checksum(p.data(), IPPROTO_ICMPV6, 8 + length));
    return p;
}

// Ends the pending ping and answers the client with the round-trip time ("-1": no reply).
void answer_ping(vpn* v, const std::string& time) {
    v->ping_pending = 0;
    uv_timer_stop(&v->ping_timer);
    if (v->site == nullptr)
        return;
    deployment* dep = v->site->deployment;
    control_send(dep->conn,
                 "\"result\": { \"id\": \"%s\", \"site-id\": \"%s\", \"time\": %s }, \"id\": %s",
                 json_escape(dep->id).c_str(), json_escape(v->site->id).c_str(), time.c_str(),
                 v->ping_request_id);
}

void vpn_ping_timeout(uv_timer_t* timer) noexcept {
    auto* v = static_cast<vpn*>(timer->data);
    uv_timer_stop(timer);
    if (v->ping_pending)
        answer_ping(v, "-1");
}

} // namespace

bool vpn_send_payload(vpn* v, uint8_t subtype, uint8_t compression, const uint8_t* data,
                      size_t length) {
    if (length + 5 <= VPN_CTRL_MAX) {
        if (!v->is_tcp && length + 5 > VPN_RECORD_MAX)
            return false;
        wiped_bytes msg(length + 5);
        uint8_t* m = msg.data();
        m[0] = VPN_CTRL_MARKER;
        m[1] = subtype;
        store_be16(&m[2], static_cast<uint16_t>(length + 1)); // length + 5 <= VPN_CTRL_MAX
        m[4] = compression;
        if (length != 0)
            std::memcpy(&m[5], data, length);
        return vpn_write(v, m, msg.size());
    }
    if (!v->is_tcp)
        return false;
    wiped_bytes buf(10 + FRAGMENT_PIECE_MAX);
    uint8_t* piece = buf.data();
    size_t remaining = length;
    while (remaining > 0) {
        size_t n = remaining < FRAGMENT_PIECE_MAX ? remaining : FRAGMENT_PIECE_MAX;
        // The last piece must not be shorter than the receiver accepts: shorten this one.
        if (remaining > n && remaining - n < FRAGMENT_PIECE_MIN)
            n = remaining - FRAGMENT_PIECE_MIN;
        piece[0] = VPN_CTRL_MARKER;
        piece[1] = VPN_SUBTYPE_FRAGMENT;
        store_be16(&piece[2], static_cast<uint16_t>(n + 6));
        piece[4] = subtype;
        piece[5] = compression;
        store_be32(&piece[6], static_cast<uint32_t>(remaining - n));
        std::memcpy(&piece[10], data + (length - remaining), n);
        if (!vpn_write(v, piece, n + 10, "SSL_write", remaining != length))
            return false;
        remaining -= n;
    }
    return true;
}

bool vpn_send_to(vpn* v, const char* text) {
    if (!(v->flags & VPN_FLAG_CONNECTED) || (v->flags & VPN_FLAG_CLOSING))
        return false;
    size_t n = std::strlen(text);
    const auto* data = reinterpret_cast<const uint8_t*>(text);
    size_t size = n;
    uint8_t compression = VPN_COMPRESSION_NONE;
    wiped_bytes packed(n > COMPRESS_ABOVE ? compressBound(static_cast<uLong>(n)) : 0);
    if (n > COMPRESS_ABOVE) {
        size_t c = zlib_compress(text, n, packed);
        if (c != 0 && c < n) {
            data = packed.data();
            size = c;
            compression = VPN_COMPRESSION_ZLIB;
        }
    }
    if (!v->is_tcp && size + 5 > VPN_RECORD_MAX) {
        log_logf(LOG_LEVEL_ERROR, "[%s] Too large JSON message for DTLS: %lu / %d", v->name,
                 static_cast<unsigned long>(n), static_cast<int>(size));
        return false;
    }
    return vpn_send_payload(v, VPN_SUBTYPE_JSONRPC, compression, data, size);
}

bool vpn_inject_ping(vpn* v, const char* request_id, const char* address, int length) {
    // A closing tunnel has closed its timer: a ping sent now would never be answered.
    if (v->ping_pending || (v->flags & VPN_FLAG_CLOSING))
        return false;
    bool six = std::strchr(address, ':') != nullptr;
    uint8_t src[16], dst[16];
    if (!ping_source(v, six, src)) {
        if (six)
            log_logf(LOG_LEVEL_WARN, "[%s] Tried to send ICMPv6 but interface has no IPv6 address",
                     v->name);
        else
            log_logf(LOG_LEVEL_WARN, "[%s] Tried to send ICMPv4 but interface has no IPv4 address",
                     v->name);
        return false;
    }
    size_t header = six ? ECHO6_HEADER : ECHO4_HEADER;
    if (length < 0 || static_cast<size_t>(length) > IP_PACKET_MAX - header) {
        log_logf(LOG_LEVEL_WARN, "[%s] Ping payload of %d bytes does not fit one packet", v->name,
                 length);
        return false;
    }
    if (inet_pton(six ? AF_INET6 : AF_INET, address, dst) != 1)
        return false;
    if (v->ping_random == 0 && RAND_bytes(reinterpret_cast<uint8_t*>(&v->ping_random), 2) != 1)
        v->ping_random = 0;
    v->ping_counter = htons(static_cast<uint16_t>(ntohs(v->ping_counter) + 1));
    std::vector<uint8_t> packet =
        echo_request(six, src, dst, v->ping_counter, v->ping_random, static_cast<size_t>(length));
    // Pending before the send: a write failure closes the tunnel, and the close answers the
    // pending ping.
    v->ping_pending = 1;
    util_copy_text(v->ping_request_id, request_id);
    v->ping_sent_at = clock_now_nanos();
    uv_timer_start(&v->ping_timer, vpn_ping_timeout, PING_TIMEOUT_MS, 0);
    // Whether the tunnel carries it is not looked at: a dropped request times out.
    vpn_send_packet(v, packet.data(), static_cast<uint16_t>(packet.size()));
    return true;
}

void vpn_ping_answered(vpn* v) {
    answer_ping(v, std::to_string((clock_now_nanos() - v->ping_sent_at) / 1000));
}

void vpn_ping_abandon(vpn* v) {
    if (v->ping_pending)
        answer_ping(v, "-1");
}
