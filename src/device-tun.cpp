#include "device-tun.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util.h"

namespace {

// Runs one interface query on a throw-away socket; false when the socket or the query fails.
bool query_interface(const char* ifname, unsigned long request, ifreq* ifr) {
    if (ifname == nullptr || ifname[0] == '\0' || std::strlen(ifname) >= IFNAMSIZ)
        return false;
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return false;
    std::memset(ifr, 0, sizeof *ifr);
    std::memcpy(ifr->ifr_name, ifname, std::strlen(ifname));
    return ioctl(sock.get(), request, ifr) == 0;
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

} // namespace

bool tun_open(tun_device* dev) {
    unique_fd fd(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return false;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, "utun%d", sizeof "utun%d");
    if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
        int err = errno;
        fd.reset();
        errno = err;
        return false;
    }
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    copy_text(dev->name, ifr.ifr_name);
    dev->mtu = tun_mtu(dev->name);
    dev->fd = fd.release();
    return true;
}

uint32_t tun_mtu(const char* ifname) {
    ifreq ifr{};
    if (!query_interface(ifname, SIOCGIFMTU, &ifr) || ifr.ifr_mtu < 0)
        return 0;
    return static_cast<uint32_t>(ifr.ifr_mtu);
}

bool tun_is_up(const char* ifname) {
    ifreq ifr{};
    return query_interface(ifname, SIOCGIFFLAGS, &ifr) && (ifr.ifr_flags & IFF_UP) != 0;
}

uint32_t tun_family_of_version(uint8_t version) {
    switch (version) {
    case 4:
        return TUN_FAMILY_INET;
    case 6:
        return TUN_FAMILY_INET6;
    default:
        return 0;
    }
}

ssize_t tun_read(int fd, uint8_t* buf, size_t cap) {
    if (cap <= TUN_HEADER_LEN) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    do {
        n = read(fd, buf + TUN_HEADER_LEN, cap - TUN_HEADER_LEN);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n;
    put_be32(buf, tun_family_of_version(buf[TUN_HEADER_LEN] >> 4));
    return n + static_cast<ssize_t>(TUN_HEADER_LEN);
}

ssize_t tun_write(int fd, const uint8_t* buf, size_t len) {
    if (len <= TUN_HEADER_LEN) {
        errno = EINVAL;
        return -1;
    }
    uint32_t family = get_be32(buf);
    if (family != TUN_FAMILY_INET && family != TUN_FAMILY_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // The kernel tells the protocol from the version nibble; a header that says otherwise
    // would send the packet as something it was not labelled.
    if (tun_family_of_version(buf[TUN_HEADER_LEN] >> 4) != family) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    do {
        n = write(fd, buf + TUN_HEADER_LEN, len - TUN_HEADER_LEN);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    return n + static_cast<ssize_t>(TUN_HEADER_LEN);
}
