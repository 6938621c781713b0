// Host name -> resolved addresses, shared by all deployments, without expiry. Emptied when the
// host's addresses change and when the last client program goes. Loop thread only.
#pragma once

#include <netdb.h>

void dns_cache_init();
// A new chain the caller releases with free_ai, or null. Address literals are answered
// without the table and never enter it.
[[nodiscard]] addrinfo* dns_cache_lookup(const char* host);
// Stores a copy of a successful resolver result (the caller keeps its own).
void dns_cache_update(const char* host, const addrinfo* result);
void dns_cache_clear();
void dns_cache_destroy();
// Releases a chain from dns_cache_lookup or the event library's resolver.
void free_ai(addrinfo* ai);
// A copy of a resolver chain in the cache's own form (family, length and address only), which
// free_ai releases; used to take over a resolver result whose original is released at once.
[[nodiscard]] addrinfo* dns_cache_ai_copy(const addrinfo* ai);
