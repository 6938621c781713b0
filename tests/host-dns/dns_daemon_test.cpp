// The daemon with the host back end in the test bed, against the test gateway: the deployment's
// DNS settings stay in force when another program of the host (a DHCP client, NetworkManager)
// rewrites resolv.conf under them, with a plain resolv.conf and under systemd-resolved, and the
// host's new lines are what its own settings are after the undeploy.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "daemon_bed.h"
#include "deploy_params.h"

using namespace std::chrono_literals;

namespace {

struct rewrite_case {
    const char* name;
    // The host's resolv.conf before the deployment.
    const char* original;
    // A stand-in resolvectl on the daemon's path: the host uses systemd-resolved.
    bool resolved;
};

class DnsRewrite : public test::daemon_bed<>, public ::testing::WithParamInterface<rewrite_case> {
protected:
    test::temp_dir standin;
    std::string calls = standin.file("calls");

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(daemon_bed::SetUp());
        const rewrite_case& t = GetParam();
        rewrite(t.original);
        if (t.resolved) {
            // The stand-in records what it is asked to do and lists the host's own link. It
            // lies over the path's /usr/bin in this test's mount namespace only.
            test::write_file(
                standin.file("resolvectl"),
                "#!/bin/sh\necho \"$*\" >> '" + calls +
                    "'\n[ \"$*\" = dns ] && echo 'Link 2 (eth0): 192.0.2.53'\nexit 0\n",
                0755);
            const std::string options = "lowerdir=" + standin.path() + ":/usr/bin";
            ASSERT_EQ(mount("overlay", "/usr/bin", "overlay", MS_RDONLY, options.c_str()), 0)
                << std::strerror(errno);
        }
        ASSERT_NO_FATAL_FAILURE(start_gateway({std::string(test::netbed::gateway_ip) + ":443"}));
        ASSERT_NO_FATAL_FAILURE(start_daemon());
    }
    // What a DHCP client does: the file is written in place (it is bound over the host's own).
    void rewrite(const std::string& text) {
        std::ofstream f(host.resolv_conf(), std::ios::trunc);
        f << text;
    }
    std::string conf() const { return test::read_file(host.resolv_conf()); }
    bool conf_has(const std::string& text) const { return conf().find(text) != std::string::npos; }
};

TEST_P(DnsRewrite, SettingsRewrittenUnderTheServiceGoInAgain) {
    const rewrite_case& t = GetParam();
    test::json_ptr p = one_site_params("dep1", "10.9.0.2");
    test::json_patch(p.get(), "dns-servers", R"(["10.91.2.2"])");
    test::json_patch(p.get(), "dns-search-domains", R"(["corp.example"])");
    deploy(p, "1");
    if (t.resolved) {
        ASSERT_TRUE(test::wait_until([&] {
            return test::read_file(calls).find("domain utun0 corp.example") != std::string::npos;
        })) << test::read_file(calls)
            << d->output();
        EXPECT_EQ(conf(), t.original);
    } else {
        ASSERT_TRUE(test::wait_until([&] { return conf_has("\nnameserver 10.91.2.2\n"); }))
            << conf() << d->output();
    }

    // The host's resolver goes straight to the DHCP server: the deployment's settings are gone.
    const size_t from = d->output().size();
    const std::string renewed = "nameserver 192.0.2.99\n";
    rewrite(renewed);
    EXPECT_TRUE(test::wait_until([&] {
        return conf_has("\nnameserver 10.91.2.2\nsearch corp.example\n") &&
               conf_has("\n#corvale-orig nameserver 192.0.2.99\n");
    })) << conf()
        << d->output();
    EXPECT_TRUE(d->wait_for("DNS settings no longer in force, applying them again", 10s, from))
        << d->output();

    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep1"})", "2"));
    EXPECT_TRUE(test::wait_until([&] { return conf() == renewed; })) << conf() << d->output();
    // In force again, they stayed: they went in once more, not at every check.
    EXPECT_EQ(d->count("no longer in force"), 1u) << d->output();
}

INSTANTIATE_TEST_SUITE_P(
    DnsDaemon, DnsRewrite,
    ::testing::Values(rewrite_case{"PlainFile", "nameserver 192.0.2.53\n", false},
                      rewrite_case{"Resolved", "nameserver 127.0.0.53\noptions edns0\n", true}),
    [](const ::testing::TestParamInfo<rewrite_case>& info) { return info.param.name; });

} // namespace
