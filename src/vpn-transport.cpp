// Tunnel transports and their TLS set-up: TCP carrying TLS 1.2, UDP carrying DTLS 1.2, one TLS
// context and connection per tunnel with a single cipher suite, the deployment's CA as the only
// trust anchor, the version exchange in extension 66 and the SPA message in extension 67, memory
// BIOs with a datagram filter of our own for DTLS, alerts and the gateway-side close, and the
// gateway certificate diagnostics.
#include "vpn-internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include <netinet/udp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <spa.h>
#include <sys/socket.h>

#include "byte-order.h"
#include "clock.h"
#include "defs.h"
#include "ip.h"
#include "log.h"
#include "records.h"
#include "util.h"

namespace {

// The service's own version block in wire order, and its 11 bytes as sent.
magic_ext client_version = {1, 0, 0, 0, 0};
uint8_t client_version_wire[MAGIC_EXT_SIZE] = {1};

constexpr int UDP_BUFFER_SIZE = 131078; // twice the largest record
// A gateway that keeps up sends the datagrams of a TCP window in bursts: a receive buffer of
// twice the largest record overflows at a few hundred Mbit/s and the loss sets the pace.
constexpr int UDP_RECEIVE_BUFFER_SIZE = 4 << 20;
constexpr long DTLS_FILTER_MTU = 512;
// Datagrams queued for one send: at most this many bytes (and 64 datagrams).
constexpr size_t DGRAM_QUEUE_BYTES = 131072;
// UDP segmentation takes at most 64 segments and one IP packet's worth of bytes per message.
constexpr size_t GSO_SEGMENTS_MAX = 64;
constexpr size_t GSO_BYTES_MAX = 65000;
// Segments the path refused are tried again after this wait, doubled while the retry is refused
// too, up to the longest: a drop of the path's MTU passes (and a forged "fragmentation needed"
// must not cost the tunnel its segmentation for good).
constexpr uint8_t GSO_RETRY_FIRST_S = 4;
constexpr uint8_t GSO_RETRY_LONGEST_S = 64;

void stop_knocks(vpn* v) {
    if (v->spa_running) {
        spa_udp_stop(v->spa);
        v->spa_running = 0;
    }
}

// The DTLS socket's receive buffer. SO_RCVBUF is capped without a word at the system's limit
// (net.core.rmem_max, a few hundred KiB on a default system), which a burst of a fast gateway
// overflows; the service runs as root, and SO_RCVBUFFORCE is not capped. What the socket really
// got is logged, once.
void set_receive_buffer(vpn* v) {
    int fd = v->udp_fd.get();
    int size = UDP_RECEIVE_BUFFER_SIZE;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        log_logf(LOG_LEVEL_DEBUG, "[%s] SO_RCVBUFFORCE refused: %s", v->name, std::strerror(errno));
        size = UDP_RECEIVE_BUFFER_SIZE;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
            log_logf(LOG_LEVEL_WARN, "[%s] Failed to set RCVBUF", v->name);
    }
    // The kernel reports twice what it was asked for (the other half is its bookkeeping).
    int got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0)
        return;
    log_logf(got < 2 * UDP_RECEIVE_BUFFER_SIZE ? LOG_LEVEL_WARN : LOG_LEVEL_INFO,
             "[%s] DTLS receive buffer: %d bytes (asked for %d)", v->name, got / 2,
             UDP_RECEIVE_BUFFER_SIZE);
}

// --- TLS callbacks ---------------------------------------------------------------------------

int magic_ext_add_callback(SSL*, unsigned ext_type, const unsigned char** out, size_t* outlen, int*,
                           void*) noexcept {
    if (ext_type != MAGIC_EXT_TYPE)
        return 0;
    *out = client_version_wire;
    *outlen = sizeof client_version_wire;
    return 1;
}

int magic_ext_parse_callback(SSL* ssl, unsigned ext_type, const unsigned char* in, size_t inlen,
                             int* alert, void*) noexcept {
    auto* v = static_cast<vpn*>(SSL_get_app_data(ssl));
    if (ext_type != MAGIC_EXT_TYPE || v == nullptr)
        return 1;
    if (inlen == 0) {
        *alert = SSL_AD_DECODE_ERROR;
        return 0;
    }
    v->is_endpoint = 1;
    v->server_version = magic_ext{};
    v->server_version.protocol = in[0];
    if (inlen >= MAGIC_EXT_SIZE) {
        v->server_version.major = load_be16(in + 1);
        v->server_version.minor = load_be16(in + 3);
        v->server_version.patch = load_be16(in + 5);
        v->server_version.build = load_be32(in + 7);
    }
    return 1;
}

// Certificate problems never stop the handshake: the result is judged once it is complete.
int ssl_verify_callback(int, X509_STORE_CTX*) noexcept {
    return 1;
}

