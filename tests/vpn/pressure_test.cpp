// Back-pressure against gateways that read slowly, end to end: the daemon with the host back end
// in the client namespace of the test bed, the test gateway (reading its sockets at a set pace)
// in the gateway namespace, and bulk uploads through the utun device, far more than a paced
// gateway reads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_bed.h"
#include "deploy_params.h"
#include "process_memory.h"

namespace {

using namespace std::chrono_literals;

// The sites' networks behind their gateways: nothing answers there, the gateway only reads.
struct site_case {
    const char* id;
    const char* ip4; // the first site's goes on the device
    const char* route;
    const char* target;
};
constexpr site_case sites[] = {{"s1", "10.200.0.2", "10.93.1.0/24", "10.93.1.5"},
                               {"s2", "10.200.0.3", "10.93.2.0/24", "10.93.2.5"}};

// UDP datagrams to the targets, in turn, from the client namespace, in bursts of `burst` to each
// with a breath between them: until stopped, or until `limit` datagrams went to each target.
class upload {
public:
    static constexpr size_t payload_size = 1400;

    upload(const std::string& ns_path, std::vector<std::string> targets, uint64_t limit = 0,
           int burst = 64)
        : limit_(limit), burst_(burst) {
        test::netns_scope in(ns_path);
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (const std::string& t : targets) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(9);
            inet_pton(AF_INET, t.c_str(), &a.sin_addr);
            to_.push_back(a);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~upload() {
        stop_ = true;
        finish();
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Waits for an upload with a limit to have sent it all.
    void finish() {
        if (thread_.joinable())
            thread_.join();
    }
    upload(const upload&) = delete;
    upload& operator=(const upload&) = delete;

private:
    void run() {
        std::vector<uint8_t> payload(payload_size, 0x5A);
        for (uint64_t bursts = 0; !stop_ && (limit_ == 0 || bursts * burst_ < limit_); ++bursts) {
            // Bursts with a breath between them: the sender does not take a core for itself.
            for (int i = 0; i < burst_; ++i)
                for (const sockaddr_in& a : to_)
                    (void)::sendto(fd_, payload.data(), payload.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&a), sizeof a);
            std::this_thread::sleep_for(1ms);
        }
    }
    int fd_ = -1;
    const uint64_t limit_;
    const int burst_;
    std::vector<sockaddr_in> to_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Pressure : public test::daemon_bed<> {
protected:
    // The gateway on one TLS port per site (the sites connect one after the other, so its
    // session n is site n's), the daemon, and a deployment of that many sites, each up and
    // routed through the device; with echo, the gateway answers pings.
    void up(size_t count, bool echo = false) {
        std::vector<std::string> listeners;
        for (size_t i = 0; i < count; ++i)
            listeners.push_back(std::string(test::netbed::gateway_ip) + ":" +
                                std::to_string(443 + i));
        test::gateway_config cfg = gateway(listeners);
        cfg.args = {"--log-packets", "0", "--echo", echo ? "1" : "0"};
        gw.emplace(cfg);
        ASSERT_TRUE(gw->started()) << gw->output();
        ASSERT_NO_FATAL_FAILURE(start_daemon({"-d", "-T", "-t"}));
        test::json_ptr p = test::base_deploy_params();
        for (size_t i = 0; i < count; ++i) {
            std::string site = R"({"id": ")" + std::string(sites[i].id) + R"(", "ip4": ")" +
                               sites[i].ip4 + R"(", "gateways": [{"id": "g)" +
                               std::to_string(i + 1) + R"(", "address": ")" + listeners[i] +
                               R"(", "protocol": "tls", "weight": 1}], "routes": [")" +
                               sites[i].route + R"("]})";
            test::json_patch(p.get(), "sites/" + std::to_string(i), site.c_str());
        }
        ASSERT_TRUE(c.request("deploy", test::print_json(p.get()), "1"));
        for (size_t i = 0; i < count; ++i)
            ASSERT_TRUE(c.read_until("\"method\": \"got-rules\"", 30s)) << d->output();
        for (size_t i = 0; i < count; ++i)
            ASSERT_TRUE(routed(sites[i].target)) << d->output();
    }
    bool routed(const std::string& dest) {
        for (auto end = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms))
            if (in_client("ip route get " + dest).find(" dev utun") != std::string::npos)
                return true;
        return false;
    }
    // Paces the reading of the gateway's session for site n (1-based).
    void pace(size_t site_number, uint64_t bytes_per_second) {
        ASSERT_TRUE(gw->command("@" + std::to_string(site_number) + " read-rate " +
                                std::to_string(bytes_per_second)))
            << gw->output();
    }
    // What the gateway's session for site n (1-based) has taken of packets so far, in bytes.
    uint64_t carried(size_t site_number) {
        const std::string conn = std::to_string(site_number);
        size_t seen = gw->events("counts", {{"conn", conn}}).size();
        if (!gw->command("@" + conn + " counts"))
            return 0;
        std::optional<test::gw_event> e = gw->wait_event("counts", {{"conn", conn}}, 5s, seen);
        return e ? e->num("bytes_in") : 0;
    }
    // Pings site n's target until its gateway answers one (up(count, true)): what the device
    // took before has then reached the gateway, or was lost on the way. The tunnel's stream
    // keeps the order of its packets.
    bool through(size_t site_number) {
        const std::map<std::string, std::string> conn{{"conn", std::to_string(site_number)}};
        const size_t seen = gw->events("echo-reply", conn).size();
        for (auto end = std::chrono::steady_clock::now() + 60s;
             std::chrono::steady_clock::now() < end;) {
            (void)in_client(std::string("ping -c 1 -W 1 ") + sites[site_number - 1].target);
            if (gw->events("echo-reply", conn).size() > seen)
                return true;
        }
        return false;
    }
    // Waits for the time given while the upload runs; false at the first close of a tunnel.
    bool no_close_for(std::chrono::seconds t) {
        for (auto end = std::chrono::steady_clock::now() + t;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms))
            if (d->output().find("Closing (") != std::string::npos)
                return false;
        return true;
    }
    void TearDown() override {
        if (d && d->running()) {
            EXPECT_EQ(d->stop(), 0) << d->output();
        }
    }
};

