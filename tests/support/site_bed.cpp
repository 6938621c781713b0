/*
 * Supplies the in-process bed for site tests: a fake clock, seams that record random draws, name
 * look-ups and tunnel starts instead of touching the network, and a service record with one client
 * and one deployment holding the fixture certificates. SetUp installs seams and clock before
 * building records; TearDown closes, drains and frees, removing the seams last. tls_peer plays the
 * gateway side of a TLS 1.2 session, fed through the tunnel's memory buffers or through a socket
 * pair from attach_socketpair; the builders make control messages, compressed payloads and IP
 * packets to send through it.
 */
#include "site_bed.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "clock.h"
#include "control.h"
#include "fake_native.h"
#include "log.h"
#include "loop-device.h"
#include "util.h"
#include "vpn-internal.h"

namespace test {

namespace {

// Moves only through clock_set and clock_advance, so tests see time pass only when they say so.
uint64_t fake_now_ns = BED_EPOCH * 1000000000ull;

uint64_t fake_nanos() noexcept {
    return fake_now_ns;
}

} // namespace

void clock_set(uint64_t seconds) {
    fake_now_ns = seconds * 1000000000ull;
}
void clock_advance(uint64_t seconds) {
    fake_now_ns += seconds * 1000000000ull;
}
uint64_t clock_now() {
    return fake_now_ns / 1000000000ull;
}

// The seams reach the bed of the running test.
struct bed_seams {
    // Set by SetUp, cleared by TearDown; the static seams reach the running bed only through it,
    // so one bed is live at a time.
    static site_bed* current;

    static bool random(unsigned char* buf, size_t len) {
        site_bed* b = current;
        b->random_requests.push_back(len);
        if (b->random_fails)
            return false;
        uint64_t value = 0;
        if (!b->random_values.empty()) {
            value = b->random_values.front();
            b->random_values.pop_front();
        }
        // Only the first min(len, 8) bytes come from the queued value, in host byte order: a
        // 16-byte request keeps its last 8 bytes as they were; an empty queue gives zeros.
        std::memcpy(buf, &value, len < sizeof value ? len : sizeof value);
        return true;
    }
    static int resolve(uv_loop_t*, uv_getaddrinfo_t* req, uv_getaddrinfo_cb cb, const char* host,
                       const addrinfo* hints) {
        // Returning 0 reports the look-up started; it stays pending until complete_lookup or
        // fail_lookup answers the oldest one.
        current->lookups.push_back({req, cb, host, hints != nullptr ? hints->ai_family : -1});
        ++current->lookups_started;
        return 0;
    }
    static const char* start(vpn* v) {
        site_bed* b = current;
        if (b->real_start)
            return v->is_tcp ? vpn_tcp(v) : vpn_udp(v);
        char text[INET6_ADDRSTRLEN] = "";
        uint16_t port = 0;
        if (v->addr.ss_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(&v->addr);
            inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
            port = ntohs(sin->sin_port);
        } else {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&v->addr);
            inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
            port = ntohs(sin6->sin6_port);
        }
        b->starts.push_back({v, std::string(text) + "/" + std::to_string(port), v->host,
                             v->tcp_timeout_s, v->is_tcp != 0});
        if (b->start_error != nullptr)
            return b->start_error;
        // A transport without a socket: the TLS engine works on its memory buffers only.
        if (const char* err = vpn_ssl_setup(v, !v->is_tcp))
            return err;
        // The flags are replaced, not or-ed: after this start the tunnel holds VPN_FLAG_STARTED
        // alone.
        v->flags = VPN_FLAG_STARTED;
        SSL_set_connect_state(v->ssl.get());
        ssl_flush(v);
        return nullptr;
    }
};
site_bed* bed_seams::current = nullptr;

namespace {
constexpr site_connect_seams seams_table = {bed_seams::random, bed_seams::resolve,
                                            bed_seams::start};
} // namespace

