// Large copies that a gateway's message asks for (a stored state of up to 4 MiB, a JSON-RPC text
// of as much) are made inside the event library's callbacks, where nothing may throw: one that
// cannot get its memory drops the message, and the tunnel stays up. Shares the executable whose
// operator new can be made to fail.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "freed-blocks/freed_blocks.h"
#include "tunnel_test.h"
#include "util.h"

namespace {

using bytes = std::vector<uint8_t>;
using records = std::vector<bytes>;

// The whole message's data as FRAGMENT pieces of at most 60000 bytes, uncompressed.
records in_pieces(uint8_t subtype, const bytes& data) {
    records pieces;
    for (size_t off = 0; off < data.size(); off += 60000) {
        size_t n = std::min<size_t>(60000, data.size() - off);
        auto rest = static_cast<uint32_t>(data.size() - off - n);
        bytes p = {subtype,
                   0,
                   static_cast<uint8_t>(rest >> 24),
                   static_cast<uint8_t>(rest >> 16),
                   static_cast<uint8_t>(rest >> 8),
                   static_cast<uint8_t>(rest)};
        p.insert(p.end(), data.begin() + static_cast<long>(off),
                 data.begin() + static_cast<long>(off + n));
        pieces.push_back(test::ctrl_msg(VPN_SUBTYPE_FRAGMENT, p));
    }
    return pieces;
}

class LargeCopies : public test::tunnel_test {
protected:
    void TearDown() override {
        test::freed_blocks_fail_above = SIZE_MAX;
        tunnel_test::TearDown();
    }
};

TEST_F(LargeCopies, OneThatFindsNoMemoryDropsItsMessage) {
    connect_ready();
    bytes state = {1, 0, 0, 0};
    state.resize(100000, 's');
    const std::string text = R"({"p":")" + std::string(100000, 'j') + "\"}";
    struct copy_case {
        const char* name;
        records msgs;
        const char* line;
        const char* taken; // the notification once memory is there
    };
    const copy_case cases[] = {
        {"state", in_pieces(VPN_SUBTYPE_IP_STATES, state), "[s1] No memory to store IP states",
         "\"method\": \"got-state\""},
        {"json", in_pieces(VPN_SUBTYPE_JSONRPC, bytes(text.begin(), text.end())),
         "[s1] No memory for a JSON RPC message of 100008 bytes", "\"method\": \"send-to\""},
    };
    lp->flags |= LOOP_FLAG_PROGRESS_EVENTS;
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.name);
        test::freed_blocks_fail_above = 80000;
        peer->send_records(c.msgs);
        peer->pump();
        test::freed_blocks_fail_above = SIZE_MAX;
        EXPECT_EQ(log_count(c.line), 1u);
        EXPECT_TRUE(client_lines().empty());
        EXPECT_TRUE(conn->states.empty());
        EXPECT_FALSE(v->flags & VPN_FLAG_CLOSING);
        // With the memory there, the same message is taken.
        peer->send_records(c.msgs);
        peer->pump();
        std::vector<std::string> lines = client_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.taken), std::string::npos);
        for (auto& [id, st] : conn->states)
            util_secure_free(st);
        conn->states.clear();
    }
}

} // namespace
