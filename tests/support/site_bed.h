// An in-process bed for the tunnel and site code: a service record on the default event
// loop with the recording back end, one client connection and one deployment with the test
// certificates, and the seams that tests drive by hand: the clock, the random source, the name
// resolver and the start of a tunnel's transport. A TLS peer on memory buffers plays the
// gateway for tunnels that have no socket.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <uv.h>

#include "certs.h"
#include "daemon.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "vpn.h"

namespace test {

// The fake clock, in seconds (the service's clock counts far from 0, as the real one does).
inline constexpr uint64_t BED_EPOCH = 2000000000;
void clock_set(uint64_t seconds);
void clock_advance(uint64_t seconds);
[[nodiscard]] uint64_t clock_now();

class site_bed : public ::testing::Test {
protected:
    temp_dir dir;
    struct loop* lp = nullptr;
    control_conn* conn = nullptr;
    deployment* dep = nullptr;

    // Random draws: each request takes the next value (its low bytes), 0 when none is queued.
    std::deque<uint64_t> random_values;
    std::vector<size_t> random_requests; // bytes asked for, per draw
    bool random_fails = false;

    std::vector<pending_lookup> lookups; // look-ups started and not completed yet
    size_t lookups_started = 0;

    struct started {
        vpn* v;
        std::string addr; // "address/port"
        std::string host;
        uint16_t tcp_timeout;
        bool tcp;
    };
    std::vector<started> starts;
    // The error text the next transport starts return (null: they succeed without a socket).
    const char* start_error = nullptr;
    // Starts the real transport instead of recording.
    bool real_start = false;

    void SetUp() override;
    void TearDown() override;

    site* add_site(const char* id, const char* ip4 = "10.9.0.2");
    gateway* add_gateway(site* s, const char* id, const char* host, uint32_t weight = 1,
                         uint8_t protocol = GATEWAY_PROTO_TLS, uint16_t port = 443);
    // Groups weights as the deploy request does (every weight 1000 or more).
    static void group_weights(site* s);

    // Completes the oldest pending look-up with these address literals, or with a status.
    void complete_lookup(const std::vector<std::string>& addresses);
    void fail_lookup(int status);

    // A tunnel of the site to its current gateway, created as the connection start does,
    // with TLS set up on memory buffers (no socket).
    vpn* make_tunnel(site* s);

    // The log so far.
    [[nodiscard]] std::string log_text() const;
    [[nodiscard]] size_t log_count(const std::string& text) const;
    // Notifications queued for the client (and forgets them).
    [[nodiscard]] std::vector<std::string> client_lines();
    // One turn of the event loop's prepare step without waiting.
    void turn();

    friend struct bed_seams;
};

// The gateway's side of one tunnel on memory buffers: a TLS 1.2 server with the test gateway
// certificate that asks for and checks the client certificate.
struct peer_options {
    // Extension 66 answer: -1 none, else its length (0, 5 or 11 bytes of the block below).
    int ext66_length = 11;
    uint8_t ext66[11] = {4, 0, 5, 0, 1, 0, 0, 0, 0, 0, 7}; // protocol 4, 5.1.0-7
    X509* cert = nullptr;                                  // default: the fixtures' server
    EVP_PKEY* key = nullptr;
};

class tls_peer {
public:
    // With fd, the tunnel's bytes travel over that end of a socket pair instead of its memory
    // buffers (see attach_socketpair).
    explicit tls_peer(vpn* v, peer_options opts = {}, int fd = -1);
    ~tls_peer();
    tls_peer(const tls_peer&) = delete;
    tls_peer& operator=(const tls_peer&) = delete;

    // Moves bytes both ways until neither side has more to say; true when the handshake of
    // the peer is complete.
    bool pump();
    // Sends one record of application data (the next pump delivers it).
    void send_record(const std::vector<uint8_t>& bytes);
    void send_records(const std::vector<std::vector<uint8_t>>& records);
    // Application data the tunnel sent, record by record, since the last call.
    std::vector<std::vector<uint8_t>> received();
    // The client's extensions 66 (version block) and 67 (SPA message) as the peer saw them.
    std::vector<uint8_t> client_ext66;
    std::vector<uint8_t> client_ext67;
    // Sends a close_notify, or a fatal alert with this description.
    void close_notify();
    void fatal_alert(uint8_t description);
    SSL* ssl() { return ssl_; }
    // The peer stops reading its socket (its receive buffer fills up).
    bool stalled = false;

private:
    vpn* v_;
    int fd_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    peer_options opts_;
    std::vector<std::vector<uint8_t>> received_;
    static int add_ext(SSL*, unsigned, const unsigned char**, size_t*, int*, void*);
    static int parse_ext(SSL*, unsigned, const unsigned char*, size_t, int*, void*);
    static int no_answer(SSL*, unsigned, const unsigned char**, size_t*, int*, void*);
};

// Gives a socketless tunnel a TCP handle on one end of a socket pair, reading as a connected
// TCP tunnel does; returns the other end (non-blocking), which the caller closes.
int attach_socketpair(vpn* v);

// A control message: marker, subtype, big-endian payload length, payload.
[[nodiscard]] std::vector<uint8_t> ctrl_msg(uint8_t subtype, const std::vector<uint8_t>& payload);
// zlib-format compression of bytes.
[[nodiscard]] std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& data);
// An IPv4 packet of total length n (header of 20 bytes, protocol 17) or an IPv6 packet of n
// bytes (payload n - 40), filled with a marker byte.
[[nodiscard]] std::vector<uint8_t> ipv4_packet(size_t n, uint8_t fill = 0xAB);
[[nodiscard]] std::vector<uint8_t> ipv6_packet(size_t n, uint8_t fill = 0xCD);

} // namespace test
