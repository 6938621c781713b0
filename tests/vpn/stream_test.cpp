// The record stream: the handshake and the gateway check after it, records split into packets
// and control messages, reassembly, output, back-pressure and the graceful close.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device-tun.h"
#include "device_part.h"
#include "fake_native.h"
#include "loop-device.h"
#include "tunnel_test.h"

namespace {

using test::clock_advance;
using test::ctrl_msg;
using test::ipv4_packet;
using test::ipv6_packet;

class Stream : public test::tunnel_test {
protected:
    int device_peer = -1; // the far end of the stand-in tunnel device

    // The device as a datagram socket pair: each write arrives as one packet.
    void open_device() {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        test::device_set_fd(lp, fds[0]);
        device_peer = fds[1];
        test::device_set_open(lp, true);
    }
    std::vector<std::vector<uint8_t>> device_packets() {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint8_t> buf(70000);
        ssize_t n;
        while ((n = ::read(device_peer, buf.data(), buf.size())) > 0)
            out.emplace_back(buf.begin(), buf.begin() + n);
        return out;
    }
    void TearDown() override {
        if (device_peer >= 0) {
            ::close(device_peer);
            ::close(test::device_fd(lp));
            test::device_set_fd(lp, -1);
            test::device_set_open(lp, false);
        }
        test::tunnel_test::TearDown();
    }
};

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct record_case {
    const char* name;
    std::vector<uint8_t> record;
    std::vector<size_t> delivered; // lengths of the packets that reach the device
    const char* log_line;          // expected in the log, or null
};

class Records : public Stream, public ::testing::WithParamInterface<record_case> {};

TEST_P(Records, SplitIntoPackets) {
    const record_case& c = GetParam();
    open_device();
    connect_ready();
    deliver(c.record);
    std::vector<size_t> lengths;
    for (const auto& p : device_packets())
        lengths.push_back(p.size());
    EXPECT_EQ(lengths, c.delivered);
    if (c.log_line != nullptr) {
        EXPECT_NE(log_text().find(c.log_line), std::string::npos) << log_text();
    }
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

std::vector<uint8_t> ipv4_with_length(size_t n, uint16_t declared) {
    std::vector<uint8_t> p = ipv4_packet(n);
    p[2] = static_cast<uint8_t>(declared >> 8);
    p[3] = static_cast<uint8_t>(declared);
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Records,
    ::testing::Values(record_case{"OneIpv4Packet", ipv4_packet(20), {20}, nullptr},
                      record_case{"ThreeIpv6Packets",
                                  concat({ipv6_packet(40), ipv6_packet(100), ipv6_packet(1280)}),
                                  {40, 100, 1280},
                                  nullptr},
                      record_case{"SecondPacketLongerThanTheRest",
                                  concat({ipv4_packet(60), ipv4_with_length(40, 41)}),
                                  {60},
                                  "ssl_flush: bad packet@60/100, pktlen=41"},
                      record_case{"ZeroTotalLength", ipv4_with_length(40, 0), {}, "pktlen=0"},
                      record_case{"UnknownVersion", std::vector<uint8_t>(30, 0x55), {}, "pktlen=0"},
                      record_case{"ShortTailAfterAPacket",
                                  concat({ipv4_packet(20), {0x45, 0, 0}}),
                                  {20},
                                  "bad packet@20/23, pktlen=0"},
                      record_case{"ControlMessageWithShortDeclaredLength",
                                  concat({ctrl_msg(VPN_SUBTYPE_PING, {1, 2}), ipv4_packet(20)}),
                                  {},
                                  "Control message 0x02 with bad length, 26 / 2"},
                      record_case{"LargestIpv4Packet", ipv4_packet(16384), {16384}, nullptr}),
    [](const ::testing::TestParamInfo<record_case>& info) { return info.param.name; });

TEST_F(Stream, BackToBackRecordsOfPacketsThenAControlMessage) {
    open_device();
    connect_ready();
    peer->send_records({concat({ipv4_packet(20), ipv6_packet(48)}), ipv4_packet(100),
                        ctrl_msg(VPN_SUBTYPE_PING, {'x'})});
    peer->pump();
    EXPECT_EQ(device_packets().size(), 3u);
    EXPECT_EQ(peer->received(), (std::vector<std::vector<uint8_t>>{{0xFA, 3, 0, 1, 'x'}}));
}

// An error some other work left in the TLS library's queue is not taken for the tunnel's own:
// records are still read and written, and the tunnel stays.
TEST_F(Stream, AnErrorLeftInTheLibrarysQueueIsNotTheTunnels) {
    open_device();
    connect_ready();
    peer->send_records({ipv4_packet(100), ctrl_msg(VPN_SUBTYPE_PING, {'y'})});
    std::vector<uint8_t> wire(65536);
    int n = BIO_read(SSL_get_wbio(peer->ssl()), wire.data(), static_cast<int>(wire.size()));
    ASSERT_GT(n, 0);
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    ssl_read_callback(v, n, wire.data());
    EXPECT_EQ(device_packets().size(), 1u);
    peer->pump();
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    std::vector<uint8_t> p = ipv4_packet(60);
    vpn_send_packet(v, p.data(), 60);
    peer->pump();
    EXPECT_EQ(peer->received(), (std::vector<std::vector<uint8_t>>{{0xFA, 3, 0, 1, 'y'}, p}));
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING) << log_text();
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Stream, PacketsAreDroppedWhileTheDeviceIsClosed) {
    connect_ready();
    deliver(ipv4_packet(40));
    EXPECT_NE(v->rx_req, nullptr); // kept for the next packet
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// An echo reply that answers the pending ping is consumed, device open or not; one too short
// to hold the echo header is an ordinary packet.
TEST_F(Stream, PingRepliesAreConsumed) {
    open_device();
    connect_ready();
    v->ping_counter = htons(1);
    v->ping_random = 0x1234;
    auto reply4 = [&](size_t n) {
        std::vector<uint8_t> p = ipv4_packet(n);
        p[9] = 1;  // ICMP
        p[20] = 0; // echo reply
        std::memcpy(&p[24], &v->ping_counter, 2);
        std::memcpy(&p[26], &v->ping_random, 2);
        return p;
    };
    std::strcpy(v->ping_request_id, "7");
    v->ping_pending = 1;
    deliver(reply4(28));
    EXPECT_EQ(v->ping_pending, 0);
    EXPECT_TRUE(device_packets().empty());
    auto lines = client_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("result": { "id": "dep1", "site-id": "s1", "time": )"),
              std::string::npos);

    v->ping_pending = 1;
    std::vector<uint8_t> six = ipv6_packet(48);
    six[6] = 58;
    six[40] = 129;
    std::memcpy(&six[44], &v->ping_counter, 2);
    std::memcpy(&six[46], &v->ping_random, 2);
    deliver(six);
    EXPECT_EQ(v->ping_pending, 0);

    // IPv4 with options: the ICMP header follows the longer IP header.
    v->ping_pending = 1;
    std::vector<uint8_t> opt = ipv4_packet(32);
    opt[0] = 0x46;
    opt[9] = 1;
    opt[24] = 0;
    std::memcpy(&opt[28], &v->ping_counter, 2);
    std::memcpy(&opt[30], &v->ping_random, 2);
    std::vector<uint8_t> truncated = opt;
    truncated.resize(28);
    truncated[3] = 28;
    deliver(truncated);
    EXPECT_EQ(v->ping_pending, 1);
    EXPECT_EQ(device_packets().size(), 1u);
    deliver(opt);
    EXPECT_EQ(v->ping_pending, 0);
}

std::vector<uint8_t> jsonrpc_of_size(size_t total) {
    // {"a":"xxx..."} filling a JSONRPC message of exactly total bytes.
    size_t text_len = total - 5;
    std::string text = "{\"a\":\"" + std::string(text_len - 8, 'x') + "\"}";
    std::vector<uint8_t> payload(1 + text.size(), 0);
    std::copy(text.begin(), text.end(), payload.begin() + 1);
    return ctrl_msg(VPN_SUBTYPE_JSONRPC, payload);
}

std::vector<std::vector<uint8_t>> split_records(const std::vector<uint8_t>& msg) {
    std::vector<std::vector<uint8_t>> records;
    for (size_t off = 0; off < msg.size(); off += 16384)
        records.emplace_back(msg.begin() + static_cast<long>(off),
                             msg.begin() + static_cast<long>(std::min(msg.size(), off + 16384)));
    return records;
}

TEST_F(Stream, ControlMessagesSpanningRecordsAreReassembled) {
    connect_ready();
    for (size_t total : {16384u, 20000u, 32768u, 65539u}) {
        std::vector<uint8_t> msg = jsonrpc_of_size(total);
        peer->send_records(split_records(msg));
        peer->pump();
        auto lines = client_lines();
        ASSERT_EQ(lines.size(), 1u) << total;
        EXPECT_NE(lines[0].find("\"method\": \"send-to\""), std::string::npos);
        // The text is all there.
        EXPECT_EQ(static_cast<size_t>(std::count(lines[0].begin(), lines[0].end(), 'x')),
                  total - 13)
            << total;
        EXPECT_FALSE(v->reassembling);
    }
}

TEST_F(Stream, ReassemblyFailuresDropTheMessageAndTheStreamGoesOn) {
    open_device();
    connect_ready();
    // Records that end before the declared length: dropped without a line.
    std::vector<uint8_t> msg = jsonrpc_of_size(40000);
    auto records = split_records(msg);
    peer->send_records(
        {records[0], std::vector<uint8_t>(records[1].begin(), records[1].begin() + 100)});
    peer->send_record(ipv4_packet(20));
    peer->pump();
    EXPECT_TRUE(client_lines().empty());
    EXPECT_EQ(device_packets().size(), 1u);
    // A declared length beyond the buffer: five full records overflow it.
    std::vector<uint8_t> huge(16384, 'x');
    huge[0] = 0xFA;
    huge[1] = VPN_SUBTYPE_JSONRPC;
    huge[2] = huge[3] = 0xFF;
    peer->send_records({huge, std::vector<uint8_t>(16384, 'x'), std::vector<uint8_t>(16384, 'x'),
                        std::vector<uint8_t>(16384, 'x'), std::vector<uint8_t>(16384, 'x')});
    peer->send_record(ipv4_packet(20));
    peer->pump();
    EXPECT_NE(log_text().find("[s1] Oversized control packet"), std::string::npos);
    EXPECT_FALSE(v->reassembling);
    EXPECT_TRUE(client_lines().empty());
    EXPECT_EQ(device_packets().size(), 1u);
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

TEST_F(Stream, PacketsWaitForRulesInPlace) {
    connect();
    size_t before = BIO_ctrl_pending(v->bio_out);
    std::vector<uint8_t> p = ipv4_packet(100);
    vpn_send_packet(v, p.data(), 100);
    EXPECT_EQ(BIO_ctrl_pending(v->bio_out), before);
    peer->send_records({ctrl_msg(VPN_SUBTYPE_READY, {}), ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {})});
    peer->pump();
    (void)peer->received();
    vpn_send_packet(v, p.data(), 100);
    peer->pump();
    EXPECT_EQ(peer->received(), (std::vector<std::vector<uint8_t>>{p}));
}

// Output that stops draining takes no more packets: they are dropped and counted, and the
// output stays where it is. A tunnel that stays stuck is closed.
TEST_F(Stream, BackPressureDropsPacketsWithinABound) {
    connect_ready();
    std::vector<uint8_t> p = ipv4_packet(16000);
    while (!v->tun_paused)
        vpn_send_packet(v, p.data(), 16000);
    const size_t held = BIO_ctrl_pending(v->bio_out);
    EXPECT_GT(held, 1024000u);
    EXPECT_EQ(v->backlog_drops, 0u);
    std::vector<uint8_t> two = concat({ipv4_packet(1000), ipv4_packet(500)});
    for (int i = 0; i < 10; ++i) {
        vpn_send_packet(v, p.data(), 16000);
        vpn_send_packet(v, two.data(), static_cast<uint16_t>(two.size()));
    }
    EXPECT_EQ(BIO_ctrl_pending(v->bio_out), held);
    EXPECT_EQ(v->backlog_drops, 30u);
    EXPECT_NE(log_text().find("[s1] Dropped packets: "), std::string::npos) << log_text();
    clock_advance(3 * v->ping_interval - 1);
    v->last_activity = test::clock_now();
    vpn_check_status(v);
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    clock_advance(1);
    vpn_check_status(v);
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_EQ(s->reason, "Dead connection detected");
}

class SocketStream : public Stream {
protected:
    int sock_peer = -1;
    uv_poll_t* device_poll = nullptr;
    // The tunnel over a socket pair: TCP output really is written and waits while the peer
    // does not read.
    void connect_socket() { connect_socket_of(s, v, peer, sock_peer); }
    void connect_socket_of(site* of, vpn*& tunnel, std::unique_ptr<test::tls_peer>& gateway,
                           int& fd) {
        site_check(of);
        tunnel = of->vpn;
        ASSERT_NE(tunnel, nullptr);
        fd = test::attach_socketpair(tunnel);
        gateway = std::make_unique<test::tls_peer>(tunnel, test::peer_options{}, fd);
        ASSERT_TRUE(gateway->pump());
        ASSERT_TRUE(tunnel->flags & VPN_FLAG_CONNECTED);
        gateway->send_records(
            {ctrl_msg(VPN_SUBTYPE_READY, {}), ctrl_msg(VPN_SUBTYPE_RULES_IN_PLACE, {})});
        gateway->pump();
        (void)gateway->received();
        ASSERT_TRUE(tunnel->flags & VPN_FLAG_RULES_IN_PLACE);
    }
    // The stand-in device, watched as the real one is, and read.
    void read_device() {
        lp->flags &= ~LOOP_FLAG_DUMMY;
        open_device();
        device_poll = new uv_poll_t{};
        ASSERT_EQ(uv_poll_init(lp->uv, device_poll, test::device_fd(lp)), 0);
        test::device_set_poll(lp, device_poll);
        ASSERT_TRUE(loop_device_read_start(lp));
    }
    [[nodiscard]] bool reading() const { return test::device_reading(lp); }
    // Sends to a tunnel whose gateway reads nothing until its output stops the device reading.
    static void fill_until_paused(vpn* tunnel) {
        std::vector<uint8_t> p = ipv4_packet(16000);
        for (int i = 0; i < 1000 && !tunnel->tun_paused; ++i) {
            vpn_send_packet(tunnel, p.data(), 16000);
            ssl_flush_bio(tunnel);
            uv_run(tunnel->loop->uv, UV_RUN_NOWAIT);
        }
        ASSERT_TRUE(tunnel->tun_paused);
    }
    void TearDown() override {
        if (device_poll != nullptr) {
            loop_device_read_stop(lp);
            uv_close(reinterpret_cast<uv_handle_t*>(device_poll),
                     [](uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); });
            test::device_set_poll(lp, nullptr);
        }
        Stream::TearDown();
        if (sock_peer >= 0)
            ::close(sock_peer);
    }
};

TEST_F(SocketStream, BackPressureResumesAtTheLowMark) {
    lp->flags &= ~LOOP_FLAG_DUMMY;
    open_device();
    auto* poll = new uv_poll_t{};
    ASSERT_EQ(uv_poll_init(lp->uv, poll, test::device_fd(lp)), 0);
    test::device_set_poll(lp, poll);
    ASSERT_TRUE(loop_device_read_start(lp));
    connect_socket();
    peer->stalled = true;
    std::vector<uint8_t> p = ipv4_packet(16000);
    while (!v->tun_paused) {
        vpn_send_packet(v, p.data(), 16000);
        ssl_flush_bio(v);
        uv_run(lp->uv, UV_RUN_NOWAIT);
    }
    peer->stalled = false;
    for (int i = 0; i < 1000 && v->tun_paused; ++i)
        peer->pump();
    EXPECT_FALSE(v->tun_paused);
    EXPECT_LE(BIO_ctrl_pending(v->bio_out), 65535u);
    // Packets are taken again.
    const size_t pending = BIO_ctrl_pending(v->bio_out);
    const uint64_t dropped = v->backlog_drops;
    vpn_send_packet(v, p.data(), 16000);
    EXPECT_GT(BIO_ctrl_pending(v->bio_out), pending);
    EXPECT_EQ(v->backlog_drops, dropped);
    EXPECT_TRUE(test::device_reading(lp));
    loop_device_read_stop(lp);
    uv_close(reinterpret_cast<uv_handle_t*>(poll),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); });
    test::device_set_poll(lp, nullptr);
}

