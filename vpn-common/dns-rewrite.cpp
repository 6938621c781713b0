#include "dns-rewrite.h"

#include <string>

#include "util.h"

struct dns_rewrite {
    std::string servers;
    std::string domains;
    std::string host_servers;
};

dns_rewrite* dns_rewrite_create(const char* servers, const char* domains,
                                const char* host_servers) {
    auto* rw = record_new<dns_rewrite>();
    rw->servers = servers ? servers : "";
    rw->domains = domains ? domains : "";
    rw->host_servers = host_servers ? host_servers : "";
    return rw;
}

void dns_rewrite_destroy(dns_rewrite* rw) {
    secure_free(rw);
}

void dns_rewrite_reply(dns_rewrite*, uint8_t*, uint16_t) {}
