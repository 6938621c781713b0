#include "device-tun.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "byte-order.h"
#include "device-offload.h"
#include "util.h"

// UDP segmentation came to the kernel (6.2) after some distributions' headers were made.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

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

// A packet given for writing, header and all: the header must name IPv4 or IPv6, and the kernel
// tells the protocol from the version nibble, so a header that says otherwise would send the
// packet as something it was not labelled. False with errno set when it may not be written.
bool writable_packet(const uint8_t* buf, size_t len) {
    if (len <= TUN_HEADER_LEN) {
        errno = EINVAL;
        return false;
    }
    uint32_t family = load_be32(buf);
    if (family != TUN_FAMILY_INET && family != TUN_FAMILY_INET6) {
        errno = EAFNOSUPPORT;
        return false;
    }
    if (tun_family_of_version(buf[TUN_HEADER_LEN] >> 4) != family) {
        errno = EINVAL;
        return false;
    }
    return true;
}

} // namespace

uint32_t tun_offloads_wanted() {
    return TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_USO4 | TUN_F_USO6;
}

namespace {

// One descriptor with the interface made on it; -1 with errno and the step that failed on
// failure.
int make_interface(bool vnet, ifreq* ifr, const char** failed) {
    unique_fd fd(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        *failed = "open";
        return -1;
    }
    std::memset(ifr, 0, sizeof *ifr);
    ifr->ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    std::memcpy(ifr->ifr_name, "utun%d", sizeof "utun%d");
    int size = static_cast<int>(OFFLOAD_HEADER_LEN);
    const char* step = nullptr;
    if (ioctl(fd.get(), TUNSETIFF, ifr) != 0)
        step = "TUNSETIFF";
    else if (vnet && ioctl(fd.get(), TUNSETVNETHDRSZ, &size) != 0)
        step = "TUNSETVNETHDRSZ";
    if (step != nullptr) {
        int err = errno;
        fd.reset();
        *failed = step;
        errno = err;
        return -1;
    }
    return fd.release();
}

// Asks for the offloads, dropping what the kernel refuses one step at a time; what it took.
uint32_t set_offloads(int fd, uint32_t want) {
    const uint32_t steps[] = {TUN_F_USO4 | TUN_F_USO6, TUN_F_TSO4 | TUN_F_TSO6, TUN_F_CSUM};
    // Segmentation is only offered with checksums.
    if (!(want & TUN_F_CSUM))
        return 0;
    for (uint32_t drop : steps) {
        if (ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(want)) == 0)
            return want;
        want &= ~drop;
    }
    return 0;
}

} // namespace

bool tun_open(tun_device* dev, uint32_t wanted) {
    ifreq ifr{};
    unsigned features = 0;
    int fd = -1;
    uint32_t offloads = 0;
    {
        unique_fd probe(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        if (probe && ioctl(probe.get(), TUNGETFEATURES, &features) != 0)
            features = 0;
    }
    if ((features & IFF_VNET_HDR) && (wanted & TUN_F_CSUM)) {
        fd = make_interface(true, &ifr, &dev->failed_step);
        if (fd >= 0) {
            offloads = set_offloads(fd, wanted);
            // Headers that only ever say "nothing to do" cost a copy for nothing.
            if (offloads == 0) {
                close(fd);
                fd = -1;
            }
        }
    }
    if (fd < 0) {
        fd = make_interface(false, &ifr, &dev->failed_step);
        if (fd < 0)
            return false;
    }
    dev->failed_step = nullptr;
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    util_copy_text(dev->name, ifr.ifr_name);
    dev->mtu = tun_mtu(dev->name);
    dev->offloads = offloads;
    dev->fd = fd;
    return true;
}

uint32_t tun_mtu(const char* ifname) {
    ifreq ifr{};
    if (!query_interface(ifname, SIOCGIFMTU, &ifr) || ifr.ifr_mtu < 0)
        return 0;
    return static_cast<uint32_t>(ifr.ifr_mtu);
}

bool tun_set_mtu(const char* ifname, uint32_t mtu) {
    if (ifname == nullptr || ifname[0] == '\0' || std::strlen(ifname) >= IFNAMSIZ ||
        mtu > static_cast<uint32_t>(INT32_MAX)) {
        errno = EINVAL;
        return false;
    }
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock)
        return false;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, ifname, std::strlen(ifname));
    ifr.ifr_mtu = static_cast<int>(mtu);
    return ioctl(sock.get(), SIOCSIFMTU, &ifr) == 0;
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
    store_be32(buf, tun_family_of_version(buf[TUN_HEADER_LEN] >> 4));
    return n + static_cast<ssize_t>(TUN_HEADER_LEN);
}

ssize_t tun_write(int fd, const uint8_t* buf, size_t len) {
    if (!writable_packet(buf, len))
        return -1;
    ssize_t n;
    do {
        n = write(fd, buf + TUN_HEADER_LEN, len - TUN_HEADER_LEN);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    return n + static_cast<ssize_t>(TUN_HEADER_LEN);
}

ssize_t tun_read_offload(int fd, void* hdr, uint8_t* buf, size_t room, uint8_t* spill,
                         size_t spill_cap) {
    iovec iov[3] = {{hdr, OFFLOAD_HEADER_LEN}, {buf, room}, {spill, spill_cap}};
    ssize_t n;
    do {
        n = readv(fd, iov, 3);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n;
    if (static_cast<size_t>(n) < OFFLOAD_HEADER_LEN) {
        errno = EINVAL;
        return -1;
    }
    return n - static_cast<ssize_t>(OFFLOAD_HEADER_LEN);
}

ssize_t tun_write_offload(int fd, const uint8_t* buf, size_t len) {
    if (!writable_packet(buf, len))
        return -1;
    offload_header none{};
    iovec iov[2] = {{&none, sizeof none},
                    {const_cast<uint8_t*>(buf + TUN_HEADER_LEN), len - TUN_HEADER_LEN}};
    ssize_t n;
    do {
        n = writev(fd, iov, 2);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    return static_cast<ssize_t>(len);
}

ssize_t tun_write_super(int fd, const uint8_t* buf, size_t len) {
    if (len <= OFFLOAD_HEADER_LEN) {
        errno = EINVAL;
        return -1;
    }
    ssize_t n;
    do {
        n = write(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<ssize_t>(len);
}