// A tunnel past its high mark holds back only its own packets: the device stays read, and
// another tunnel takes its packets while the first drops its own, until it drained or went.
TEST_F(SocketStream, ATunnelPastItsHighMarkHoldsBackOnlyItsOwnPackets) {
    read_device();
    connect_socket();
    site* s2 = add_site("s2", "10.9.0.3");
    (void)add_gateway(s2, "g2", "127.0.0.1");
    vpn* b = nullptr;
    std::unique_ptr<test::tls_peer> peer_b;
    int fd_b = -1;
    connect_socket_of(s2, b, peer_b, fd_b);
    std::vector<uint8_t> p = ipv4_packet(1000);
    // Sends count packets to each tunnel; true when the second one's gateway got them all.
    auto send_both = [&](int count) {
        for (int i = 0; i < count; ++i) {
            vpn_send_packet(v, p.data(), static_cast<uint16_t>(p.size()));
            vpn_send_packet(b, p.data(), static_cast<uint16_t>(p.size()));
        }
        size_t got = 0;
        for (int i = 0; i < 100 && got < static_cast<size_t>(count); ++i) {
            ssl_flush_bio(b);
            uv_run(lp->uv, UV_RUN_NOWAIT);
            peer_b->pump();
            got += peer_b->received().size();
        }
        return got == static_cast<size_t>(count);
    };

    peer->stalled = true;
    fill_until_paused(v);
    EXPECT_TRUE(reading());
    const size_t held = BIO_ctrl_pending(v->bio_out);
    const uint64_t dropped = v->backlog_drops;
    EXPECT_TRUE(send_both(100));
    EXPECT_EQ(BIO_ctrl_pending(v->bio_out), held);
    EXPECT_EQ(v->backlog_drops, dropped + 100);
    EXPECT_EQ(b->backlog_drops, 0u);
    EXPECT_TRUE(reading());
    // The first drains: it takes its packets again.
    peer->stalled = false;
    for (int i = 0; i < 1000 && v->tun_paused; ++i)
        peer->pump();
    ASSERT_FALSE(v->tun_paused);
    EXPECT_TRUE(send_both(100));
    EXPECT_EQ(v->backlog_drops, dropped + 100);

    // A tunnel that goes while past its high mark leaves the reading as it was, and the other
    // one goes on taking its packets.
    peer_b->stalled = true;
    fill_until_paused(b);
    vpn_close(b, "Closed by client", false, false, false);
    peer_b.reset();
    for (int i = 0; i < 100 && lp->vpns.size() > 1; ++i)
        turn();
    ASSERT_EQ(lp->vpns.size(), 1u);
    EXPECT_TRUE(reading());
    const size_t pending = BIO_ctrl_pending(v->bio_out);
    vpn_send_packet(v, p.data(), static_cast<uint16_t>(p.size()));
    EXPECT_GT(BIO_ctrl_pending(v->bio_out), pending);
    EXPECT_EQ(v->backlog_drops, dropped + 100);
    ::close(fd_b);
}

