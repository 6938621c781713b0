// A DTLS tunnel over real UDP sockets on loopback, against a DTLS peer in the test: the
// datagram filter, full-size records both ways, and datagrams from anywhere but the gateway.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device-tun.h"
#include "site_bed.h"
#include "vpn-internal.h"
#include "zlib_text.h"

namespace {

using test::clock_advance;
using test::ctrl_msg;

class dtls_peer {
public:
    dtls_peer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        socklen_t len = sizeof sin;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        const test::cert_fixtures& c = test::certs();
        ctx_ = SSL_CTX_new(DTLS_server_method());
        SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
        SSL_CTX_use_certificate(ctx_, c.server.cert.get());
        SSL_CTX_use_PrivateKey(ctx_, c.server.key.get());
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), c.ca.cert());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_add_server_custom_ext(
            ctx_, MAGIC_EXT_TYPE,
            [](SSL*, unsigned, const unsigned char** out, size_t* outlen, int*, void*) {
                static const unsigned char block[11] = {4, 0, 5, 0, 1, 0, 0, 0, 0, 0, 7};
                *out = block;
                *outlen = sizeof block;
                return 1;
            },
            nullptr, nullptr, nullptr, nullptr);
        ssl_ = SSL_new(ctx_);
        bio_ = BIO_new_dgram(fd_, BIO_NOCLOSE);
        SSL_set_bio(ssl_, bio_, bio_);
        SSL_set_accept_state(ssl_);
    }
    ~dtls_peer() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

    // Runs the loop and the peer until nothing moves for a while.
    void pump(vpn* v) {
        int idle = 0;
        pump_until(
            v, [&] { return ++idle > 20; }, [&] { idle = 0; });
    }
    // Runs the loop and the peer until done() holds (20 s at most: a loaded machine is slow).
    template <class Done> void pump_until(vpn* v, Done done) {
        pump_until(v, done, [] {});
    }
    template <class Done, class Moved> void pump_until(vpn* v, Done done, Moved on_move) {
        std::vector<uint8_t> buf(70000);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            (void)uv_run(uv_default_loop(), UV_RUN_NOWAIT);
            // What the service's prepare step does at the end of each turn of its loop.
            vpn_send_datagrams(v);
            if (!connected_) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                if (recvfrom(fd_, buf.data(), buf.size(), MSG_PEEK,
                             reinterpret_cast<sockaddr*>(&from), &len) > 0) {
                    ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&from), len), 0);
                    BIO_ctrl(bio_, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &from);
                    connected_ = true;
                }
            }
            bool moved = false;
            ERR_clear_error();
            if (!SSL_is_init_finished(ssl_)) {
                moved = SSL_do_handshake(ssl_) > 0;
            } else {
                int n;
                while ((n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()))) > 0) {
                    received.emplace_back(buf.begin(), buf.begin() + n);
                    moved = true;
                }
                if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN)
                    got_close = true;
            }
            if (v != nullptr && !(v->flags & VPN_FLAG_CLOSED))
                vpn_flush_maybe(v);
            if (moved)
                on_move();
            usleep(1000);
        }
    }
    void send(const std::vector<uint8_t>& record) {
        ASSERT_EQ(SSL_write(ssl_, record.data(), static_cast<int>(record.size())),
                  static_cast<int>(record.size()));
    }
    SSL* ssl() { return ssl_; }
    // One record each, all in one send with UDP segmentation at the size of the first record's
    // datagram (every record but the last is as large): a socket that takes coalesced
    // datagrams gets them in one buffer.
    void send_segmented(const std::vector<std::vector<uint8_t>>& records) {
        BIO* mem = BIO_new(BIO_s_mem());
        ASSERT_NE(mem, nullptr);
        ASSERT_EQ(BIO_up_ref(bio_), 1);
        SSL_set0_wbio(ssl_, mem);
        std::vector<uint8_t> wire;
        size_t segment = 0;
        for (const auto& r : records) {
            ASSERT_EQ(SSL_write(ssl_, r.data(), static_cast<int>(r.size())),
                      static_cast<int>(r.size()));
            size_t before = wire.size();
            wire.resize(before + BIO_ctrl_pending(mem));
            BIO_read(mem, wire.data() + before, static_cast<int>(wire.size() - before));
            if (segment == 0)
                segment = wire.size();
        }
        SSL_set0_wbio(ssl_, bio_);
        iovec iov{wire.data(), wire.size()};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        auto size = static_cast<uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
        ASSERT_EQ(sendmsg(fd_, &m, 0), static_cast<ssize_t>(wire.size())) << std::strerror(errno);
    }

    // The socket takes coalesced datagrams from now on: a run that the tunnel sends in one
    // segmented message is read in one.
    void take_coalesced() {
        int on = 1;
        ASSERT_EQ(setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on), 0) << std::strerror(errno);
    }
    // Reads bytes of datagrams off the socket itself, past the DTLS engine: how many datagrams
    // each read brought.
    std::vector<size_t> read_raw(size_t bytes) {
        std::vector<size_t> reads;
        std::vector<uint8_t> buf(70000);
        size_t got = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got < bytes && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            iovec iov{buf.data(), buf.size()};
            alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))] = {};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
            if (n <= 0)
                continue;
            size_t segment = static_cast<size_t>(n);
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    segment = static_cast<size_t>(size);
                }
            }
            reads.push_back((static_cast<size_t>(n) + segment - 1) / segment);
            got += static_cast<size_t>(n);
        }
        EXPECT_EQ(got, bytes);
        return reads;
    }

    std::vector<std::vector<uint8_t>> received;
    bool got_close = false;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    BIO* bio_ = nullptr;
    bool connected_ = false;
};

