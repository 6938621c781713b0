// Blocks released while a tunnel carries plaintext: none may still hold it. The collections of
// FRAGMENT pieces, inflated payloads and the offload path's buffers of the device each pass
// gateway JSON or packets. This executable replaces the global operator delete to look into
// every block before it is freed, so it holds only these tests.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device-offload.h"
#include "device_part.h"
#include "fake_native.h"
#include "freed-blocks/freed_blocks.h"
#include "loop-device.h"
#include "loop-packets.h"
#include "tunnel_test.h"
#include "util.h"

const std::string_view test::freed_block_text = "PlaintextOfTheTunnel-5e3c9a1f-only-here";

namespace {

// Before anything of the TLS library runs.
const bool tls_library_watched = test::freed_blocks_watch_tls_library();

const std::string kPlain(test::freed_block_text);
std::atomic<bool>& watching = test::freed_blocks_watching;
std::atomic<int>& blocks_with_plain = test::freed_blocks_with_text;

using bytes = std::vector<uint8_t>;
using records = std::vector<bytes>;

// The JSON parser's blocks, taken from the watched allocator.
void* json_block_new(size_t n) {
    return ::operator new(n);
}
void json_block_free(void* p) {
    ::operator delete(p);
}

bytes text_bytes(const std::string& t) {
    return bytes(t.begin(), t.end());
}

bytes piece(uint8_t subtype, uint8_t compression, uint32_t remaining, const bytes& data) {
    bytes p = {subtype,
               compression,
               static_cast<uint8_t>(remaining >> 24),
               static_cast<uint8_t>(remaining >> 16),
               static_cast<uint8_t>(remaining >> 8),
               static_cast<uint8_t>(remaining)};
    p.insert(p.end(), data.begin(), data.end());
    return test::ctrl_msg(VPN_SUBTYPE_FRAGMENT, p);
}

// An IPv4 UDP packet of n bytes whose payload holds the plaintext.
bytes packet_with_plain(size_t n) {
    bytes p = test::ipv4_packet(n);
    std::copy(kPlain.begin(), kPlain.end(), p.begin() + 28);
    return p;
}

class Wipe : public test::tunnel_test {
protected:
    void SetUp() override {
        tunnel_test::SetUp();
        blocks_with_plain = 0;
    }
    void TearDown() override {
        watching = false;
        tunnel_test::TearDown();
    }
    // Sends the records (made before the watch starts, released after it ends) and lets the
    // tunnel take them in; what the client was sent is dropped as its write would.
    void deliver_watched(const records& rs) {
        watching = true;
        peer->send_records(rs);
        peer->pump();
        util_secure_clear(conn->out_buf);
        conn->gateway_queued = {};
        watching = false;
    }
};

// A message collected from pieces is wiped whether it completes, is discarded or is still being
// collected when its tunnel goes.
TEST_F(Wipe, FragmentCollectionsLeaveNoCopy) {
    connect_ready();
    const bytes text = text_bytes(R"({"k":")" + kPlain + R"("})");
    const bytes head(text.begin(), text.begin() + 20), tail(text.begin() + 20, text.end());
    const auto rest = static_cast<uint32_t>(tail.size());
    const records complete = {piece(VPN_SUBTYPE_JSONRPC, 0, rest, head),
                              piece(VPN_SUBTYPE_JSONRPC, 0, 0, tail)};
    const records discarded = {piece(VPN_SUBTYPE_JSONRPC, 0, rest, text),
                               piece(VPN_SUBTYPE_ROUTES, 0, 0, tail)};
    const records pending = {piece(VPN_SUBTYPE_JSONRPC, 0, 100, text)};
    deliver_watched(complete);
    EXPECT_EQ(log_count("\"method\": \"send-to\""), 1u);
    deliver_watched(discarded);
    EXPECT_EQ(log_count("Fragment does not continue the message collected"), 1u);
    deliver_watched(pending);
    EXPECT_NE(v->frag.filled, 0u);
    watching = true;
    vpn_close(v, "test", false, false, true);
    peer.reset();
    turn();
    watching = false;
    EXPECT_EQ(blocks_with_plain.load(), 0);
}

// Inflated payloads are wiped, whatever the handler did with them.
TEST_F(Wipe, InflatedPayloadsLeaveNoCopy) {
    connect_ready();
    std::string json = R"({"k":")" + kPlain + R"(","pad":")";
    json += std::string(3000, 'p') + R"("})";
    bytes state = {1, 0, 0, 0};
    state.insert(state.end(), kPlain.begin(), kPlain.end());
    // Gateway state compresses little.
    for (uint32_t r = 1; state.size() < 20000; r = r * 1103515245u + 12345u)
        state.push_back(static_cast<uint8_t>(r >> 16));
    bytes jz = {2}, sz = {2};
    bytes z = test::zlib_compress(text_bytes(json));
    jz.insert(jz.end(), z.begin(), z.end());
    z = test::zlib_compress(state);
    sz.insert(sz.end(), z.begin(), z.end());
    const records msgs = {test::ctrl_msg(VPN_SUBTYPE_JSONRPC, jz),
                          test::ctrl_msg(VPN_SUBTYPE_IP_STATES, sz)};
    deliver_watched(msgs);
    EXPECT_EQ(log_count("\"method\": \"send-to\""), 1u);
    EXPECT_EQ(conn->states.count("s1"), 1u);
    EXPECT_EQ(blocks_with_plain.load(), 0);
}