// A paused tunnel is judged by whether its socket still takes its output: a gateway that reads
// slowly but steadily keeps it through a pause of many heart-beat intervals (and without an
// answer to the PINGs stuck behind that output); one that stops reading is closed as dead.
TEST_F(SocketStream, ASlowButSteadyReaderKeepsAPausedTunnel) {
    connect_socket();
    peer->stalled = true;
    fill_until_paused(v);
    std::vector<uint8_t> sink(64 << 10);
    std::vector<uint8_t> p = ipv4_packet(16000);
    size_t read_total = 0;
    // 64 KiB a second for a minute: every pause lasts longer than three heart-beat intervals.
    for (int second = 0; second < 60; ++second) {
        clock_advance(1);
        ssize_t n = ::read(sock_peer, sink.data(), sink.size());
        if (n > 0)
            read_total += static_cast<size_t>(n);
        for (int i = 0; i < 4; ++i)
            uv_run(lp->uv, UV_RUN_NOWAIT);
        ssl_flush_bio(v); // the prepare step's share
        // The device goes on reading as fast as the tunnel lets it.
        for (int i = 0; i < 200 && !v->tun_paused; ++i)
            vpn_send_packet(v, p.data(), 16000);
        vpn_check_status(v);
        ASSERT_FALSE(v->flags & VPN_FLAG_CLOSING) << "after " << second << " s: " << s->reason;
    }
    EXPECT_GT(read_total, 2u << 20);
    // The gateway stops reading: dead three intervals after the socket took its last bytes.
    ASSERT_TRUE(v->tun_paused);
    for (int second = 0; second < 20 && !(v->flags & VPN_FLAG_CLOSING); ++second) {
        clock_advance(1);
        uv_run(lp->uv, UV_RUN_NOWAIT);
        vpn_check_status(v);
    }
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_EQ(s->reason, "Dead connection detected");
}