void site_bed::SetUp() {
    // current is set before the seams are installed, since every seam call reads it.
    bed_seams::current = this;
    clock_set(BED_EPOCH);
    clock_set_source(fake_nanos);
    site_connect_set_seams(&seams_table);
    log_init(LOG_LEVEL_DUMP, dir.file("log").c_str(), 0);
    vpn_set_client_version(CORVALE_VERSION);
    lp = make_loop({.flags = LOOP_FLAG_DUMMY, .api = fake().api()});
    conn = add_conn(lp);
    dep = add_deployment(conn, "dep1");
    const cert_fixtures& c = certs();
    // Each object is up-referenced before the owning pointer takes it, so releasing the deployment
    // drops only that reference and the shared fixtures survive for later tests.
    X509_up_ref(c.client.cert.get());
    dep->client_cert.reset(c.client.cert.get());
    EVP_PKEY_up_ref(c.client.key.get());
    dep->client_key.reset(c.client.key.get());
    X509_up_ref(c.ca.cert());
    dep->ca_cert.reset(c.ca.cert());
}

void site_bed::TearDown() {
    // Tunnels close and deployments go before pending look-ups are failed; the full loop run then
    // lets closing handles finish, and uv_loop_close returns 0 only when no handle is left.
    vpn_close_all(lp);
    free_deployments(lp);
    // Look-ups still pending end as cancelled: their gateways are released by them.
    while (!lookups.empty())
        fail_lookup(UV_EAI_CANCELED);
    uv_run(lp->uv, UV_RUN_DEFAULT);
    EXPECT_EQ(vpn_free_closed(lp), 0u);
    loop_device_write_req_pool_free();
    EXPECT_EQ(uv_loop_close(uv_default_loop()), 0);
    free_loop(lp);
    site_connect_set_seams(nullptr);
    clock_set_source(nullptr);
    bed_seams::current = nullptr;
    log_destroy();
}

site* site_bed::add_site(const char* id, const char* ip4) {
    site* s = test::add_site(dep, id);
    if (ip4 != nullptr)
        s->ip4 = ip4;
    return s;
}

gateway* site_bed::add_gateway(site* s, const char* id, const char* host, uint32_t weight,
                               uint8_t protocol, uint16_t port) {
    gateway* gw = test::add_gateway(s, id, host, port, protocol);
    gw->weight = weight;
    return gw;
}

// Thousands become the group and the remainder the weight: 2500 gives group 2 with weight 500, 999
// gives group 0 with weight 999.
void site_bed::group_weights(site* s) {
    s->grouped = 1;
    for (gateway* gw : s->gateways) {
        gw->group = gw->weight / 1000;
        gw->weight %= 1000;
    }
}

void site_bed::complete_lookup(const std::vector<std::string>& addresses) {
    std::string error = test::complete_lookup(lookups, addresses);
    // A failure marks the test failed but returns only from this helper; the calling test goes on.
    ASSERT_TRUE(error.empty()) << error;
}

void site_bed::fail_lookup(int status) {
    std::string error = test::fail_lookup(lookups, status);
    ASSERT_TRUE(error.empty()) << error;
}

vpn* site_bed::make_tunnel(site* s) {
    site_check(s);
    return s->vpn;
}

std::string site_bed::log_text() const {
    log_flush();
    std::ifstream in(dir.file("log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t site_bed::log_count(const std::string& text) const {
    std::string log = log_text();
    size_t n = 0;
    // Matches may overlap, since each search resumes one character past the last hit: "aa" counts
    // 2 in "aaa".
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1))
        ++n;
    return n;
}

std::vector<std::string> site_bed::client_lines() {
    std::vector<std::string> lines;
    wiped_string& out = conn->out_buf;
    size_t start = 0;
    // Each complete line is taken without its newline; the buffer is then emptied whole, so text
    // after the last newline is dropped.
    for (size_t nl = out.find('\n'); nl != wiped_string::npos; nl = out.find('\n', start)) {
        lines.emplace_back(out.data() + start, nl - start);
        start = nl + 1;
    }
    out.clear();
    // Read by the client: gateway messages no longer wait for it.
    conn->gateway_queued = {};
    return lines;
}

