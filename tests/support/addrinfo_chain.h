// A resolver answer made from address literals, for tests that complete name look-ups
// themselves: one getaddrinfo chain (stream sockets), released with freeaddrinfo by whoever
// takes it. Null for an empty list; a literal that does not parse fails the test.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netdb.h>

namespace test {

inline addrinfo* numeric_addrinfo(const std::vector<std::string>& addresses) {
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    for (const std::string& a : addresses) {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* one = nullptr;
        EXPECT_EQ(getaddrinfo(a.c_str(), nullptr, &hints, &one), 0) << a;
        *tail = one;
        while (*tail != nullptr)
            tail = &(*tail)->ai_next;
    }
    return head;
}

} // namespace test