// The packets of one turn of the loop leave in one socket write, however many 64 KiB they
// fill: after one flush the write is in flight and nothing is left behind it.
TEST_F(SocketStream, ABurstLeavesInOneSocketWrite) {
    connect_socket();
    std::vector<uint8_t> p = ipv4_packet(1400);
    for (int i = 0; i < 200; ++i)
        vpn_send_packet(v, p.data(), 1400);
    const size_t pending = BIO_ctrl_pending(v->bio_out);
    ASSERT_GT(pending, 4u * 65539);
    ssl_flush_bio(v);
    EXPECT_TRUE(v->writing);
    EXPECT_EQ(BIO_ctrl_pending(v->bio_out), 0u);
    std::vector<std::vector<uint8_t>> got;
    for (int i = 0; i < 1000 && got.size() < 200; ++i) {
        peer->pump();
        for (auto& r : peer->received())
            got.push_back(std::move(r));
    }
    EXPECT_EQ(got.size(), 200u);
    EXPECT_FALSE(v->writing);
    EXPECT_EQ(BIO_ctrl_pending(v->bio_out), 0u);
}

TEST_F(SocketStream, GracefulCloseWritesTheAlertThenClosesTheSocket) {
    connect_socket();
    vpn_close(v, "Closed by client", true, true, true);
    EXPECT_TRUE(v->flags & VPN_FLAG_FLUSH_CLOSE);
    for (int i = 0; i < 100 && !(v->flags & VPN_FLAG_CLOSED); ++i)
        peer->pump();
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSED);
    // The peer got the close alert.
    EXPECT_EQ(SSL_get_shutdown(peer->ssl()) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
}

