#include "dns-rewrite.h"

#include <string>

#include "util.h"

// Pass-through until the filter's rules are in: every packet goes on unchanged.
struct dns_rewrite {
    std::string servers;
    std::string domains;
    std::string host_servers;
    dns_rewrite_clock clock;
    void* clock_context;
};

dns_rewrite* dns_rewrite_create(const char* servers, const char* domains,
                                const char* host_servers) {
    if (servers == nullptr || domains == nullptr)
        return nullptr;
    auto* rw = record_new<dns_rewrite>();
    rw->servers = servers;
    rw->domains = domains;
    rw->host_servers = host_servers ? host_servers : "";
    return rw;
}

void dns_rewrite_destroy(dns_rewrite* filter) {
    secure_free(filter);
}

void dns_rewrite_cache_host(dns_rewrite*, const char*, int, const void*) {}

int dns_rewrite_request(dns_rewrite*, uint8_t*, uint16_t) {
    return 0;
}

void dns_rewrite_get_reply_packet(dns_rewrite*, const uint8_t** packet, uint16_t* length) {
    *packet = nullptr;
    *length = 0;
}

void dns_rewrite_reply(dns_rewrite*, uint8_t*, uint16_t) {}

void dns_rewrite_set_clock(dns_rewrite* filter, dns_rewrite_clock clock, void* context) {
    if (filter == nullptr)
        return;
    filter->clock = clock;
    filter->clock_context = context;
}
