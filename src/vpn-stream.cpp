// The record stream of a tunnel: bytes from the socket into the TLS engine, the handshake and the
// gateway check after it, decrypted records split into IP packets for the tunnel device and
// control messages (reassembled when one spans several records), TLS output to the TCP socket
// with one write in flight, and packets into the tunnel, dropped while its output is past its
// high mark.
#include "vpn-internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/err.h>
#include <spa.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "byte-order.h"
#include "clock.h"
#include "device-tun.h"
#include "dns-rewrite.h"
#include "log.h"
#include "loop-device.h"
#include "site.h"
#include "util.h"

namespace {

// With more TLS output than this waiting, a TCP tunnel takes no more packets; it is paused until
// the output is down to the low mark.
constexpr size_t BACKLOG_HIGH = 1024000;
constexpr size_t BACKLOG_LOW = 65535;
// TLS output that may wait on a TCP tunnel before any further write into it. Packets stop at
// BACKLOG_HIGH, so beyond this only a gateway that stopped reading while it goes on sending
// (PINGs to answer) lets the output grow: such a gateway is dead.
constexpr size_t BACKLOG_MAX = 4 * BACKLOG_HIGH;
// The most one socket write takes: the output the close bound lets wait, with the records of
// a message written past it. What is left waits for the next write.
constexpr size_t SEND_MAX = BACKLOG_MAX + 2 * 65539;
// The send buffer's first size: one full record and its header, the most a write took before
// output was sent whole.
constexpr size_t SEND_MIN = 65539;
// Socket read buffers: one TCP read, or one slot of 64 KiB for each message the DTLS socket
// takes per system call: a datagram (a full record with its overhead is 16421 bytes), or a run
// of datagrams of one size that the kernel coalesced (at most 64 KiB), cut back into its
// datagrams here. One wake-up reads a few calls' worth, so that the other handles get their
// turn.
constexpr size_t TCP_READ_SIZE = 16384;
constexpr size_t UDP_MESSAGES_PER_READ = 8;
constexpr size_t UDP_SLOT_SIZE = 65536;
constexpr size_t UDP_READ_SIZE = UDP_SLOT_SIZE * UDP_MESSAGES_PER_READ;
constexpr int UDP_READS_PER_WAKEUP = 4;
// A handshake slower than this gets a longer READY time-out and heart-beat interval.
constexpr uint64_t SLOW_HANDSHAKE_MS = 1500;
// A DTLS record travels as one datagram, and a datagram larger than its path is cut into IP
// fragments, each of which costs the sender, the network and the gateway what a packet costs
// (and one lost fragment loses the record). The packets of a batch share a record only while it
// fits one datagram of a path of this MTU; the device's MTU leaves room for that, so that every
// packet fits one.
constexpr size_t DTLS_PATH_MTU = 1500;
constexpr size_t UDP_HEADER = 8;
// DTLS 1.2 with AES-256-GCM: the 13-byte record header, the 8-byte explicit nonce, the 16-byte
// tag.
constexpr size_t DTLS_RECORD_OVERHEAD = 37;
// A gateway may ask for a renegotiation now and then, and is refused each time; one that asks
// more than this often within the window is closed. Each refusal costs an alert written outside
// the output's bound and a log line.
constexpr uint8_t RENEGOTIATIONS_MAX = 3;
constexpr uint64_t RENEGOTIATION_WINDOW_S = 60;
// Handshakes in a row of one connection attempt that may fail before the gateway is
// authenticated: the last one's failure ends the attempt with its reason and code.
constexpr unsigned HANDSHAKE_TRIES = 3;

} // namespace

void vpn_log_ssl_errors(const vpn* v) {
    unsigned long e;
    char text[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, text, sizeof text);
        log_logf(LOG_LEVEL_WARN, "[%s] %s", v->name, text);
    }
}

