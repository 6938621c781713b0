// A firewall helper that hangs holds up its own change and nothing else: while set_fw waits (a
// stand-in blocks on a FIFO until the test lets it go on, or until the service's time-out kills
// it), the service answers a client's requests and another deployment's tunnel carries its
// pings; afterwards the ringfence is in force, at once when the helper went on, after the
// back-off when it was killed.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_bed.h"
#include "deploy_params.h"
#include "fw_bed.h"

using namespace std::chrono_literals;

namespace {

using side = test::netbed::side;

struct hang_case {
    const char* name;
    // The test lets the helper go on; else the service's time-out kills it.
    bool released;
};

class HungHelper : public test::daemon_bed<test::fw_bed>,
                   public ::testing::WithParamInterface<hang_case> {
protected:
    std::string fifo;
    std::string entered;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(daemon_bed::SetUp());
        fifo = copy.dir() + "/release";
        entered = copy.dir() + "/entered";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        // The real helper beside the stand-in (it finds what it sources in its own directory).
        ASSERT_EQ(
            test::run("cp -p '" + copy.helper("set_fw") + "' '" + copy.helper("set_fw.real") + "'"),
            0);
        // The first application waits for the FIFO; verifications and later runs go through.
        copy.replace_helper("set_fw", "if [ \"$1\" != -verify ] && mkdir '" + copy.dir() +
                                          "/held' 2>/dev/null; then\n"
                                          "    : > '" +
                                          entered + "'\n    read line < '" + fifo +
                                          "'\nfi\nexec '" + copy.helper("set_fw.real") +
                                          "' \"$@\"");
        ASSERT_NO_FATAL_FAILURE(start_gateway({std::string(test::fw_bed::gateway_ip) + ":443"}));
        ASSERT_NO_FATAL_FAILURE(start_daemon());
    }
    void TearDown() override { release(); }

    // Lets a held helper go on; false when none waits.
    bool release() const {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = write(fd, "go\n", 3) == 3;
        close(fd);
        return ok;
    }
    // Waits for the stand-in to hold the application; the safety net is generous.
    bool wait_held() const {
        for (auto end = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < end;) {
            if (access(entered.c_str(), F_OK) == 0)
                return true;
            d->wait_for("Running '", 100ms, d->output().size());
        }
        return false;
    }
    std::string table() const {
        std::string out;
        if (bed.exec(side::client, "nft list table inet corvale", &out) != 0)
            return "";
        return out;
    }
    bool table_has(const std::string& text) const {
        for (auto end = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < end;) {
            if (table().find(text) != std::string::npos)
                return true;
            d->wait_for("Running '", 200ms, d->output().size());
        }
        return false;
    }
    // Sends the request and returns its reply line; empty when none came.
    std::string ask(const std::string& method, const std::string& params, int id) {
        if (!c.request(method, params, std::to_string(id)))
            return "";
        return c.read_until("\"id\": " + std::to_string(id), 30s).value_or("");
    }
    std::string ping_dep1(int id) {
        return ask("ping", R"({"id": "dep1", "site-id": "s1", "ip": "10.91.2.2", "length": 0})",
                   id);
    }
    static bool answered(const std::string& reply) {
        return reply.find("\"result\"") != std::string::npos;
    }
};

TEST_P(HungHelper, HoldsUpOnlyItsOwnChange) {
    deploy(one_site_params("dep1", "10.9.0.2"), "1");
    // dep1's tunnel carries data once the gateway's RULES_IN_PLACE came through.
    ASSERT_TRUE(gw->wait_event("sent", {{"msg", "RULES_IN_PLACE"}}, 60s).has_value())
        << gw->output();
    int id = 100;
    bool up = false;
    for (int attempt = 0; attempt < 20 && !up; ++attempt)
        up = answered(ping_dep1(++id));
    ASSERT_TRUE(up) << d->output();

    test::json_ptr b = one_site_params("dep2", "10.9.0.3");
    test::json_patch(b.get(), "ringfence-rules", R"([
        {"action": "block", "direction": "out", "hosts": ["0.0.0.0/0", "::/0"]}])");
    deploy(b, "2");
    ASSERT_TRUE(wait_held()) << d->output();

    EXPECT_EQ(table().find("ip daddr 0.0.0.0/0 drop"), std::string::npos) << table();
    // While set_fw hangs: every request is answered, and dep1's pings come back. An answer
    // counts as one during the hang when the helper had neither been let go nor killed by the
    // time it came (on a slow machine its time-out may end the hang before the last rounds).
    constexpr int rounds = 3;
    int versions = 0, pings = 0, held_versions = 0, held_pings = 0;
    auto still_held = [&] { return d->output().find("timed out after") == std::string::npos; };
    for (int i = 0; i < rounds; ++i) {
        if (ask("version", "", ++id).find("\"result\"") != std::string::npos) {
            ++versions;
            held_versions += still_held() ? 1 : 0;
        }
        if (answered(ping_dep1(++id))) {
            ++pings;
            held_pings += still_held() ? 1 : 0;
        }
    }
    EXPECT_EQ(versions, rounds) << d->output();
    EXPECT_EQ(pings, rounds) << d->output();
    EXPECT_GE(held_versions, 1) << d->output();
    EXPECT_GE(held_pings, 1) << d->output();

    if (GetParam().released)
        ASSERT_TRUE(release());
    else
        ASSERT_TRUE(d->wait_for("timed out after", 60s)) << d->output();
    // Then the ringfence goes in: the application that went on, or the one owed after the kill.
    ASSERT_TRUE(table_has("ip daddr 0.0.0.0/0 drop")) << table() << d->output();
    EXPECT_FALSE(test::ping_sends(bed.ns_path(side::client), test::fw_bed::server_ip));
    // The tunnels went on through all of it.
    EXPECT_TRUE(answered(ping_dep1(++id))) << d->output();
    EXPECT_TRUE(answered(
        ask("ping", R"({"id": "dep2", "site-id": "s1", "ip": "10.91.2.2", "length": 0})", ++id)))
        << d->output();
    EXPECT_EQ(d->output().find("Closing VPNs"), std::string::npos) << d->output();
}

INSTANTIATE_TEST_SUITE_P(, HungHelper,
                         ::testing::Values(hang_case{"Released", true},
                                           hang_case{"KilledAtItsTimeOut", false}),
                         [](const ::testing::TestParamInfo<hang_case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
