// "send-to" requests against the test gateway: a client's message reaches the gateway as one
// JSONRPC message, zlib-compressed when that is shorter, or as FRAGMENT pieces that the gateway
// takes back together; a DTLS tunnel refuses what does not fit one record, a tunnel that is not
// connected refuses everything.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel_bed.h"
#include "zlib_text.h"

namespace {

using std::chrono::seconds;
using test::gw_event;

class SendTo : public test::tunnel_bed {
protected:
    // Sends the message (JSON text the daemon prints back unchanged) to site s1 of dep1.
    void send_to(const std::string& message) {
        ASSERT_TRUE(client.request("send-to", R"({"id": "dep1", "site-id": "s1", "message": )" +
                                                  message + "}"));
    }

    // Waits for the gateway's next JSONRPC message after `seen` earlier ones.
    gw_event wait_jsonrpc(size_t seen) {
        auto e = gw->wait_event("jsonrpc", {}, seconds(30), seen);
        EXPECT_TRUE(e) << logs();
        return e ? *e : gw_event{};
    }

    // Sizes of the FRAGMENT pieces' data after the first `seen` pieces.
    std::vector<size_t> piece_sizes(size_t seen) const {
        std::vector<size_t> out;
        std::vector<gw_event> pieces = gw->events("ctrl", {{"type", "FRAGMENT"}});
        for (size_t i = seen; i < pieces.size(); ++i)
            out.push_back(pieces[i].num("len") - 10);
        return out;
    }
    size_t piece_count() const { return gw->events("ctrl", {{"type", "FRAGMENT"}}).size(); }

    // The client hears that a message could not go to the gateway.
    void expect_send_to_error() {
        auto line = notification_line(client, "send-to-error");
        ASSERT_TRUE(line) << logs();
        EXPECT_EQ(*line, R"({ "jsonrpc": "2.0", "method": "send-to-error", "params": { "id": )"
                         R"("dep1", "site-id": "s1" }})");
    }
};

// A text of exactly n characters that cJSON prints back as it stands.
std::string message_of_length(size_t n, char fill = 'x') {
    const std::string head = R"({"p":")";
    return head + std::string(n - head.size() - 2, fill) + "\"}";
}

// A text of exactly n characters of pseudo-random printable characters that need no escape.
std::string noise_message(size_t n) {
    std::string text = R"({"p":")";
    uint32_t state = 12345;
    while (text.size() < n - 2) {
        state = state * 1103515245 + 12345;
        char c = static_cast<char>(' ' + (state >> 16) % 95);
        if (c != '"' && c != '\\')
            text += c;
    }
    return text + "\"}";
}

// Up to 100 characters go as they are; above, compressed only when that is shorter. The gateway
// checks the header's length field against the message it received.
TEST_F(SendTo, ShortTextsGoPlainLongerOnesCompressedWhenShorter) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(deploy_and_wait(client));
    struct text_case {
        const char* what;
        std::string text;
        bool zlib;
    };
    const text_case cases[] = {
        {"100 characters", message_of_length(100), false},
        {"101 compressible characters", message_of_length(101), true},
        // Printable noise, which zlib makes longer at this size.
        {"101 characters of noise", noise_message(101), false},
        {"a long compressible text", message_of_length(200000, 'a'), true},
    };
    size_t seen = 0;
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(send_to(c.text));
        gw_event got = wait_jsonrpc(seen++);
        EXPECT_EQ(got.get("comp"), c.zlib ? "2" : "0");
        EXPECT_EQ(got.get("size"), std::to_string(c.text.size()));
        EXPECT_EQ(got.get("text"), c.text);
        auto msg = gw->events("ctrl", {{"type", "JSONRPC"}});
        ASSERT_EQ(msg.size(), seen);
        EXPECT_EQ(msg.back().num("len"), (c.zlib ? test::zlib_size(c.text) : c.text.size()) + 5);
        EXPECT_EQ(msg.back().get("length_ok"), "1");
    }
    EXPECT_EQ(piece_count(), 0u);
}

// Around the one-message limit and around two whole pieces: every piece holds at most 65529
// bytes, and none the 1 to 4 bytes that the gateway refuses (the piece before it is shortened
// instead), so each message arrives whole.
TEST_F(SendTo, LargeMessagesGoAsPiecesTheGatewayAccepts) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(deploy_and_wait(client));
    struct size_case {
        size_t compressed;
        std::vector<size_t> pieces; // none: one JSONRPC message
    };
    const size_case cases[] = {
        {65534, {}},
        {65535, {65529, 6}},
        {131058, {65529, 65529}},
        {131059, {65529, 65525, 5}},
        {131060, {65529, 65526, 5}},
        {131061, {65529, 65527, 5}},
        {131062, {65529, 65528, 5}},
        {131063, {65529, 65529, 5}},
    };
    size_t seen = 0;
    unsigned seed = 1;
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.compressed);
        std::string text = test::json_compressing_to(c.compressed, seed++);
        size_t pieces_before = piece_count();
        ASSERT_NO_FATAL_FAILURE(send_to(text));
        gw_event got = wait_jsonrpc(seen++);
        EXPECT_EQ(got.get("comp"), "2");
        EXPECT_EQ(got.get("size"), std::to_string(text.size()));
        EXPECT_EQ(got.get("text"), text);
        EXPECT_EQ(got.get("rebuilt"), c.pieces.empty() ? "0" : "1");
        EXPECT_EQ(piece_sizes(pieces_before), c.pieces);
    }
    EXPECT_TRUE(gw->events("fragment", {{"result", "too-short"}}).empty()) << logs();
    EXPECT_TRUE(gw->events("fragment", {{"result", "discarded"}}).empty()) << logs();
}

// A DTLS tunnel carries a message of exactly one full record (16384 bytes after compression);
// one byte more is refused with the error line and the client's send-to-error.
TEST_F(SendTo, DtlsTakesOneRecordAtMost) {
    ASSERT_NO_FATAL_FAILURE(start({.dtls = true}));
    ASSERT_NO_FATAL_FAILURE(deploy_and_wait(client));
    std::string fits = test::json_compressing_to(16384 - 5, 3);
    ASSERT_NO_FATAL_FAILURE(send_to(fits));
    gw_event got = wait_jsonrpc(0);
    EXPECT_EQ(got.get("text"), fits);
    EXPECT_EQ(gw->events("ctrl", {{"type", "JSONRPC"}}).back().num("len"), 16384u);

    std::string too_long = test::json_compressing_to(16384 - 4, 4);
    ASSERT_NO_FATAL_FAILURE(send_to(too_long));
    ASSERT_NO_FATAL_FAILURE(expect_send_to_error());
    EXPECT_TRUE(daemon->wait_for(
        "[s1] Too large JSON message for DTLS: " + std::to_string(too_long.size()) + " / 16380"))
        << logs();
    EXPECT_EQ(gw->events("jsonrpc").size(), 1u);
}

// Before the tunnel is connected nothing is sent and the client hears so.
TEST_F(SendTo, TunnelNotConnectedRefuses) {
    ASSERT_NO_FATAL_FAILURE(start({.gateway_args = {"--silent"}}));
    ASSERT_NO_FATAL_FAILURE(deploy(client));
    ASSERT_TRUE(gw->wait_event("accept", {}, seconds(30))) << logs();
    ASSERT_NO_FATAL_FAILURE(send_to(message_of_length(50)));
    ASSERT_NO_FATAL_FAILURE(expect_send_to_error());
    EXPECT_TRUE(gw->events("jsonrpc").empty());
}

} // namespace
