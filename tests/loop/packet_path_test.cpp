// The device side of the packet path on a real tun device: which packets may enter a tunnel, how
// consecutive packets are batched, DNS queries answered by the filter, read errors, and the start
// and stop of the reading. Packets are put on the device with a packet socket, so that the
// kernel hands the service exactly the bytes a test chose (short, foreign or lying packets
// included); what enters the tunnel is read, record by record, by a TLS peer.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <routing.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../dns-rewrite/packets.h"
#include "device-offload.h"
#include "device-tun.h"
#include "device_part.h"
#include "dns-rewrite.h"
#include "fake_native.h"
#include "loop-device.h"
#include "loop-packets.h"
#include "private_host.h"
#include "tunnel_test.h"
#include "util.h"

namespace {

using test::bytes;

constexpr const char* OWN4 = "10.9.0.2";
constexpr const char* OWN6 = "fd00:9::2";
constexpr const char* DNS4 = "10.9.0.53";
constexpr const char* DNS6 = "fd00:9::53";
constexpr const char* CONTROLLER = "controller.corp.example";

// A UDP packet of size bytes in all (at least 28 for IPv4, 48 for IPv6) whose payload is filled
// with fill and ends in a tail of four distinct bytes, so that a lost or changed tail shows.
bytes udp_of_size(const char* src, const char* dst, size_t size, uint8_t fill = 0x5A) {
    bool v6 = std::strchr(dst, ':') != nullptr;
    size_t headers = v6 ? 48 : 28;
    bytes payload(size - headers, fill);
    if (payload.size() >= 4) {
        payload[payload.size() - 4] = 0xDE;
        payload[payload.size() - 3] = 0xAD;
        payload[payload.size() - 2] = 0xBE;
    }
    return v6 ? test::udp6(src, dst, 4000, 5000, payload)
              : test::udp4(src, dst, 4000, 5000, payload);
}

// A bare 20-byte IPv4 header (protocol 253, for experiments) whose total length says len.
bytes ip4_header(const char* src, const char* dst, uint16_t len = 20) {
    bytes p(20);
    p[0] = 0x45;
    test::put16(p, 2, len);
    p[8] = 64;
    p[9] = 253;
    bytes s = test::addr4(src), d = test::addr4(dst);
    std::copy(s.begin(), s.end(), p.begin() + 12);
    std::copy(d.begin(), d.end(), p.begin() + 16);
    test::fill_ip4_checksum(p);
    return p;
}

bytes cut(bytes p, size_t n) {
    p.resize(n);
    return p;
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes with_length_field(bytes p, uint16_t len) {
    test::put16(p, (p[0] >> 4) == 4 ? 2 : 4, len);
    return p;
}

// One private host for the whole process: every test opens its own device in it.
const test::private_host& private_host() {
    static test::private_host host;
    return host;
}

class PacketPath : public test::tunnel_test {
protected:
    tun_device dev;
    unique_fd inject_sock;
    unsigned ifindex = 0;

    void SetUp() override {
        tunnel_test::SetUp();
        ASSERT_TRUE(private_host().ok()) << private_host().error();
        ASSERT_TRUE(tun_open(&dev, PACKET_PATH_OFFLOADS ? tun_offloads_wanted() : 0))
            << std::strerror(errno);
        ASSERT_EQ(dev.offloads != 0, PACKET_PATH_OFFLOADS != 0);
        // The kernel's own IPv6 chatter (solicitations, MLD) would mix with the test's packets.
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + dev.name + "/disable_ipv6")
            << "1\n";
        ASSERT_EQ(test::run(std::string("ip link set ") + dev.name + " up"), 0);
        ifindex = if_nametoindex(dev.name);
        inject_sock.reset(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(inject_sock) << std::strerror(errno);
        // The site connects as it does for real: the device is opened, addressed and read.
        test::fake().device_fd = dev.fd;
        test::fake().device_name = dev.name;
        lp->flags &= ~LOOP_FLAG_DUMMY;
        dep->route_table = routing_table_create();
        route("0.0.0.0/0", s);
        route("::/0", s);
        connect_ready();
        ASSERT_TRUE(loop_device_is_open(lp));
        ASSERT_TRUE(test::device_reading(lp));
        test::device_set_mtu(lp, dev.mtu);
        test::device_set_offloads(lp, dev.offloads);
        lp->has_ip6 = 1;
        bytes own6 = test::addr6(OWN6);
        std::memcpy(lp->ip6, own6.data(), 16);
        // Wake-ups are the test's to make, one by one.
        loop_device_read_stop(lp);
    }
    void TearDown() override {
        loop_device_down(lp);
        test::fake().device_fd = -1;
        tunnel_test::TearDown();
    }

    void route(const char* prefix, site* to) {
        routing_table_insert(dep->route_table, prefix, to->routing_id);
    }

    // Puts one packet on the device, as the host's stack would when it routes one there.
    void inject(const bytes& p) {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(ifindex);
        to.sll_protocol = htons((p[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP);
        ASSERT_EQ(sendto(inject_sock.get(), p.data(), p.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(p.size()))
            << std::strerror(errno);
    }
    void inject_all(std::initializer_list<bytes> packets) {
        for (const bytes& p : packets)
            inject(p);
    }
    // count UDP packets of size bytes to one destination, each with a fill of its own.
    std::vector<bytes> inject_to_one_destination(uint8_t count, size_t size) {
        std::vector<bytes> p;
        for (uint8_t i = 1; i <= count; ++i) {
            p.push_back(udp_of_size(OWN4, "10.1.2.3", size, i));
            inject(p.back());
        }
        return p;
    }
    // The device's MTU, and the service's copy of it (read when the device is opened).
    void set_mtu(unsigned mtu) {
        ASSERT_EQ(test::run(std::string("ip link set ") + dev.name + " mtu " + std::to_string(mtu)),
                  0);
        test::device_set_mtu(lp, mtu);
    }
    [[nodiscard]] bool device_readable(int timeout_ms) const {
        pollfd p{test::device_fd(lp), POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1;
    }
    // One wake-up of the device's readiness watch.
    void wake() {
        ASSERT_TRUE(device_readable(10000)) << "nothing reached the device";
        loop_device_poll_read(test::device_poll(lp), 0, UV_READABLE);
    }
    // What entered the tunnel since the last call, one entry per write into it.
    std::vector<bytes> sent() {
        peer->pump();
        return peer->received();
    }
};

// --- What may enter a tunnel -------------------------------------------------------------------

struct filter_case {
    const char* name;
    bytes packet;
    bytes expected; // what the tunnel gets; empty: the packet is dropped
};
void PrintTo(const filter_case& c, std::ostream* os) {
    *os << c.name;
}

class Filter : public PacketPath, public ::testing::WithParamInterface<filter_case> {};

TEST_P(Filter, DecidesWhatEntersTheTunnel) {
    const filter_case& c = GetParam();
    // A packet that passes behind the one under test shows that the wake-up went on.
    bytes marker = udp_of_size(OWN4, "10.1.9.9", 60, 0x77);
    inject_all({c.packet, marker});
    wake();
    std::vector<bytes> want;
    if (!c.expected.empty())
        want.push_back(c.expected);
    want.push_back(marker);
    EXPECT_EQ(sent(), want);
}

const bytes ipv4_ok = udp_of_size(OWN4, "10.1.2.3", 100);
const bytes ipv6_ok = udp_of_size(OWN6, "fd00:1::3", 100);

INSTANTIATE_TEST_SUITE_P(
    PacketPath, Filter,
    ::testing::Values(
        filter_case{"Ipv4", ipv4_ok, ipv4_ok}, filter_case{"Ipv6", ipv6_ok, ipv6_ok},
        filter_case{"BareIpv4Header", ip4_header(OWN4, "10.1.2.3"), ip4_header(OWN4, "10.1.2.3")},
        filter_case{"Only23BytesRead", cut(ip4_header(OWN4, "10.1.2.3", 19), 19), {}},
        filter_case{"Ipv6ShorterThanItsHeader", cut(ipv6_ok, 39), {}},
        filter_case{"OtherIpVersion", concat({bytes{0x55}, cut(ipv4_ok, 99)}), {}},
        filter_case{"ForeignIpv4Source", udp_of_size("10.9.0.77", "10.1.2.3", 100), {}},
        filter_case{"ForeignIpv6Source", udp_of_size("fd00:9::77", "fd00:1::3", 100), {}},
        filter_case{"ToThisNetwork", udp_of_size(OWN4, "0.1.2.3", 60), {}},
        filter_case{"ToLoopback", udp_of_size(OWN4, "127.0.0.1", 60), {}},
        filter_case{"ToMulticast", udp_of_size(OWN4, "224.0.0.251", 60), {}},
        filter_case{"ToLastMulticast", udp_of_size(OWN4, "239.255.255.255", 60), {}},
        filter_case{"ToBroadcast", udp_of_size(OWN4, "255.255.255.255", 60), {}},
        filter_case{"ToLinkLocal", udp_of_size(OWN4, "169.254.1.1", 60), {}},
        filter_case{"AboveMulticast", udp_of_size(OWN4, "240.0.0.1", 60),
                    udp_of_size(OWN4, "240.0.0.1", 60)},
        filter_case{"ToIpv6Unspecified", udp_of_size(OWN6, "::", 60), {}},
        filter_case{"ToIpv6Loopback", udp_of_size(OWN6, "::1", 60), {}},
        filter_case{"ToIpv6Multicast", udp_of_size(OWN6, "ff02::fb", 60), {}},
        filter_case{"ToIpv6LinkLocal", udp_of_size(OWN6, "fe80::1", 60), {}},
        // The header claims more than was read: the packet was cut or lies about itself.
        filter_case{"Ipv4LongerThanRead", with_length_field(ipv4_ok, 101), {}},
        filter_case{"Ipv6LongerThanRead", with_length_field(ipv6_ok, 61), {}},
        filter_case{"Ipv4LengthBelowItsHeader", with_length_field(ipv4_ok, 19), {}},
        // Bytes after the packet's own length would be read as the next packet of a batch.
        filter_case{"TrailingBytesAreNotSent", concat({ipv4_ok, bytes(12, 0xEE)}), ipv4_ok}),
    [](const ::testing::TestParamInfo<filter_case>& i) { return std::string(i.param.name); });

TEST_F(PacketPath, AFamilyTheDeviceHasNoAddressForIsDropped) {
    lp->has_ip6 = 0;
    inject_all({ipv6_ok, ipv4_ok});
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{ipv4_ok}));
    lp->has_ip6 = 1;
    lp->has_ip4 = 0;
    inject_all({ipv4_ok, ipv6_ok});
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{ipv6_ok}));
}

TEST_F(PacketPath, ConnectorModeTakesForeignSources) {
    lp->flags |= LOOP_FLAG_CONNECTOR;
    bytes v4 = udp_of_size("192.168.5.5", "10.1.2.3", 100);
    bytes v6 = udp_of_size("fd00:5::5", "fd00:1::3", 100);
    inject_all({v4, v6});
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{v4, v6}));
}