// Before the handshake has ended there is no close alert to write: the socket closes at once.
TEST_F(SocketStream, GracefulCloseBeforeTheHandshakeEndsClosesTheSocketAtOnce) {
    site_check(s);
    v = s->vpn;
    ASSERT_NE(v, nullptr);
    sock_peer = test::attach_socketpair(v);
    v->flags = VPN_FLAG_STARTED;
    ssl_flush(v); // the ClientHello waits in the output
    ASSERT_FALSE(SSL_is_init_finished(v->ssl.get()));
    vpn_close(v, "Closed by client", true, true, true);
    EXPECT_FALSE(v->flags & VPN_FLAG_FLUSH_CLOSE);
    EXPECT_TRUE(uv_is_closing(&v->sock.handle));
    uv_run(lp->uv, UV_RUN_NOWAIT);
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSED);
}

TEST_F(SocketStream, GracefulCloseOfAStuckPeerEndsAfterItsBound) {
    connect_socket();
    peer->stalled = true;
    std::vector<uint8_t> p = ipv4_packet(16000);
    for (int i = 0; i < 200; ++i) {
        vpn_send_packet(v, p.data(), 16000);
        ssl_flush_bio(v);
        uv_run(lp->uv, UV_RUN_NOWAIT);
    }
    ASSERT_TRUE(v->writing); // the socket takes no more
    vpn_close(v, "Closed by client", true, true, true);
    EXPECT_TRUE(v->flags & VPN_FLAG_FLUSH_CLOSE);
    clock_advance(2);
    vpn_check_for_timeout(v);
    uv_run(lp->uv, UV_RUN_NOWAIT);
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSED);
    clock_advance(1);
    vpn_check_for_timeout(v);
    uv_run(lp->uv, UV_RUN_NOWAIT);
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSED);
    EXPECT_NE(log_text().find("Closing (Timeout - graceful close)"), std::string::npos);
    EXPECT_EQ(s->reason, "Closed by client");
}

// A gateway that stops reading while it floods PINGs: the PONGs wait in the output until its
// bound, and the tunnel is closed there.
TEST_F(SocketStream, PingFloodIntoAStalledPeerClosesAtTheBound) {
    connect_socket();
    peer->stalled = true;
    const std::vector<uint8_t> ping = ctrl_msg(VPN_SUBTYPE_PING, std::vector<uint8_t>(16000, 0x50));
    size_t most = 0;
    for (int i = 0; i < 2000 && !(v->flags & VPN_FLAG_CLOSING); ++i) {
        peer->send_record(ping);
        peer->pump();
        most = std::max(most, BIO_ctrl_pending(v->bio_out));
    }
    ASSERT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_EQ(s->reason, "Gateway stopped reading");
    EXPECT_EQ(s->code, 0);
    // The bound, and the one PONG that was written before the bound was passed.
    EXPECT_GT(most, 4u * 1024000);
    EXPECT_LE(most, 4u * 1024000 + 16004 + 29);
    EXPECT_EQ(log_count("bytes of output wait for the gateway"), 1u);
}

