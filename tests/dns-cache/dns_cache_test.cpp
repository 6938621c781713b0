/*
 * Tests the DNS cache. A literal address is answered directly and never stored. A name is answered
 * only after dns_cache_update stores its own copy of a resolver chain, keeping order and
 * duplicates. dns_cache_clear empties the table without invalidating copies already handed out.
 * Chains built here with new go to free_chain, while those returned by dns_cache_lookup go to
 * free_ai, and each test runs between dns_cache_init and dns_cache_destroy.
 */
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include "dns-cache.h"

namespace {

// A resolver-style chain of IPv4 addresses with port 443.
addrinfo* chain_of(std::initializer_list<const char*> ips) {
    addrinfo* head = nullptr;
    // tail points at the link to fill next, so each node is appended in order without walking the
    // list. An empty list returns nullptr.
    addrinfo** tail = &head;
    for (const char* ip : ips) {
        auto* sin = new sockaddr_in{};
        sin->sin_family = AF_INET;
        sin->sin_port = htons(443);
        inet_pton(AF_INET, ip, &sin->sin_addr);
        auto* ai = new addrinfo{};
        ai->ai_family = AF_INET;
        ai->ai_socktype = SOCK_STREAM;
        ai->ai_addrlen = sizeof *sin;
        ai->ai_addr = reinterpret_cast<sockaddr*>(sin);
        *tail = ai;
        tail = &ai->ai_next;
    }
    return head;
}

// Frees the node and the address allocated for it in chain_of, so it only suits chains built
// there.
void free_chain(addrinfo* ai) {
    while (ai) {
        addrinfo* next = ai->ai_next;
        delete reinterpret_cast<sockaddr_in*>(ai->ai_addr);
        delete ai;
        ai = next;
    }
}

std::vector<std::string> texts(const addrinfo* ai) {
    std::vector<std::string> out;
    for (; ai; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN];
        // Any family other than AF_INET is read as IPv6.
        const void* a =
            ai->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        inet_ntop(ai->ai_family, a, buf, sizeof buf);
        out.push_back(buf);
    }
    return out;
}

class DnsCache : public ::testing::Test {
protected:
    void SetUp() override { dns_cache_init(); }
    void TearDown() override { dns_cache_destroy(); }
};

TEST_F(DnsCache, LiteralsAreAnsweredWithoutTheTable) {
    addrinfo* v4 = dns_cache_lookup("10.1.2.3");
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(v4->ai_family, AF_INET);
    EXPECT_EQ(v4->ai_addrlen, sizeof(sockaddr_in));
    // A literal comes back with port 0, as a single node.
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(v4->ai_addr)->sin_port, 0);
    EXPECT_EQ(v4->ai_next, nullptr);
    free_ai(v4);
    addrinfo* v6 = dns_cache_lookup("::1");
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v6->ai_family, AF_INET6);
    EXPECT_EQ(v6->ai_addrlen, sizeof(sockaddr_in6));
    free_ai(v6);

    // A literal never enters the table.
    addrinfo* r = chain_of({"192.0.2.1"});
    // Storing under a literal name has no effect. After the clear, the lookup still returns the
    // literal itself, not 192.0.2.1.
    dns_cache_update("10.1.2.3", r);
    dns_cache_clear();
    addrinfo* again = dns_cache_lookup("10.1.2.3");
    EXPECT_EQ(texts(again), std::vector<std::string>{"10.1.2.3"});
    free_ai(again);
    free_chain(r);
}

TEST_F(DnsCache, HitsMissesAndReplacement) {
    EXPECT_EQ(dns_cache_lookup("gw.example"), nullptr);
    addrinfo* first = chain_of({"192.0.2.1", "192.0.2.2", "192.0.2.1"});
    dns_cache_update("gw.example", first);
    free_chain(first); // the cache keeps its own copy
    addrinfo* hit = dns_cache_lookup("gw.example");
    // The stored copy keeps the order and the repeated address.
    EXPECT_EQ(texts(hit), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.1"}));
    EXPECT_EQ(hit->ai_socktype, 0); // only family, length and address are kept
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(hit->ai_addr)->sin_port, htons(443));

    addrinfo* second = chain_of({"198.51.100.9"});
    dns_cache_update("gw.example", second);
    free_chain(second);
    dns_cache_update("gw.example", nullptr); // a failed resolution changes nothing
    addrinfo* replaced = dns_cache_lookup("gw.example");
    EXPECT_EQ(texts(replaced), std::vector<std::string>{"198.51.100.9"});
    EXPECT_EQ(dns_cache_lookup("GW.example"), nullptr); // names are compared exactly

    // Copies handed out stay valid after the table is emptied.
    dns_cache_clear();
    // hit is still readable after the clear.
    EXPECT_EQ(texts(hit).size(), 3u);
    EXPECT_EQ(dns_cache_lookup("gw.example"), nullptr);
    free_ai(hit);
    free_ai(replaced);
}

} // namespace
