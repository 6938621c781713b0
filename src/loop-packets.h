// Above the tunnel device, the tunnels and the sites: the packets the device read, handed to the
// tunnels of their sites, and the device's release, which takes the host's settings for it and,
// for the whole service, every tunnel with it.
#pragma once

#include <cstdint>

struct loop;
struct device_handlers;

// The handlers the device's reading hands its batches and its failures to (set at loop_create).
[[nodiscard]] const device_handlers* loop_packets_handlers();

// Hands packets with one destination (family TUN_FAMILY_INET or TUN_FAMILY_INET6, length bytes
// back to back) to the tunnel of the site whose routes match the first packet's destination;
// dropped when no site matches or the site has no tunnel.
void loop_device_send_packets(struct loop* lp, uint32_t family, const uint8_t* packets,
                              uint16_t length);

// Releases the device and what the host holds for it (firewall set, DNS, routes). A reset of the
// DNS settings or the firewall that fails here stays owed (host-retry.h).
void loop_device_down(struct loop* lp);
// Releases the device and closes every tunnel with the reason and error code.
void loop_device_down_all(struct loop* lp, const char* reason, bool graceful, bool dead, int code);
// Drops every deployment's excluded-route record and cleans the host's excluded routes, which
// go with the device.
void loop_forget_excluded_routes(struct loop* lp);
