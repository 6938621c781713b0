// The host back end without its helper scripts (this test program has no "osx" beside it): set_fw
// fails without running anything, and a missing reset_fw is looked for once, not on every reset.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon.h"
#include "defs.h"
#include "firewall.h"
#include "log.h"
#include "native.h"
#include "recording_runner.h"

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

TEST(HostFirewallWithoutScripts, NothingRunsAndTheMissingResetIsNotLookedForAgain) {
    test::temp_dir dir;
    std::string log_path = dir.file("log");
    log_init(LOG_LEVEL_INFO, log_path.c_str(), 0);
    test::recording_runner rec;
    // A start that resets: reset_fw is missing, and counts as done.
    ASSERT_TRUE(native_init(0));
    const native_api* api = native_get_api();
    api->reset_firewall();
    api->reset_firewall();
    EXPECT_FALSE(api->apply_firewall("utun7", {}, 0));
    EXPECT_TRUE(rec.commands().empty());
    log_flush();
    std::stringstream text;
    text << std::ifstream(log_path).rdbuf();
    EXPECT_EQ(occurrences(text.str(), "osx/reset_fw is not executable"), 1u) << text.str();
    EXPECT_EQ(occurrences(text.str(), "osx/set_fw is not executable"), 1u) << text.str();
    log_destroy();
}

} // namespace
