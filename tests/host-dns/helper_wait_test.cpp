// A DNS helper that hangs holds up its own change and nothing else: while get_dns, set_dns or
// reset_dns waits (a stand-in blocks on a FIFO until the test lets it go on, or until the service's
// time-out kills it), the service answers a client's requests and another deployment's tunnel
// carries its pings; afterwards the settings are in force (or the host's own are back), at once
// when the helper went on, after the back-off when it was killed.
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

using namespace std::chrono_literals;

namespace {

struct hang_case {
    const char* name;
    // The helper that hangs the first time it runs.
    const char* helper;
    // The test lets the helper go on; else the service's time-out kills it.
    bool released;
};

constexpr const char* ORIGINAL = "nameserver 192.0.2.53\n";

class HungDnsHelper : public test::daemon_bed<>, public ::testing::WithParamInterface<hang_case> {
protected:
    std::string fifo;
    std::string entered;
    std::string armed;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(daemon_bed::SetUp());
        fifo = copy.dir() + "/release";
        entered = copy.dir() + "/entered";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        const std::string name = GetParam().helper;
        // The real helper beside the stand-in (it finds what it sources in its own directory).
        ASSERT_EQ(
            test::run("cp -p '" + copy.helper(name) + "' '" + copy.helper(name + ".real") + "'"),
            0);
        // The first run once armed waits for the FIFO; later runs go through.
        armed = copy.dir() + "/armed";
        copy.replace_helper(name, "if [ -e '" + armed + "' ] && mkdir '" + copy.dir() +
                                      "/held' 2>/dev/null; then\n" + "    : > '" + entered +
                                      "'\n    read line < '" + fifo + "'\nfi\nexec '" +
                                      copy.helper(name + ".real") + "' \"$@\"");
        ASSERT_NO_FATAL_FAILURE(start_gateway({std::string(test::netbed::gateway_ip) + ":443"}));
        ASSERT_NO_FATAL_FAILURE(start_daemon());
    }
    void TearDown() override { release(); }
    void arm() const { test::write_file(armed, "", 0600); }

    // Lets a held helper go on; false when none waits.
    bool release() const {
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = write(fd, "go\n", 3) == 3;
        close(fd);
        return ok;
    }
    // Waits for the stand-in to hold its run; the safety net is generous.
    bool wait_held() const {
        for (auto end = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < end;) {
            if (access(entered.c_str(), F_OK) == 0)
                return true;
            d->wait_for("Running '", 100ms, d->output().size());
        }
        return false;
    }
    std::string conf() const { return test::read_file(host.resolv_conf()); }
    bool conf_has(const std::string& text) const { return conf().find(text) != std::string::npos; }
    // Sends the request and returns its reply line; empty when none came.
    std::string ask(const std::string& method, const std::string& params, int id) {
        if (!c.request(method, params, std::to_string(id)))
            return "";
        return c.read_until("\"id\": " + std::to_string(id), 30s).value_or("");
    }
    std::string ping(const char* dep, int id) {
        return ask("ping",
                   std::string(R"({"id": ")") + dep +
                       R"(", "site-id": "s1", "ip": "10.91.2.2", "length": 0})",
                   id);
    }
    static bool answered(const std::string& reply) {
        return reply.find("\"result\"") != std::string::npos;
    }
    // Counts the requests answered and dep1's pings that came back while the helper waits: an
    // answer counts when the helper had neither been let go nor killed by the time it came (on a
    // slow machine the helper's time-out may end the hang before the last rounds).
    void expect_answered_during_the_hang(int& id) {
        constexpr int rounds = 3;
        int versions = 0, pings = 0, held_versions = 0, held_pings = 0;
        auto still_held = [&] { return d->output().find("timed out after") == std::string::npos; };
        for (int i = 0; i < rounds; ++i) {
            if (answered(ask("version", "", ++id))) {
                ++versions;
                held_versions += still_held() ? 1 : 0;
            }
            if (answered(ping("dep1", ++id))) {
                ++pings;
                held_pings += still_held() ? 1 : 0;
            }
        }
        EXPECT_EQ(versions, rounds) << d->output();
        EXPECT_EQ(pings, rounds) << d->output();
        EXPECT_GE(held_versions, 1) << d->output();
        EXPECT_GE(held_pings, 1) << d->output();
    }
    void let_go() {
        if (GetParam().released)
            ASSERT_TRUE(release());
        else
            ASSERT_TRUE(d->wait_for("timed out after", 60s)) << d->output();
    }
};

