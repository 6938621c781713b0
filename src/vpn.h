// One tunnel connection to one gateway of a site.
#pragma once

#include <cstdint>
#include <string>

struct loop;
struct site;

// The version block carried in TLS extension 66.
struct magic_ext {
    uint8_t protocol;
    uint16_t major;
    uint16_t minor;
    uint16_t patch;
    uint32_t build;
};

enum : uint32_t {
    VPN_FLAG_STARTED = 0x01,
    VPN_FLAG_CONNECTED = 0x02,
    VPN_FLAG_CLOSING = 0x04,
    VPN_FLAG_CLOSED = 0x08,
    VPN_FLAG_FLUSH_CLOSE = 0x10,
    VPN_FLAG_CLOSE_AFTER_WRITE = 0x20,
    VPN_FLAG_READY = 0x40,
    VPN_FLAG_RULES_IN_PLACE = 0x80,
};

struct vpn {
    uint8_t is_tcp;
    uint32_t flags;
    char name[256];
    char addr_text[46];
    struct loop* loop;
    struct site* site; // cleared by whoever releases the site
    magic_ext server_version;
};

// Per-iteration and per-tick duties of every tunnel.
void vpn_flush_maybe(vpn* v);
// True when the tunnel was freed and unlinked from the service record's list.
[[nodiscard]] bool vpn_close_maybe(vpn* v);
void vpn_check_for_timeout(vpn* v);
void vpn_check_status(vpn* v);
void vpn_close(vpn* v, const char* reason, bool graceful, bool dead, bool notify);

// Prepares the service's own version block from the build's version text.
void vpn_set_client_version(const char* version);
[[nodiscard]] const magic_ext& vpn_client_version();

// Sends an ICMP echo through the tunnel for a "ping" request (answered when the reply comes).
[[nodiscard]] bool vpn_inject_ping(vpn* v, const char* request_id, const char* address, int length);
// Sends a client message to the gateway as JSON-RPC; false when the tunnel cannot take it.
[[nodiscard]] bool vpn_send_to(vpn* v, const char* text);
