// The tunnel device layer on real tun interfaces, in a network namespace of the test's own.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon.h"
#include "device-tun.h"
#include "private_host.h"
#include "util.h"

using namespace std::chrono_literals;

namespace {

// Fixture for the device tests. SetUp opens one tun device per test and puts its descriptor in fd,
// so tests reach the device through fd.get(). Tests that need traffic call configure() before
// sending anything.
class Tun : public ::testing::Test {
protected:
    test::private_host host;
    tun_device dev;
    unique_fd fd;

    void SetUp() override {
        // If the private host is unusable, the test ends here, before any device is opened.
        ASSERT_TRUE(host.ok()) << host.error();
        // tun_open fills dev with the device's name, MTU and descriptor. On failure, errno
        // explains why.
        ASSERT_TRUE(tun_open(&dev, 0)) << strerror(errno);
        // From here on, fd holds dev.fd, and tests use fd rather than dev.fd.
        fd.reset(dev.fd);
    }
    // Brings the device up with 10.77.0.1 and fd00:77::1, the 10.77.0.0/24 and fd00:77::/64
    // networks behind it.
    void configure() {
        std::string n = dev.name;
        ASSERT_EQ(test::run("ip addr add 10.77.0.1/24 dev " + n), 0);
        // nodad makes the IPv6 address usable at once, without waiting for duplicate address
        // detection.
        ASSERT_EQ(test::run("ip -6 addr add fd00:77::1/64 dev " + n + " nodad"), 0);
        // The link goes up last, after both addresses are in place.
        ASSERT_EQ(test::run("ip link set " + n + " up"), 0);
    }
    // Waits for the device to hand over a packet; its length with header, or -1.
    ssize_t read_packet(uint8_t* buf, size_t cap) {
        for (;;) {
            pollfd p{fd.get(), POLLIN, 0};
            // A timeout or a poll error returns -1, so a test fails after 5 seconds instead of
            // hanging.
            if (poll(&p, 1, 5000) != 1)
                return -1;
            ssize_t n = tun_read(fd.get(), buf, cap);
            // Router solicitations and the like come unasked; keep the UDP ones.
            if (n > 0 && !is_udp(buf, static_cast<size_t>(n)))
                continue;
            // n is passed back unchanged, including 0 or a negative value from tun_read.
            return n;
        }
    }
    // The offsets skip the 4-byte family header. b[4] >> 4 is the IP version, the IPv4 protocol
    // byte is at IP offset 9, and the IPv6 next-header byte is at IP offset 6. A minimum of 24 is
    // header plus 20 bytes of IPv4, and 44 is header plus 40 bytes of IPv6. An IPv6 packet whose
    // first next header is not UDP counts as not UDP.
    static bool is_udp(const uint8_t* b, size_t n) {
        if (n < 24)
            return false;
        uint8_t v = b[4] >> 4;
        return (v == 4 && b[4 + 9] == IPPROTO_UDP) ||
               (v == 6 && n >= 44 && b[4 + 6] == IPPROTO_UDP);
    }
};

// Reads the 4-byte family header big-endian. For example, bytes 00 00 00 1E give 30, the value the
// last test pins for TUN_FAMILY_INET6.
uint32_t header(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// Builds a one's-complement sum of 16-bit big-endian words, pads an odd last byte as the high half
// of a word, folds the carries and complements the result. sum lets a caller start from a
// pseudo-header sum. Example: words 0xFFFF and 0x0002 sum to 0x10001, fold to 0x0002 and give
// 0xFFFD.
uint16_t checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (uint32_t(p[i]) << 8) | p[i + 1];
    if (n & 1)
        sum += uint32_t(p[n - 1]) << 8;
    // A single fold can carry again, hence the loop.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// A UDP datagram from src:9 to dst:port carrying "hello", behind the 4-byte header.
std::vector<uint8_t> udp_packet(int family, const char* src, const char* dst, uint16_t port) {
    const char payload[] = "hello";
    // Only byte 3 of the header is set below, so the family number has to fit in one byte.
    std::vector<uint8_t> p(TUN_HEADER_LEN);
    // 8 bytes of UDP header plus the 5 bytes of "hello", without its terminating zero: 13.
    size_t udp_len = 8 + 5;
    uint8_t s[16], d[16];
    inet_pton(family, src, s);
    inet_pton(family, dst, d);
    if (family == AF_INET) {
        p[3] = TUN_FAMILY_INET;
        // 0x45 is version 4 with a 20-byte header. The total length is 33, which fits the low
        // byte. 0x40 sets don't-fragment, and the TTL is 64. Identification and checksum start at
        // zero.
        uint8_t ip[20] = {0x45, 0, 0, uint8_t(20 + udp_len), 0, 0, 0x40, 0, 64, IPPROTO_UDP};
        std::memcpy(ip + 12, s, 4);
        std::memcpy(ip + 16, d, 4);
        // The checksum is computed while its own field is still zero, then stored big-endian at
        // bytes 10 and 11.
        uint16_t c = checksum(ip, 20);
        ip[10] = uint8_t(c >> 8);
        ip[11] = uint8_t(c);
        p.insert(p.end(), ip, ip + 20);
    } else {
        p[3] = TUN_FAMILY_INET6;
        // 0x60 is version 6, the payload length 13 goes in byte 5, the next header is UDP and the
        // hop limit is 64.
        uint8_t ip[40] = {0x60, 0, 0, 0, 0, uint8_t(udp_len), IPPROTO_UDP, 64};
        std::memcpy(ip + 8, s, 16);
        std::memcpy(ip + 24, d, 16);
        p.insert(p.end(), ip, ip + 40);
    }
    // u is where the UDP header starts: 4 + 20 = 24 for IPv4, 4 + 40 = 44 for IPv6.
    size_t u = p.size();
    // Source port 9, length 13 and a zero checksum. For IPv4 a zero UDP checksum means none and is
    // left that way; IPv6 needs one, which the block below fills in.
    uint8_t udp[8] = {0, 9, uint8_t(port >> 8), uint8_t(port), 0, uint8_t(udp_len), 0, 0};
    p.insert(p.end(), udp, udp + 8);
    p.insert(p.end(), payload, payload + 5);
    if (family == AF_INET6) {
        // The pseudo-header: both addresses, the length and the next header.
        uint32_t sum = 0;
        for (const uint8_t* a : {s, d})
            for (int i = 0; i < 16; i += 2)
                sum += (uint32_t(a[i]) << 8) | a[i + 1];
        // The pseudo-header's length and next-header fields have zero upper bytes, so only their
        // values add in.
        sum += static_cast<uint32_t>(udp_len) + IPPROTO_UDP;
        // The checksum covers the UDP header, with its checksum field still zero, plus the
        // payload, starting from the pseudo-header sum.
        uint16_t c = checksum(p.data() + u, udp_len, sum);
        p[u + 6] = uint8_t(c >> 8);
        p[u + 7] = uint8_t(c);
    }
    return p;
}

// Setting the MTU is checked by reading it back. A value of 10 must be refused with EINVAL and
// leave the MTU as it was, and an unknown interface name must fail.
TEST_F(Tun, TakesTheMtuItIsGivenAndRefusesOneTooSmall) {
    ASSERT_TRUE(tun_set_mtu(dev.name, TUN_SERVICE_MTU)) << std::strerror(errno);
    EXPECT_EQ(tun_mtu(dev.name), TUN_SERVICE_MTU);
    EXPECT_FALSE(tun_set_mtu(dev.name, 10));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tun_mtu(dev.name), TUN_SERVICE_MTU);
    EXPECT_FALSE(tun_set_mtu("utun-none", 1400));
}

TEST_F(Tun, OpensANonPersistentNonBlockingUtunDevice) {
    EXPECT_STREQ(dev.name, "utun0");
    EXPECT_EQ(dev.mtu, 1500u);
    EXPECT_EQ(tun_mtu(dev.name), 1500u);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    uint8_t buf[64];
    // The device is not configured, so nothing is queued. A non-blocking read returns -1 with
    // EAGAIN instead of waiting.
    EXPECT_EQ(tun_read(fd.get(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);

    tun_device second;
    // While utun0 is open, the next device takes the next name.
    ASSERT_TRUE(tun_open(&second, 0));
    EXPECT_STREQ(second.name, "utun1");
    // No unique_fd owns this descriptor, so it is closed directly.
    close(second.fd);
    // The interface, its addresses and routes go with the descriptor.
    configure();
    // This extra route must vanish along with the interface.
    ASSERT_EQ(test::run("ip route add 10.78.0.0/16 dev utun0"), 0);
    // Resetting fd gives up the descriptor. After that, both interfaces and the route are expected
    // to be gone.
    fd.reset();
    EXPECT_EQ(if_nametoindex("utun0"), 0u);
    EXPECT_EQ(if_nametoindex("utun1"), 0u);
    std::string routes;
    test::run("ip route show", &routes);
    EXPECT_EQ(routes.find("10.78."), std::string::npos) << routes;
}

// tun_is_up follows the link state only for an existing interface. An unknown name, an empty name
// and a name too long for an interface name all give false.
TEST_F(Tun, InterfaceUpFollowsTheLinkState) {
    EXPECT_FALSE(tun_is_up(dev.name));
    ASSERT_EQ(test::run(std::string("ip link set up dev ") + dev.name), 0);
    EXPECT_TRUE(tun_is_up(dev.name));
    EXPECT_FALSE(tun_is_up("utun9"));
    EXPECT_FALSE(tun_is_up(""));
    EXPECT_FALSE(tun_is_up("a-name-longer-than-an-interface-name"));
}

// Each datagram is sent to a peer behind the device, not to the device's own address, so the
// kernel routes it out through the tun device and read_packet receives it with the family header
// in front.
TEST_F(Tun, ReadAddsTheFamilyHeader) {
    configure();
    struct {
        int family;
        const char* dst;
        uint32_t header;
        size_t ip_len;
    } cases[] = {{AF_INET, "10.77.0.2", TUN_FAMILY_INET, 20 + 8 + 5},
                 {AF_INET6, "fd00:77::2", TUN_FAMILY_INET6, 40 + 8 + 5}};
    for (const auto& c : cases) {
        // The socket is left unbound, so the kernel picks the source address and port.
        unique_fd s(socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_storage ss{};
        socklen_t len;
        if (c.family == AF_INET) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            // Nothing needs to listen on 5353; the packet only has to leave through the device.
            sin->sin_port = htons(5353);
            inet_pton(AF_INET, c.dst, &sin->sin_addr);
            len = sizeof *sin;
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_port = htons(5353);
            inet_pton(AF_INET6, c.dst, &sin6->sin6_addr);
            len = sizeof *sin6;
        }
        ASSERT_EQ(sendto(s.get(), "hello", 5, 0, reinterpret_cast<sockaddr*>(&ss), len), 5)
            << strerror(errno);
        uint8_t buf[2048];
        ssize_t n = read_packet(buf, sizeof buf);
        // Header plus IP header plus 13 bytes of UDP: 4 + 33 = 37 for IPv4, 4 + 53 = 57 for IPv6.
        ASSERT_EQ(n, static_cast<ssize_t>(TUN_HEADER_LEN + c.ip_len)) << c.dst;
        EXPECT_EQ(header(buf), c.header) << c.dst;
        // The payload sits in the last 5 bytes of the packet.
        EXPECT_EQ(std::memcmp(buf + n - 5, "hello", 5), 0);
    }
}

// A packet from the peer to the device's own address is written into the device. The socket bound
// to port 7777 receiving "hello" shows that the kernel accepted the IP packet without the family
// header.
TEST_F(Tun, WriteTakesTheHeaderOff) {
    configure();
    struct {
        int family;
        const char* src;
        const char* local;
    } cases[] = {{AF_INET, "10.77.0.2", "10.77.0.1"}, {AF_INET6, "fd00:77::2", "fd00:77::1"}};
    for (const auto& c : cases) {
        unique_fd s(socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_storage ss{};
        socklen_t len = c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        // ss was zeroed, so only the family and port are set and the bind is to the wildcard
        // address.
        ss.ss_family = static_cast<sa_family_t>(c.family);
        if (c.family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(7777);
        else
            reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(7777);
        ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
        std::vector<uint8_t> p = udp_packet(c.family, c.src, c.local, 7777);
        // tun_write reports the full length written, header included.
        ASSERT_EQ(tun_write(fd.get(), p.data(), p.size()), static_cast<ssize_t>(p.size()));
        pollfd pf{s.get(), POLLIN, 0};
        ASSERT_EQ(poll(&pf, 1, 5000), 1) << "nothing arrived for " << c.local;
        char got[16];
        EXPECT_EQ(recv(s.get(), got, sizeof got, 0), 5);
        EXPECT_EQ(std::memcmp(got, "hello", 5), 0);
    }
}

// An unknown family number gives EAFNOSUPPORT. A known number that disagrees with the IP version,
// or a packet that is only a header, gives EINVAL. A read buffer with room for the header alone
// also gives EINVAL.
TEST_F(Tun, WriteRefusesAHeaderThatDoesNotFitThePacket) {
    std::vector<uint8_t> v4 = udp_packet(AF_INET, "10.77.0.2", "10.77.0.1", 1);
    std::vector<uint8_t> v6 = udp_packet(AF_INET6, "fd00:77::2", "fd00:77::1", 1);
    struct {
        std::vector<uint8_t> packet;
        uint8_t family;
        int err;
    } cases[] = {
        {v4, 10, EAFNOSUPPORT}, // the host's AF_INET6 is not the header's number
        {v4, 0, EAFNOSUPPORT},         {v4, TUN_FAMILY_INET6, EINVAL},
        {v6, TUN_FAMILY_INET, EINVAL}, {{0, 0, 0, TUN_FAMILY_INET}, TUN_FAMILY_INET, EINVAL},
    };
    for (auto& c : cases) {
        // Byte 3 holds the family number. Each case changes its own copy of the packet.
        c.packet[3] = c.family;
        // Cleared so that a stale errno cannot make the check pass.
        errno = 0;
        EXPECT_EQ(tun_write(fd.get(), c.packet.data(), c.packet.size()), -1);
        EXPECT_EQ(errno, c.err) << int(c.family);
    }
    uint8_t small[4];
    EXPECT_EQ(tun_read(fd.get(), small, sizeof small), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Only IP versions 4 and 6 map to a header number; any other version gives 0.
TEST(TunFamily, VersionNibbleGivesTheHeaderNumber) {
    EXPECT_EQ(tun_family_of_version(4), TUN_FAMILY_INET);
    EXPECT_EQ(tun_family_of_version(6), TUN_FAMILY_INET6);
    EXPECT_EQ(TUN_FAMILY_INET6, 30u);
    EXPECT_EQ(tun_family_of_version(5), 0u);
    EXPECT_EQ(tun_family_of_version(0), 0u);
}

} // namespace