TEST_F(SocketStream, EndOfStreamIsAGatewaySideClose) {
    connect_socket();
    ::shutdown(sock_peer, SHUT_WR);
    for (int i = 0; i < 100 && !(v->flags & VPN_FLAG_CLOSING); ++i)
        uv_run(lp->uv, UV_RUN_NOWAIT);
    EXPECT_EQ(s->reason, "Disconnected by gateway");
    EXPECT_EQ(s->code, ERROR_CODE_GENERAL);
    EXPECT_NE(log_text().find("[s1] Connection closed: end of file"), std::string::npos);
}

// The gateway certificate is judged once: a gateway's request for a new handshake is refused with
// a warning alert, no ClientHello follows, and the tunnel goes on.
TEST_F(Stream, RenegotiationRequestIsRefusedAndTheTunnelGoesOn) {
    connect_ready();
    SSL* gw_ssl = peer->ssl();
    SSL_clear_options(gw_ssl, SSL_OP_NO_RENEGOTIATION);
    ASSERT_EQ(SSL_renegotiate(gw_ssl), 1);
    ASSERT_EQ(SSL_do_handshake(gw_ssl), 1); // the HelloRequest
    std::vector<uint8_t> buf(65536);
    int n = BIO_read(SSL_get_wbio(gw_ssl), buf.data(), static_cast<int>(buf.size()));
    ASSERT_GT(n, 0);
    ssl_read_callback(v, n, buf.data());
    EXPECT_EQ(log_count("[s1] Refused a renegotiation asked for by the gateway"), 1u);
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    // The answer is the warning alert alone (an encrypted alert record of 2 bytes), no hello.
    EXPECT_EQ(BIO_ctrl_pending(v->bio_out), 5u + 8 + 2 + 16);
    // Messages still go to the gateway.
    EXPECT_TRUE(vpn_write(v, ctrl_msg(VPN_SUBTYPE_PING, {}).data(), 4));
    // The refusal is the service's own alert: a later close by the gateway does not carry it.
    EXPECT_EQ(v->last_alert, 0);
    ssl_read_callback(v, UV_EOF, nullptr);
    EXPECT_EQ(s->reason, "Disconnected by gateway");
    EXPECT_EQ(s->code, ERROR_CODE_GENERAL);
}

// The gateway's TLS output after it asked for n renegotiations (each a HelloRequest record).
std::vector<uint8_t> hello_requests(SSL* gw_ssl, int n) {
    SSL_clear_options(gw_ssl, SSL_OP_NO_RENEGOTIATION);
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(65536);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(SSL_renegotiate(gw_ssl), 1);
        EXPECT_EQ(SSL_do_handshake(gw_ssl), 1);
        int got;
        while ((got = BIO_read(SSL_get_wbio(gw_ssl), buf.data(), static_cast<int>(buf.size()))) > 0)
            out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return out;
}

// A gateway may ask again now and then, and is refused each time; one that asks on and on is
// closed, with a bounded log and bounded output for all it sent.
TEST_F(Stream, RenegotiationAskedForOnAndOnClosesTheTunnel) {
    connect_ready();
    std::vector<uint8_t> three = hello_requests(peer->ssl(), 3);
    ssl_read_callback(v, static_cast<ssize_t>(three.size()), three.data());
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    // A minute later the count starts again.
    clock_advance(60);
    std::vector<uint8_t> more = hello_requests(peer->ssl(), 3);
    ssl_read_callback(v, static_cast<ssize_t>(more.size()), more.data());
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    (void)BIO_reset(v->bio_out);

    // 1,000 requests, as the socket hands them over: 16 KiB a read.
    std::vector<uint8_t> flood = hello_requests(peer->ssl(), 1000);
    size_t reads = 0;
    for (size_t at = 0; at < flood.size() && !(v->flags & VPN_FLAG_CLOSING); at += 16384) {
        size_t n = std::min<size_t>(16384, flood.size() - at);
        ssl_read_callback(v, static_cast<ssize_t>(n), flood.data() + at);
        ++reads;
    }
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_EQ(reads, 1u);
    EXPECT_EQ(s->reason, "Too many renegotiation requests");
    // One alert per request of that read (33 bytes of requests each), and the close alert.
    EXPECT_LE(BIO_ctrl_pending(v->bio_out), (16384 / 33 + 1) * 31u);
    EXPECT_LE(log_count("Refused a renegotiation asked for by the gateway"), 3u);
}

TEST_F(Stream, CloseNotifyAfterTheHandshakeClosesTheTunnel) {
    connect_ready();
    peer->close_notify();
    peer->pump();
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_EQ(s->reason, "Disconnected by gateway");
    EXPECT_EQ(s->code, ERROR_CODE_GENERAL);
}

TEST_F(Stream, GarbageAfterTheHandshakeClosesTheTunnel) {
    connect_ready();
    std::vector<uint8_t> junk = {0x17, 0x03, 0x03, 0x00, 0x20};
    junk.resize(5 + 0x20, 0x42);
    ssl_read_callback(v, static_cast<ssize_t>(junk.size()), junk.data());
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_EQ(s->reason.rfind("Disconnected by gateway", 0), 0u) << s->reason;
}

