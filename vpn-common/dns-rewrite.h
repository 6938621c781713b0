// The DNS filter of one deployment on the tunnel path. It works on raw IP packets in place:
// queries to the deployment's DNS servers go to the server named for their domain, queries to
// the host's own DNS servers go to the deployment's default server, queries for the cached
// controller names are answered by the filter itself, and replies get back the server address
// their query was first sent to. Loop thread only; no locks.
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
// has answered the query itself: the query must not be sent on, and the reply waits in
// dns_rewrite_get_reply_packet, to be taken before the next request. Otherwise 0, and the
// packet, possibly rewritten in place, goes on. A null filter gives 0.
[[nodiscard]] int dns_rewrite_request(dns_rewrite* filter, uint8_t* packet, uint16_t length);

// Hands out the waiting reply (a pointer into the filter, valid until its next request) and
// marks it taken; null and 0 when none waits or the filter is null.
void dns_rewrite_get_reply_packet(dns_rewrite* filter, const uint8_t** packet, uint16_t* length);

// A packet received from a gateway: a DNS reply to a rewritten query gets back the address of
// the server the query was first sent to, in place. Anything else is left as it is.
void dns_rewrite_reply(dns_rewrite* filter, uint8_t* packet, uint16_t length);

// Test seam: the filter's clock in seconds (monotonic); null restores the system's.
using dns_rewrite_clock = uint64_t (*)(void* context);
void dns_rewrite_set_clock(dns_rewrite* filter, dns_rewrite_clock clock, void* context);