TEST_F(PacketPath, ADestinationWithoutSiteRouteIsDropped) {
    routing_table_clear(dep->route_table);
    route("10.1.0.0/16", s);
    bytes elsewhere = udp_of_size(OWN4, "10.2.0.1", 100);
    inject_all({elsewhere, ipv4_ok, ipv6_ok});
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{ipv4_ok}));
}

// A member site without a tunnel of its own sends through its group's master.
TEST_F(PacketPath, AMemberSiteSendsThroughItsMastersTunnel) {
    site* member = add_site("member");
    member->parent = s;
    s->master = s;
    route("10.2.0.0/16", member);
    bytes p = udp_of_size(OWN4, "10.2.0.1", 100);
    inject(p);
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{p}));
    member->parent = nullptr;
    s->master = nullptr;
}

// In multi-user mode a packet goes to the tunnels of the client whose address is its source.
TEST_F(PacketPath, MultiUserModeRoutesBySourceAndNeverBatches) {
    lp->flags |= LOOP_FLAG_MULTI_USER;
    bytes client = test::addr4("10.9.0.77");
    std::memcpy(&conn->client_ip4, client.data(), 4);
    bytes a = udp_of_size("10.9.0.77", "10.1.2.3", 100, 1);
    bytes b = udp_of_size("10.9.0.77", "10.1.2.3", 100, 2);
    bytes stranger = udp_of_size("10.9.0.78", "10.1.2.3", 100, 3);
    inject_all({a, b, stranger});
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{a, b}));
}