struct alert_case {
    int alert; // level << 8 | description
    const char* reason;
    int code;
};

TEST_F(Stream, GatewaySideCloseTakesReasonAndCodeFromTheLastAlert) {
    const alert_case cases[] = {
        {0, "Disconnected by gateway", 13},
        {0x0200 | 41, "Disconnected by gateway - Certificate error: client sent no certificate", 7},
        {0x0200 | 42, "Disconnected by gateway - Certificate error: client sent bad certificate",
         7},
        {0x0200 | 43,
         "Disconnected by gateway - Certificate error: client sent unsupported certificate", 7},
        {0x0200 | 44,
         "Disconnected by gateway - Certificate error: client sent revoked certificate", 6},
        {0x0200 | 45,
         "Disconnected by gateway - Certificate error: client sent expired certificate", 5},
        {0x0200 | 46,
         "Disconnected by gateway - Certificate error: client sent unknown certificate", 7},
        {0x0200 | 48, "Disconnected by gateway - Certificate error: client sent unknown CA", 7},
        {0x0200 | 115, "Disconnected by gateway - Certificate error: client sent unknown identity",
         7},
        {0x0200 | 80, "Disconnected by gateway - internal error", 13},
    };
    for (const alert_case& c : cases) {
        connect();
        v->last_alert = c.alert;
        ssl_read_callback(v, UV_EOF, nullptr);
        EXPECT_EQ(s->reason, c.reason);
        EXPECT_EQ(s->code, c.code) << c.reason;
        peer.reset();
        turn();
        clock_advance(60);
    }
}

// A handshake that fails before the gateway is authenticated (here on the peer's empty answer to
// extension 66, which a forged ServerHello could carry as well) leaves the site connecting, with
// no reason, no code, no notification and no dead mark: a new tunnel tries the same address
// afresh within the first one's deadline. The third failure in a row ends the attempt as the
// failure says.
TEST_F(Stream, HandshakeFailureBeforeTheGatewayIsAuthenticatedIsTriedAfresh) {
    test::peer_options o;
    o.ext66_length = 0;
    connect(o);
    (void)client_lines();
    const uint64_t deadline = v->conn_deadline;
    ASSERT_NE(deadline, 0u);
    for (int handshake = 2; handshake <= 3; ++handshake) {
        SCOPED_TRACE(handshake);
        ASSERT_NE(s->vpn, nullptr);
        ASSERT_NE(s->vpn, v);
        EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
        EXPECT_EQ(v->site, nullptr);
        EXPECT_EQ(s->status, SITE_STATUS_CONNECTING);
        EXPECT_EQ(s->reason, "");
        EXPECT_EQ(s->code, 0);
        ASSERT_FALSE(gw->queue.empty());
        EXPECT_NE(gw->queue.front().tcp_timeout_s, 0);
        EXPECT_TRUE(client_lines().empty());
        v = s->vpn;
        EXPECT_EQ(v->conn_deadline, deadline);
        ASSERT_EQ(starts.size(), static_cast<size_t>(handshake));
        EXPECT_EQ(starts.back().addr, starts.front().addr);
        EXPECT_EQ(starts.back().tcp_timeout, starts.front().tcp_timeout);
        clock_advance(1);
        peer = std::make_unique<test::tls_peer>(v, o);
        peer->pump();
    }
    EXPECT_EQ(s->vpn, nullptr);
    EXPECT_EQ(s->status, SITE_STATUS_DOWN);
    EXPECT_EQ(s->reason, "TLS protocol error");
    EXPECT_EQ(log_count("[s1] gw g1 marked dead"), 1u);
    EXPECT_EQ(log_count("Handshake failed before the gateway was authenticated (TLS protocol "
                        "error): starting a fresh one"),
              2u);
}

// The fresh handshakes keep the attempt's deadline: a forger that spoils every one of them
// within it leaves the time-out's own reason and code, not the forged refusal's.
TEST_F(Stream, FreshHandshakesEndAtTheFirstOnesDeadline) {
    test::peer_options o;
    o.ext66_length = 0;
    site_check(s);
    v = s->vpn;
    ASSERT_NE(v, nullptr);
    clock_advance(5);
    peer = std::make_unique<test::tls_peer>(v, o);
    peer->pump();
    ASSERT_NE(s->vpn, v);
    v = s->vpn;
    clock_advance(5);
    turn();
    EXPECT_EQ(s->vpn, nullptr);
    EXPECT_EQ(s->reason, "Timeout - TLS handshake failed");
    EXPECT_EQ(s->code, ERROR_CODE_TIMEOUT);
}

struct check_case {
    const char* name;
    const char* host;    // the gateway's name, or null for the literal 127.0.0.1
    const char* literal; // the gateway's literal address, when host is null
    int ext66_length;    // -1: not answered
    int cert;            // 0: the fixtures' server; 1: another CA; 2: expired
    const char* reason;  // null: connected
    int code;
};

class Check : public Stream, public ::testing::WithParamInterface<check_case> {};