void vpn_info_callback(const SSL* ssl, int where, int value) noexcept {
    auto* v = static_cast<vpn*>(SSL_get_app_data(ssl));
    if (v == nullptr)
        return;
    // Each step of the handshake is reported as it ends, the state still naming the message it
    // wrote: a step of the certificate flight has sent its message.
    if (where & SSL_CB_LOOP) {
        OSSL_HANDSHAKE_STATE state = SSL_get_state(ssl);
        if (state == TLS_ST_CW_CERT || state == TLS_ST_CW_KEY_EXCH)
            v->cert_flight_sent = 1;
    }
    // Warnings read during the handshake (a name the gateway does not know, say) end nothing:
    // a later close that brings no alert of its own must not report them.
    if (where & SSL_CB_HANDSHAKE_DONE) {
        v->last_alert = 0;
        v->last_alert_read = 0;
    }
    if (!(where & SSL_CB_ALERT))
        return;
    log_logf(LOG_LEVEL_DUMP, "[%s] SSL3 alert %s:%s:%s\n", v->name,
             (where & SSL_CB_READ) ? "read" : "write", SSL_alert_type_string_long(value),
             SSL_alert_desc_string_long(value));
    if (where & SSL_CB_WRITE) {
        if ((value & 0xff) == SSL_AD_NO_RENEGOTIATION)
            vpn_renegotiation_refused(v);
        // A warning the service sends (the refusal) ends nothing: a later close by the gateway
        // has causes of its own.
        if ((value >> 8) == SSL3_AL_WARNING)
            return;
    }
    v->last_alert = value;
    v->last_alert_read = (where & SSL_CB_READ) ? 1 : 0;
}

// --- Datagram filter -----------------------------------------------------------------------

int filter_new(BIO* b) noexcept {
    BIO_set_init(b, 1);
    BIO_set_data(b, nullptr);
    BIO_clear_flags(b, ~0);
    return 1;
}

int filter_free(BIO* b) noexcept {
    if (b == nullptr)
        return 0;
    BIO_set_init(b, 0);
    BIO_clear_flags(b, ~0);
    return 1;
}

int filter_write(BIO* b, const char* data, int length) noexcept {
    BIO_clear_retry_flags(b);
    auto* v = static_cast<vpn*>(BIO_get_app_data(b));
    if (v == nullptr || (v->flags & VPN_FLAG_CLOSED) || !v->sock_attached ||
        uv_is_closing(&v->sock.handle) || !v->udp_fd || length < 0)
        return length;
    // Records of an established tunnel wait for the end of this turn of the loop; the handshake
    // and the close leave at once, after what waits.
    auto n = static_cast<size_t>(length);
    if (v->ssl && SSL_is_init_finished(v->ssl.get()) && !(v->flags & VPN_FLAG_CLOSING) &&
        n <= DGRAM_QUEUE_BYTES) {
        if (!v->dgram_out)
            v->dgram_out.reset(new uint8_t[DGRAM_QUEUE_BYTES]);
        if (v->dgram_count == std::size(v->dgram_len) || v->dgram_bytes + n > DGRAM_QUEUE_BYTES)
            vpn_send_datagrams(v);
        std::memcpy(v->dgram_out.get() + v->dgram_bytes, data, n);
        v->dgram_len[v->dgram_count++] = static_cast<uint16_t>(n);
        v->dgram_bytes += n;
        return length;
    }
    vpn_send_datagrams(v);
    socklen_t addr_len = v->addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ssize_t rc;
    do {
        rc = sendto(v->udp_fd.get(), data, n, MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&v->addr), addr_len);
    } while (rc < 0 && errno == EINTR);
    // A full socket buffer loses this datagram, as the network may; the connection goes on.
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS))
        return length;
    return rc < 0 ? -1 : static_cast<int>(rc);
}

