// The DNS filter of one deployment on the tunnel path.
#pragma once

#include <cstdint>

struct dns_rewrite;

// servers, domains and host_servers are comma-separated lists (empty texts for none).
[[nodiscard]] dns_rewrite* dns_rewrite_create(const char* servers, const char* domains,
                                              const char* host_servers);
void dns_rewrite_destroy(dns_rewrite* rw);
// Restores the server address in a DNS reply from a gateway, in place; an absent filter is
// ignored.
void dns_rewrite_reply(dns_rewrite* filter, uint8_t* packet, uint16_t length);
