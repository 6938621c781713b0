/*
 * Keeps one process-wide map from host name to an owned address chain. A lookup answers an address
 * literal by building a one-entry chain straight away; any other name gets a fresh copy of the
 * cached chain. Every entry is made as an ai_block, so the entry and its address come from one
 * allocation and free_ai releases each with a single delete. dns_cache_init must come first:
 * before it and after dns_cache_destroy, lookups find nothing and updates are ignored.
 */
#include "dns-cache.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "defs.h"
#include "ip.h"
#include "log.h"

namespace {

// One chain entry and the socket address it points at, in one allocation.
struct ai_block {
    // ai must stay the first member, because free_ai turns an addrinfo pointer back into its
    // ai_block.
    addrinfo ai;
    sockaddr_storage addr;
};

// Lets the map own its chains, so replacing an entry, clearing the map or resetting it frees each
// whole chain.
struct chain_deleter {
    void operator()(addrinfo* ai) const noexcept { free_ai(ai); }
};
using chain = std::unique_ptr<addrinfo, chain_deleter>;

// Null before dns_cache_init and after dns_cache_destroy; every function that uses it checks for
// that first.
std::unique_ptr<std::map<std::string, chain>> cache;

// Only family, length and address are set; the value-initialised block leaves the other fields
// zero and ai_next null. len must fit sockaddr_storage, which dns_cache_ai_copy checks before
// calling.
addrinfo* make_entry(int family, const void* addr, socklen_t len) {
    auto* b = new ai_block{};
    b->ai.ai_family = family;
    b->ai.ai_addrlen = len;
    std::memcpy(&b->addr, addr, len);
    b->ai.ai_addr = reinterpret_cast<sockaddr*>(&b->addr);
    return &b->ai;
}

addrinfo* literal(const char* host) {
    sockaddr_in sin{};
    if (inet_pton(AF_INET, host, &sin.sin_addr) == 1) {
        sin.sin_family = AF_INET;
        return make_entry(AF_INET, &sin, sizeof sin);
    }
    sockaddr_in6 sin6{};
    if (inet_pton(AF_INET6, host, &sin6.sin6_addr) == 1) {
        sin6.sin6_family = AF_INET6;
        return make_entry(AF_INET6, &sin6, sizeof sin6);
    }
    return nullptr;
}

} // namespace

// tail points at the link to fill next, so entries are appended in source order without a special
// case for the head. Entries without an address, or too long to hold, are skipped; a chain of only
// such entries yields null.
addrinfo* dns_cache_ai_copy(const addrinfo* ai) {
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        *tail = make_entry(ai->ai_family, ai->ai_addr, ai->ai_addrlen);
        tail = &(*tail)->ai_next;
    }
    return head;
}

// ai_next is read before the delete because the delete frees the link too.
void free_ai(addrinfo* ai) {
    while (ai != nullptr) {
        addrinfo* next = ai->ai_next;
        delete reinterpret_cast<ai_block*>(ai);
        ai = next;
    }
}

void dns_cache_init() {
    cache = std::make_unique<std::map<std::string, chain>>();
}

addrinfo* dns_cache_lookup(const char* host) {
    if (host == nullptr)
        return nullptr;
    if (addrinfo* direct = literal(host)) {
        log_logf(LOG_LEVEL_INFO, "DNS cache lookup: %s (direct IP translation)", host);
        return direct;
    }
    const addrinfo* found = nullptr;
    if (cache) {
        auto it = cache->find(host);
        if (it != cache->end())
            found = it->second.get();
    }
    log_logf(LOG_LEVEL_INFO, "DNS cache lookup: %s%s", host, found ? " (cached)" : "");
    // The caller gets its own copy, so a later update that replaces the entry cannot free what the
    // caller still holds.
    return found ? dns_cache_ai_copy(found) : nullptr;
}

void dns_cache_update(const char* host, const addrinfo* result) {
    // Literals are never stored, because a lookup answers them before it reaches the map.
    if (host == nullptr || result == nullptr || ip_is_literal(host) || !cache)
        return;
    log_logf(LOG_LEVEL_INFO, "DNS cache update: %s", host);
    (*cache)[host] = chain(dns_cache_ai_copy(result));
}

void dns_cache_clear() {
    if (cache)
        cache->clear();
}

void dns_cache_destroy() {
    cache.reset();
}