long filter_ctrl(BIO*, int command, long, void*) noexcept {
    switch (command) {
    case BIO_CTRL_DGRAM_QUERY_MTU:
        return DTLS_FILTER_MTU;
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

BIO_METHOD* make_filter_methods() {
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_FILTER, "vpn dtls filter");
    if (m == nullptr)
        return nullptr;
    BIO_meth_set_write(m, filter_write);
    BIO_meth_set_ctrl(m, filter_ctrl);
    BIO_meth_set_create(m, filter_new);
    BIO_meth_set_destroy(m, filter_free);
    return m;
}

// --- Datagram source -------------------------------------------------------------------------

// The DTLS engine's input: the one datagram that ssl_read_callback holds, read straight from the
// socket's buffer. A read takes the datagram whole (a reader with less room loses the rest, as a
// datagram socket's reader does); without one it asks to be retried.
int source_read(BIO* b, char* out, int room) noexcept {
    BIO_clear_retry_flags(b);
    auto* v = static_cast<vpn*>(BIO_get_app_data(b));
    if (v == nullptr || v->dgram_in == nullptr || v->dgram_in_len == 0 || room <= 0) {
        BIO_set_retry_read(b);
        return -1;
    }
    size_t n = std::min(v->dgram_in_len, static_cast<size_t>(room));
    std::memcpy(out, v->dgram_in, n);
    v->dgram_in = nullptr;
    v->dgram_in_len = 0;
    return static_cast<int>(n);
}

long source_ctrl(BIO* b, int command, long, void*) noexcept {
    auto* v = static_cast<vpn*>(BIO_get_app_data(b));
    switch (command) {
    case BIO_CTRL_PENDING:
        return v != nullptr && v->dgram_in != nullptr ? static_cast<long>(v->dgram_in_len) : 0;
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

BIO_METHOD* make_source_methods() {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vpn dtls source");
    if (m == nullptr)
        return nullptr;
    BIO_meth_set_read(m, source_read);
    BIO_meth_set_ctrl(m, source_ctrl);
    BIO_meth_set_create(m, filter_new);
    BIO_meth_set_destroy(m, filter_free);
    return m;
}

// --- Event callbacks ---------------------------------------------------------------------------

void tcp_connected(uv_connect_t* req, int status) noexcept {
    auto* v = static_cast<vpn*>(req->data);
    if (status != 0)
        log_logf(LOG_LEVEL_WARN, "[%s] Failed to connect: %s", v->name, util_error_text(status));
    stop_knocks(v);
    if (status == 0 && !(v->flags & VPN_FLAG_CLOSING)) {
        int rc = uv_read_start(&v->sock.stream, vpn_buf_alloc, tcp_read_callback);
        if (rc == 0) {
            v->milestone = clock_now_nanos();
            v->tcp_connect_ms = static_cast<uint32_t>((v->milestone - v->connect_start) / 1000000);
            v->flags = VPN_FLAG_STARTED;
            SSL_set_connect_state(v->ssl.get());
            ssl_flush(v);
            return;
        }
        log_logf(LOG_LEVEL_WARN, "[%s] tcp_connected: uv_read_start fail, %s", v->name,
                 util_error_text(rc));
        status = rc;
    }
    if (status == 0)
        return;
    char reason[256];
    std::snprintf(reason, sizeof reason, "Failed to initiate TCP connection: %s",
                  util_error_text(status));
    vpn_set_site_code(v, ERROR_CODE_TIMEOUT);
    vpn_close(v, reason, false, true, true);
}

void tcp_connect_timer(uv_timer_t* t) noexcept {
    auto* v = static_cast<vpn*>(t->data);
    v->connect_req.data = v;
    int rc = uv_tcp_connect(&v->connect_req, &v->sock.tcp,
                            reinterpret_cast<const sockaddr*>(&v->addr), tcp_connected);
    if (rc == 0)
        return;
    log_logf(LOG_LEVEL_WARN, "[%s] uv_tcp_connect(%s): %d %s", v->name, v->addr_text, rc,
             util_error_text(rc));
    stop_knocks(v);
    vpn_close(v, "Failed to start TCP socket connect", false, true, true);
}

void tcp_timeout_timer(uv_timer_t* t) noexcept {
    auto* v = static_cast<vpn*>(t->data);
    if (v->flags & VPN_FLAG_STARTED)
        return;
    // Only this attempt's queue entry is dead: the same address gets its longer time-outs.
    v->dead_entry_only = 1;
    vpn_close(v, "TCP connect timeout", false, true, true);
}

struct alert_close {
    int description;
    const char* text;
    int code;
};

constexpr alert_close alert_closes[] = {
    {41, "Certificate error: client sent no certificate", ERROR_CODE_CLIENT_CERT},
    {42, "Certificate error: client sent bad certificate", ERROR_CODE_CLIENT_CERT},
    {43, "Certificate error: client sent unsupported certificate", ERROR_CODE_CLIENT_CERT},
    {44, "Certificate error: client sent revoked certificate", ERROR_CODE_CERT_REVOKED},
    {45, "Certificate error: client sent expired certificate", ERROR_CODE_CERT_EXPIRED},
    {46, "Certificate error: client sent unknown certificate", ERROR_CODE_CLIENT_CERT},
    {48, "Certificate error: client sent unknown CA", ERROR_CODE_CLIENT_CERT},
    {115, "Certificate error: client sent unknown identity", ERROR_CODE_CLIENT_CERT},
};

} // namespace

void vpn_set_client_version(const char* version) {
    uint16_t major = 0, minor = 0, patch = 0;
    uint32_t build = 0;
    (void)std::sscanf(version, "%hu.%hu.%hu-%u", &major, &minor, &patch, &build);
    client_version.major = htons(major);
    client_version.minor = htons(minor);
    client_version.patch = htons(patch);
    client_version.build = htonl(build);
    uint8_t* w = client_version_wire;
    w[0] = client_version.protocol;
    store_be16(w + 1, major);
    store_be16(w + 3, minor);
    store_be16(w + 5, patch);
    store_be32(w + 7, build);
}

const magic_ext& vpn_client_version() {
    return client_version;
}

const BIO_METHOD* vpn_dtls_bio_filter_methods() {
    static BIO_METHOD* methods = make_filter_methods();
    return methods;
}

const BIO_METHOD* vpn_dtls_bio_source_methods() {
    static BIO_METHOD* methods = make_source_methods();
    return methods;
}

namespace {

// After a retry, the first message whose segments are as large as the limit lifted shows that
// the path takes them again: the next refusal waits the shortest time.
void gso_note_sent(vpn* v, const mmsghdr* msgs, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const msghdr& h = msgs[i].msg_hdr;
        if (h.msg_controllen == 0)
            continue;
        uint16_t segment;
        std::memcpy(&segment, CMSG_DATA(CMSG_FIRSTHDR(&h)), sizeof segment);
        if (segment >= v->udp_gso_tried) {
            log_logf_limited_for(v, LOG_LEVEL_DEBUG, "[%s] UDP segments of %u bytes taken again",
                                 v->name, static_cast<unsigned>(segment));
            v->udp_gso_tried = 0;
            v->udp_gso_wait = 0;
            return;
        }
    }
}

} // namespace

void vpn_send_datagrams(vpn* v) {
    size_t count = v->dgram_count;
    if (count == 0)
        return;
    v->dgram_count = 0;
    v->dgram_bytes = 0;
    int fd = v->udp_fd.get();
    if ((v->flags & VPN_FLAG_CLOSED) || !v->sock_attached || uv_is_closing(&v->sock.handle) ||
        fd < 0)
        return;
    socklen_t addr_len = v->addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    mmsghdr msgs[std::size(v->dgram_len)];
    iovec iov[std::size(v->dgram_len)];
    alignas(cmsghdr) uint8_t control[std::size(v->dgram_len)][CMSG_SPACE(sizeof(uint16_t))];
    if (v->udp_gso_limit != 0 && clock_now_seconds() >= v->udp_gso_retry_at) {
        log_logf_limited_for(v, LOG_LEVEL_DEBUG, "[%s] UDP segments of %u bytes tried again",
                             v->name, static_cast<unsigned>(v->udp_gso_limit));
        v->udp_gso_tried = v->udp_gso_limit;
        v->udp_gso_limit = 0;
    }
    const bool gso = !v->udp_gso_refused;
    size_t k = 0;
    uint8_t* at = v->dgram_out.get();
    for (size_t i = 0; i < count;) {
        // A run: datagrams of the first one's size, the last of them possibly shorter.
        size_t size = v->dgram_len[i];
        size_t j = i + 1, bytes = size;
        const bool fits = v->udp_gso_limit == 0 || size < v->udp_gso_limit;
        while (gso && fits && j < count && j - i < GSO_SEGMENTS_MAX && v->dgram_len[j] <= size &&
               bytes + v->dgram_len[j] <= GSO_BYTES_MAX && v->dgram_len[j - 1] == size) {
            bytes += v->dgram_len[j];
            ++j;
        }
        mmsghdr& m = msgs[k];
        m = {};
        iov[k] = {at, bytes};
        m.msg_hdr.msg_name = &v->addr;
        m.msg_hdr.msg_namelen = addr_len;
        m.msg_hdr.msg_iov = &iov[k];
        m.msg_hdr.msg_iovlen = 1;
        if (j - i > 1) {
            m.msg_hdr.msg_control = control[k];
            m.msg_hdr.msg_controllen = sizeof control[k];
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            auto segment = static_cast<uint16_t>(size);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        at += bytes;
        ++k;
        i = j;
    }
    size_t done = 0;
    while (done < k) {
        int n = sendmmsg(fd, msgs + done, static_cast<unsigned>(k - done), MSG_DONTWAIT);
        if (n > 0) {
            if (v->udp_gso_tried != 0)
                gso_note_sent(v, msgs + done, static_cast<size_t>(n));
            done += static_cast<size_t>(n);
            continue;
        }
        int err = errno;
        if (err == EINTR)
            continue;
        mmsghdr& failed = msgs[done];
        if (failed.msg_hdr.msg_controllen == 0 || (err != EMSGSIZE && err != EINVAL && err != EIO &&
                                                   err != ENOPROTOOPT && err != EOPNOTSUPP))
            return; // a full socket buffer loses the rest, as the network may
        // Segments larger than the path takes (the kernel does not fragment them), or a socket
        // without UDP segmentation: this run goes one datagram at a time, and so do later runs
        // of its size for a while (or all of them for good).
        uint16_t segment;
        std::memcpy(&segment, CMSG_DATA(CMSG_FIRSTHDR(&failed.msg_hdr)), sizeof segment);
        if (err == EMSGSIZE || err == EINVAL) {
            // The first refusal, or the retry's: the wait doubles. A smaller size refused while
            // waiting restarts the same wait.
            if (v->udp_gso_wait == 0)
                v->udp_gso_wait = GSO_RETRY_FIRST_S;
            else if (v->udp_gso_tried != 0)
                v->udp_gso_wait = static_cast<uint8_t>(
                    std::min<unsigned>(v->udp_gso_wait * 2u, GSO_RETRY_LONGEST_S));
            v->udp_gso_tried = 0;
            v->udp_gso_limit = segment;
            v->udp_gso_retry_at = clock_now_seconds() + v->udp_gso_wait;
            log_logf_limited_for(v, LOG_LEVEL_INFO,
                                 "[%s] UDP segments of %u bytes refused (%s): tried again in %u s",
                                 v->name, static_cast<unsigned>(segment), std::strerror(err),
                                 static_cast<unsigned>(v->udp_gso_wait));
        } else {
            v->udp_gso_refused = 1;
            log_logf(LOG_LEVEL_DEBUG, "[%s] UDP segmentation refused: %s", v->name,
                     std::strerror(err));
        }
        const auto* d = static_cast<const uint8_t*>(failed.msg_hdr.msg_iov->iov_base);
        for (size_t left = failed.msg_hdr.msg_iov->iov_len; left > 0;) {
            size_t one = left < segment ? left : segment;
            (void)sendto(fd, d, one, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&v->addr),
                         addr_len);
            d += one;
            left -= one;
        }
        ++done;
    }
}

namespace {

// A TLS 1.2 (DTLS 1.2) client context with the one cipher suite and the version block in
// extension 66.
const char* new_context(vpn* v, bool dtls) {
    v->ssl_ctx.reset(SSL_CTX_new(dtls ? DTLS_client_method() : TLS_client_method()));
    SSL_CTX* ctx = v->ssl_ctx.get();
    if (ctx == nullptr)
        return "Failed to create SSL context";
    int version = dtls ? DTLS1_2_VERSION : TLS1_2_VERSION;
    if (SSL_CTX_set_min_proto_version(ctx, version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, version) != 1)
        return "Failed to create SSL context";
    (void)SSL_CTX_set1_sigalgs_list(ctx, "RSA+SHA512");
    if (SSL_CTX_set_cipher_list(ctx, "ECDHE-RSA-AES256-GCM-SHA384") != 1)
        return "Failed to set cipher list";
    if (SSL_CTX_add_client_custom_ext(ctx, MAGIC_EXT_TYPE, magic_ext_add_callback, nullptr, nullptr,
                                      magic_ext_parse_callback, nullptr) != 1)
        return "Failed to create SSL context";
    return nullptr;
}

// The SPA message in extension 67 of a TLS ClientHello.
const char* add_spa_extension(SSL_CTX* ctx) {
    // Without its slot the ClientHello would go out without the SPA message.
    if (spa_ssl_ex_data_index() < 0)
        return "Failed to set up SPA extension";
    if (SSL_CTX_add_client_custom_ext(ctx, SPA_TLS_EXTENSION_TYPE, spa_ext_add_cb, nullptr, nullptr,
                                      nullptr, nullptr) != 1)
        return "Failed to set up SPA extension";
    return nullptr;
}

const char* set_context_options(SSL_CTX* ctx) {
    // The gateway certificate is judged once, after the first handshake: a renegotiation, which
    // could bring another certificate, is refused (with a warning alert; the tunnel goes on).
    // Records are decrypted where they lie in the engine's read buffer (and DTLS's buffered
    // records): each is wiped once it was read, so the buffers go with no packet or gateway JSON
    // left in them.
    constexpr uint64_t options =
        SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CLEANSE_PLAINTEXT;
    SSL_CTX_set_options(ctx, options);
    if ((SSL_CTX_get_options(ctx) & options) != options)
        return "Failed to set options for TLS/DTLS";
    return nullptr;
}

// The client certificate (its subject logged) and its key.
const char* add_client_identity(const vpn* v, SSL_CTX* ctx) {
    std::string dn = cert_extract_name(v->client_cert.get(), false);
    if (!dn.empty())
        log_logf(LOG_LEVEL_INFO, "[%s] Client DN: %s", v->name, dn.c_str());
    if (v->client_cert == nullptr || SSL_CTX_use_certificate(ctx, v->client_cert.get()) != 1)
        return "Failed to add certificate";
    if (v->client_key == nullptr || SSL_CTX_use_PrivateKey(ctx, v->client_key.get()) != 1)
        return "Failed to add private key";
    if (SSL_CTX_check_private_key(ctx) != 1)
        return "Invalid private key";
    return nullptr;
}

void trust_deployment_ca(const vpn* v, SSL_CTX* ctx) {
    // The context starts with an empty store: the deployment's CA is the only trust anchor.
    if (v->ca_cert != nullptr)
        (void)X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), v->ca_cert.get());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, ssl_verify_callback);
    SSL_CTX_set_verify_depth(ctx, 2);
    SSL_CTX_set_read_ahead(ctx, 1);
}