// --- Batching ----------------------------------------------------------------------------------

TEST_F(PacketPath, ConsecutivePacketsToOneDestinationGoInOneWrite) {
    bytes a = udp_of_size(OWN4, "10.1.2.3", 300, 1), b = udp_of_size(OWN4, "10.1.2.3", 200, 2),
          c = udp_of_size(OWN4, "10.1.2.3", 100, 3), other = udp_of_size(OWN4, "10.1.2.4", 80, 4);
    inject_all({a, b, c, other});
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{concat({a, b, c}), other}));
}

TEST_F(PacketPath, AnotherFamilyIsASendOfItsOwn) {
    bytes six = udp_of_size(OWN6, "fd00:1::3", 100);
    inject_all({ipv4_ok, six, ipv4_ok});
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{ipv4_ok, six, ipv4_ok}));
}

TEST_F(PacketPath, IPv6PacketsToOneDestinationAreBatchedToo) {
    bytes a = udp_of_size(OWN6, "fd00:1::3", 300, 1), b = udp_of_size(OWN6, "fd00:1::3", 200, 2);
    inject_all({a, b});
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{concat({a, b})}));
}

TEST_F(PacketPath, OneWakeUpReadsFourPacketsTheFifthWaits) {
    std::vector<bytes> p = inject_to_one_destination(5, 100);
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{concat({p[0], p[1], p[2], p[3]})}));
    EXPECT_TRUE(device_readable(0));
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{p[4]}));
    EXPECT_FALSE(device_readable(0));
}

TEST_F(PacketPath, AGatewayWithoutBatchSupportGetsEveryPacketAlone) {
    v->server_version.major = 3;
    bytes a = udp_of_size(OWN4, "10.1.2.3", 100, 1), b = udp_of_size(OWN4, "10.1.2.3", 100, 2);
    inject_all({a, b});
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{a, b}));
}

// The device cuts a packet to the room it is read into without telling: a batch that leaves
// less room than the MTU is sent before the next read.
TEST_F(PacketPath, ABatchLeavingLessRoomThanTheMtuIsSentBeforeTheNextRead) {
    ASSERT_NO_FATAL_FAILURE(set_mtu(9000));
    std::vector<bytes> p = inject_to_one_destination(4, 5000);
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{concat({p[0], p[1]}), concat({p[2], p[3]})}));
}

TEST_F(PacketPath, ABatchOfMoreThan14880BytesEndsTheWakeUp) {
    ASSERT_NO_FATAL_FAILURE(set_mtu(5000));
    std::vector<bytes> p = inject_to_one_destination(4, 5000);
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{concat({p[0], p[1], p[2]})}));
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{p[3]}));
}

// A packet larger than the whole read buffer arrives cut: it is dropped, never sent in part.
TEST_F(PacketPath, APacketLargerThanTheBufferIsDroppedNotCut) {
    ASSERT_NO_FATAL_FAILURE(set_mtu(30000));
    bytes huge = udp_of_size(OWN4, "10.1.2.3", 20000, 1);
    bytes small = udp_of_size(OWN4, "10.1.2.3", 100, 2);
    inject_all({huge, small});
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{small}));
}

// The 4 bytes under each read's header belong to the batch: they are put back whatever becomes
// of the packet read.
struct between_case {
    const char* name;
    bytes packet;
};
void PrintTo(const between_case& c, std::ostream* os) {
    *os << c.name;
}

class Restore : public PacketPath, public ::testing::WithParamInterface<between_case> {};