namespace {

// SSL_get_error judges a result by the TLS library's error queue, which must be empty before the
// call. Emptying it clears every slot, which costs more than the record the call reads or
// writes, so an empty queue is left as it is.
void clear_ssl_errors() {
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

bool same_endpoint(const sockaddr* a, const sockaddr_storage& b) {
    if (a == nullptr || a->sa_family != b.ss_family)
        return false;
    if (a->sa_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
        return x->sin6_port == y->sin6_port &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

// DTLS 1.2 record header: type, version, epoch, sequence number (48 bits), length.
constexpr size_t DTLS_RECORD_HEADER = 13;
constexpr uint8_t DTLS_CONTENT_ALERT = 21;

// Whether a datagram holds an alert record in epoch 0, which travels in plaintext: anyone who
// knows the tunnel's port can send one from the gateway's address.
bool holds_plaintext_alert(const uint8_t* p, size_t n) {
    for (size_t at = 0; at + DTLS_RECORD_HEADER <= n;
         at += DTLS_RECORD_HEADER + load_be16(p + at + 11)) {
        if (p[at] == DTLS_CONTENT_ALERT && load_be16(p + at + 3) == 0)
            return true;
    }
    return false;
}

// A handshake that failed before the gateway was authenticated is started afresh (the rule in
// vpn.h): true when a fresh one took the tunnel's place. A forged record costs the attempt one
// handshake; a gateway that refuses the client on every one is heard on the last of these.
bool handshake_again(vpn* v, const char* reason) {
    site* s = v->site;
    if (s == nullptr || s->vpn != v || s->gateway == nullptr ||
        v->handshake_failures + 1u >= HANDSHAKE_TRIES)
        return false;
    log_logf(LOG_LEVEL_WARN,
             "[%s] [%s] Handshake failed before the gateway was authenticated (%s): starting a "
             "fresh one (%u of %u)",
             v->name, s->gateway->id.c_str(), reason, v->handshake_failures + 2u, HANDSHAKE_TRIES);
    return site_handshake_again(s, v);
}

void handshake_failed(vpn* v, int rc, int err) {
    vpn_log_ssl_errors(v);
    log_logf(LOG_LEVEL_DUMP, "vpn_handle_ssl_error, %d %d", rc, err);
    long result = SSL_get_verify_result(v->ssl.get());
    // A gateway that refuses the client certificate during the handshake closes as it does
    // after it: the alert gives reason and code.
    const bool refused = result < 2 && vpn_client_cert_refused(v);
    char reason[256];
    if (refused) {
        (void)vpn_gateway_close_reason(v, reason);
    } else if (result < 2) {
        std::snprintf(reason, sizeof reason, "TLS protocol error");
    } else {
        std::snprintf(reason, sizeof reason,
                      "Certificate error: server sent no valid certificate - %.127s",
                      X509_verify_cert_error_string(result));
    }
    if (handshake_again(v, reason))
        return;
    if (refused) {
        vpn_gateway_closed(v, "certificate refused in the handshake");
        return;
    }
    if (result >= 2) {
        log_server_cert_info(v);
        vpn_set_site_code(v, ERROR_CODE_SERVER_CERT);
    }
    vpn_close(v, reason, false, true, true);
}

// The gateway check, once, right after the handshake. False when it closed the tunnel.
bool check_gateway(vpn* v) {
    if (!v->is_endpoint) {
        vpn_close(v, "Not a VPN connection end-point", false, true, true);
        return false;
    }
    v->milestone = clock_now_nanos();
    SSL* ssl = v->ssl.get();
    X509* peer = SSL_get0_peer_certificate(ssl);
    long result = SSL_get_verify_result(ssl);
    if (peer == nullptr || result != X509_V_OK) {
        log_server_cert_info(v);
        vpn_set_site_code(v, ERROR_CODE_SERVER_CERT);
        char reason[256];
        std::snprintf(reason, sizeof reason,
                      "Certificate error: server sent no valid certificate - %.127s",
                      peer == nullptr ? "ok" : X509_verify_cert_error_string(result));
        vpn_close(v, reason, true, true, true);
        return false;
    }
    site* s = v->site;
    if (s == nullptr)
        return true;
    loop_device_mark_active(v->loop, clock_now_seconds());
    v->flags |= VPN_FLAG_CONNECTED;
    uint64_t handshake_ms = (v->milestone - v->connect_start) / 1000000;
    if (v->login_timeout != 0) {
        if (handshake_ms >= SLOW_HANDSHAKE_MS) {
            v->login_timeout += v->login_timeout * handshake_ms / 1000;
            log_logf(LOG_LEVEL_INFO,
                     "[%s] Slow connection detected, extending login timeout to %lds", v->name,
                     static_cast<long>(v->login_timeout));
            v->ping_interval = 10;
        }
        v->login_timeout += clock_now_seconds();
    }
    const magic_ext& sv = v->server_version;
    log_logf(LOG_LEVEL_INFO,
             "[%s] [%s] Connected, server version: %hu.%hu.%hu-%u, client version: %s (%u/%ums)",
             v->name, s->gateway != nullptr ? s->gateway->id.c_str() : "", sv.major, sv.minor,
             sv.patch, sv.build, CORVALE_VERSION, v->tcp_connect_ms,
             static_cast<unsigned>(handshake_ms));
    log_logf(LOG_LEVEL_DEBUG, "[%s] Cipher: %s", v->name, SSL_get_cipher_name(ssl));
    site_mark_connected(s, v);
    return !(v->flags & VPN_FLAG_CLOSING);
}

bool is_ping_reply(const vpn* v, const uint8_t* p, size_t c) {
    size_t icmp;
    if ((p[0] >> 4) == 4) {
        icmp = static_cast<size_t>(p[0] & 0x0f) * 4;
        if (icmp < 20 || c < icmp + 8 || p[9] != IPPROTO_ICMP || p[icmp] != 0)
            return false;
    } else {
        icmp = 40;
        if (c < icmp + 8 || p[6] != IPPROTO_ICMPV6 || p[icmp] != 129)
            return false;
    }
    uint16_t ident, seq;
    std::memcpy(&ident, p + icmp + 4, 2);
    std::memcpy(&seq, p + icmp + 6, 2);
    return ident == v->ping_counter && seq == v->ping_random;
}

void deliver_packet(vpn* v, const uint8_t* p, size_t c) {
    unsigned version = p[0] >> 4;
    if (c < 20 || (version != 4 && version != 6))
        return;
    if (v->ping_pending && is_ping_reply(v, p, c)) {
        vpn_ping_answered(v);
        return;
    }
    struct loop* lp = v->loop;
    if (loop_device_has_offloads(lp)) {
        // Straight from the record into the device's merge buffer: one copy, as below.
        dns_rewrite* filter = nullptr;
        if (!(lp->flags & LOOP_FLAG_MULTI_USER) && v->site != nullptr &&
            v->site->deployment != nullptr)
            filter = v->site->deployment->dns_rewrite;
        loop_device_write_merged(lp, p, c, filter);
        return;
    }
    if (v->rx_req == nullptr)
        v->rx_req = write_req_new(lp);
    write_req* req = v->rx_req;
    uint8_t* packet = req->buf + 4;
    std::memcpy(packet, p, c);
    if (!(lp->flags & LOOP_FLAG_MULTI_USER) && v->site != nullptr &&
        v->site->deployment != nullptr) {
        dns_rewrite* filter = v->site->deployment->dns_rewrite;
        if (dns_rewrite_reply(filter, packet, static_cast<uint16_t>(c)) == 1) {
            // The filter's own handshake with a DNS server: its answer goes into the tunnel.
            loop_device_send_dns_packet(lp, filter);
            return;
        }
    }
    if (!loop_device_is_open(lp))
        return;
    store_be32(req->buf, version == 4 ? TUN_FAMILY_INET : TUN_FAMILY_INET6);
    req->len = c + 4;
    v->rx_req = nullptr;
    loop_write_packet(lp, req);
}

// One piece of a control message spread over several full records.
void reassemble(vpn* v, const uint8_t* p, size_t c) {
    if (v->reasm_len + c >= sizeof v->reasm_buf) {
        log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Oversized control packet", v->name);
        OPENSSL_cleanse(v->reasm_buf, v->reasm_len);
        v->reassembling = 0;
        v->reasm_len = 0;
        return;
    }
    std::memcpy(v->reasm_buf + v->reasm_len, p, c);
    v->reasm_len += static_cast<uint32_t>(c);
    size_t total = static_cast<size_t>(load_be16(v->reasm_buf + 2)) + VPN_CTRL_HEADER;
    if (c == VPN_RECORD_MAX && v->reasm_len < total)
        return;
    size_t have = v->reasm_len;
    v->reassembling = 0;
    v->reasm_len = 0;
    // Bytes of the last record beyond the message are ignored; a message whose records ended
    // early is dropped.
    if (have >= total)
        vpn_handle_control_msg(v, v->reasm_buf, total, true);
    OPENSSL_cleanse(v->reasm_buf, have);
}

// False when the gateway asked for too many renegotiations and the tunnel was closed. The TLS
// engine answers the requests of one read inside the read, so this is looked at after it.
bool renegotiations_within_bound(vpn* v) {
    if (v->renegotiations_refused <= RENEGOTIATIONS_MAX)
        return true;
    vpn_close(v, "Too many renegotiation requests", true, true, true);
    return false;
}

} // namespace

void vpn_renegotiation_refused(vpn* v) {
    log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Refused a renegotiation asked for by the gateway",
                         v->name);
    uint64_t now = clock_now_seconds();
    if (v->renegotiations_refused == 0 || now < v->renegotiations_since ||
        now - v->renegotiations_since >= RENEGOTIATION_WINDOW_S) {
        v->renegotiations_since = now;
        v->renegotiations_refused = 0;
    }
    if (v->renegotiations_refused < UINT8_MAX)
        ++v->renegotiations_refused;
}

void vpn_parse_record(vpn* v, const uint8_t* data, size_t n) {
    size_t p = 0;
    while (p < n && !(v->flags & VPN_FLAG_CLOSING)) {
        const uint8_t* q = data + p;
        size_t r = n - p;
        size_t c = r;
        if (!v->reassembling && q[0] != VPN_CTRL_MARKER) {
            size_t len = 0;
            bool bad = true;
            if (r >= 20 && (q[0] >> 4) == 4) {
                len = load_be16(q + 2);
                bad = len == 0 || len > r;
            } else if (r >= 40 && (q[0] >> 4) == 6) {
                len = static_cast<size_t>(load_be16(q + 4)) + 40;
                bad = len > r;
            }
            if (bad) {
                log_logf_limited_for(v, LOG_LEVEL_WARN, "ssl_flush: bad packet@%d/%d, pktlen=%d",
                                     static_cast<int>(p), static_cast<int>(n),
                                     static_cast<int>(len));
                return;
            }
            c = len;
        }
        log_logf(LOG_LEVEL_DUMP, "ssl_flush: n=%d", static_cast<int>(c));
        if (v->reassembling) {
            reassemble(v, q, c);
        } else if (c < VPN_CTRL_HEADER) {
            // too short for anything
        } else if (q[0] == VPN_CTRL_MARKER) {
            if (c == VPN_RECORD_MAX && load_be16(q + 2) >= VPN_RECORD_MAX - 3) {
                std::memcpy(v->reasm_buf, q, c);
                v->reasm_len = static_cast<uint32_t>(c);
                v->reassembling = 1;
            } else {
                vpn_handle_control_msg(v, q, c, true);
            }
        } else {
            deliver_packet(v, q, c);
        }
        p += c;
    }
}

void ssl_flush(vpn* v) {
    SSL* ssl = v->ssl.get();
    if (ssl == nullptr)
        return;
    // A closing tunnel only writes what is pending: no handshake step, no check, no reads.
    if (v->flags & VPN_FLAG_CLOSING) {
        ssl_flush_bio(v);
        return;
    }
    if (!SSL_is_init_finished(ssl)) {
        log_logf(LOG_LEVEL_DUMP, "ssl_flush: Init not done.");
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl);
        if (rc <= 0) {
            int err = SSL_get_error(ssl, rc);
            if (err == SSL_ERROR_SSL) {
                handshake_failed(v, rc, err);
                return;
            }
            if (err != SSL_ERROR_WANT_READ)
                log_logf(LOG_LEVEL_DUMP, "vpn_handle_ssl_error, %d %d", rc, err);
        }
        ssl_flush_bio(v);
        return;
    }
    if (!(v->flags & VPN_FLAG_CONNECTED) && !check_gateway(v))
        return;
    size_t records = 0;
    while (!(v->flags & VPN_FLAG_CLOSING)) {
        clear_ssl_errors();
        int n = SSL_read(ssl, v->record_buf, sizeof v->record_buf);
        if (!renegotiations_within_bound(v))
            return;
        if (n <= 0) {
            int err = SSL_get_error(ssl, n);
            if (err == SSL_ERROR_WANT_READ)
                break;
            if (err == SSL_ERROR_ZERO_RETURN) {
                vpn_gateway_closed(v, "close notify");
                return;
            }
            if (err == SSL_ERROR_SSL) {
                vpn_log_ssl_errors(v);
                log_logf(LOG_LEVEL_DUMP, "vpn_handle_ssl_error, %d %d", n, err);
                vpn_gateway_closed(v, "TLS error");
                return;
            }
            log_logf(LOG_LEVEL_DUMP, "vpn_handle_ssl_error, %d %d", n, err);
            break;
        }
        ++records;
        v->bytes_in += static_cast<size_t>(n);
        vpn_parse_record(v, v->record_buf, static_cast<size_t>(n));
        // The record is plaintext of the tunnel: it goes once it has been taken.
        OPENSSL_cleanse(v->record_buf, static_cast<size_t>(n));
        // Nothing left in the engine or in its input: another read would only say so.
        if (!SSL_has_pending(ssl) && BIO_ctrl_pending(v->bio_in) == 0)
            break;
    }
    // Only bytes that decrypt to a record count as life of the connection.
    if (records != 0) {
        if (v->unacked != 0)
            log_logf(LOG_LEVEL_DUMP, "Resetting unacked heartbeats");
        v->last_activity = clock_now_seconds();
        v->unacked = 0;
    }
    ssl_flush_bio(v);
}

namespace {

// Output that waited for room in the socket has moved on: the gateway reads it.
void write_moved(vpn* v) {
    uint64_t now = clock_now_seconds();
    v->write_moved_at = now;
    v->last_activity = now;
    v->unacked = 0;
}

void write_tcp_callback(uv_write_t* req, int status) noexcept {
    auto* v = static_cast<vpn*>(req->data);
    if (status != 0)
        log_logf(LOG_LEVEL_TRACE, "write_tcp_callback: %s", util_error_text(status));
    else if (v->write_unsent > 0)
        write_moved(v);
    v->write_unsent = 0;
    v->writing = 0;
    if (v->flags & VPN_FLAG_CLOSE_AFTER_WRITE)
        vpn_close_socket(v);
}

// Room in the send buffer for want bytes. The buffer only grows, to what one write takes,
// so a steady stream costs no allocation; its old contents belong to no write any more.
bool send_buf_reserve(vpn* v, size_t want) {
    if (v->send_cap >= want)
        return true;
    size_t cap = std::max({want, 2 * v->send_cap, SEND_MIN});
    cap = std::min(cap, SEND_MAX);
    byte_buf grown(new (std::nothrow) uint8_t[cap]);
    if (!grown)
        return false;
    if (v->send_buf)
        OPENSSL_cleanse(v->send_buf.get(), v->send_cap);
    v->send_buf = std::move(grown);
    v->send_cap = cap;
    return true;
}

} // namespace

// All the output pending goes to the socket in one write, one write at a time: a burst of
// packets in one turn of the loop costs one system call, not one per 64 KiB.
void ssl_flush_bio(vpn* v) {
    if (!v->is_tcp || v->writing || v->bio_out == nullptr || !v->sock_attached ||
        uv_is_closing(&v->sock.handle))
        return;
    size_t pending = std::min(BIO_ctrl_pending(v->bio_out), SEND_MAX);
    if (pending == 0) {
        if ((v->flags & VPN_FLAG_FLUSH_CLOSE) && !(v->flags & VPN_FLAG_CLOSE_AFTER_WRITE))
            vpn_close_socket(v);
        return;
    }
    // Without room for all of it, what fits in the buffer goes now; without any buffer the
    // output waits, within the bounds of the back-pressure.
    if (!send_buf_reserve(v, pending))
        pending = v->send_cap;
    if (pending == 0)
        return;
    int n = BIO_read(v->bio_out, v->send_buf.get(), static_cast<int>(pending));
    if (n <= 0) {
        if ((v->flags & VPN_FLAG_FLUSH_CLOSE) && !(v->flags & VPN_FLAG_CLOSE_AFTER_WRITE))
            vpn_close_socket(v);
        return;
    }
    // The exempt output leaves before what was queued after it: no more of it waits than does
    // output at all.
    v->backlog_exempt = std::min(v->backlog_exempt, BIO_ctrl_pending(v->bio_out));
    log_logf(LOG_LEVEL_DUMP, "ssl_flush_bio, nr=%d", n);
    if (v->flags & VPN_FLAG_FLUSH_CLOSE)
        v->flags |= VPN_FLAG_CLOSE_AFTER_WRITE;
    uv_buf_t buf =
        uv_buf_init(reinterpret_cast<char*>(v->send_buf.get()), static_cast<unsigned>(n));
    v->wr_req.data = v;
    int rc = uv_write(&v->wr_req, &v->sock.stream, &buf, 1, write_tcp_callback);
    if (rc != 0) {
        log_logf(LOG_LEVEL_DEBUG, "ssl_flush_bio: failed to write, %s", util_error_text(rc));
        // The lost bytes leave the gateway a broken stream: the tunnel cannot go on.
        if (v->flags & VPN_FLAG_CLOSING)
            vpn_close_socket(v);
        else
            vpn_close(v, "Failed to write to gateway", false, true, true);
        return;
    }
    v->writing = 1;
    v->write_handed += static_cast<uint64_t>(n);
    v->write_unsent = uv_stream_get_write_queue_size(&v->sock.stream);
    if (v->tun_paused && BIO_ctrl_pending(v->bio_out) <= BACKLOG_LOW)
        v->tun_paused = 0;
}

void vpn_check_write_progress(vpn* v) {
    if (!v->is_tcp || !v->sock_attached || uv_is_closing(&v->sock.handle))
        return;
    uv_os_fd_t fd = -1;
    int held = 0;
    if (uv_fileno(&v->sock.handle, &fd) != 0 || ::ioctl(fd, TIOCOUTQ, &held) != 0 || held < 0)
        return;
    // The kernel's output queue holds what the gateway has not acknowledged yet: what left the
    // event library's queue and is no longer there has been acknowledged.
    size_t unsent = v->writing ? uv_stream_get_write_queue_size(&v->sock.stream) : 0;
    uint64_t outstanding = unsent + static_cast<uint64_t>(held);
    uint64_t acked = v->write_handed > outstanding ? v->write_handed - outstanding : 0;
    bool moved = acked > v->write_acked;
    v->write_acked = std::max(acked, v->write_acked);
    if (moved && (unsent > 0 || v->write_unsent > 0))
        write_moved(v);
    v->write_unsent = unsent;
}

int vpn_handle_ssl_error(vpn* v, int result) {
    int err = v->ssl ? SSL_get_error(v->ssl.get(), result) : SSL_ERROR_SSL;
    if (err == SSL_ERROR_WANT_READ) {
        ssl_flush_bio(v);
        return err;
    }
    if (err == SSL_ERROR_SSL)
        vpn_log_ssl_errors(v);
    log_logf(LOG_LEVEL_DUMP, "vpn_handle_ssl_error, %d %d", result, err);
    return err;
}

bool vpn_write(vpn* v, const uint8_t* data, size_t length, const char* what, bool continues) {
    SSL* ssl = v->ssl.get();
    if (ssl == nullptr || length > INT_MAX || (v->flags & VPN_FLAG_CLOSING))
        return false;
    if (v->is_tcp && !continues && v->bio_out != nullptr) {
        size_t pending = BIO_ctrl_pending(v->bio_out);
        if (pending - std::min(pending, v->backlog_exempt) > BACKLOG_MAX) {
            log_logf(LOG_LEVEL_WARN, "[%s] %zu bytes of output wait for the gateway", v->name,
                     pending);
            vpn_close(v, "Gateway stopped reading", false, true, true);
            return false;
        }
    }
    clear_ssl_errors();
    int rc = SSL_write(ssl, data, static_cast<int>(length));
    if (rc > 0 && static_cast<size_t>(rc) == length) {
        v->bytes_out += length;
        return true;
    }
    log_logf(LOG_LEVEL_TRACE, "%s: %d", what, rc);
    (void)vpn_handle_ssl_error(v, rc);
    // A write the engine did not take leaves the TCP stream in a state no later write can mend.
    // A DTLS record whose datagram could not be sent is dropped by the engine, as the network
    // may drop it: the tunnel goes on.
    if (v->is_tcp && SSL_is_init_finished(ssl))
        vpn_close(v, "TLS protocol error", false, true, true);
    return false;
}

namespace {

// The length of the IP packet at p by its own header, 0 when it does not fit the n bytes.
size_t packet_length(const uint8_t* p, size_t n) {
    size_t len = 0;
    if (n >= 20 && (p[0] >> 4) == 4)
        len = load_be16(p + 2);
    else if (n >= 40 && (p[0] >> 4) == 6)
        len = static_cast<size_t>(load_be16(p + 4)) + 40;
    return len <= n ? len : 0;
}

// One DTLS record of packets; a record holds at most one record's plaintext, a larger one is
// dropped.
void write_dtls_record(vpn* v, const uint8_t* data, size_t length) {
    if (length != 0 && length <= VPN_RECORD_MAX && !(v->flags & VPN_FLAG_CLOSING))
        (void)vpn_write(v, data, length);
}

// A batch over DTLS: as few records as there can be with each of them in one datagram of the
// path; a packet too large for that goes alone.
void send_dtls_batch(vpn* v, const uint8_t* data, size_t length) {
    const size_t ip_header = v->addr.ss_family == AF_INET6 ? 40 : 20;
    const size_t fit = DTLS_PATH_MTU - ip_header - UDP_HEADER - DTLS_RECORD_OVERHEAD;
    size_t start = 0;
    for (size_t at = 0; at < length;) {
        size_t len = packet_length(data + at, length - at);
        // The device's checks let no such batch through; the rest goes as it is.
        if (len == 0)
            break;
        if (at > start && at + len - start > fit) {
            write_dtls_record(v, data + start, at - start);
            start = at;
        }
        at += len;
    }
    write_dtls_record(v, data + start, length - start);
}

// The TCP output that the high mark applies to: what waits, less what the service handed back
// in one go itself (the stored states), which counts toward no bound of the gateway's reading.
size_t bounded_output(const vpn* v) {
    size_t pending = BIO_ctrl_pending(v->bio_out);
    return pending - std::min(pending, v->backlog_exempt);
}

// Packets that find the output past its high mark, counted and dropped.
void drop_packets(vpn* v, const uint8_t* data, size_t length) {
    // The packets of a batch lie back to back; what their headers do not tell counts as one.
    size_t at = 0;
    do {
        size_t len = packet_length(data + at, length - at);
        at = len != 0 ? at + len : length;
        ++v->backlog_drops;
    } while (at < length);
    log_logf_limited_for(v, LOG_LEVEL_INFO,
                         "[%s] Dropped packets: %zu bytes of output wait for the gateway (%llu "
                         "dropped in all)",
                         v->name, BIO_ctrl_pending(v->bio_out),
                         static_cast<unsigned long long>(v->backlog_drops));
}

} // namespace

size_t vpn_output_pending(const vpn* v) {
    return v->is_tcp && v->bio_out != nullptr ? BIO_ctrl_pending(v->bio_out) : 0;
}

void vpn_output_exempt(vpn* v, size_t before) {
    size_t pending = vpn_output_pending(v);
    if (pending > before)
        v->backlog_exempt += pending - before;
}

void vpn_send_packet(vpn* v, const uint8_t* data, uint16_t length) {
    constexpr uint32_t flowing = VPN_FLAG_READY | VPN_FLAG_RULES_IN_PLACE;
    if ((v->flags & flowing) != flowing || (v->flags & VPN_FLAG_CLOSING))
        return;
    if (!v->is_tcp) {
        send_dtls_batch(v, data, length);
        return;
    }
    // A tunnel whose gateway reads slowly holds back only its own packets: past the high mark
    // they are dropped, as a router drops what its queue toward a slow link cannot hold, and
    // their senders back off. The device goes on being read for the other tunnels.
    if (bounded_output(v) > BACKLOG_HIGH)
        drop_packets(v, data, length);
    else if (!vpn_write(v, data, length))
        return;
    if (!v->tun_paused && bounded_output(v) > BACKLOG_HIGH) {
        v->tun_paused = 1;
        v->paused_since = clock_now_seconds();
    }
}

void ssl_read_callback(vpn* v, ssize_t count, const uint8_t* data) {
    if (count < 0) {
        // Once closing, the end of the stream only ends a flush that is still waiting.
        if (v->flags & VPN_FLAG_CLOSING) {
            if (v->flags & VPN_FLAG_FLUSH_CLOSE)
                vpn_close_socket(v);
            return;
        }
        vpn_gateway_closed(v, util_error_text(static_cast<int>(count)));
        return;
    }
    if (count == 0 || (v->flags & VPN_FLAG_CLOSING) || v->bio_in == nullptr)
        return;
    if (BIO_method_type(v->bio_in) != BIO_TYPE_MEM) {
        // A gateway can only refuse the client certificate once it has it: an alert before
        // the certificate flight cannot be its verdict, and taken by the engine it would end
        // the handshake as one. Its datagram is dropped and the handshake goes on.
        if (!v->cert_flight_sent && !SSL_is_init_finished(v->ssl.get()) &&
            holds_plaintext_alert(data, static_cast<size_t>(count))) {
            log_logf_limited_for(v, LOG_LEVEL_WARN,
                                 "[%s] Dropped a plaintext alert before the client certificate",
                                 v->name);
            return;
        }
        // DTLS: the engine reads the datagram where it lies; what it leaves is gone with it.
        v->dgram_in = data;
        v->dgram_in_len = static_cast<size_t>(count);
        ssl_flush(v);
        v->dgram_in = nullptr;
        v->dgram_in_len = 0;
        return;
    }
    int taken = BIO_write(v->bio_in, data, static_cast<int>(count));
    if (taken != count)
        log_logf(LOG_LEVEL_WARN, "[%s] short BIO_write %d != %d", v->name, taken,
                 static_cast<int>(count));
    ssl_flush(v);
}

void vpn_buf_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf) noexcept {
    auto* v = static_cast<vpn*>(handle->data);
    if (v->rx_cap < TCP_READ_SIZE) {
        v->rx_buf.reset(new uint8_t[TCP_READ_SIZE]);
        v->rx_cap = TCP_READ_SIZE;
    }
    *buf =
        uv_buf_init(reinterpret_cast<char*>(v->rx_buf.get()), static_cast<unsigned>(TCP_READ_SIZE));
}

