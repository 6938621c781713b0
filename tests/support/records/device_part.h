// The device part's fields, for the tests, the benchmarks and the fuzz harnesses that set a
// device up by hand (a socket pair for its descriptor, an MTU of their own) or look at what the
// packet path did to it. The device state is the device layer's alone: these are defined beside it,
// in loop-device.cpp; what the service itself asks of it is in loop-device.h.
#pragma once

#include <cstdint>

#include <uv.h>

struct loop;

namespace test {

[[nodiscard]] int device_fd(const struct loop* lp);
void device_set_fd(struct loop* lp, int fd);
// Marks the device open (or closed) without opening anything.
void device_set_open(struct loop* lp, bool open);
// Zeroes the read buffer, so that nothing a former read left in it shows in the next.
void device_clear_buffer(struct loop* lp);
[[nodiscard]] uint32_t device_mtu(const struct loop* lp);
void device_set_mtu(struct loop* lp, uint32_t mtu);
void device_set_offloads(struct loop* lp, uint32_t offloads);
// The readiness watch (null while the device is closed).
[[nodiscard]] uv_poll_t* device_poll(const struct loop* lp);
void device_set_poll(struct loop* lp, uv_poll_t* poll);
// Whether the watch is started (loop_device_read_start).
[[nodiscard]] bool device_reading(const struct loop* lp);
// Whether the offload path's read spill and merge buffer exist.
[[nodiscard]] bool device_has_spill(const struct loop* lp);
[[nodiscard]] bool device_has_merge(const struct loop* lp);

} // namespace test