TEST_P(Restore, TheBatchSurvivesAPacketThatDoesNotJoinIt) {
    dep->dns_rewrite = dns_rewrite_create(DNS4, "", "");
    bytes controller = test::addr4("10.5.5.5");
    dns_rewrite_cache_host(dep->dns_rewrite, CONTROLLER, AF_INET, controller.data());
    bytes a = udp_of_size(OWN4, "10.1.2.3", 200, 1), b = udp_of_size(OWN4, "10.1.2.3", 100, 2);
    inject_all({a, GetParam().packet, b});
    wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{concat({a, b})}));
}

test::dns_message controller_query(uint16_t type) {
    test::dns_message m;
    m.names = {CONTROLLER};
    m.type = type;
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    PacketPath, Restore,
    ::testing::Values(between_case{"Dropped", udp_of_size("10.9.0.77", "10.1.2.3", 100)},
                      between_case{"TooShort", cut(ip4_header(OWN4, "10.1.2.3"), 19)},
                      between_case{"ShortIpv6", cut(ipv6_ok, 39)},
                      between_case{
                          "AnsweredByTheDnsFilter",
                          test::udp4(OWN4, DNS4, 5353, 53, test::dns(controller_query(1)))}),
    [](const ::testing::TestParamInfo<between_case>& i) { return std::string(i.param.name); });

// --- DNS queries the filter answers ------------------------------------------------------------

struct answer_case {
    const char* name;
    bytes query;
    const char* server; // the reply's source
};
void PrintTo(const answer_case& c, std::ostream* os) {
    *os << c.name;
}

class LocalAnswer : public PacketPath, public ::testing::WithParamInterface<answer_case> {};