// Records are decrypted inside the TLS library, in its read buffer, which holds the last of them
// until the tunnel goes: it is wiped, and each record in it once read.
TEST_F(Wipe, DecryptedRecordsLeaveNoCopyInTheTlsLibrary) {
    ASSERT_TRUE(tls_library_watched);
    connect_ready();
    const std::string json = R"({"k":")" + kPlain + R"("})";
    bytes payload = {0};
    payload.insert(payload.end(), json.begin(), json.end());
    const records msgs = {test::ctrl_msg(VPN_SUBTYPE_JSONRPC, payload)};
    deliver_watched(msgs);
    EXPECT_EQ(log_count("\"method\": \"send-to\""), 1u);
    watching = true;
    vpn_close(v, "test", false, false, true);
    turn();
    watching = false;
    EXPECT_EQ(s->vpn, nullptr);
    EXPECT_EQ(blocks_with_plain.load(), 0);
}

// The tunnel's buffers of decrypted records keep no record once it has been taken: the last
// record read, and a control message put together from several records.
TEST_F(Wipe, RecordBuffersKeepNoRecordOnceTaken) {
    connect_ready();
    auto jsonrpc = [](const std::string& text) {
        bytes payload = {0};
        payload.insert(payload.end(), text.begin(), text.end());
        return test::ctrl_msg(VPN_SUBTYPE_JSONRPC, payload);
    };
    auto holds_plain = [](const uint8_t* buf, size_t n) {
        return memmem(buf, n, kPlain.data(), kPlain.size()) != nullptr;
    };
    peer->send_record(jsonrpc(R"({"k":")" + kPlain + R"("})"));
    peer->pump();
    EXPECT_EQ(log_count("\"method\": \"send-to\""), 1u);
    EXPECT_FALSE(holds_plain(v->record_buf, sizeof v->record_buf));
    // Two records: the plaintext in both.
    peer->send_record(jsonrpc(R"({"k":")" + kPlain + std::string(20000, 'p') + kPlain + R"("})"));
    peer->pump();
    EXPECT_EQ(log_count("\"method\": \"send-to\""), 2u);
    EXPECT_FALSE(holds_plain(v->record_buf, sizeof v->record_buf));
    EXPECT_FALSE(holds_plain(v->reasm_buf, sizeof v->reasm_buf));
}

// The express connector's de-duplication parses each message for its id: the parsed message
// is wiped when it goes.
TEST_F(Wipe, DeduplicationOfMessagesLeavesNoCopy) {
    lp->flags |= LOOP_FLAG_EXPRESS_CONNECTOR;
    connect_ready();
    const std::string json = R"({"jsonrpc":"2.0","id":7,"result":{"k":")" + kPlain + R"("}})";
    bytes payload = {0};
    payload.insert(payload.end(), json.begin(), json.end());
    const records msgs = {test::ctrl_msg(VPN_SUBTYPE_JSONRPC, payload),
                          test::ctrl_msg(VPN_SUBTYPE_JSONRPC, payload)};
    // The parser's blocks under the watch too.
    cJSON_Hooks hooks{json_block_new, json_block_free};
    cJSON_InitHooks(&hooks);
    deliver_watched(msgs);
    cJSON_InitHooks(nullptr);
    EXPECT_EQ(log_count("\"method\": \"send-to\""), 1u);
    EXPECT_EQ(blocks_with_plain.load(), 0);
}

// The device's offload buffers hold packets of both directions: a super-packet read from the
// device, packets from the gateway merged for the device. They are wiped when they go.
TEST_F(Wipe, OffloadBuffersOfTheDeviceLeaveNoCopy) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    unique_fd host(fds[1]);
    test::fake().device_fd = fds[0];
    lp->flags &= ~LOOP_FLAG_DUMMY;
    connect_ready();
    ASSERT_TRUE(loop_device_is_open(lp));
    test::device_set_offloads(lp, 1);
    loop_device_read_stop(lp);
    // From the device: a TCP super-packet behind its header.
    offload_header h{};
    h.gso_type = OFFLOAD_GSO_TCPV4;
    h.gso_size = 1000;
    bytes read(sizeof h);
    std::memcpy(read.data(), &h, sizeof h);
    bytes p = packet_with_plain(3000);
    read.insert(read.end(), p.begin(), p.end());
    ASSERT_EQ(::write(host.get(), read.data(), read.size()), static_cast<ssize_t>(read.size()));
    // From the gateway: a packet for the device.
    const records from_gateway = {packet_with_plain(600)};
    watching = true;
    loop_device_poll_read(test::device_poll(lp), 0, UV_READABLE);
    peer->send_records(from_gateway);
    peer->pump();
    ASSERT_TRUE(test::device_has_spill(lp));
    ASSERT_TRUE(test::device_has_merge(lp));
    loop_device_free_buffers(lp);
    watching = false;
    EXPECT_EQ(blocks_with_plain.load(), 0);
    loop_device_down(lp);
    test::fake().device_fd = -1;
}

} // namespace