void site_bed::turn() {
    // One turn: each tunnel flushes, ready loop callbacks run once without waiting, closed tunnels
    // are released, then the remaining ones check their timeouts.
    for (auto it = lp->vpns.begin(); it != lp->vpns.end();) {
        vpn* v = *it++;
        vpn_flush_maybe(v);
    }
    uv_run(lp->uv, UV_RUN_NOWAIT);
    (void)vpn_free_closed(lp);
    for (auto it = lp->vpns.begin(); it != lp->vpns.end();) {
        vpn* v = *it++;
        vpn_check_for_timeout(v);
    }
}

// --- TLS peer ------------------------------------------------------------------------------

int tls_peer::add_ext(SSL* ssl, unsigned, const unsigned char** out, size_t* outlen, int*, void*) {
    auto* peer = static_cast<tls_peer*>(SSL_get_app_data(ssl));
    // A negative ext66_length leaves the extension out of the server's answer; any other length, 0
    // included, sends those bytes.
    if (peer->opts_.ext66_length < 0)
        return 0;
    *out = peer->opts_.ext66;
    *outlen = static_cast<size_t>(peer->opts_.ext66_length);
    return 1;
}

int tls_peer::parse_ext(SSL* ssl, unsigned type, const unsigned char* in, size_t inlen, int*,
                        void*) {
    auto* peer = static_cast<tls_peer*>(SSL_get_app_data(ssl));
    (type == MAGIC_EXT_TYPE ? peer->client_ext66 : peer->client_ext67).assign(in, in + inlen);
    return 1;
}

int tls_peer::no_answer(SSL*, unsigned, const unsigned char**, size_t*, int*, void*) {
    // Returning 0 keeps extension 67 out of the answer, while parse_ext still records what the
    // client sent in it.
    return 0;
}

tls_peer::tls_peer(vpn* v, peer_options opts, int fd) : v_(v), fd_(fd), opts_(opts) {
    const cert_fixtures& c = certs();
    ctx_ = SSL_CTX_new(TLS_server_method());
    // Only TLS 1.2 with one cipher suite, and a client certificate chaining to the fixture CA is
    // demanded, so the tunnel's handshake is checked against exactly this.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "ECDHE-RSA-AES256-GCM-SHA384");
    SSL_CTX_use_certificate(ctx_, opts_.cert != nullptr ? opts_.cert : c.server.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, opts_.key != nullptr ? opts_.key : c.server.key.get());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), c.ca.cert());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_add_server_custom_ext(ctx_, MAGIC_EXT_TYPE, add_ext, nullptr, nullptr, parse_ext,
                                  nullptr);
    SSL_CTX_add_server_custom_ext(ctx_, 67, no_answer, nullptr, nullptr, parse_ext, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, this);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // Empty memory buffers then read as "retry" rather than end of stream, so the session waits
    // for more bytes instead of failing.
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    SSL_set_bio(ssl_, in, out);
    SSL_set_accept_state(ssl_);
}

tls_peer::~tls_peer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

