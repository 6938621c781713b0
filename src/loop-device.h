// The tunnel device: its open and close, its reads, checked and batched by destination, handed
// up, and its writes from the tunnels. It sits below the tunnels and the sites and calls none
// of them: what it reads, and a read that fails, go up through the handlers set at loop_create.
#pragma once

#include <cstddef>
#include <cstdint>

#include <uv.h>

struct loop;
struct dns_rewrite;

// What the device's reading hands up (loop-packets.h has the service's). The table outlives
// every loop record it is set on.
struct device_handlers {
    // Packets with one destination (family TUN_FAMILY_INET or TUN_FAMILY_INET6, length bytes
    // back to back), for the tunnel their destination belongs to.
    void (*packets)(struct loop* lp, uint32_t family, const uint8_t* packets, uint16_t length);
    // Whether consecutive packets to one destination may go up together; asked once a wake-up.
    bool (*batching)(const struct loop* lp);
    // A read or the readiness watch failed: the device is to go, and the tunnels with it.
    void (*failed)(struct loop* lp, const char* reason);
};
void loop_device_set_handlers(struct loop* lp, const device_handlers* handlers);

// One packet on its way to the tunnel device: the 4-byte family header, then the packet.
struct write_req {
    uint8_t* data; // always buf
    size_t len;    // 4 + packet length
    write_req* next;
    uint8_t buf[65560];
};

// Opens the tunnel device (true without opening anything in do-nothing mode).
[[nodiscard]] bool loop_device_init(struct loop* lp);
// The platform's device_init hands over the device it opened: its descriptor, its MTU and the
// offloads it took (TUN_F_* bits; 0: every packet read and written as it is).
void loop_device_adopt(struct loop* lp, int fd, uint32_t mtu, uint32_t offloads);
[[nodiscard]] bool loop_device_is_open(const struct loop* lp);
[[nodiscard]] bool loop_device_has_offloads(const struct loop* lp);
// Stops watching the device and closes it, and nothing else (at shut-down).
void loop_device_close(struct loop* lp);
// Closes the device and forgets what it took (its offloads, the packets held for merging): the
// next open starts afresh.
void loop_device_release(struct loop* lp);
// Wipes and frees the buffers of the offload path, which hold packets that passed (at the
// service record's release).
void loop_device_free_buffers(struct loop* lp);
// When traffic last went through the device (monotonic seconds), for the check of a device
// taken down behind the service's back.
[[nodiscard]] uint64_t loop_device_last_activity(const struct loop* lp);
void loop_device_mark_active(struct loop* lp, uint64_t now);

// The device's readiness callback: reads up to four packets, drops what must not enter a
// tunnel, lets the first deployment's DNS filter answer queries, batches consecutive packets to
// one destination and hands each batch to the handlers' packets.
void loop_device_poll_read(uv_poll_t* poll, int status, int events) noexcept;

// Write requests from the process-wide pool (a fresh zero-filled one when it is empty), with len 0.
[[nodiscard]] write_req* write_req_new(struct loop* lp);
void write_req_release(write_req* req);
// Releases every pooled request (with the service record).
void loop_device_write_req_pool_free();
// Writes the request's bytes to the device when it is open, then returns it to the pool.
void loop_write_packet(struct loop* lp, write_req* req);
// A device with offloads: takes one packet from a tunnel for the device. A TCP segment that
// continues the one before joins it; anything else first passes the DNS filter (when given),
// after what was held has been written. What is held goes out at loop_device_flush.
void loop_device_write_merged(struct loop* lp, const uint8_t* packet, size_t length,
                              dns_rewrite* filter);
// The packet the DNS filter sends into the tunnel on its own (a DNS connection's handshake with
// the server of its domain), when one waits: handed up as a packet read alone, to the tunnel
// its destination belongs to.
void loop_device_send_dns_packet(struct loop* lp, dns_rewrite* filter);
// Writes what loop_device_write_merged holds (every prepare step).
void loop_device_flush(struct loop* lp);
// Stops / starts reading the device; start is true when reading or when there is nothing to
// read from. A tunnel whose output is past its high mark drops its own packets (vpn_send_packet)
// and leaves the reading alone, so that the other tunnels' packets still flow.
void loop_device_read_stop(struct loop* lp);
[[nodiscard]] bool loop_device_read_start(struct loop* lp);