const char* set_up_context(vpn* v, bool dtls) {
    if (const char* err = new_context(v, dtls))
        return err;
    v->is_endpoint = 0;
    v->cert_flight_sent = 0;
    SSL_CTX* ctx = v->ssl_ctx.get();
    if (v->spa != nullptr && !dtls) {
        if (const char* err = add_spa_extension(ctx))
            return err;
    }
    if (const char* err = set_context_options(ctx))
        return err;
    if (const char* err = add_client_identity(v, ctx))
        return err;
    trust_deployment_ca(v, ctx);
    return nullptr;
}

// The connection's input and output on memory buffers, in place of a socket.
const char* attach_bios(vpn* v, SSL* ssl, bool dtls) {
    // TLS reads a stream that the memory buffer holds across socket reads; DTLS reads each
    // datagram where the socket put it.
    bio_ptr in(BIO_new(dtls ? vpn_dtls_bio_source_methods() : BIO_s_mem()));
    if (!in)
        return "Failed to create BIO in object";
    if (dtls)
        BIO_set_app_data(in.get(), v);
    bio_ptr out(BIO_new(BIO_s_mem()));
    if (!out)
        return "Failed to create BIO out object";
    // An empty buffer reads as "retry", never as the end of the stream.
    if (!dtls)
        BIO_set_mem_eof_return(in.get(), -1);
    BIO_set_mem_eof_return(out.get(), -1);
    if (dtls) {
        bio_ptr filter(BIO_new(vpn_dtls_bio_filter_methods()));
        if (!filter)
            return "Failed to create BIO out object";
        BIO_set_app_data(filter.get(), v);
        BIO_push(filter.get(), out.release());
        out = std::move(filter);
    }
    v->bio_in = in.get();
    v->bio_out = out.get();
    SSL_set_bio(ssl, in.release(), out.release());
    return nullptr;
}