void tcp_read_callback(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf) noexcept {
    auto* v = static_cast<vpn*>(stream->data);
    log_logf(LOG_LEVEL_DUMP, "tcp_read_callback: %ld", static_cast<long>(count));
    ssl_read_callback(v, count, reinterpret_cast<const uint8_t*>(buf->base));
}

namespace {

// The segment size of a message whose datagrams the kernel coalesced; 0 for a single datagram.
size_t coalesced_segment(const msghdr& m) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            return size > 0 ? static_cast<size_t>(size) : 0;
        }
    }
    return 0;
}

// One message read from the DTLS socket: a datagram, or a run of them. False once the tunnel
// began closing.
bool take_message(vpn* v, const mmsghdr& m, const uint8_t* data) {
    size_t length = m.msg_len;
    log_logf(LOG_LEVEL_DUMP, "udp_read_callback: %ld", static_cast<long>(length));
    // An empty datagram says nothing; one from anyone but the gateway is not the tunnel's.
    if (length == 0 || !same_endpoint(static_cast<const sockaddr*>(m.msg_hdr.msg_name), v->addr))
        return true;
    if (m.msg_hdr.msg_flags & MSG_TRUNC) {
        log_logf_limited_for(v, LOG_LEVEL_WARN,
                             "[%s] Dropped a truncated datagram of more than %ld bytes", v->name,
                             static_cast<long>(length));
        return true;
    }
    // Control data cut short may have lost the segment size of a coalesced run, which could then
    // not be cut back into its datagrams: the message goes as a truncated one does.
    if (m.msg_hdr.msg_flags & MSG_CTRUNC) {
        log_logf_limited_for(
            v, LOG_LEVEL_WARN,
            "[%s] Dropped a datagram of %ld bytes whose control data was truncated", v->name,
            static_cast<long>(length));
        return true;
    }
    // The first datagram of the gateway ends the knocking.
    if (v->spa_running) {
        spa_udp_stop(v->spa);
        v->spa_running = 0;
    }
    size_t segment = coalesced_segment(m.msg_hdr);
    if (segment == 0)
        segment = length;
    for (size_t at = 0; at < length; at += segment) {
        ssl_read_callback(v, static_cast<ssize_t>(std::min(segment, length - at)), data + at);
        if (v->flags & VPN_FLAG_CLOSING)
            return false;
    }
    return true;
}

} // namespace

