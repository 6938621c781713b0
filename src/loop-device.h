// The tunnel device: the choice of the platform operations table, the device's open and
// release, its reads into the tunnels and its writes from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include <memory>

#include <uv.h>

#include "device-offload.h"

struct loop;
struct dns_rewrite;

// The service's part for its tunnel device (the loop record holds it).
struct device_state {
    uint8_t tun_buf[16384];
    uint8_t device_open;
    int tun_fd;
    uint32_t tun_mtu; // the device's MTU when it was opened
    // The offloads the device took (TUN_F_* bits; 0: a plain device, every packet read and
    // written as it is). With offloads, a read's bytes beyond tun_buf go to tun_spill (a
    // super-packet, which is cut into packets at the end of the batch in tun_buf), and packets
    // toward the device are merged in tun_merge until the next prepare step writes them.
    uint32_t tun_offloads;
    std::unique_ptr<uint8_t[]> tun_spill;
    std::unique_ptr<offload_merge> tun_merge;
    uv_poll_t* tun_poll; // owned while the device is open
    uint32_t device_flags;
    uint64_t last_tun_activity;
};

enum : uint32_t {
    DEVICE_FLAG_READING = 0x1,
};

// One packet on its way to the tunnel device: the 4-byte family header, then the packet.
struct write_req {
    uint8_t* data; // always buf
    size_t len;    // 4 + packet length
    write_req* next;
    uint8_t buf[65560];
};

// Chooses the platform operations table from the current flag word.
void loop_setup_native_api(struct loop* lp);

// Opens the tunnel device (true without opening anything in do-nothing mode).
[[nodiscard]] bool loop_device_init(struct loop* lp);
// Releases the device and what the host holds for it (firewall set, DNS, routes). A reset of the
// DNS settings or the firewall that fails here stays owed (host-retry.h).
void loop_device_down(struct loop* lp);
// Releases the device and closes every tunnel with the reason and error code.
void loop_device_down_all(struct loop* lp, const char* reason, bool graceful, bool dead, int code);
// Stops watching the device and closes it, and nothing else (at shut-down).
void loop_device_close(struct loop* lp);
// Wipes and frees the buffers of the offload path, which hold packets that passed (at the
// service record's release).
void loop_device_free_buffers(struct loop* lp);
// Drops every deployment's excluded-route record and cleans the host's excluded routes, which
// go with the device.
void loop_forget_excluded_routes(struct loop* lp);

// The device's readiness callback: reads up to four packets, drops what must not enter a
// tunnel, lets the first deployment's DNS filter answer queries, batches consecutive packets to
// one destination and hands each batch to loop_device_send_packets.
void loop_device_poll_read(uv_poll_t* poll, int status, int events) noexcept;
// Hands packets with one destination (family TUN_FAMILY_INET or TUN_FAMILY_INET6, length bytes
// back to back) to the tunnel of the site whose routes match the first packet's destination;
// dropped when no site matches or the site has no tunnel.
void loop_device_send_packets(struct loop* lp, uint32_t family, const uint8_t* packets,
                              uint16_t length);

// Write requests from the process-wide pool (a fresh zero-filled one when it is empty), with len 0.
[[nodiscard]] write_req* write_req_new(struct loop* lp);
void write_req_release(write_req* req);
// Releases every pooled request (with the service record).
void write_req_pool_free();
// Writes the request's bytes to the device when it is open, then returns it to the pool.
void loop_write_packet(struct loop* lp, write_req* req);
// A device with offloads: takes one packet from a tunnel for the device. A TCP segment that
// continues the one before joins it; anything else first passes the DNS filter (when given),
// after what was held has been written. What is held goes out at loop_device_flush.
void loop_write_merged(struct loop* lp, const uint8_t* packet, size_t length, dns_rewrite* filter);
// Writes what loop_write_merged holds (every prepare step).
void loop_device_flush(struct loop* lp);
// Stops / starts reading the device; start is true when reading or when there is nothing to
// read from. A tunnel whose output is past its high mark drops its own packets (vpn_send_packet)
// and leaves the reading alone, so that the other tunnels' packets still flow.
void loop_device_read_stop(struct loop* lp);
[[nodiscard]] bool loop_device_read_start(struct loop* lp);
