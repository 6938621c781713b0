// The daemon under a service manager, as systemd's notification socket sees it: ready only once
// its control socket takes connections, a one-line state that follows the deployments, the
// notice of a stop; and the one warning for a log file it cannot open, which a manager's
// operator would otherwise never see.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"

using namespace std::chrono_literals;

namespace {

// A notification socket as a service manager binds it; collects what the service sends.
class notify_socket {
public:
    notify_socket() : path_(dir_.file("notify")) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        path_.copy(a.sun_path, sizeof a.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "cannot bind " << path_;
    }
    ~notify_socket() {
        if (fd_ >= 0)
            close(fd_);
    }
    notify_socket(const notify_socket&) = delete;
    notify_socket& operator=(const notify_socket&) = delete;

    [[nodiscard]] std::string env() const { return "NOTIFY_SOCKET=" + path_; }
    // The next message, or nothing on time-out.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 30s) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0)
            return std::nullopt;
        std::string m(buf, static_cast<size_t>(n));
        seen_.push_back(m);
        return m;
    }
    // Reads messages until one from the from-th on holds the text; true when one did in time.
    bool wait_for(const std::string& text, size_t from = 0,
                  std::chrono::milliseconds timeout = 30s) {
        for (size_t i = from; i < seen_.size(); ++i)
            if (seen_[i].find(text) != std::string::npos)
                return true;
        for (auto end = std::chrono::steady_clock::now() + timeout;
             std::chrono::steady_clock::now() < end;) {
            std::optional<std::string> m = next(timeout);
            if (!m)
                return false;
            if (m->find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    [[nodiscard]] const std::vector<std::string>& seen() const { return seen_; }

private:
    test::temp_dir dir_;
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> seen_;
};

TEST(ServiceManager, ReadyComesWhenTheControlSocketTakesConnections) {
    notify_socket n;
    test::daemon_options o;
    o.env = {n.env()};
    o.wait_ready = false;
    test::daemon_process d(o);
    ASSERT_TRUE(n.wait_for("READY=1")) << d.output();
    // No wait: a client started right after the manager's start must find the socket.
    test::control_client c;
    EXPECT_TRUE(c.connect_unix(d.socket_path())) << d.output();
    EXPECT_EQ(std::count(n.seen().begin(), n.seen().end(), "READY=1"), 1);

    d.signal(SIGTERM);
    EXPECT_TRUE(n.wait_for("STOPPING=1")) << d.output();
    EXPECT_EQ(d.wait_exit(30s), 0) << d.output();
}

TEST(ServiceManager, StatusLineCountsDeploymentsAndSitesUp) {
    notify_socket n;
    test::daemon_options o;
    o.env = {n.env()};
    test::daemon_process d(o);
    ASSERT_TRUE(n.wait_for("STATUS=No deployments")) << d.output();

    // A gateway nobody listens on: the site never comes up.
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d.socket_path()));
    test::json_ptr p = test::base_deploy_params();
    test::json_patch(p.get(), "sites/1",
                     R"({"id": "s2", "ip4": "10.9.0.3", "routes": ["10.2.0.0/16"],
                         "gateways": [{"id": "g2", "address": "127.0.0.1:1",
                                       "protocol": "tls", "weight": 1}]})");
    ASSERT_TRUE(c.request("deploy", test::print_json(p.get()), "1"));
    ASSERT_TRUE(c.read_until("\"id\": 1", 30s)) << d.output();
    EXPECT_TRUE(n.wait_for("STATUS=1 deployment, 0 of 2 sites up")) << d.output();

    ASSERT_TRUE(c.request("undeploy", R"({"id": "dep1"})"));
    ASSERT_TRUE(c.read_until("Undeployed", 30s)) << d.output();
    EXPECT_TRUE(n.wait_for("STATUS=No deployments", n.seen().size())) << d.output();
}

// The log file's directory cannot be made: its parent is a regular file.
class UnopenableLogFile : public ::testing::TestWithParam<bool> {};

TEST_P(UnopenableLogFile, IsSaidOnceAtWarningLevelUnderAManager) {
    bool managed = GetParam();
    test::temp_dir dir;
    std::ofstream(dir.file("plain")) << "x";
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "-l", dir.file("plain") + "/driver.log"};
    if (managed)
        o.env = {"INVOCATION_ID=0123456789abcdef0123456789abcdef"};
    test::daemon_process d(o);
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait_exit(30s), 0);
    const std::string line =
        "Warn : Failed to open log file '" + dir.file("plain") + "/driver.log': Not a directory";
    EXPECT_EQ(d.count(line), managed ? 1u : 0u) << d.output();
}

INSTANTIATE_TEST_SUITE_P(Manager, UnopenableLogFile, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Managed" : "ByHand"; });

} // namespace