// The name (or else the address) that the gateway certificate must carry, and the name sent
// to the gateway.
const char* set_gateway_identity(const vpn* v, SSL* ssl) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (v->host[0] != '\0') {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl, v->host) != 1)
            return "Failed to create SSL object";
        log_logf(LOG_LEVEL_DEBUG, "[%s] Verification enabled for %s", v->name, v->host);
    } else {
        std::string text = ip_sockaddr_text(v->addr);
        if (!text.empty() && text.compare(0, 4, "127.") != 0 && text != "::1") {
            if (X509_VERIFY_PARAM_set1_ip_asc(param, text.c_str()) != 1)
                return "Failed to create SSL object";
            log_logf(LOG_LEVEL_DEBUG, "[%s] Verification enabled for %s", v->name, text.c_str());
        }
    }
    if (v->host[0] != '\0' && SSL_set_tlsext_host_name(ssl, v->host) != 1)
        return "Failed to create SSL object";
    return nullptr;
}

const char* set_up_connection(vpn* v, bool dtls) {
    v->ssl.reset(SSL_new(v->ssl_ctx.get()));
    SSL* ssl = v->ssl.get();
    if (ssl == nullptr)
        return "Failed to create SSL object";
    if (const char* err = attach_bios(v, ssl, dtls))
        return err;
    if (const char* err = set_gateway_identity(v, ssl))
        return err;
    SSL_set_app_data(ssl, v);
    if (v->spa != nullptr && SSL_set_ex_data(ssl, spa_ssl_ex_data_index(), v->spa) != 1)
        return "Failed to set up SPA extension";
    // Alerts are recorded in debugging mode too: they decide the close codes.
    SSL_set_info_callback(ssl, vpn_info_callback);
    return nullptr;
}

} // namespace