// The reply reaches the device, the query goes nowhere. The layer below takes a packet only
// with the header of its own version (2 for IPv4, 30 for IPv6): a reply that arrives had it.
TEST_P(LocalAnswer, ReachesTheDeviceAndTheQueryStaysOut) {
    const answer_case& c = GetParam();
    dep->dns_rewrite = dns_rewrite_create((std::string(DNS4) + "," + DNS6).c_str(), "", "");
    bytes a4 = test::addr4("10.5.5.5"), a6 = test::addr6("fd00:5::5");
    dns_rewrite_cache_host(dep->dns_rewrite, CONTROLLER, AF_INET, a4.data());
    dns_rewrite_cache_host(dep->dns_rewrite, CONTROLLER, AF_INET6, a6.data());
    unique_fd capture(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    ASSERT_TRUE(capture);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(ifindex);
    ASSERT_EQ(bind(capture.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    inject(c.query);
    wake();
    EXPECT_TRUE(sent().empty());
    bytes reply;
    for (;;) {
        pollfd p{capture.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "no reply reached the device";
        bytes buf(4096);
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(capture.get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_GT(n, 0);
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue; // the query on its way to the service
        reply = cut(buf, static_cast<size_t>(n));
        break;
    }
    bool v6 = (c.query[0] >> 4) == 6;
    ASSERT_GE(reply.size(), v6 ? 48u : 28u);
    EXPECT_EQ(reply[0] >> 4, c.query[0] >> 4);
    bytes src(reply.begin() + (v6 ? 8 : 12), reply.begin() + (v6 ? 24 : 16));
    EXPECT_EQ(src, v6 ? test::addr6(c.server) : test::addr4(c.server));
    EXPECT_TRUE(test::checksums_hold(reply));
}

INSTANTIATE_TEST_SUITE_P(
    PacketPath, LocalAnswer,
    ::testing::Values(
        answer_case{"Ipv4", test::udp4(OWN4, DNS4, 5353, 53, test::dns(controller_query(1))), DNS4},
        answer_case{"Ipv6", test::udp6(OWN6, DNS6, 5353, 53, test::dns(controller_query(28))),
                    DNS6}),
    [](const ::testing::TestParamInfo<answer_case>& i) { return std::string(i.param.name); });

// --- Super-packets of a device with offloads ---------------------------------------------------

#if PACKET_PATH_OFFLOADS
// A TCP super-packet from src to dst: 20-byte IP header (id 0x1000), 20-byte TCP header (seq
// 1000, ACK and PSH), payload bytes of a pattern; its checksum field holds the pseudo header's
// sum, as a stack that leaves the checksum to the device writes it.
bytes tcp_super(const char* src, const char* dst, size_t payload) {
    bool v6 = std::strchr(dst, ':') != nullptr;
    size_t ip = v6 ? 40 : 20;
    bytes p(ip + 20 + payload);
    if (v6) {
        p[0] = 0x60;
        test::put16(p, 4, static_cast<uint16_t>(20 + payload));
        p[6] = 6;
        p[7] = 64;
        bytes a = test::addr6(src), b = test::addr6(dst);
        std::copy(a.begin(), a.end(), p.begin() + 8);
        std::copy(b.begin(), b.end(), p.begin() + 24);
    } else {
        p[0] = 0x45;
        test::put16(p, 2, static_cast<uint16_t>(p.size()));
        test::put16(p, 4, 0x1000);
        p[6] = 0x40;
        p[8] = 64;
        p[9] = 6;
        bytes a = test::addr4(src), b = test::addr4(dst);
        std::copy(a.begin(), a.end(), p.begin() + 12);
        std::copy(b.begin(), b.end(), p.begin() + 16);
        test::fill_ip4_checksum(p);
    }
    test::put16(p, ip, 40000);
    test::put16(p, ip + 2, 5001);
    test::put16(p, ip + 4, 0);
    test::put16(p, ip + 6, 1000);
    p[ip + 12] = 0x50;
    p[ip + 13] = 0x18;
    test::put16(p, ip + 14, 65535);
    for (size_t i = 0; i < payload; ++i)
        p[ip + 20 + i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    bytes pseudo(v6 ? p.begin() + 8 : p.begin() + 12, v6 ? p.begin() + 40 : p.begin() + 20);
    size_t len = 20 + payload;
    pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    test::put16(p, ip + 16, test::ref_sum(pseudo));
    return p;
}

// The TCP checksum of one packet holds (its TCP header behind extension headers of ext bytes).
bool tcp_checksum_holds(const bytes& p, size_t ext = 0) {
    bool v6 = (p[0] >> 4) == 6;
    size_t ip = (v6 ? 40 : 20) + ext;
    bytes pseudo(v6 ? p.begin() + 8 : p.begin() + 12, v6 ? p.begin() + 40 : p.begin() + 20);
    size_t len = p.size() - ip;
    pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    pseudo.insert(pseudo.end(), p.begin() + static_cast<long>(ip), p.end());
    return test::ref_sum(pseudo) == 0xFFFF;
}

// The packets of the tunnel's writes, each cut by its own IP length.
std::vector<bytes> packets_of(const std::vector<bytes>& writes) {
    std::vector<bytes> out;
    for (const bytes& w : writes) {
        for (size_t at = 0; at + 20 <= w.size();) {
            size_t len = (w[at] >> 4) == 4 ? test::be16(w, at + 2) : test::be16(w, at + 4) + 40u;
            if (len < 20 || at + len > w.size())
                return {};
            out.emplace_back(w.begin() + static_cast<long>(at),
                             w.begin() + static_cast<long>(at + len));
            at += len;
        }
    }
    return out;
}

class SuperPacket : public PacketPath, public ::testing::WithParamInterface<const char*> {
protected:
    // Puts a super-packet on the device behind a virtio-net header asking for segments of
    // segment bytes, as the host's stack hands one to a device that segments.
    void inject_super(const bytes& p, uint8_t type, size_t l4, uint16_t header, uint16_t segment,
                      uint16_t csum_offset) {
        // A raw packet socket: the tun device has no link header, so its frames are the packets.
        unique_fd s(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(s);
        int on = 1;
        ASSERT_EQ(setsockopt(s.get(), SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on), 0);
        offload_header h{};
        h.flags = OFFLOAD_F_NEEDS_CSUM;
        h.gso_type = type;
        h.hdr_len = header;
        h.gso_size = segment;
        h.csum_start = static_cast<uint16_t>(l4);
        h.csum_offset = csum_offset;
        bytes buf(sizeof h);
        std::memcpy(buf.data(), &h, sizeof h);
        buf.insert(buf.end(), p.begin(), p.end());
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(ifindex);
        to.sll_protocol = htons((p[0] >> 4) == 6 ? ETH_P_IPV6 : ETH_P_IP);
        ASSERT_EQ(sendto(s.get(), buf.data(), buf.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to),
                  static_cast<ssize_t>(buf.size()))
            << std::strerror(errno);
    }
    // What entered the tunnel while the device had something to read: the kernel may hand a
    // super-packet over in more than one read.
    std::vector<bytes> sent_by_every_read() {
        wake();
        std::vector<bytes> writes = sent();
        while (device_readable(200)) {
            loop_device_poll_read(test::device_poll(lp), 0, UV_READABLE);
            std::vector<bytes> more = sent();
            writes.insert(writes.end(), more.begin(), more.end());
        }
        return writes;
    }
};

// One read of 64 KiB becomes packets of the MTU: lengths, IPv4 ids, sequence numbers, flags
// and checksums as the kernel's own segmentation makes them, and every payload byte once, in
// order. They enter the tunnel batched, as packets read one by one would.
TEST_P(SuperPacket, IsCutIntoPacketsOfTheMtu) {
    const bool v6 = std::strchr(GetParam(), ':') != nullptr;
    const size_t ip = v6 ? 40 : 20, payload = 65535 - 40 - (v6 ? 20 : 0), segment = 1400;
    bytes super = tcp_super(v6 ? OWN6 : OWN4, GetParam(), payload);
    ASSERT_NO_FATAL_FAILURE(inject_super(super, v6 ? OFFLOAD_GSO_TCPV6 : OFFLOAD_GSO_TCPV4, ip,
                                         static_cast<uint16_t>(ip + 20), segment, 16));
    // The kernel may hand the super-packet over in more than one read.
    wake();
    std::vector<bytes> writes = sent();
    while (device_readable(200)) {
        loop_device_poll_read(test::device_poll(lp), 0, UV_READABLE);
        std::vector<bytes> more = sent();
        writes.insert(writes.end(), more.begin(), more.end());
    }
    std::vector<bytes> got = packets_of(writes);
    const size_t count = (payload + segment - 1) / segment;
    ASSERT_EQ(got.size(), count);
    bytes data;
    for (size_t i = 0; i < got.size(); ++i) {
        const bytes& g = got[i];
        SCOPED_TRACE(i);
        EXPECT_LE(g.size(), dev.mtu);
        EXPECT_EQ(g.size(), ip + 20 + std::min(segment, payload - i * segment));
        if (!v6) {
            EXPECT_EQ(test::ref_sum(bytes(g.begin(), g.begin() + 20)), 0xFFFF);
            EXPECT_EQ(test::be16(g, 4), 0x1000 + i);
        }
        EXPECT_TRUE(tcp_checksum_holds(g));
        uint32_t seq = uint32_t{test::be16(g, ip + 4)} << 16 | test::be16(g, ip + 6);
        EXPECT_EQ(seq, 1000 + i * segment);
        EXPECT_EQ(g[ip + 13], i + 1 == count ? 0x18 : 0x10); // PSH on the last only
        data.insert(data.end(), g.begin() + static_cast<long>(ip + 20), g.end());
    }
    EXPECT_EQ(data, bytes(super.begin() + static_cast<long>(ip + 20), super.end()));
}

// An IPv6 hop-by-hop header may come with a super-packet (a router alert, a jumbo payload's
// companion options): it goes into every packet, and the pieces' checksums hold.
TEST_F(SuperPacket, ATcpSuperPacketBehindAHopByHopHeaderIsCut) {
    const size_t payload = 20000, segment = 1400, ext = 8;
    bytes super = tcp_super(OWN6, "fd00:1::3", payload);
    // Hop-by-hop, 6 bytes of padding (PadN), then the TCP header; its pseudo header is unchanged.
    const bytes hop_by_hop{6, 0, 1, 4, 0, 0, 0, 0};
    super.insert(super.begin() + 40, hop_by_hop.begin(), hop_by_hop.end());
    super[6] = 0;
    test::put16(super, 4, static_cast<uint16_t>(super.size() - 40));
    ASSERT_NO_FATAL_FAILURE(inject_super(super, OFFLOAD_GSO_TCPV6, 40 + ext, 40 + ext + 20,
                                         static_cast<uint16_t>(segment), 16));
    std::vector<bytes> got = packets_of(sent_by_every_read());
    const size_t count = (payload + segment - 1) / segment;
    ASSERT_EQ(got.size(), count);
    bytes data;
    for (size_t i = 0; i < got.size(); ++i) {
        const bytes& g = got[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(g.size(), 40 + ext + 20 + std::min(segment, payload - i * segment));
        EXPECT_EQ(g[6], 0);
        EXPECT_EQ(bytes(g.begin() + 40, g.begin() + 48), hop_by_hop);
        EXPECT_TRUE(tcp_checksum_holds(g, ext));
        data.insert(data.end(), g.begin() + static_cast<long>(40 + ext + 20), g.end());
    }
    EXPECT_EQ(data, bytes(super.begin() + static_cast<long>(40 + ext + 20), super.end()));
}

// A super-packet that cannot be cut (here behind a routing header of a type whose final
// destination, which the pieces' checksums need, it cannot read) is not lost without a word.
TEST_F(SuperPacket, ASuperPacketThatCannotBeCutIsDroppedWithALine) {
    bytes super = tcp_super(OWN6, "fd00:1::3", 5000);
    // Routing type 3, one segment left, 16 bytes of addresses.
    bytes routing{6, 2, 3, 1, 0, 0, 0, 0};
    routing.resize(24);
    super.insert(super.begin() + 40, routing.begin(), routing.end());
    super[6] = 43;
    test::put16(super, 4, static_cast<uint16_t>(super.size() - 40));
    ASSERT_NO_FATAL_FAILURE(inject_super(super, OFFLOAD_GSO_TCPV6, 64, 84, 1400, 16));
    wake();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(log_count("Dropped a super-packet from the device (5084 bytes): a routing header "
                        "of a type it cannot read"),
              1u)
        << log_text();
}

// The device's MTU was raised after it was opened (or a route's MTU is above the device's):
// the host's stack sends UDP datagrams larger than the MTU the service read at open. Each
// enters the tunnel whole: a datagram's boundaries are the sender's, never cut at the MTU.
TEST_F(SuperPacket, UdpDatagramsAboveTheMtuReadAtOpenKeepTheirSize) {
    if (!(dev.offloads & 0x20))
        GTEST_SKIP() << "the kernel offers no UDP segmentation";
    ASSERT_EQ(test::device_mtu(lp), 1500u);
    ASSERT_EQ(test::run(std::string("ip link set ") + dev.name + " mtu 3000"), 0);
    const size_t datagram = 2000;
    bytes payload(3 * datagram);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    test::udp_options no_checksum;
    no_checksum.udp_checksum = false;
    bytes super = test::udp4(OWN4, "10.1.2.3", 4000, 5000, payload, no_checksum);
    // The checksum field holds the pseudo header's sum, as for a device that completes it.
    bytes pseudo(super.begin() + 12, super.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 17, super[24], super[25]});
    test::put16(super, 26, test::ref_sum(pseudo));
    ASSERT_NO_FATAL_FAILURE(
        inject_super(super, OFFLOAD_GSO_UDP_L4, 20, 28, static_cast<uint16_t>(datagram), 6));
    std::vector<bytes> got = packets_of(sent_by_every_read());
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].size(), 28 + datagram);
        EXPECT_TRUE(test::checksums_hold(got[i]));
        EXPECT_NE(test::be16(got[i], 26), 0);
        EXPECT_TRUE(std::equal(got[i].begin() + 28, got[i].end(),
                               payload.begin() + static_cast<long>(i * datagram)));
    }
}

// The filter sees each piece: a super-packet from a source other than the device's own is
// dropped piece by piece, and nothing of it enters the tunnel.
TEST_P(SuperPacket, ThePiecesPassTheFilter) {
    const bool v6 = std::strchr(GetParam(), ':') != nullptr;
    const size_t ip = v6 ? 40 : 20;
    bytes super = tcp_super(v6 ? "fd00:9::77" : "10.9.0.77", GetParam(), 20000);
    ASSERT_NO_FATAL_FAILURE(inject_super(super, v6 ? OFFLOAD_GSO_TCPV6 : OFFLOAD_GSO_TCPV4, ip,
                                         static_cast<uint16_t>(ip + 20), 1400, 16));
    bytes marker = udp_of_size(OWN4, "10.1.9.9", 60, 0x77);
    inject(marker);
    for (int i = 0; i < 4 && device_readable(200); ++i)
        wake();
    EXPECT_EQ(sent(), (std::vector<bytes>{marker}));
}

INSTANTIATE_TEST_SUITE_P(PacketPath, SuperPacket, ::testing::Values("10.1.2.3", "fd00:1::3"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::strchr(i.param, ':') ? std::string("Ipv6")
                                                              : std::string("Ipv4");
                         });

// The DNS filter sees each piece: a UDP super-packet of queries the filter answers itself is
// answered query by query, and none of them enters the tunnel.
TEST_F(SuperPacket, EveryQueryOfAUdpSuperPacketReachesTheDnsFilter) {
    if (!(dev.offloads & 0x20))
        GTEST_SKIP() << "the kernel offers no UDP segmentation";
    dep->dns_rewrite = dns_rewrite_create(DNS4, "", "");
    bytes a4 = test::addr4("10.5.5.5");
    dns_rewrite_cache_host(dep->dns_rewrite, CONTROLLER, AF_INET, a4.data());
    bytes query = test::dns(controller_query(1));
    bytes queries;
    for (int i = 0; i < 3; ++i)
        queries.insert(queries.end(), query.begin(), query.end());
    bytes super = test::udp4(OWN4, DNS4, 5353, 53, queries);
    // The checksum field holds the pseudo header's sum, as for a device that completes it.
    bytes pseudo(super.begin() + 12, super.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 17, super[24], super[25]});
    test::put16(super, 26, test::ref_sum(pseudo));
    unique_fd capture(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    ASSERT_TRUE(capture);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(ifindex);
    ASSERT_EQ(bind(capture.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    ASSERT_NO_FATAL_FAILURE(
        inject_super(super, OFFLOAD_GSO_UDP_L4, 20, 28, static_cast<uint16_t>(query.size()), 6));
    wake();
    EXPECT_TRUE(sent().empty());
    int replies = 0;
    for (;;) {
        pollfd p{capture.get(), POLLIN, 0};
        if (poll(&p, 1, replies == 3 ? 200 : 10000) != 1)
            break;
        bytes buf(70000);
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(capture.get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_GT(n, 0);
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue; // the queries on their way to the service
        bytes reply = cut(buf, static_cast<size_t>(n));
        EXPECT_TRUE(test::checksums_hold(reply));
        ++replies;
    }
    EXPECT_EQ(replies, 3);
}

// A pure acknowledgement from 10.1.2.3 to the device's address, checksums complete.
bytes pure_ack(uint32_t ack) {
    bytes p = ip4_header("10.1.2.3", OWN4, 40);
    p[9] = 6;
    test::fill_ip4_checksum(p);
    bytes t(20);
    test::put16(t, 0, 5001);
    test::put16(t, 2, 40000);
    test::put16(t, 4, 0x0001);
    test::put16(t, 8, static_cast<uint16_t>(ack >> 16));
    test::put16(t, 10, static_cast<uint16_t>(ack));
    t[12] = 0x50;
    t[13] = 0x10;
    test::put16(t, 14, 1000);
    bytes pseudo(p.begin() + 12, p.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 6, 0, 20});
    pseudo.insert(pseudo.end(), t.begin(), t.end());
    test::put16(t, 16, static_cast<uint16_t>(~test::ref_sum(pseudo)));
    p.insert(p.end(), t.begin(), t.end());
    return p;
}

struct ack_run_case {
    const char* name;
    std::vector<uint32_t> acks; // handed to the device in this order, then a UDP packet
    std::vector<uint32_t> seen; // what the device's stack gets before that packet
};
void PrintTo(const ack_run_case& c, std::ostream* os) {
    *os << c.name;
}

class AckRun : public PacketPath, public ::testing::WithParamInterface<ack_run_case> {};

// Acknowledgements from a tunnel reach the device's stack in the order they came; one is left
// out only where the next is a later one of its flow. A duplicate and one that came out of
// order both arrive.
TEST_P(AckRun, ReachesTheStackAsItsLastAcknowledgement) {
    const ack_run_case& c = GetParam();
    unique_fd capture(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    ASSERT_TRUE(capture);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(ifindex);
    ASSERT_EQ(bind(capture.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    for (uint32_t a : c.acks) {
        bytes p = pure_ack(a);
        loop_device_write_merged(lp, p.data(), p.size(), nullptr);
    }
    bytes end = udp_of_size("10.1.2.3", OWN4, 100, 0x77);
    loop_device_write_merged(lp, end.data(), end.size(), nullptr);
    loop_device_flush(lp);
    std::vector<uint32_t> seen;
    for (;;) {
        pollfd p{capture.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "the UDP packet did not reach the device";
        bytes buf(70000);
        sockaddr_ll from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(capture.get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from), &len);
        ASSERT_GT(n, 0);
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue; // the stack's resets for a connection it does not know
        bytes got = cut(buf, static_cast<size_t>(n));
        if (got.size() > 9 && got[9] == 17)
            break;
        ASSERT_EQ(got.size(), 40u);
        seen.push_back(static_cast<uint32_t>(test::be16(got, 28)) << 16 | test::be16(got, 30));
    }
    EXPECT_EQ(seen, c.seen);
}

INSTANTIATE_TEST_SUITE_P(
    PacketPath, AckRun,
    ::testing::Values(ack_run_case{"ALaterOneStandsForTheRun", {1, 2, 3, 4000}, {4000}},
                      ack_run_case{"DuplicatesAllArrive", {7, 7, 7}, {7, 7, 7}},
                      ack_run_case{"OneOutOfOrderArrives", {9, 8, 10}, {9, 10}},
                      ack_run_case{"OneAlone", {5}, {5}}),
    [](const ::testing::TestParamInfo<ack_run_case>& i) { return std::string(i.param.name); });
#endif

// --- Device errors -----------------------------------------------------------------------------

struct error_case {
    const char* name;
    int (*replacement)(); // a descriptor put in the device's place
};
void PrintTo(const error_case& c, std::ostream* os) {
    *os << c.name;
}

int ended_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    ::close(fds[1]);
    return fds[0];
}

int write_only() {
    return open("/dev/null", O_WRONLY | O_CLOEXEC);
}

class ReadError : public PacketPath, public ::testing::WithParamInterface<error_case> {};

TEST_P(ReadError, ClosesEveryTunnelAndReleasesTheDevice) {
    int fd = GetParam().replacement();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, test::device_fd(lp)), test::device_fd(lp));
    ::close(fd);
    loop_device_poll_read(test::device_poll(lp), 0, UV_READABLE);
    EXPECT_EQ(log_count("Closing VPNs: TUN device read failed"), 1u) << log_text();
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_EQ(s->code, ERROR_CODE_GENERAL);
    EXPECT_FALSE(loop_device_is_open(lp));
}

INSTANTIATE_TEST_SUITE_P(PacketPath, ReadError,
                         ::testing::Values(error_case{"EndOfFile", ended_pipe},
                                           error_case{"ReadFails", write_only}),
                         [](const ::testing::TestParamInfo<error_case>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(PacketPath, APollErrorClosesEveryTunnel) {
    loop_device_poll_read(test::device_poll(lp), UV_EBADF, 0);
    EXPECT_EQ(log_count("tun_poll_read failed: -9 bad file descriptor"), 1u) << log_text();
    EXPECT_EQ(log_count("Closing VPNs: TUN device poll failed"), 1u);
    EXPECT_TRUE(v->flags & VPN_FLAG_CLOSING);
    EXPECT_FALSE(loop_device_is_open(lp));
}

TEST_F(PacketPath, NothingToReadEndsTheWakeUpQuietly) {
    loop_device_poll_read(test::device_poll(lp), 0, UV_READABLE);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(loop_device_is_open(lp));
    EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
}

// --- Reading on and off ------------------------------------------------------------------------

TEST_F(PacketPath, ReadStartAndStopAreIdempotent) {
    auto* watch = reinterpret_cast<uv_handle_t*>(test::device_poll(lp));
    ASSERT_TRUE(loop_device_read_start(lp));
    EXPECT_TRUE(uv_is_active(watch));
    uint64_t started_at = loop_device_last_activity(lp);
    test::clock_advance(5);
    ASSERT_TRUE(loop_device_read_start(lp)); // already reading: nothing happens
    EXPECT_EQ(loop_device_last_activity(lp), started_at);
    loop_device_read_stop(lp);
    EXPECT_FALSE(uv_is_active(watch));
    EXPECT_FALSE(test::device_reading(lp));
    loop_device_read_stop(lp);
    EXPECT_FALSE(test::device_reading(lp));
    // Reading starts only where there is a device to read.
    lp->flags |= LOOP_FLAG_DUMMY;
    EXPECT_TRUE(loop_device_read_start(lp));
    EXPECT_FALSE(uv_is_active(watch));
    lp->flags &= ~LOOP_FLAG_DUMMY;
}

// The readiness watch itself drives the path: a packet on the device reaches the tunnel
// through the event loop.
TEST_F(PacketPath, TheEventLoopDeliversWhatTheDeviceHolds) {
    ASSERT_TRUE(loop_device_read_start(lp));
    inject(ipv4_ok);
    ASSERT_TRUE(device_readable(10000));
    std::vector<bytes> got;
    for (int i = 0; i < 1000 && got.empty(); ++i) {
        uv_run(lp->uv, UV_RUN_NOWAIT);
        got = sent();
    }
    EXPECT_EQ(got, (std::vector<bytes>{ipv4_ok}));
}

// --- Write requests ----------------------------------------------------------------------------

TEST_F(PacketPath, WriteRequestsComeBackFromThePoolNewestFirst) {
    write_req* a = write_req_new(lp);
    write_req* b = write_req_new(lp);
    ASSERT_NE(a, b);
    EXPECT_EQ(a->data, a->buf);
    b->len = 7;
    write_req_release(a);
    write_req_release(b);
    write_req* again = write_req_new(lp);
    EXPECT_EQ(again, b);
    EXPECT_EQ(again->len, 0u);
    EXPECT_EQ(again->next, nullptr);
    // A write to a closed device loses the packet and still returns the request.
    loop_device_down(lp);
    again->len = 24;
    loop_write_packet(lp, again);
    EXPECT_EQ(write_req_new(lp), b);
    write_req_release(b);
}

} // namespace
