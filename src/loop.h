// The service driver: start-up, the event loop's prepare step and timer, the stop and power
// requests, and the tunnel device's reads and writes.
#pragma once

#include "records.h"

// One packet on its way to the tunnel device: the 4-byte family header, then the packet.
struct write_req {
    uint8_t* data; // always buf
    size_t len;    // 4 + packet length
    write_req* next;
    uint8_t buf[65560];
};

// Start-up: log, banner, DNS name cache, version block.
void loop_init(int level, const char* log_file, uint32_t flags);

// Creates the service record; null when the control channel cannot be set up or another
// service already answers on the endpoint (the cause is logged).
[[nodiscard]] struct loop* loop_create(const char* endpoint, uint32_t flags);

// Runs the event loop until a stop request has been carried out.
void loop_run(struct loop* lp);

// Closes every handle of the record, waits for their close callbacks, closes the event loop and
// releases the record.
void loop_free(struct loop* lp);

// Final clean-up after the record is gone: interface list, name cache, back end, TLS, log.
void loop_destroy();

// Requests from other threads and from the signal handler: set a flag, wake the loop.
void loop_stop(struct loop* lp) noexcept;
void loop_suspend(struct loop* lp) noexcept;
void loop_resume(struct loop* lp) noexcept;
void network_change_detected(void* lp) noexcept;

// The suspend and resume requests that one prepare step takes up, each taken once (an atomic
// exchange) so that a request made meanwhile is never cleared unseen. `between` runs after the
// first request is taken and before the second; it is for tests of that hand-over.
struct power_requests {
    bool suspend;
    bool resume;
};
[[nodiscard]] power_requests loop_take_power_requests(struct loop* lp,
                                                      void (*between)(struct loop*) = nullptr);
// Closes every tunnel with "Resumed" (a resume, also together with its suspend) or "Suspended".
void loop_act_on_power_requests(struct loop* lp, power_requests taken);

// Sets the TLS library up once per process.
void loop_ssl_init(bool fips);
[[nodiscard]] bool loop_fips_enabled();

// Chooses the platform operations table from the current flag word.
void loop_setup_native_api(struct loop* lp);

// Opens the tunnel device (true without opening anything in do-nothing mode).
[[nodiscard]] bool loop_device_init(struct loop* lp);
void loop_device_down(struct loop* lp);
void loop_device_down_all(struct loop* lp, const char* reason, bool graceful, bool dead, int code);
void loop_check_deployments(struct loop* lp);

// The device's readiness callback: reads up to four packets, drops what must not enter a
// tunnel, lets the first deployment's DNS filter answer queries, batches consecutive packets to
// one destination and hands each batch to send_tun_packets.
void tun_poll_read(uv_poll_t* poll, int status, int events) noexcept;
// Hands packets with one destination (family TUN_FAMILY_INET or TUN_FAMILY_INET6, length bytes
// back to back) to the tunnel of the site whose routes match the first packet's destination;
// dropped when no site matches or the site has no tunnel.
void send_tun_packets(struct loop* lp, uint32_t family, const uint8_t* packets, uint16_t length);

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
// Stops / starts reading the device; start is true when reading (or nothing to read from).
void loop_device_read_stop(struct loop* lp);
[[nodiscard]] bool loop_device_read_start(struct loop* lp);