TEST_P(Check, GatewayIsCheckedAfterTheHandshake) {
    const check_case& c = GetParam();
    const test::cert_fixtures& f = test::certs();
    test::peer_options o;
    o.ext66_length = c.ext66_length;
    test::key_and_cert other;
    if (c.cert != 0) {
        test::cert_options co;
        co.server = true;
        co.dns_names = {"gateway.test"};
        co.ip_addresses = {"127.0.0.1"};
        if (c.cert == 2)
            co.not_after = -10;
        other = (c.cert == 1 ? f.other_ca : f.ca).issue(co);
        o.cert = other.cert.get();
        o.key = other.key.get();
    }
    if (c.literal != nullptr)
        gw->host = c.literal;
    connect(o, c.host);
    // A handshake that fails before the gateway is authenticated is tried afresh, each time in a
    // tunnel of its own, until the third failure ends the attempt.
    for (int fresh = 0; fresh < 2 && s->vpn != nullptr && s->vpn != v; ++fresh) {
        v = s->vpn;
        peer = std::make_unique<test::tls_peer>(v, o);
        peer->pump();
    }
    if (c.reason == nullptr) {
        EXPECT_TRUE(v->flags & VPN_FLAG_CONNECTED) << log_text();
        EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
    } else {
        EXPECT_FALSE(v->flags & VPN_FLAG_CONNECTED);
        EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
        EXPECT_EQ(s->reason, c.reason);
        EXPECT_EQ(s->code, c.code);
    }
    const char* sni = SSL_get_servername(peer->ssl(), TLSEXT_NAMETYPE_host_name);
    EXPECT_EQ(sni != nullptr ? std::string(sni) : "", c.host != nullptr ? c.host : "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Check,
    ::testing::Values(
        check_case{"HostName", "gateway.test", nullptr, 11, 0, nullptr, 0},
        check_case{"Loopback", nullptr, nullptr, 11, 0, nullptr, 0},
        check_case{"ShortVersionBlock", nullptr, nullptr, 5, 0, nullptr, 0},
        check_case{"NoVersionBlock", nullptr, nullptr, -1, 0, "Not a VPN connection end-point", 0},
        check_case{"EmptyVersionBlock", nullptr, nullptr, 0, 0, "TLS protocol error", 0},
        check_case{"HostNameMismatch", "other.test", nullptr, 11, 0,
                   "Certificate error: server sent no valid certificate - hostname mismatch", 8},
        check_case{"AddressMismatch", nullptr, "192.0.2.5", 11, 0,
                   "Certificate error: server sent no valid certificate - IP address mismatch", 8},
        check_case{"OtherCa", "gateway.test", nullptr, 11, 1,
                   "Certificate error: server sent no valid certificate - unable to verify the "
                   "first certificate",
                   8},
        check_case{"Expired", "gateway.test", nullptr, 11, 2,
                   "Certificate error: server sent no valid certificate - certificate has expired",
                   8}),
    [](const ::testing::TestParamInfo<check_case>& info) { return info.param.name; });

TEST_F(Stream, ShortVersionBlockKeepsOnlyTheProtocolByte) {
    test::peer_options o;
    o.ext66_length = 5;
    connect(o);
    EXPECT_EQ(v->server_version.protocol, 4);
    EXPECT_EQ(v->server_version.major, 0);
    EXPECT_EQ(v->server_version.build, 0u);
}

// A tunnel closed between the end of its handshake and its check is not checked: the site is
// not marked connected and the device is not touched.
TEST_F(Stream, TunnelClosedRightAfterItsHandshakeIsNotChecked) {
    site_check(s);
    v = s->vpn;
    peer = std::make_unique<test::tls_peer>(v);
    // Deliver the handshake without the prepare step's check.
    for (int i = 0; i < 10; ++i) {
        std::vector<uint8_t> buf(65536);
        int n;
        while ((n = BIO_read(v->bio_out, buf.data(), 65536)) > 0)
            BIO_write(SSL_get_rbio(peer->ssl()), buf.data(), n);
        (void)SSL_do_handshake(peer->ssl());
        while ((n = BIO_read(SSL_get_wbio(peer->ssl()), buf.data(), 65536)) > 0)
            ssl_read_callback(v, n, buf.data());
    }
    ASSERT_TRUE(SSL_is_init_finished(v->ssl.get()));
    ASSERT_FALSE(v->flags & VPN_FLAG_CONNECTED);
    test::fake().clear_calls();
    vpn_close(v, "Closed by client", true, true, true);
    (void)client_lines();
    ssl_flush(v); // as a read after the close would
    EXPECT_FALSE(v->flags & VPN_FLAG_CONNECTED);
    EXPECT_TRUE(test::fake().calls().empty());
    EXPECT_TRUE(client_lines().empty());
    EXPECT_EQ(s->status, SITE_STATUS_DOWN);
}

TEST_F(Stream, FailedWriteClosesTheTunnel) {
    connect_ready();
    (void)SSL_shutdown(v->ssl.get()); // the engine takes no more application data
    EXPECT_FALSE(vpn_send_to(v, "{}"));
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_EQ(s->reason, "TLS protocol error");
}

TEST_F(Stream, SpaSiteCarriesTheSpaMessageInTheClientHello) {
    s->spa_mode = "tcp";
    s->spa_name = "psk1";
    s->spa_key = std::string(64, 'a');
    connect();
    EXPECT_EQ(peer->client_ext67.size(), 94u);
    EXPECT_TRUE(v->flags & VPN_FLAG_CONNECTED);
}

} // namespace
