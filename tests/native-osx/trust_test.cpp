// The host back end runs a helper by exactly the path that its check looked at. This program lies
// in a directory of its own, whose "osx" is a link to a directory of helpers that only note that
// they ran; right after each check (when the command runner is handed the command) the link is
// pointed at a directory whose helpers belong to someone else. Those never run.
#include <cstdio>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "defs.h"
#include "firewall.h"
#include "native.h"
#include "private_host.h"
#include "record_builder.h"
#include "recording_runner.h"
#include "records.h"
#include "util.h"

namespace {

const char* const kHelpers[] = {"set_fw",  "reset_fw",   "set_dns",  "reset_dns",
                                "get_dns", "get_routes", "ifconfig", "route"};

// Points the link at the target in one rename.
void point(const std::string& link, const std::string& target) {
    std::string tmp = link + ".new";
    unlink(tmp.c_str());
    ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(rename(tmp.c_str(), link.c_str()), 0);
}

TEST(HostTrust, AHelperRunsByThePathItsCheckLookedAt) {
    ASSERT_TRUE(native_init(LOOP_FLAG_TEST_MODE));
    const std::string link = native_script_dir() + "/osx";
    test::temp_dir t;
    const std::string marks = t.file("marks");
    const std::string good = t.file("good");
    const std::string evil = t.file("evil");
    ASSERT_EQ(mkdir(good.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(evil.c_str(), 0755), 0);
    for (const char* name : kHelpers) {
        test::write_file(good + "/" + name,
                         std::string("#!/bin/sh\necho 'good ") + name + "' >> '" + marks + "'\n",
                         0755);
        std::string planted = evil + "/" + name;
        test::write_file(
            planted, std::string("#!/bin/sh\necho 'evil ") + name + "' >> '" + marks + "'\n", 0755);
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    }
    (void)unlink(link.c_str());
    point(link, good);

    test::recording_runner rec;
    rec.respond([&](const host_command& cmd) {
        point(link, evil);
        command_result r = command_runner_spawning().run(cmd);
        point(link, good);
        return r;
    });
    const native_api* api = native_get_api();
    struct loop* lp = test::make_loop();
    control_conn* conn = test::add_conn(lp);
    util_copy_text(lp->ifname, "utun9");
    in_addr ip4{};
    inet_pton(AF_INET, "10.9.0.2", &ip4);
    const char* servers[] = {"10.0.0.53"};

    EXPECT_TRUE(api->apply_firewall("utun9", {}, 0));
    api->reset_firewall();
    EXPECT_TRUE(api->set_dns("utun9", servers, 1, nullptr, 0));
    EXPECT_TRUE(api->reset_dns(nullptr));
    EXPECT_TRUE(api->get_dns_servers("utun9").empty());
    EXPECT_TRUE(api->get_os_routes(AF_INET).has_value());
    EXPECT_TRUE(api->device_up(conn, ip4.s_addr, nullptr));
    EXPECT_TRUE(api->modify_route_gw(conn, "10.9.9.9", 32, "10.0.0.1", nullptr, true));

    EXPECT_EQ(test::read_file(marks), "good set_fw\ngood reset_fw\ngood set_dns\ngood reset_dns\n"
                                      "good get_dns\ngood get_routes\ngood ifconfig\ngood route\n");
    // The commands name the helpers by the path that was checked, and log them as the service
    // knows them.
    std::vector<host_command> cmds = rec.commands();
    ASSERT_EQ(cmds.size(), 8u);
    for (size_t i = 0; i < cmds.size(); ++i)
        EXPECT_EQ(cmds[i].argv[0], good + "/" + kHelpers[i]);
    EXPECT_EQ(cmds[2].text,
              "\"" + link + "/set_dns\" --interface utun9 --servers 10.0.0.53 --domains");

    unlink(link.c_str());
    test::free_loop(lp);
}

} // namespace