bool tls_peer::pump() {
    std::vector<uint8_t> buf(65536);
    // Each round moves the tunnel's bytes into the peer, advances the handshake or reads records
    // into received_, hands the peer's output back and lets the tunnel act; at most 100 rounds.
    for (int round = 0; round < 100; ++round) {
        bool moved = false;
        // Socket mode runs the event loop so the tunnel's writes reach the socket; while stalled
        // is set nothing is read from it.
        if (fd_ >= 0) {
            (void)uv_run(uv_default_loop(), UV_RUN_NOWAIT);
            ssize_t n;
            while (!stalled && (n = ::read(fd_, buf.data(), buf.size())) > 0) {
                BIO_write(SSL_get_rbio(ssl_), buf.data(), static_cast<int>(n));
                moved = true;
            }
        } else if (v_->bio_out != nullptr && !(v_->flags & VPN_FLAG_CLOSED)) {
            int n;
            while ((n = BIO_read(v_->bio_out, buf.data(), static_cast<int>(buf.size()))) > 0) {
                BIO_write(SSL_get_rbio(ssl_), buf.data(), n);
                moved = true;
            }
        }
        // The per-thread error queue is shared with the tunnel's engine, so the peer's errors are
        // cleared around its calls.
        ERR_clear_error();
        if (!SSL_is_init_finished(ssl_)) {
            (void)SSL_do_handshake(ssl_);
        } else {
            int n;
            while ((n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()))) > 0)
                received_.emplace_back(buf.begin(), buf.begin() + n);
        }
        ERR_clear_error();
        int n;
        while ((n = BIO_read(SSL_get_wbio(ssl_), buf.data(), static_cast<int>(buf.size()))) > 0) {
            // In memory mode the peer's bytes enter the tunnel's read path directly, as if read
            // from a socket.
            if (fd_ >= 0)
                EXPECT_EQ(::write(fd_, buf.data(), static_cast<size_t>(n)), n);
            else
                ssl_read_callback(v_, n, buf.data());
            moved = true;
        }
        // The prepare step's share: the tunnel continues and checks the gateway.
        if (!(v_->flags & VPN_FLAG_CLOSED))
            vpn_flush_maybe(v_);
        if (fd_ >= 0) {
            (void)uv_run(uv_default_loop(), UV_RUN_NOWAIT);
            // Socket mode stops at the first idle round from the fifth on, giving the loop a few
            // passes to deliver writes still in flight.
            if (!moved && round > 3)
                break;
            continue;
        }
        if (!moved && (v_->bio_out == nullptr || BIO_ctrl_pending(v_->bio_out) == 0))
            break;
    }
    return SSL_is_init_finished(ssl_);
}

void tls_peer::send_record(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
}

void tls_peer::send_records(const std::vector<std::vector<uint8_t>>& records) {
    for (const auto& r : records)
        send_record(r);
}

std::vector<std::vector<uint8_t>> tls_peer::received() {
    std::vector<std::vector<uint8_t>> out;
    // Hands over the records so far and empties the list, so each call returns only what arrived
    // since the last.
    out.swap(received_);
    return out;
}

void tls_peer::close_notify() {
    (void)SSL_shutdown(ssl_);
}

int attach_socketpair(vpn* v) {
    int fds[2];
    // fds[0] becomes the tunnel's TCP handle and reads through the tunnel's own callbacks; fds[1]
    // goes to the caller, as tls_peer's descriptor.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_EQ(uv_tcp_init(v->loop->uv, &v->sock.tcp), 0);
    EXPECT_EQ(uv_tcp_open(&v->sock.tcp, fds[0]), 0);
    v->sock.handle.data = v;
    v->sock_attached = 1;
    ++v->handles_open;
    EXPECT_EQ(uv_read_start(&v->sock.stream, vpn_buf_alloc, tcp_read_callback), 0);
    return fds[1];
}

// --- Message builders --------------------------------------------------------------------------

std::vector<uint8_t> ctrl_msg(uint8_t subtype, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> m(4 + payload.size());
    // Four-byte header: 0xFA, the subtype, then the payload length big-endian; a 300-byte payload
    // gives 0x01, 0x2C.
    m[0] = 0xFA;
    m[1] = subtype;
    m[2] = static_cast<uint8_t>(payload.size() >> 8);
    m[3] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), m.begin() + 4);
    return m;
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data) {
    uLongf len = compressBound(static_cast<uLong>(data.size()));
    std::vector<uint8_t> out(len);
    EXPECT_EQ(compress(out.data(), &len, data.data(), static_cast<uLong>(data.size())), Z_OK);
    out.resize(len);
    return out;
}

std::vector<uint8_t> ipv4_packet(size_t n, uint8_t fill) {
    std::vector<uint8_t> p(n, fill);
    // IPv4 header: version 4 with a five-word header, total length n big-endian, protocol 17
    // (UDP); every other byte is fill.
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
    p[9] = 17;
    return p;
}

std::vector<uint8_t> ipv6_packet(size_t n, uint8_t fill) {
    std::vector<uint8_t> p(n, fill);
    // IPv6 header: version 6, payload length n less the 40-byte header, next header 17 (UDP);
    // addresses are fill.
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    p[4] = static_cast<uint8_t>((n - 40) >> 8);
    p[5] = static_cast<uint8_t>(n - 40);
    p[6] = 17;
    return p;
}

} // namespace test
