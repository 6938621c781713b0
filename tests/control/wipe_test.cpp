// Blocks released while a client's request is taken in: none may still hold the request's
// secret. This executable replaces the global operator delete to look into every block before
// it is freed, so it holds only these tests.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <gtest/gtest.h>
#include <malloc.h>

#include "client_env.h"
#include "control.h"
#include "daemon.h"
#include "freed-blocks/freed_blocks.h"
#include "log.h"
#include "native.h"
#include "records.h"
#include "util.h"

const std::string_view test::freed_block_text = "S3cretBundleTextOfTheClient+/0123456789==";

namespace {

const std::string kSecret(test::freed_block_text);
std::atomic<bool>& watching = test::freed_blocks_watching;
std::atomic<int>& blocks_with_secret = test::freed_blocks_with_text;

} // namespace

namespace {

class Wipe : public ::testing::Test {
protected:
    test::temp_dir dir;
    test::client_env env;
    control_conn* conn = env.conn;

    void SetUp() override {
        log_init(LOG_LEVEL_INFO, dir.file("log").c_str(), 0);
        blocks_with_secret = 0;
    }
    void TearDown() override {
        watching = false;
        log_destroy();
    }
};

// The check itself: a plain string that grows frees blocks that still hold what it had.
TEST_F(Wipe, PlainStringGrowthLeavesCopies) {
    watching = true;
    std::string s = kSecret;
    for (int i = 0; i < 12; ++i)
        s += std::string(s.size(), 'x');
    watching = false;
    EXPECT_GT(blocks_with_secret.load(), 0);
}

// A request that arrives in many pieces makes the input buffer grow many times; each block it
// leaves, and the buffer itself once the request is taken, is wiped first.
TEST_F(Wipe, InputBufferGrowthLeavesNoCopy) {
    std::string request = R"({"jsonrpc": "2.0", "method": "deploy", "id": 1, "params": {)"
                          R"("id": "d", "pad": ")" +
                          std::string(20000, 'p') + R"(", "clientp12": ")" + kSecret +
                          R"(", "pad2": ")" + std::string(200000, 'q') + "\"}}\n";
    watching = true;
    for (size_t at = 0; at < request.size(); at += 1000)
        control_feed(conn, request.data() + at, std::min<size_t>(1000, request.size() - at));
    EXPECT_EQ(conn->in_buf.size(), 0u);
    secure_clear(conn->out_buf);
    watching = false;
    EXPECT_EQ(blocks_with_secret.load(), 0);
}

} // namespace