const char* vpn_ssl_setup(vpn* v, bool dtls) {
    ERR_clear_error();
    const char* err = set_up_context(v, dtls);
    if (err == nullptr) {
        // What the context's calls whose failure changes nothing left is not the connection's.
        ERR_clear_error();
        err = set_up_connection(v, dtls);
    }
    // The step that failed left the TLS library's reasons in its queue.
    if (err != nullptr)
        vpn_log_ssl_errors(v);
    ERR_clear_error();
    return err;
}

const char* vpn_tcp(vpn* v) {
    v->flags = 0;
    if (const char* err = vpn_ssl_setup(v, false))
        return err;
    int rc = uv_tcp_init(v->loop->uv, &v->sock.tcp);
    if (rc != 0) {
        log_logf(LOG_LEVEL_WARN, "[%s] uv_tcp_init: %d %s", v->name, rc, util_error_text(rc));
        return "Failed to init TCP socket";
    }
    v->sock.handle.data = v;
    v->sock_attached = 1;
    ++v->handles_open;
    v->connect_req.data = v;
    util_copy_text(v->addr_text, ip_sockaddr_text(v->addr).c_str());
    rc = uv_tcp_nodelay(&v->sock.tcp, 1);
    if (rc != 0)
        log_logf(LOG_LEVEL_WARN, "[%s] uv_tcp_nodelay: %d %s", v->name, rc, util_error_text(rc));
    if (v->spa != nullptr && spa_is_hybrid(v->spa)) {
        if (!spa_udp_start(v->spa, v->addr_text, false))
            return "Failed to init SPA-UDP socket";
        v->spa_running = 1;
    }
    uv_timer_start(&v->connect_timer, tcp_connect_timer, v->spa_running ? 300 : 0, 0);
    uv_timer_start(&v->tcp_timer, tcp_timeout_timer, static_cast<uint64_t>(v->tcp_timeout_s) * 1000,
                   0);
    return nullptr;
}