TEST_P(HungDnsHelper, HoldsUpOnlyItsOwnChange) {
    const std::string helper = GetParam().helper;
    // get_dns runs whenever the host's DNS servers are asked for: it hangs once dep1 is up.
    if (helper != "get_dns")
        arm();
    deploy(one_site_params("dep1", "10.9.0.2"), "1");
    ASSERT_TRUE(gw->wait_event("sent", {{"msg", "RULES_IN_PLACE"}}, 60s).has_value())
        << gw->output();
    int id = 100;
    bool up = false;
    for (int attempt = 0; attempt < 20 && !up; ++attempt)
        up = answered(ping("dep1", ++id));
    ASSERT_TRUE(up) << d->output();
    if (helper == "get_dns")
        arm();

    // dep2 brings the DNS settings.
    test::json_ptr b = one_site_params("dep2", "10.9.0.3");
    test::json_patch(b.get(), "dns-servers", R"(["10.91.2.2"])");
    test::json_patch(b.get(), "dns-search-domains", R"(["corp.example"])");
    deploy(b, "2");
    const std::string in_force = "\nnameserver 10.91.2.2\nsearch corp.example\n";
    if (helper != "reset_dns") {
        // The application's get_dns, or the address scan's: either holds only itself.
        ASSERT_TRUE(wait_held()) << d->output();
        if (helper == "set_dns") {
            EXPECT_FALSE(conf_has(in_force)) << conf();
        }
        expect_answered_during_the_hang(id);
        ASSERT_NO_FATAL_FAILURE(let_go());
        // In force: at once when set_dns went on, after the back-off of the failure when it was
        // killed.
        EXPECT_TRUE(test::wait_until([&] { return conf_has(in_force); }, 60s))
            << conf() << d->output();
        if (helper == "set_dns" && !GetParam().released) {
            EXPECT_TRUE(d->wait_for("Failed to apply DNS settings", 10s)) << d->output();
        }
        EXPECT_TRUE(answered(ping("dep2", ++id))) << d->output();
    } else {
        ASSERT_TRUE(test::wait_until([&] { return conf_has(in_force); }, 60s))
            << conf() << d->output();
        // The undeploy is answered by its status notification only.
        ASSERT_TRUE(c.request("undeploy", R"({"id": "dep2"})", std::to_string(++id)));
        ASSERT_TRUE(wait_held()) << d->output();
        expect_answered_during_the_hang(id);
        ASSERT_NO_FATAL_FAILURE(let_go());
        // The host's own settings are back: at once, or when the owed reset was tried again.
        EXPECT_TRUE(test::wait_until([&] { return conf() == ORIGINAL; }, 60s))
            << conf() << d->output();
    }
    // The tunnels went on through all of it.
    EXPECT_TRUE(answered(ping("dep1", ++id))) << d->output();
    EXPECT_EQ(d->output().find("Closing VPNs"), std::string::npos) << d->output();
}

INSTANTIATE_TEST_SUITE_P(
    , HungDnsHelper,
    ::testing::Values(hang_case{"GetDnsReleased", "get_dns", true},
                      hang_case{"GetDnsKilledAtItsTimeOut", "get_dns", false},
                      hang_case{"SetDnsReleased", "set_dns", true},
                      hang_case{"SetDnsKilledAtItsTimeOut", "set_dns", false},
                      hang_case{"ResetDnsReleased", "reset_dns", true},
                      hang_case{"ResetDnsKilledAtItsTimeOut", "reset_dns", false}),
    [](const ::testing::TestParamInfo<hang_case>& info) { return std::string(info.param.name); });

} // namespace
