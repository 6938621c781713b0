// The DNS filter of one deployment on the tunnel path. It works on raw IP packets in place:
// queries to the deployment's DNS servers go to the server named for their domain, queries to
// the host's own DNS servers go to the deployment's default server, queries for the cached
// controller names are answered by the filter itself, and replies get back the server address
// their query was first sent to. A TCP connection to one of the deployment's servers goes to
// the server of its first question's domain in the same way (dns-tcp.h), so that a truncated
// answer's retry over TCP follows the query. Loop thread only; no locks.
#pragma once

#include <cstdint>

struct dns_rewrite;

// servers, domains and host_servers are comma-separated lists (empty texts for none): the
// deployment's DNS servers, its search-domain entries ("dns.server.<address>.<domain>" entries
// among them) and the host's own DNS servers (only needed when a ".default" entry exists).
// Null when servers or domains is null.
[[nodiscard]] dns_rewrite* dns_rewrite_create(const char* servers, const char* domains,
                                              const char* host_servers);
// Frees the filter with its hosts and pending queries. A null filter is ignored.
void dns_rewrite_destroy(dns_rewrite* filter);

// The filter will answer A or AAAA queries for exactly this name (case included) with this
// address: 4 bytes for AF_INET, 16 for AF_INET6. Duplicates are refused; null is ignored.
void dns_rewrite_cache_host(dns_rewrite* filter, const char* name, int family, const void* address);

// A packet read from the tunnel device, length its size in bytes. Returns 1 when the filter
// has taken the packet: it must not be sent on; a reply may wait in dns_rewrite_get_reply_packet
// (the filter's answer to a query) and a packet for the tunnel in dns_rewrite_get_tunnel_packet
// (a DNS connection's own handshake), both to be taken before the next request. Otherwise 0, and
// the packet, possibly rewritten in place, goes on. A null filter gives 0.
[[nodiscard]] int dns_rewrite_request(dns_rewrite* filter, uint8_t* packet, uint16_t length);

// Hands out the waiting reply (a pointer into the filter, valid until its next request) and
// marks it taken; null and 0 when none waits or the filter is null.
void dns_rewrite_get_reply_packet(dns_rewrite* filter, const uint8_t** packet, uint16_t* length);

// A packet received from a gateway: a DNS reply to a rewritten query gets back the address of
// the server the query was first sent to, in place. Anything else is left as it is. Returns 1
// when the filter has taken the packet (a spliced DNS connection's handshake with its server):
// it must not reach the device, and a packet for the tunnel may wait in
// dns_rewrite_get_tunnel_packet. Otherwise 0.
int dns_rewrite_reply(dns_rewrite* filter, uint8_t* packet, uint16_t length);

// Hands out the packet the filter sends into the tunnel on its own (a pointer into the filter,
// valid until its next call) and marks it taken; null and 0 when none waits. It goes to the
// tunnel whose routes its destination falls in, as a packet read from the device would.
void dns_rewrite_get_tunnel_packet(dns_rewrite* filter, const uint8_t** packet, uint16_t* length);

// Whether dns_rewrite_reply may change or take this packet as a TCP segment: one from port 53
// while the filter splices connections. Such segments are not merged before the filter saw them.
[[nodiscard]] bool dns_rewrite_takes_tcp(const dns_rewrite* filter, const uint8_t* packet,
                                         uint16_t length);

// Test seam: the filter's clock in seconds (monotonic); null restores the system's.
using dns_rewrite_clock = uint64_t (*)(void* context);
void dns_rewrite_set_clock(dns_rewrite* filter, dns_rewrite_clock clock, void* context);