const char* vpn_udp(vpn* v) {
    v->flags = 0;
    if (const char* err = vpn_ssl_setup(v, true))
        return err;
    v->udp_fd.reset(socket(v->addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int rc = v->udp_fd ? uv_poll_init_socket(v->loop->uv, &v->sock.poll, v->udp_fd.get())
                       : uv_translate_sys_error(errno);
    if (rc != 0) {
        log_logf(LOG_LEVEL_WARN, "[%s] uv_udp_init_ex: %d %s", v->name, rc, util_error_text(rc));
        v->udp_fd.reset();
        return "Failed to init UDP socket";
    }
    v->sock.handle.data = v;
    v->sock_attached = 1;
    ++v->handles_open;
    int fd = v->udp_fd.get();
    int size = UDP_BUFFER_SIZE;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        log_logf(LOG_LEVEL_WARN, "[%s] Failed to set SNDBUF", v->name);
    set_receive_buffer(v);
    // A run of equal datagrams that the network's receive offload coalesced, or that a gateway's
    // segmentation sent at once, comes in one read; without it, one read per datagram.
    int on = 1;
    v->udp_gro = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0 ? 1 : 0;
    if (!v->udp_gro)
        log_logf(LOG_LEVEL_DEBUG, "[%s] UDP receive offload refused: %s", v->name,
                 std::strerror(errno));
    sockaddr_storage any{};
    any.ss_family = v->addr.ss_family;
    socklen_t any_len = any.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&any), any_len) != 0) {
        rc = uv_translate_sys_error(errno);
        log_logf(LOG_LEVEL_WARN, "[%s] uv_udp_bind: %d %s", v->name, rc, util_error_text(rc));
        return "Failed to bind UDP socket";
    }
    util_copy_text(v->addr_text, ip_sockaddr_text(v->addr).c_str());
    if (v->spa != nullptr && spa_is_hybrid(v->spa)) {
        if (!spa_udp_start(v->spa, v->addr_text, true))
            return "Failed to init SPA-UDP socket";
        v->spa_running = 1;
    }
    rc = uv_poll_start(&v->sock.poll, UV_READABLE, udp_read_callback);
    if (rc != 0) {
        log_logf(LOG_LEVEL_WARN, "[%s] uv_udp_recv_start: %d %s", v->name, rc, util_error_text(rc));
        stop_knocks(v);
        return "Failed to start UV read";
    }
    v->flags = VPN_FLAG_STARTED;
    SSL_set_connect_state(v->ssl.get());
    ssl_flush(v);
    return nullptr;
}

int vpn_gateway_close_reason(const vpn* v, char (&reason)[256]) {
    int description = v->last_alert & 0xff;
    const char* text = nullptr;
    int code = ERROR_CODE_GENERAL;
    if (description != 0) {
        text = SSL_alert_desc_string_long(v->last_alert);
        for (const alert_close& a : alert_closes) {
            if (a.description == description) {
                text = a.text;
                code = a.code;
            }
        }
    }
    std::snprintf(reason, sizeof reason, "Disconnected by gateway%s%s", text ? " - " : "",
                  text ? text : "");
    return code;
}