class Dtls : public test::site_bed {
protected:
    dtls_peer peer;
    site* s = nullptr;
    vpn* v = nullptr;

    void SetUp() override {
        test::site_bed::SetUp();
        real_start = true;
        s = add_site("s1");
        add_gateway(s, "g1", "127.0.0.1", 1, GATEWAY_PROTO_DTLS, peer.port());
        site_check(s);
        v = s->vpn;
        ASSERT_NE(v, nullptr);
        peer.pump_until(v, [&] { return (v->flags & VPN_FLAG_CONNECTED) != 0; });
        ASSERT_TRUE(v->flags & VPN_FLAG_CONNECTED) << log_text();
        peer.send(ctrl_msg(VPN_SUBTYPE_READY, {}));
        peer.send(ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {}));
        peer.pump_until(v, [&] { return (v->flags & VPN_FLAG_RULES_IN_PLACE) != 0; });
        peer.pump(v);
        ASSERT_TRUE(v->flags & VPN_FLAG_RULES_IN_PLACE);
        peer.received.clear();
        (void)client_lines();
    }
};

TEST_F(Dtls, FullRecordsGoBothWays) {
    // A control message of a whole 16384-byte record: its datagram is larger than the record.
    std::string text = "\"" + std::string(16384 - 7, 'x') + "\"";
    std::vector<uint8_t> payload(1 + text.size(), 0);
    std::copy(text.begin(), text.end(), payload.begin() + 1);
    peer.send(ctrl_msg(VPN_SUBTYPE_JSONRPC, payload));
    peer.pump_until(v, [&] { return !conn->out_buf.empty(); });
    auto lines = client_lines();
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_NE(lines[0].find(text), std::string::npos);

    std::vector<uint8_t> packet = test::ipv4_packet(16384);
    vpn_send_packet(v, packet.data(), 16384);
    std::vector<uint8_t> too_big = test::ipv4_packet(16385);
    vpn_send_packet(v, too_big.data(), 16385);
    peer.pump_until(v, [&] { return !peer.received.empty(); });
    peer.pump(v);
    EXPECT_EQ(peer.received, (std::vector<std::vector<uint8_t>>{packet}));
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// A record is a datagram: the packets of a batch share records only as far as each fits one
// datagram of a 1500-byte path (1435 bytes of packets behind IPv4 and UDP); a larger packet goes
// alone.
TEST_F(Dtls, ABatchIsCutIntoRecordsThatEachFitOneDatagram) {
    const std::vector<size_t> sizes = {1400, 1400, 52, 52, 52, 1400, 200, 200, 3000, 1435, 20};
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> batch;
    for (size_t i = 0; i < sizes.size(); ++i) {
        packets.push_back(test::ipv4_packet(sizes[i], static_cast<uint8_t>(i)));
        batch.insert(batch.end(), packets.back().begin(), packets.back().end());
    }
    auto joined = [&](std::initializer_list<size_t> which) {
        std::vector<uint8_t> r;
        for (size_t i : which)
            r.insert(r.end(), packets[i].begin(), packets[i].end());
        return r;
    };
    vpn_send_packet(v, batch.data(), static_cast<uint16_t>(batch.size()));
    const std::vector<std::vector<uint8_t>> expected = {
        joined({0}),    joined({1}), joined({2, 3, 4}), joined({5}),
        joined({6, 7}), joined({8}), joined({9}),       joined({10})};
    peer.pump_until(v, [&] { return peer.received.size() >= expected.size(); });
    peer.pump(v);
    EXPECT_EQ(peer.received, expected);
}

// A gateway's run of equal datagrams that the kernel hands over as one buffer (larger than
// any record) is cut back into its datagrams: every record in it is read. Without the receive
// offload (a kernel that refuses it) the same run comes one datagram at a time.
TEST_F(Dtls, CoalescedDatagramsAreSplitBackIntoRecords) {
    EXPECT_EQ(v->udp_gro, 1) << log_text();
    constexpr size_t RECORDS = 20;
    for (bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "coalesced" : "one by one");
        if (!offload) {
            int off = 0;
            ASSERT_EQ(setsockopt(v->udp_fd.get(), SOL_UDP, UDP_GRO, &off, sizeof off), 0);
            v->udp_gro = 0;
        }
        std::vector<std::vector<uint8_t>> pings;
        std::vector<std::vector<uint8_t>> pongs;
        for (size_t i = 0; i < RECORDS; ++i) {
            std::vector<uint8_t> payload(1300, static_cast<uint8_t>(i + (offload ? 0 : 100)));
            pings.push_back(ctrl_msg(VPN_SUBTYPE_PING, payload));
            pongs.push_back(ctrl_msg(VPN_SUBTYPE_PONG, payload));
        }
        peer.received.clear();
        peer.send_segmented(pings);
        peer.pump_until(v, [&] { return peer.received.size() >= RECORDS; });
        peer.pump(v);
        ASSERT_EQ(peer.received.size(), RECORDS);
        EXPECT_TRUE(peer.received == pongs);
        EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    }
}

