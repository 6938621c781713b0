// The real daemon (client namespace of a test bed) with a deployment whose one site tunnels to
// the test gateway (gateway namespace), for black-box tests of what the service itself sends
// through a tunnel and what it makes of the gateway's statistics.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "gateway_runner.h"
#include "netbed.h"

namespace test {

struct tunnel_bed_options {
    std::vector<std::string> gateway_args;
    bool dtls = false;
    // Progress events (-t) let "got-rules" tell when data may flow.
    std::vector<std::string> daemon_args = {"-d", "-n", "-T", "-t"};
};

// What one deploy request asks for.
struct site_spec {
    std::string deployment = "dep1";
    std::string site = "s1";
    std::string ip4 = "10.9.0.2";
    std::string ip6; // none when empty
};

class tunnel_bed : public ::testing::Test {
protected:
    netbed bed;
    std::unique_ptr<gateway_process> gw;
    std::unique_ptr<daemon_process> daemon;
    control_client client;
    bool dtls = false;

    void start(const tunnel_bed_options& o = {}) {
        dtls = o.dtls;
        gateway_config cfg;
        cfg.netns = bed.ns(netbed::side::gateway);
        cfg.tls = {std::string(netbed::gateway_ip) + ":443"};
        if (o.dtls)
            cfg.dtls = {std::string(netbed::gateway_ip) + ":443"};
        cfg.args = o.gateway_args;
        cfg.args.insert(cfg.args.end(), {"--log-packets", "1"});
        gw = std::make_unique<gateway_process>(cfg);
        ASSERT_TRUE(gw->started()) << gw->output();
        daemon_options d;
        d.args = o.daemon_args;
        d.netns = bed.ns(netbed::side::client);
        daemon = std::make_unique<daemon_process>(d);
        ASSERT_TRUE(client.connect_unix(daemon->socket_path())) << daemon->output();
    }

    // Sends the deploy request of one site with one gateway on the bed's gateway address.
    void deploy(control_client& c, const site_spec& s = {}) {
        json_ptr params = base_deploy_params();
        json_patch(params.get(), "id", json_string(s.deployment).c_str());
        json_patch(params.get(), "sites/0/id", json_string(s.site).c_str());
        json_patch(params.get(), "sites/0/ip4", json_string(s.ip4).c_str());
        if (!s.ip6.empty())
            json_patch(params.get(), "sites/0/ip6", json_string(s.ip6).c_str());
        json_patch(params.get(), "sites/0/gateways/0/address",
                   json_string(std::string(netbed::gateway_ip) + ":443").c_str());
        json_patch(params.get(), "sites/0/gateways/0/protocol", dtls ? "\"dtls\"" : "\"tls\"");
        char* text = cJSON_PrintUnformatted(params.get());
        ASSERT_TRUE(c.request("deploy", text, "1"));
        cJSON_free(text);
    }

    // Deploys and waits until the tunnel carries data: the gateway has the service's IP_STATES
    // hand-back, which follows RULES_IN_PLACE. `tunnels` counts the tunnels that came up before.
    void deploy_and_wait(control_client& c, const site_spec& s = {}, size_t tunnels = 0) {
        deploy(c, s);
        ASSERT_NO_FATAL_FAILURE(wait_data_flows(tunnels));
    }
    void wait_data_flows(size_t tunnels = 0) {
        auto states =
            gw->wait_event("ctrl", {{"type", "IP_STATES"}}, std::chrono::seconds(30), tunnels);
        ASSERT_TRUE(states) << gw->output() << "\n" << daemon->output();
    }

    // The next reply (a message with "result" or "error") to the request id, skipping
    // notifications; null on time-out.
    static json_ptr reply_to(control_client& c, int id,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            std::optional<std::string> line = c.read_line(left);
            if (!line)
                break;
            json_ptr j = parse_json(*line);
            if (j == nullptr)
                continue;
            const cJSON* rid = cJSON_GetObjectItemCaseSensitive(j.get(), "id");
            bool is_reply = cJSON_GetObjectItemCaseSensitive(j.get(), "result") != nullptr ||
                            cJSON_GetObjectItemCaseSensitive(j.get(), "error") != nullptr;
            if (is_reply && cJSON_IsNumber(rid) && rid->valueint == id)
                return j;
        }
        return nullptr;
    }

    // The next notification of the method, skipping everything else; null on time-out.
    static json_ptr notification(control_client& c, const std::string& method,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::optional<std::string> line = c.read_until("\"method\": \"" + method + "\"", timeout);
        return line ? parse_json(*line) : nullptr;
    }
    static std::optional<std::string>
    notification_line(control_client& c, const std::string& method,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return c.read_until("\"method\": \"" + method + "\"", timeout);
    }

    // Both logs for a failure message, each line cut short: the gateway logs whole messages.
    std::string logs() const {
        return cut_lines(gw->output()) + "\n--- daemon ---\n" + cut_lines(daemon->output());
    }
    static std::string cut_lines(const std::string& text, size_t max = 400) {
        std::string out;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            out.append(text, start, std::min(end - start, max));
            if (end - start > max)
                out += "...";
            out += '\n';
            start = end + 1;
        }
        return out;
    }
};

// Bytes of a hex text ("0a1b...").
inline std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace test