void udp_read_callback(uv_poll_t* poll, int status, int) noexcept {
    auto* v = static_cast<vpn*>(poll->data);
    if (status < 0) {
        log_logf(LOG_LEVEL_DUMP, "udp_read_callback: %ld", static_cast<long>(status));
        ssl_read_callback(v, status, nullptr);
        return;
    }
    if (v->rx_cap < UDP_READ_SIZE) {
        v->rx_buf.reset(new uint8_t[UDP_READ_SIZE]);
        v->rx_cap = UDP_READ_SIZE;
    }
    mmsghdr msgs[UDP_MESSAGES_PER_READ];
    iovec iov[UDP_MESSAGES_PER_READ];
    sockaddr_storage from[UDP_MESSAGES_PER_READ];
    alignas(cmsghdr) uint8_t control[UDP_MESSAGES_PER_READ][CMSG_SPACE(sizeof(int))];
    for (int round = 0; round < UDP_READS_PER_WAKEUP; ++round) {
        for (size_t i = 0; i < UDP_MESSAGES_PER_READ; ++i) {
            iov[i] = {v->rx_buf.get() + i * UDP_SLOT_SIZE, UDP_SLOT_SIZE};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        int n = recvmmsg(v->udp_fd.get(), msgs, UDP_MESSAGES_PER_READ, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
                return;
            // A failing socket is a gateway-side close, as a failing stream is.
            log_logf(LOG_LEVEL_DUMP, "udp_read_callback: %ld", static_cast<long>(-err));
            ssl_read_callback(v, uv_translate_sys_error(err), nullptr);
            return;
        }
        for (int i = 0; i < n; ++i)
            if (!take_message(v, msgs[i], static_cast<const uint8_t*>(iov[i].iov_base)))
                return;
        if (static_cast<size_t>(n) < UDP_MESSAGES_PER_READ)
            return;
    }
}
