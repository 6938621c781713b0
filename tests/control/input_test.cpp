// A client's input and output buffers in-process, with a hand-made client record: the scan of
// an unfinished request is kept between reads, and a client that never reads cannot make the
// service repeat its overflow warning for every request, nor format what it drops.
#include <string>

#include <gtest/gtest.h>

#include "client_env.h"
#include "control.h"
#include "daemon.h"
#include "log.h"
#include "native.h"
#include "records.h"
#include "util.h"

namespace {

class Input : public ::testing::Test {
protected:
    test::temp_dir dir;
    test::client_env env;
    struct loop* lp = env.lp;
    control_conn* conn = env.conn;

    void SetUp() override { log_init(LOG_LEVEL_INFO, dir.file("log").c_str(), 0); }
    void TearDown() override { log_destroy(); }
    void feed(const std::string& bytes) { control_feed(conn, bytes.data(), bytes.size()); }
    std::string output() { return std::string(conn->out_buf.begin(), conn->out_buf.end()); }
    // The log once it is closed (held-back counts are written then).
    std::string final_log() {
        log_destroy();
        std::string out;
        test::run("cat '" + dir.file("log") + "'", &out);
        return out;
    }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The bytes of an unfinished request are scanned once: when the rest arrives, the scan goes on
// from where it stopped instead of reading the request again from its first byte. Spoiling a
// byte already scanned (a raw control character in a string, which the scan refuses and the
// parser takes) shows which of the two happened.
TEST_F(Input, ScanOfAnUnfinishedRequestIsKeptBetweenReads) {
    feed(R"({"jsonrpc": "2.0", "x": "abc", "method": "version")");
    ASSERT_EQ(output(), "");
    size_t b = conn->in_buf.find("abc") + 1;
    ASSERT_NE(b, std::string::npos);
    conn->in_buf[b] = '\x01';
    feed(", \"id\": 7}\n");
    EXPECT_NE(output().find("\"result\": [ 3, "), std::string::npos) << output();
    EXPECT_EQ(conn->in_buf.size(), 0u);
    EXPECT_EQ(lp->control_input_bytes, 0u);
}

TEST_F(Input, OutputOverflowIsWarnedAboutOnceWithACount) {
    conn->out_buf.assign(33554432 - 10, 'x');
    for (int i = 0; i < 1000; ++i)
        control_send(conn, "\"result\": true, \"id\": %d", i);
    EXPECT_EQ(conn->out_buf.size(), 33554432u - 10);
    std::string log = final_log();
    EXPECT_EQ(count(log, "Warn : control_send: buffer overflow"), 1u) << log;
    EXPECT_NE(log.find("Suppressed 999 more like: control_send: buffer overflow"),
              std::string::npos);
    // The room is known before the text is made: nothing of a dropped message is formatted.
    EXPECT_EQ(count(log, "Sending reply to client"), 0u) << log;
}

} // namespace