void vpn_gateway_closed(vpn* v, const char* what) {
    int description = v->last_alert & 0xff;
    char reason[256];
    int code = vpn_gateway_close_reason(v, reason);
    log_server_cert_info(v);
    log_logf(description == 0 ? LOG_LEVEL_INFO : LOG_LEVEL_WARN,
             "[%s] Connection closed: %s [%s] [%s]", v->name, what,
             SSL_alert_type_string_long(v->last_alert), SSL_alert_desc_string_long(v->last_alert));
    vpn_set_site_code(v, code);
    vpn_close(v, reason, false, true, true);
}

bool vpn_client_cert_refused(const vpn* v) {
    if (!v->last_alert_read)
        return false;
    int description = v->last_alert & 0xff;
    for (const alert_close& a : alert_closes)
        if (a.description == description)
            return true;
    return false;
}

std::string cert_extract_name(X509* cert, bool issuer) {
    if (cert == nullptr)
        return "";
    X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    if (name == nullptr) {
        log_logf(LOG_LEVEL_DEBUG, "cert_extract_name: X509_get_X_name() failed");
        return "";
    }
    bio_ptr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        log_logf(LOG_LEVEL_DEBUG, "cert_extract_name: BIO_new() failed");
        return "";
    }
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
    char line[1024] = "";
    int n = BIO_gets(bio.get(), line, sizeof line);
    if (n <= 0 || line[0] == '\0') {
        log_logf(LOG_LEVEL_DEBUG, "cert_extract_name: Extracting the DN failed");
        return "";
    }
    line[std::strcspn(line, "\r\n")] = '\0';
    return line;
}

std::string get_certificate_fingerprint(X509* cert) {
    unsigned char* der_raw = nullptr;
    int len = cert != nullptr ? i2d_X509(cert, &der_raw) : -1;
    ossl_bytes_ptr der(der_raw);
    if (len <= 0)
        return "*ERROR*";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    bool ok =
        EVP_Digest(der.get(), static_cast<size_t>(len), md, &mdlen, EVP_sha256(), nullptr) == 1;
    if (!ok)
        return "*ERROR*";
    std::string text;
    char pair[4];
    for (unsigned i = 0; i < mdlen; ++i) {
        std::snprintf(pair, sizeof pair, i + 1 < mdlen ? "%02x:" : "%02x", md[i]);
        text += pair;
    }
    return text;
}

void log_server_cert_info(vpn* v) {
    if (!v->ssl || (v->flags & VPN_FLAG_CONNECTED))
        return;
    x509_ptr cert(SSL_get1_peer_certificate(v->ssl.get()));
    if (!cert)
        return;
    std::string subject = cert_extract_name(cert.get(), false);
    std::string issuer = cert_extract_name(cert.get(), true);
    log_logf(LOG_LEVEL_INFO, "[%s] Server certificate DN: %s", v->name,
             subject.empty() ? "?" : subject.c_str());
    log_logf(LOG_LEVEL_INFO, "[%s] Server certificate issuer: %s", v->name,
             issuer.empty() ? "?" : issuer.c_str());
    if (issuer.find("Corvale") != std::string::npos) {
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(v->ssl.get());
        X509_NAME* wanted = X509_get_issuer_name(cert.get());
        for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
            X509* c = sk_X509_value(chain, i);
            if (X509_NAME_cmp(X509_get_subject_name(c), wanted) == 0) {
                log_logf(LOG_LEVEL_INFO, "[%s] Server CA fingerprint: %s", v->name,
                         get_certificate_fingerprint(c).c_str());
                log_logf(LOG_LEVEL_INFO, "[%s] Client CA fingerprint: %s", v->name,
                         get_certificate_fingerprint(v->ca_cert.get()).c_str());
                break;
            }
        }
    }
    general_names_ptr names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
        if (gn->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = "?";
            const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
            if (ip->length == 4)
                inet_ntop(AF_INET, ip->data, text, sizeof text);
            else if (ip->length == 16)
                inet_ntop(AF_INET6, ip->data, text, sizeof text);
            log_logf(LOG_LEVEL_INFO, "[%s] Server certificate SAN.IP: %s", v->name, text);
        } else if (gn->type == GEN_DNS) {
            unsigned char* utf8_raw = nullptr;
            int n = ASN1_STRING_to_UTF8(&utf8_raw, gn->d.dNSName);
            ossl_bytes_ptr utf8(utf8_raw);
            if (n >= 0)
                log_logf(LOG_LEVEL_INFO, "[%s] Server certificate SAN.DNS: %.*s", v->name, n,
                         reinterpret_cast<const char*>(utf8.get()));
        } else {
            log_logf(LOG_LEVEL_INFO, "[%s] Server certificate SAN: unknown", v->name);
        }
    }
}
