// The daemon with the host back end against the test gateway in a network test bed: the daemon
// (an installed copy, so that it runs its helpers) in the client namespace, the test gateway in
// the gateway namespace and a control client on the daemon's socket. Whatever the daemon does to
// routes and the firewall stays in the bed; its DNS settings land on a resolv.conf of the test's
// own, its state files in a /run of the test's own. The daemon is stopped at the end as the
// service is, and must have left nothing in that /run. Each test starts what it needs, in its own
// order. Tests that use it link gateway_test_support.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "gateway_runner.h"
#include "netbed.h"
#include "private_host.h"

namespace test {

template <class Bed = netbed> class daemon_bed : public ::testing::Test {
protected:
    private_host host{"nameserver 192.0.2.53\n", false};
    Bed bed;
    installed_copy copy;
    std::optional<gateway_process> gw;
    std::optional<daemon_process> d;
    control_client c;

    void SetUp() override { ASSERT_TRUE(host.ok()) << host.error(); }

    // After whatever the test's own TearDown did: a daemon still running is stopped, and what
    // it owed the host is undone, its rules file gone with it.
    ~daemon_bed() override {
        c.close();
        std::string output;
        if (d) {
            if (d->running())
                (void)d->stop();
            output = d->output();
            d.reset();
        }
        std::vector<std::string> left = host.run_entries();
        std::string names;
        for (const std::string& n : left)
            names += " " + n;
        EXPECT_TRUE(left.empty()) << "left in /run:" << names << "\n" << output;
    }

    // A test gateway in the gateway namespace, on these TLS listeners.
    gateway_config gateway(std::vector<std::string> tls) const {
        gateway_config cfg;
        cfg.netns = bed.ns(netbed::side::gateway);
        cfg.tls = std::move(tls);
        return cfg;
    }
    // Starts `gw` on these TLS listeners.
    void start_gateway(std::vector<std::string> tls) {
        gw.emplace(gateway(std::move(tls)));
        ASSERT_TRUE(gw->started()) << gw->output();
    }
    // The daemon in the client namespace; by default the host back end in test mode, where
    // nothing is reset at start.
    daemon_options daemon(std::vector<std::string> args = {"-d", "-T"}) const {
        daemon_options o;
        o.args = std::move(args);
        o.program = copy.program();
        o.netns = bed.ns(netbed::side::client);
        return o;
    }
    // Starts `d` and connects the control client to it.
    void start_daemon(std::vector<std::string> args = {"-d", "-T"}) {
        d.emplace(daemon(std::move(args)));
        ASSERT_TRUE(c.connect_unix(d->socket_path()));
    }
    // A deployment of one site through the test gateway at 10.91.1.1:443.
    static json_ptr one_site_params(const char* id, const char* ip4) {
        json_ptr p = base_deploy_params();
        json_patch(p.get(), "id", json_string(id).c_str());
        json_patch(p.get(), "sites/0/ip4", json_string(ip4).c_str());
        json_patch(p.get(), "sites/0/gateways/0/address", "\"10.91.1.1:443\"");
        return p;
    }
    // Sends the deploy request and waits for its answer.
    void deploy(const json_ptr& p, const char* request_id) {
        ASSERT_TRUE(c.request("deploy", print_json(p.get()), request_id));
        ASSERT_TRUE(c.read_until(std::string("\"id\": ") + request_id, std::chrono::seconds(10)))
            << d->output();
    }
    // A shell command's output in the client namespace.
    std::string in_client(const std::string& cmd) const {
        std::string out;
        bed.exec(netbed::side::client, cmd, &out);
        return out;
    }
};

} // namespace test