// Two sites, and an upload of one size to the second site alone, then to both while the first
// site's gateway reads 16 KiB a second: the slow tunnel drops its own packets past its high mark
// while the device goes on being read, so the second site carries about what it carried alone
// (at least half of it). The slow tunnel stays up, and the daemon's memory grows by little more
// than its bounded output.
TEST_F(Pressure, ASlowGatewayHoldsBackOnlyItsOwnSite) {
    ASSERT_NO_FATAL_FAILURE(up(2, true));
    size_t before = test::peak_resident_kib(d->pid());
    ASSERT_GT(before, 0u);
    const std::string client_ns = bed.ns_path(test::netbed::side::client);
    // About 10 MB a second to each target: hundreds of times what the slow gateway reads, and
    // well within what the daemon carries for one site.
    constexpr uint64_t datagrams = 16384;
    constexpr int burst = 8;
    upload(client_ns, {sites[1].target}, datagrams, burst).finish();
    ASSERT_TRUE(through(2)) << d->output();
    const uint64_t alone = carried(2);
    ASSERT_GT(alone, 0u) << gw->output();

    ASSERT_NO_FATAL_FAILURE(pace(1, 16 << 10));
    upload(client_ns, {sites[0].target, sites[1].target}, datagrams, burst).finish();
    EXPECT_TRUE(through(2)) << d->output();
    const uint64_t after = carried(2);
    ASSERT_GE(after, alone) << gw->output();
    const uint64_t beside = after - alone;
    std::printf("site 2 carried %llu bytes of %llu datagrams alone, %llu beside the slow site 1\n",
                static_cast<unsigned long long>(alone), static_cast<unsigned long long>(datagrams),
                static_cast<unsigned long long>(beside));
    EXPECT_GE(beside, alone / 2);
    EXPECT_NE(d->output().find("Dropped packets:"), std::string::npos) << d->output();

    size_t grown = test::peak_resident_kib(d->pid()) - before;
    std::printf("daemon peak RSS grew by %zu KiB\n", grown);
    // The sanitizer's allocator keeps freed blocks aside for a while.
    EXPECT_LT(grown, test::kSanitized ? 96u * 1024 : 32u * 1024) << grown << " KiB";
    // Both tunnels still carry: read at full speed again, each gateway gets its PONG.
    for (size_t n = 1; n <= 2; ++n) {
        const std::string conn = std::to_string(n);
        ASSERT_NO_FATAL_FAILURE(pace(n, 1 << 30));
        ASSERT_TRUE(gw->command("@" + conn + " ping 41"));
        EXPECT_TRUE(gw->wait_event("ctrl", {{"conn", conn}, {"type", "PONG"}}, 30s))
            << gw->output();
    }
    EXPECT_EQ(d->output().find("Closing ("), std::string::npos) << d->output();
}

// A gateway that reads 64 KiB a second keeps its tunnel through a bulk upload, though its output
// stays past the high mark for longer than three heart-beat intervals; once it stops reading,
// the tunnel is closed as dead.
TEST_F(Pressure, ASlowButSteadyGatewayKeepsItsTunnelThroughAnUpload) {
    ASSERT_NO_FATAL_FAILURE(up(1));
    ASSERT_NO_FATAL_FAILURE(pace(1, 64 << 10));
    upload bulk(bed.ns_path(test::netbed::side::client), {sites[0].target});
    EXPECT_TRUE(no_close_for(40s)) << d->output();
    ASSERT_NO_FATAL_FAILURE(pace(1, 0));
    EXPECT_TRUE(c.read_until(R"("error": "Dead connection detected", "code": 0})", 60s))
        << d->output();
}

} // namespace