TEST_F(Dtls, DatagramsFromAnyoneButTheGatewayAreIgnored) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(getsockname(v->udp_fd.get(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<uint8_t> junk(200, 0x17);
    ASSERT_EQ(sendto(other, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&local),
                     sizeof local),
              static_cast<ssize_t>(junk.size()));
    ::close(other);
    peer.send(ctrl_msg(VPN_SUBTYPE_PING, {'z'}));
    peer.pump_until(v, [&] { return !peer.received.empty(); });
    peer.pump(v);
    EXPECT_EQ(peer.received, (std::vector<std::vector<uint8_t>>{{0xFA, 3, 0, 1, 'z'}}));
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// A message whose control data the kernel cut short (here a timestamp that takes more room than
// the service asks for) may have lost the segment size of a coalesced run: it is dropped as a
// truncated datagram is, and the tunnel goes on.
TEST_F(Dtls, DatagramsWhoseControlDataIsCutShortAreDropped) {
    const std::vector<uint8_t> ping = ctrl_msg(VPN_SUBTYPE_PING, {'c'});
    const std::vector<uint8_t> pong = {0xFA, VPN_SUBTYPE_PONG, 0, 1, 'c'};
    int on = 1;
    ASSERT_EQ(setsockopt(v->udp_fd.get(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on), 0);
    peer.send(ping);
    peer.pump_until(v, [&] {
        return log_text().find("whose control data was truncated") != std::string::npos;
    });
    peer.pump(v);
    EXPECT_NE(log_text().find("[s1] Dropped a datagram of "), std::string::npos);
    EXPECT_TRUE(peer.received.empty());
    int off = 0;
    ASSERT_EQ(setsockopt(v->udp_fd.get(), SOL_SOCKET, SO_TIMESTAMP, &off, sizeof off), 0);
    peer.send(ping);
    peer.pump_until(v, [&] { return !peer.received.empty(); });
    EXPECT_EQ(peer.received, (std::vector<std::vector<uint8_t>>{pong}));
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// Both kinds of tunnel have the TLS library wipe each record it decrypted once it was read.
TEST_F(Dtls, DecryptedRecordsAreWipedInTheTlsLibrary) {
    EXPECT_NE(SSL_get_options(v->ssl.get()) & SSL_OP_CLEANSE_PLAINTEXT, 0u);
}

// The limit applies to what is sent, after compression.
TEST_F(Dtls, JsonTooLargeForOneRecordIsRefused) {
    std::string fits = test::json_compressing_to(16384 - 5);
    EXPECT_TRUE(vpn_send_to(v, fits.c_str()));
    std::string too_long = test::json_compressing_to(16384 - 4);
    EXPECT_FALSE(vpn_send_to(v, too_long.c_str()));
    EXPECT_NE(log_text().find("[s1] Too large JSON message for DTLS: " +
                              std::to_string(too_long.size()) + " / 16380"),
              std::string::npos);
}

TEST_F(Dtls, CloseSendsTheAlertAtOnce) {
    vpn_close(v, "Closed by client", true, true, true);
    peer.pump_until(v, [&] { return peer.got_close && (v->flags & VPN_FLAG_CLOSED); });
    EXPECT_TRUE(peer.got_close);
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSED);
}

// A datagram the socket refuses is lost like one the network drops: the tunnel goes on.
TEST_F(Dtls, DatagramThatCannotBeSentIsLostAndTheTunnelGoesOn) {
    auto* gateway_addr = reinterpret_cast<sockaddr_in*>(&v->addr);
    uint16_t port = gateway_addr->sin_port;
    gateway_addr->sin_port = 0; // refused by the socket at once
    std::vector<uint8_t> lost = test::ipv4_packet(100, 0x11);
    vpn_send_packet(v, lost.data(), 100);
    vpn_send_datagrams(v); // the end of this turn of the loop
    gateway_addr->sin_port = port;
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING) << log_text();
    std::vector<uint8_t> next = test::ipv4_packet(200, 0x22);
    vpn_send_packet(v, next.data(), 200);
    peer.pump_until(v, [&] { return !peer.received.empty(); });
    peer.pump(v);
    EXPECT_EQ(peer.received, (std::vector<std::vector<uint8_t>>{next}));
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// A path that refuses segments of a size (a drop of its MTU that passes, or a forged
// "fragmentation needed") has them sent one by one for a while, not for the rest of the tunnel:
// they are tried again after a wait that doubles while the retry is refused too, and is the
// shortest again once the path has taken them. The kernel refuses segmentation on a socket that
// sends without UDP checksums, with EINVAL as for segments larger than the path: the refusal
// lasts while the tunnel's socket is set so.
TEST_F(Dtls, RefusedSegmentsAreTriedAgainAfterAWait) {
    constexpr size_t RUN = 8;
    constexpr uint64_t FIRST_WAIT_S = 4;
    const std::vector<size_t> segmented = {RUN};
    const std::vector<size_t> one_by_one(RUN, 1);
    const std::vector<uint8_t> packet = test::ipv4_packet(1000, 0x33);
    auto refuse = [&](bool on) {
        int value = on ? 1 : 0;
        ASSERT_EQ(setsockopt(v->udp_fd.get(), SOL_SOCKET, SO_NO_CHECK, &value, sizeof value), 0);
    };
    // One turn of the loop that sends a run of equal datagrams: how the gateway reads them.
    auto run = [&] {
        for (size_t i = 0; i < RUN; ++i)
            vpn_send_packet(v, packet.data(), static_cast<uint16_t>(packet.size()));
        EXPECT_EQ(v->dgram_count, RUN);
        size_t bytes = v->dgram_bytes;
        vpn_send_datagrams(v);
        return peer.read_raw(bytes);
    };
    ASSERT_NO_FATAL_FAILURE(peer.take_coalesced());
    struct step {
        const char* what;
        bool refused;     // the path refuses the segments in this step
        uint64_t advance; // seconds passed before it
        const std::vector<size_t>& reads;
    };
    const step steps[] = {
        {"the path takes segments", false, 0, segmented},
        {"the path refuses them", true, 0, one_by_one},
        {"they wait while the path takes them again", false, 0, one_by_one},
        {"they wait the first wait", false, FIRST_WAIT_S - 1, one_by_one},
        {"then they are tried again", false, 1, segmented},
        {"the path refuses them again", true, 0, one_by_one},
        {"the retry after the first wait is refused too", true, FIRST_WAIT_S, one_by_one},
        {"the wait doubled", false, FIRST_WAIT_S, one_by_one},
        {"then the retry goes", false, FIRST_WAIT_S, segmented},
        {"refused once more", true, 0, one_by_one},
        {"the wait is the first again", false, FIRST_WAIT_S, segmented},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.what);
        clock_advance(s.advance);
        refuse(s.refused);
        EXPECT_EQ(run(), s.reads) << log_text();
    }
    EXPECT_NE(log_text().find("[s1] UDP segments of "), std::string::npos) << log_text();
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

} // namespace
