// Opening and releasing the tunnel device through the platform table, in-process with the
// recording back end.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <uv.h>

#include "daemon.h"
#include "defs.h"
#include "device_part.h"
#include "fake_native.h"
#include "log.h"
#include "loop-device.h"
#include "loop-packets.h"
#include "loop.h"
#include "native.h"
#include "util.h"

namespace {

class Device : public ::testing::Test {
protected:
    test::temp_dir dir;
    struct loop* lp = nullptr;

    void SetUp() override {
        log_init(LOG_LEVEL_DEBUG, dir.file("log").c_str(), 0);
        lp = loop_create(dir.file("s.sock").c_str(), LOOP_FLAG_TEST_MODE);
        ASSERT_NE(lp, nullptr);
        lp->api = test::fake().api();
        // Each test gets a new eventfd as the descriptor the back end hands out; tests that never
        // release the device through the loop close it themselves at their end.
        test::fake().device_fd = eventfd(0, EFD_CLOEXEC);
        // Emptied so that called() and calls() see only what the test itself asked of the table,
        // not what loop_create did.
        test::fake().clear_calls();
    }
    void TearDown() override {
        lp->api = native_get_api(); // the table that started the network-change monitor
        loop_free(lp);
        log_destroy();
    }
    bool called(const std::string& call) {
        auto calls = test::fake().calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    std::string log_text() {
        // Flushed first so that lines still buffered are in the file that cat reads.
        log_flush();
        std::string out;
        test::run("cat '" + dir.file("log") + "'", &out);
        return out;
    }
};

TEST_F(Device, OpensThroughTheTableAndIsReleasedWhenNoClientIsLeft) {
    ASSERT_TRUE(loop_device_init(lp));
    EXPECT_TRUE(loop_device_is_open(lp));
    EXPECT_STREQ(lp->ifname, "utun9");
    EXPECT_NE(log_text().find("Allocated device: utun9"), std::string::npos);
    // An address set by hand after opening, so the release below is seen to clear it.
    lp->has_ip4 = 1;
    lp->ip4 = 0x0200000a;

    // No client and no tunnel: the next iteration releases the device.
    uv_run(lp->uv, UV_RUN_NOWAIT);
    EXPECT_FALSE(loop_device_is_open(lp));
    EXPECT_EQ(test::device_fd(lp), -1);
    EXPECT_STREQ(lp->ifname, "");
    EXPECT_EQ(lp->has_ip4, 0);
    EXPECT_EQ(lp->ip4, 0u);
    EXPECT_TRUE(called("device_clear"));
    EXPECT_NE(log_text().find("Releasing: utun9"), std::string::npos);
}

TEST_F(Device, FailedAllocationIsReported) {
    // The fake's settings outlive the test, so this one is set back below before the test ends.
    test::fake().device_init_result = false;
    EXPECT_FALSE(loop_device_init(lp));
    EXPECT_FALSE(loop_device_is_open(lp));
    EXPECT_NE(log_text().find("Failed to allocate device"), std::string::npos);
    test::fake().device_init_result = true;
    close(test::fake().device_fd);
}

TEST_F(Device, DoNothingModeOpensNoDevice) {
    // With this flag init reports success without asking the table for a device.
    lp->flags |= LOOP_FLAG_DUMMY;
    EXPECT_TRUE(loop_device_init(lp));
    EXPECT_FALSE(loop_device_is_open(lp));
    EXPECT_FALSE(called("device_init"));
    close(test::fake().device_fd);
}

TEST_F(Device, ReleaseWithoutDeviceOnlyForgetsTheAddresses) {
    lp->has_ip6 = 1;
    lp->ip6[15] = 1;
    loop_device_down(lp);
    EXPECT_EQ(lp->has_ip6, 0);
    EXPECT_EQ(lp->ip6[15], 0);
    // With no device open, the release reaches nothing in the table: it only clears the loop's
    // address fields.
    EXPECT_TRUE(test::fake().calls().empty());
    close(test::fake().device_fd);
}

} // namespace
