// Blocks released while a client's request is taken in: none may still hold the request's
// secret. This executable replaces the global operator delete to look into every block before
// it is freed, so it holds only these tests.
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

#include "client_env.h"
#include "control.h"
#include "daemon.h"
#include "freed-blocks/freed_blocks.h"
#include "json-value.h"
#include "log.h"
#include "native.h"
#include "records.h"
#include "util.h"

const std::string_view test::freed_block_text = "S3cretBundleTextOfTheClient+/0123456789==";

namespace {

const std::string kSecret(test::freed_block_text);
std::atomic<bool>& watching = test::freed_blocks_watching;
std::atomic<int>& blocks_with_secret = test::freed_blocks_with_text;

// The JSON library's blocks are looked into as well: it allocates with malloc, not new.
void* json_block_new(size_t n) {
    return std::malloc(n);
}
void json_block_free(void* p) {
    if (p != nullptr && watching.load() &&
        memmem(p, malloc_usable_size(p), kSecret.data(), kSecret.size()) != nullptr)
        ++blocks_with_secret;
    std::free(p);
}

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
        cJSON_Hooks hooks{json_block_new, json_block_free};
        cJSON_InitHooks(&hooks);
    }
    void TearDown() override {
        watching = false;
        cJSON_InitHooks(nullptr);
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
    util_secure_clear(conn->out_buf);
    watching = false;
    EXPECT_EQ(blocks_with_secret.load(), 0);
}

// A client's message for a gateway, with its token, printed by the JSON library and by the
// service's printer: only the library's leaves the text in the blocks it frees (its buffers
// are grown, and the last one is copied out).
TEST_F(Wipe, APrintedMessageLeavesNoCopyOfItsToken) {
    cJSON* msg = cJSON_Parse((R"({"method": "login", "params": {"entitlementToken": ")" + kSecret +
                              R"(", "pad": ")" + std::string(3000, 'p') + "\"}}")
                                 .c_str());
    ASSERT_NE(msg, nullptr);
    watching = true;
    char* by_library = cJSON_PrintUnformatted(msg);
    ASSERT_NE(by_library, nullptr);
    std::string expected = by_library;
    OPENSSL_cleanse(by_library, std::strlen(by_library));
    cJSON_free(by_library);
    EXPECT_GT(blocks_with_secret.load(), 0) << "the check finds nothing";
    blocks_with_secret = 0;
    {
        wiped_string ours = json_print_wiped(msg);
        EXPECT_EQ(std::string_view(ours.data(), ours.size()), expected);
    }
    EXPECT_EQ(blocks_with_secret.load(), 0);
    watching = false;
    std::fill(expected.begin(), expected.end(), '\0');
    json_wipe_delete(msg);
}

// "send-to" for a site that is not there, and for one without a tunnel: the request is taken
// in, parsed and answered, and no block it frees holds the token.
TEST_F(Wipe, SendToWithoutATakerLeavesNoCopyOfTheToken) {
    (void)test::add_site(test::add_deployment(conn, "dep1"), "s1");
    std::vector<std::string> requests;
    for (const char* to :
         {R"("id": "x", "site-id": "nowhere")", R"("id": "dep1", "site-id": "s1")"})
        requests.push_back(R"({"jsonrpc": "2.0", "method": "send-to", "params": {)" +
                           std::string(to) +
                           R"(, "message": {"method": "login", "params": {)"
                           R"("entitlementToken": ")" +
                           kSecret + R"(", "pad": ")" + std::string(3000, 'p') + "\"}}}}\n");
    watching = true;
    for (std::string& request : requests) {
        control_feed(conn, request.data(), request.size());
        OPENSSL_cleanse(request.data(), request.size());
        EXPECT_NE(conn->out_buf.find("send-to-error"), wiped_string::npos) << request;
        util_secure_clear(conn->out_buf);
    }
    watching = false;
    EXPECT_EQ(blocks_with_secret.load(), 0);
}

// A request that is taken while the next one has come only in part: what has come moves to the
// front of the input buffer. The room it moved out of, still the buffer's, holds no copy of it
// once the rest has come and the whole has been taken.
TEST_F(Wipe, InputBufferKeepsNoCopyOfARequestItMoved) {
    std::string first = R"({"jsonrpc": "2.0", "method": "send-to", "params": {"id": "x", )"
                        R"("site-id": "y", "message": {"pad": ")" +
                        std::string(3000, 'p') + "\"}}}\n";
    std::string second = R"({"jsonrpc": "2.0", "method": "send-to", "params": {"id": "x", )"
                         R"("site-id": "y", "message": {"method": "login", "params": {)"
                         R"("entitlementToken": ")" +
                         kSecret + "\"}}}}\n";
    std::string head = first + second.substr(0, second.size() - 5);
    control_feed(conn, head.data(), head.size());
    control_feed(conn, second.data() + second.size() - 5, 5);
    OPENSSL_cleanse(head.data(), head.size());
    OPENSSL_cleanse(second.data(), second.size());
    ASSERT_EQ(conn->in_buf.size(), 0u);
    std::string_view room(conn->in_buf.data(), conn->in_buf.capacity());
    EXPECT_EQ(room.find(kSecret), std::string_view::npos);
}

} // namespace
