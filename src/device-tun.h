// The tunnel device: a Linux tun interface named utunN that frames packets as the service's
// packet path expects them, each behind a 4-byte address-family header in network byte order
// (2 for IPv4, 30 for IPv6). The kernel device carries bare IP packets; this layer adds the header
// on read and takes it off on write, so nothing above it sees the difference. Where the kernel
// offers it, the device is opened with offloads: every packet then travels behind a virtio-net
// header, a read may bring a TCP or UDP super-packet of up to 64 KiB and a write may take one.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

// Header values: the tunnel's own numbers, not the host's address families (AF_INET6 is 10 here).
inline constexpr uint32_t TUN_FAMILY_INET = 2;
inline constexpr uint32_t TUN_FAMILY_INET6 = 30;
inline constexpr size_t TUN_HEADER_LEN = 4;

// The MTU the service gives its device: a packet this large in a DTLS record (37 bytes more)
// behind UDP and IPv6 headers (48) is a 1485-byte datagram, which crosses a 1500-byte path
// whole.
inline constexpr uint32_t TUN_SERVICE_MTU = 1400;

struct tun_device {
    int fd = -1;           // non-blocking, close-on-exec; owned by whoever holds the device
    char name[16] = {};    // interface name, "utunN"
    uint32_t mtu = 0;      // the interface's MTU when it was opened
    uint32_t offloads = 0; // the offloads the kernel took (TUN_F_* bits); 0: a plain device
    // When tun_open failed: the step the system refused ("open" of /dev/net/tun, "TUNSETIFF"
    // or "TUNSETVNETHDRSZ"), errno being its reason; null otherwise.
    const char* failed_step = nullptr;
};

// The offloads asked for: checksums, TCP segmentation for IPv4 and IPv6, UDP segmentation.
[[nodiscard]] uint32_t tun_offloads_wanted();

// Opens a new tun interface "utunN" (the kernel picks the lowest free N). The interface is not
// persistent: it goes, with its addresses and routes, when the descriptor is closed. The
// offloads asked for (TUN_F_* bits, by default tun_offloads_wanted) that the kernel refuses are
// dropped in turn (UDP segmentation, then TCP segmentation, then checksums), and a device that
// takes none is opened again as a plain one. False with errno set when it cannot be made.
[[nodiscard]] bool tun_open(tun_device* dev, uint32_t offloads);
[[nodiscard]] inline bool tun_open(tun_device* dev) {
    return tun_open(dev, tun_offloads_wanted());
}

// The interface's MTU; 0 when it cannot be read.
[[nodiscard]] uint32_t tun_mtu(const char* ifname);

// Sets the interface's MTU; false with errno set when the kernel refuses it.
[[nodiscard]] bool tun_set_mtu(const char* ifname, uint32_t mtu);

// True when the interface exists and is up.
[[nodiscard]] bool tun_is_up(const char* ifname);

// Reads one packet into buf[TUN_HEADER_LEN..] and writes its header into buf[0..3]; the
// family is taken from the IP version (0 for neither 4 nor 6). Returns header plus packet
// length, 0 at the end of file (the header is then not written), or -1 with errno (EAGAIN when
// nothing waits). cap must exceed TUN_HEADER_LEN.
[[nodiscard]] ssize_t tun_read(int fd, uint8_t* buf, size_t cap);

// Writes one packet given with its header; the header must name IPv4 or IPv6 and match the
// packet's version (else -1 with EAFNOSUPPORT / EINVAL). Returns len on success (the header
// counts as written), -1 with errno otherwise.
[[nodiscard]] ssize_t tun_write(int fd, const uint8_t* buf, size_t len);

// A device with offloads: reads one packet behind its virtio-net header. The header goes to
// *hdr, the packet to buf (room bytes) and, beyond room, on to spill (spill_cap bytes). Returns
// the packet's length (without the header), 0 at the end of file, or -1 with errno.
[[nodiscard]] ssize_t tun_read_offload(int fd, void* hdr, uint8_t* buf, size_t room, uint8_t* spill,
                                       size_t spill_cap);

// A device with offloads: writes a packet given with its family header, as tun_write does, behind
// an empty virtio-net header.
[[nodiscard]] ssize_t tun_write_offload(int fd, const uint8_t* buf, size_t len);

// A device with offloads: writes the virtio-net header and the packet behind it as they are.
// Returns len on success, -1 with errno otherwise.
[[nodiscard]] ssize_t tun_write_super(int fd, const uint8_t* buf, size_t len);

// Header value for an IP version nibble (4 or 6), 0 for anything else.
[[nodiscard]] uint32_t tun_family_of_version(uint8_t version);
