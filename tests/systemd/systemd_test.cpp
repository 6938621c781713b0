// The installed service under a real systemd as PID 1: this tree installed into an overlay of a
// Debian 12 root, booted with systemd-nspawn in the client namespace of a network test bed,
// /dev/net/tun bound in; once with `cmake --install` (DESTDIR) before the boot, once as the
// Debian package that scripts/package.sh makes, installed with dpkg in the running machine. The
// test gateway runs in the bed's gateway namespace, as with the daemon started by hand. The unit
// is what an operator installs, hardening included: the start returns once the socket takes
// connections, the service answers on it, carries a deployment with the host back end (tun
// device, routes, DNS, firewall and its check), takes its options from /etc/default, is started
// again after a SIGHUP, shows its state to --status and systemctl, its lines reach the journal
// with their priorities, the stop commands undo what a killed service left, and systemd rates its
// exposure. The package is installed, upgraded under the running service, removed (the host reset)
// and purged without a trace. A machine that cannot boot the root fails every case, saying why.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_process.h"
#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "gateway_runner.h"
#include "netbed.h"
#include "private_host.h"

using namespace std::chrono_literals;

namespace {

using side = test::netbed::side;

// The unit's exposure as systemd-analyze rates it may not exceed this.
constexpr double EXPOSURE_LIMIT = 2.6;
const char* const ORIGINAL_RESOLV_CONF = "nameserver 192.0.2.53\n";
const std::string UNIT = "corvaledriver.service";
const std::string DRIVER = CORVALE_INSTALL_PREFIX "/corvaledriver";
// Where the package waits in the machine for dpkg.
const std::string PACKAGE = "/root/package.deb";

// How this tree gets into the machine.
enum class install_kind { cmake, package };

std::string sh_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The Debian root booted with systemd-nspawn on an overlay of its own, with this tree
// installed; powered off and removed again by the destructor.
class machine {
public:
    machine(const std::string& netns_path, install_kind kind) : kind_(kind) {
        if (!boot(netns_path))
            power_off();
    }
    ~machine() { power_off(); }
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }

    // A shell command inside the machine: its exit status and, when asked, its output.
    int exec(const std::string& cmd, std::string* out = nullptr) const {
        return test::run("nsenter -t " + std::to_string(leader_) + " -a -- sh -c " + sh_quoted(cmd),
                         out);
    }
    [[nodiscard]] std::string output_of(const std::string& cmd) const {
        std::string out;
        exec(cmd, &out);
        return out;
    }
    // A path of the machine, as the test reaches it.
    [[nodiscard]] std::string path(const std::string& inside) const {
        return "/proc/" + std::to_string(leader_) + "/root" + inside;
    }
    // What the machine wrote on its console.
    [[nodiscard]] std::string console() const { return nspawn_ ? nspawn_->output() : ""; }

private:
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }

    bool boot(const std::string& netns_path) {
        std::string out;
        if (test::run(std::string("'") + CORVALE_SOURCE_DIR + "/scripts/systemd-root.sh'", &out) !=
            0)
            return fail("no Debian root for systemd-nspawn:\n" + out);
        std::string root = trimmed(out);
        root = root.substr(root.rfind('\n') + 1);
        if (access("/usr/bin/systemd-nspawn", X_OK) != 0)
            return fail("systemd-nspawn is not installed (scripts/deps.sh installs it)");

        merged_ = dir_.file("merged");
        for (const char* d : {"upper", "work", "merged"})
            if (mkdir(dir_.file(d).c_str(), 0755) != 0)
                return fail(std::string("mkdir ") + d + ": " + std::strerror(errno));
        std::string opts = "lowerdir=" + root + ",upperdir=" + dir_.file("upper") +
                           ",workdir=" + dir_.file("work");
        if (mount("overlay", merged_.c_str(), "overlay", 0, opts.c_str()) != 0)
            return fail("cannot mount an overlay of " + root + ": " + std::strerror(errno));
        mounted_ = true;

        // A resolver of the machine's own, which the service's DNS settings replace for a while.
        std::ofstream(merged_ + "/etc/resolv.conf", std::ios::trunc) << ORIGINAL_RESOLV_CONF;
        if (kind_ == install_kind::cmake) {
            if (test::run("DESTDIR=" + sh_quoted(merged_) +
                              " '" CORVALE_CMAKE_COMMAND "' --install " +
                              sh_quoted(test::build_dir()),
                          &out) != 0)
                return fail("cmake --install into the root failed:\n" + out);
        } else {
            if (test::run(std::string("'") + CORVALE_SOURCE_DIR + "/scripts/package.sh' " +
                              sh_quoted(test::build_dir()) + " 2>&1",
                          &out) != 0)
                return fail("scripts/package.sh failed:\n" + out);
            std::string deb = trimmed(out);
            deb = deb.substr(deb.rfind('\n') + 1);
            if (test::run("cp " + sh_quoted(deb) + " " + sh_quoted(merged_ + PACKAGE), &out) != 0)
                return fail("cannot copy the package into the root:\n" + out);
        }

        name_ = "corvale-unit-" + std::to_string(getpid());
        // The machine goes down with the test: nspawn gets SIGTERM (a clean power-off) when the
        // test process ends, also when it is killed.
        test::child_options o;
        // clang-format off
        o.argv = {"/usr/bin/setpriv", "--pdeathsig", "SIGTERM", "--",
                  "/usr/bin/systemd-nspawn", "--quiet", "--boot",
                  "--directory=" + merged_,
                  "--machine=" + name_,
                  // No systemd outside to register with or to make a scope for the machine.
                  "--register=no", "--keep-unit",
                  "--network-namespace-path=" + netns_path,
                  // As nspawn's own private network would have it: the namespace is the test's.
                  "--capability=CAP_NET_ADMIN",
                  "--bind=/dev/net/tun",
                  "--console=read-only", "--resolv-conf=off", "--timezone=off",
                  "--link-journal=no"};
        // clang-format on
        o.output = dir_.file("console.log");
        nspawn_ = std::make_unique<test::child_process>(o);

        // The container's init: the child of nspawn that is PID 1 in its own namespace, once it
        // runs systemd.
        bool found = test::wait_until(
            [&] {
                std::string pid = std::to_string(nspawn_->pid());
                std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
                for (pid_t child; children >> child;) {
                    std::string proc = "/proc/" + std::to_string(child);
                    std::ifstream status(proc + "/status");
                    for (std::string line; std::getline(status, line);)
                        if (line.rfind("NSpid:", 0) == 0 && line.size() > 2 &&
                            line.compare(line.size() - 2, 2, "\t1") == 0 &&
                            trimmed(test::read_file(proc + "/comm")) == "systemd") {
                            leader_ = child;
                            return true;
                        }
                }
                return !nspawn_->running();
            },
            60s);
        if (!found || leader_ < 0)
            return fail("systemd-nspawn did not start systemd in the machine:\n" + console());
        // Until its manager listens, systemctl cannot ask; then it waits for the boot's end.
        std::string booted;
        test::wait_until(
            [&] {
                exec("timeout 120 systemctl is-system-running --wait", &out);
                booted = trimmed(out);
                bool settled = booted == "running" || booted == "degraded" ||
                               booted == "maintenance" || booted == "stopping";
                return settled || !nspawn_->running();
            },
            120s);
        if (booted != "running")
            return fail("the machine did not boot (\"" + booted + "\"):\n" +
                        output_of("systemctl --failed --no-pager") + console());
        // As an operator does; it also keeps the stopped unit's last run on record. The
        // package's own scripts do it for the package.
        if (kind_ == install_kind::cmake &&
            exec("systemctl enable corvaledriver.service", &out) != 0)
            return fail("systemctl enable failed:\n" + out);
        return true;
    }

    void power_off() noexcept {
        if (nspawn_ && nspawn_->running()) {
            nspawn_->signal(SIGTERM);
            if (nspawn_->wait_exit(60s) < 0) {
                if (leader_ > 0)
                    kill(leader_, SIGKILL);
                nspawn_->kill();
            }
        }
        nspawn_.reset();
        if (mounted_ && umount2(merged_.c_str(), 0) != 0)
            (void)umount2(merged_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

    install_kind kind_;
    test::temp_dir dir_; // gone after the overlay was unmounted
    std::string merged_;
    bool mounted_ = false;
    std::string name_;
    std::unique_ptr<test::child_process> nspawn_;
    pid_t leader_ = -1;
    std::string error_;
};

struct journal_line {
    int priority = -1;
    std::string identifier;
    std::string message;
};

// A booted machine with this tree installed as the derived suite says, shared by its cases.
class SystemdMachine : public ::testing::Test {
protected:
    static void boot(install_kind kind) {
        try {
            bed_ = std::make_unique<test::netbed>();
        } catch (const std::exception& e) {
            setup_error_ = std::string("no network test bed: ") + e.what();
            return;
        }
        m_ = std::make_unique<machine>(bed_->ns_path(side::client), kind);
        if (!m_->ok())
            setup_error_ = m_->error();
    }
    static void TearDownTestSuite() {
        m_.reset();
        bed_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
        // The unit allows five starts a minute; the cases together start it more often than an
        // operator would, so each begins with the count cleared.
        (void)systemctl("reset-failed " + UNIT + " 2>/dev/null");
        // A case that failed half-way leaves no drop-in of its own to the next.
        const std::string dropins = "/run/systemd/system/" + UNIT + ".d";
        (void)m_->exec("! [ -d " + dropins + " ] || { rm -r " + dropins +
                       " && systemctl daemon-reload; }");
    }

    static int systemctl(const std::string& args, std::string* out = nullptr) {
        return m_->exec("systemctl " + args, out);
    }
    static std::string state() { return trimmed(m_->output_of("systemctl is-active " + UNIT)); }
    // Starts the unit and connects c to the service's socket.
    static void start(test::control_client& c) {
        ASSERT_EQ(systemctl("start " + UNIT), 0) << m_->output_of("systemctl status " + UNIT);
        ASSERT_EQ(state(), "active");
        std::string socket = m_->path("/run/.corvale.driver.socket");
        ASSERT_TRUE(test::wait_until([&] { return c.connect_unix(socket); }, 30s))
            << m_->output_of("journalctl --no-pager -u " + UNIT);
    }
    static std::string in_client(const std::string& cmd) {
        std::string out;
        bed_->exec(side::client, cmd, &out);
        return out;
    }
    static std::string tagged_routes() {
        return in_client("ip -4 route show proto 147; ip -6 route show proto 147");
    }
    static bool firewall_table() {
        return in_client("nft list tables").find("table inet corvale") != std::string::npos;
    }
    static std::string resolv_conf() { return test::read_file(m_->path("/etc/resolv.conf")); }
    // The unit's lines in the journal at this priority or a more urgent one.
    static std::vector<journal_line> journal(const char* priority = "debug") {
        std::istringstream lines(m_->output_of(std::string("journalctl --no-pager -o json -p ") +
                                               priority + " -u " + UNIT));
        std::vector<journal_line> out;
        for (std::string line; std::getline(lines, line);) {
            test::json_ptr j(cJSON_Parse(line.c_str()));
            if (!j)
                continue;
            auto text = [&](const char* name) {
                const cJSON* v = cJSON_GetObjectItemCaseSensitive(j.get(), name);
                return cJSON_IsString(v) ? std::string(v->valuestring) : std::string();
            };
            out.push_back(
                {std::atoi(text("PRIORITY").c_str()), text("SYSLOG_IDENTIFIER"), text("MESSAGE")});
        }
        return out;
    }
    // The service's own journal line with this text (the first); priority -1 when none.
    static journal_line service_line(const std::string& text) {
        for (const journal_line& l : journal())
            if (l.identifier == "corvaledriver" && l.message.find(text) != std::string::npos)
                return l;
        return {};
    }
    // Each stop command of the unit ran since its start and exited with 0.
    static void expect_stop_commands_ran() {
        std::istringstream lines(m_->output_of("systemctl show -p ExecStopPost " + UNIT));
        size_t ran = 0;
        for (std::string line; std::getline(lines, line); ++ran) {
            EXPECT_EQ(line.find("start_time=[n/a]"), std::string::npos) << line;
            EXPECT_NE(line.find("code=exited ; status=0 }"), std::string::npos) << line;
        }
        EXPECT_EQ(ran, 3u);
    }

    static std::string main_pid() {
        return trimmed(m_->output_of("systemctl show -p MainPID --value " + UNIT));
    }
    static std::string property(const std::string& name) {
        return trimmed(m_->output_of("systemctl show -p " + name + " --value " + UNIT));
    }
    // The installed executable run with one argument in the machine: its exit status and output.
    static int driver(const std::string& arg, std::string* out) {
        return m_->exec(DRIVER + " " + arg + " 2>&1", out);
    }
    // A deployment of one site through the test gateway, with a route, a DNS server and a
    // ringfence, on the client c; returns once the site is up.
    static void deploy_through(test::gateway_process& gw, test::control_client& c,
                               bool verify_firewall) {
        test::json_ptr p = test::base_deploy_params();
        test::json_patch(p.get(), "sites/0/gateways/0/address", "\"10.91.1.1:443\"");
        test::json_patch(p.get(), "sites/0/ip4", "\"10.200.0.2\"");
        test::json_patch(p.get(), "sites/0/routes", R"(["10.92.0.0/16"])");
        test::json_patch(p.get(), "dns-servers", R"(["10.93.1.53"])");
        if (verify_firewall)
            test::json_patch(p.get(), "verify-firewall", "true");
        test::json_patch(p.get(), "ringfence-rules", R"([
            {"action": "block", "direction": "out", "hosts": ["198.51.100.0/24"]}])");
        ASSERT_TRUE(c.request("deploy", test::print_json(p.get()), "2"));
        ASSERT_TRUE(c.read_until("\"status\": \"up\"", 60s))
            << gw.output() << m_->output_of("journalctl --no-pager -u " + UNIT);
        EXPECT_TRUE(test::wait_until(
            [] { return tagged_routes().find("10.92.0.0/16 dev utun0") != std::string::npos; },
            60s))
            << tagged_routes();
        EXPECT_TRUE(test::wait_until(
            [] { return resolv_conf().find("nameserver 10.93.1.53\n") != std::string::npos; }, 60s))
            << resolv_conf();
        // The ringfence goes in off the loop thread: it may follow the DNS settings.
        EXPECT_TRUE(test::wait_until([] { return firewall_table(); }, 60s))
            << m_->output_of("journalctl --no-pager -u " + UNIT);
    }
    // The host as it was before any deployment.
    static void expect_host_reset() {
        EXPECT_EQ(resolv_conf(), ORIGINAL_RESOLV_CONF);
        EXPECT_FALSE(firewall_table()) << in_client("nft list ruleset");
        EXPECT_EQ(tagged_routes(), "");
    }

    static std::unique_ptr<test::netbed> bed_;
    static std::unique_ptr<machine> m_;
    static std::string setup_error_;
};

std::unique_ptr<test::netbed> SystemdMachine::bed_;
std::unique_ptr<machine> SystemdMachine::m_;
std::string SystemdMachine::setup_error_;

// The tree as `cmake --install` puts it.
class SystemdUnit : public SystemdMachine {
protected:
    static void SetUpTestSuite() { boot(install_kind::cmake); }
};

TEST_F(SystemdUnit, StartsAndAnswersVersionOnItsSocket) {
    test::control_client c;
    start(c);
    ASSERT_TRUE(c.request("version", "", "1"));
    std::optional<std::string> reply = c.read_until("\"id\": 1");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("\"" CORVALE_VERSION "\""), std::string::npos) << *reply;
    EXPECT_TRUE(test::read_file(m_->path(CORVALE_INSTALL_PREFIX "/README.md")).size() > 0)
        << "the unit's Documentation= names the installed README";
}

// Everything the host back end puts on the host, under the unit's bounds, and the firewall's
// check (a scratch network namespace) passing there; then a kill that gives the service no
// chance, after which the unit's stop commands alone put the machine back as it was.
TEST_F(SystemdUnit, CarriesADeploymentAndItsStopCommandsUndoWhatAKillLeft) {
    test::gateway_process gw({.netns = bed_->ns(side::gateway),
                              .tls = {std::string(test::netbed::gateway_ip) + ":443"}});
    ASSERT_TRUE(gw.started()) << gw.output();
    // No restart after the kill: what is undone then is the stop commands' work.
    ASSERT_EQ(m_->exec("mkdir -p /run/systemd/system/" + UNIT +
                       ".d && printf '[Service]\\n"
                       "Restart=no\\n' >/run/systemd/system/" +
                       UNIT + ".d/no-restart.conf && systemctl daemon-reload"),
              0);
    {
        test::control_client c;
        start(c);
        // The firewall check's success is said at debug level.
        ASSERT_TRUE(c.request("setloglevel", R"(["Debug"])", "1"));
        ASSERT_TRUE(c.read_until("\"id\": 1"));
        deploy_through(gw, c, true);
        // The operator's view of it, while the client holds the channel.
        std::string out;
        EXPECT_EQ(driver("--status", &out), 0) << out;
        EXPECT_NE(out.find("1 deployment, 1 of 1 sites up"), std::string::npos) << out;
        EXPECT_NE(out.find("g1 (10.91.1.1)"), std::string::npos) << out;
        EXPECT_TRUE(test::wait_until(
            [] { return property("StatusText") == "1 deployment, 1 of 1 sites up"; }, 30s))
            << property("StatusText");
        EXPECT_TRUE(
            test::wait_until([] { return service_line("FW rules verified").priority >= 0; }, 60s))
            << m_->output_of("journalctl --no-pager -u " + UNIT);
        EXPECT_EQ(service_line("FW rules verified").priority, 7) << "debug";
        EXPECT_EQ(service_line("Failed to verify").priority, -1);

        std::string killed;
        ASSERT_EQ(systemctl("kill --kill-whom=main --signal=SIGKILL " + UNIT + " 2>&1", &killed), 0)
            << killed;
        EXPECT_TRUE(test::wait_until([] { return state() == "failed"; }, 60s)) << state();
    }
    expect_host_reset();
    expect_stop_commands_ran();
    std::string out;
    EXPECT_EQ(driver("--status", &out), 3) << "a killed service: " << out;

    EXPECT_EQ(m_->exec("rm -r /run/systemd/system/" + UNIT +
                       ".d && systemctl daemon-reload && systemctl reset-failed " + UNIT),
              0);
}

// Type=notify: the start returns once the socket takes connections, so a client started right
// after it finds the socket; the manager shows the service's one-line state.
TEST_F(SystemdUnit, StartReturnsOnceTheSocketTakesConnections) {
    ASSERT_EQ(systemctl("stop " + UNIT), 0);
    ASSERT_EQ(systemctl("start " + UNIT), 0) << m_->output_of("systemctl status " + UNIT);
    test::control_client c;
    EXPECT_TRUE(c.connect_unix(m_->path("/run/.corvale.driver.socket")))
        << m_->output_of("journalctl --no-pager -u " + UNIT);
    EXPECT_EQ(property("Type"), "notify");
    EXPECT_EQ(property("StatusText"), "No deployments");
    std::string out;
    EXPECT_EQ(driver("--version", &out), 0);
    EXPECT_EQ(out, "corvaledriver " CORVALE_VERSION "\n");
    EXPECT_EQ(driver("--status", &out), 0) << out;
    EXPECT_NE(out.find("no deployments"), std::string::npos) << out;

    c.close();
    ASSERT_EQ(systemctl("stop " + UNIT), 0);
    EXPECT_EQ(driver("--status", &out), 3) << out;
    EXPECT_NE(out.find("not running"), std::string::npos) << out;
}

// SIGHUP stops the service cleanly (status 0); the unit starts it again, and a stop that
// systemctl asks for still stops it.
TEST_F(SystemdUnit, ASighupStopIsFollowedByAStart) {
    {
        test::control_client c;
        start(c);
    }
    std::string first = main_pid();
    std::string restarts = property("NRestarts");
    ASSERT_EQ(systemctl("kill --kill-whom=main --signal=SIGHUP " + UNIT), 0);
    EXPECT_TRUE(test::wait_until(
        [&] {
            std::string pid = main_pid();
            return pid != first && pid != "0" && state() == "active";
        },
        60s))
        << m_->output_of("systemctl status " + UNIT);
    EXPECT_EQ(std::atoi(property("NRestarts").c_str()), std::atoi(restarts.c_str()) + 1);
    EXPECT_TRUE(service_line("tun_stop").priority >= 0) << "the first run stopped cleanly";
    test::control_client c;
    EXPECT_TRUE(c.connect_unix(m_->path("/run/.corvale.driver.socket")));
    c.close();

    ASSERT_EQ(systemctl("stop " + UNIT), 0);
    EXPECT_EQ(property("SubState"), "dead");
}

// CORVALE_OPTIONS in /etc/default/corvaledriver reaches the command line: a level and a log file
// in the unit's log directory; a file it cannot open is said once in the journal.
TEST_F(SystemdUnit, OptionsComeFromEtcDefault) {
    const std::string defaults = "/etc/default/corvaledriver";
    auto set_options = [&](const std::string& options) {
        ASSERT_EQ(
            m_->exec("printf 'CORVALE_OPTIONS=\"%s\"\\n' " + sh_quoted(options) + " >" + defaults),
            0);
        ASSERT_EQ(systemctl("restart " + UNIT), 0) << m_->output_of("systemctl status " + UNIT);
    };
    set_options("-v -l /var/log/corvale/driver.log");
    {
        test::control_client c;
        ASSERT_TRUE(c.connect_unix(m_->path("/run/.corvale.driver.socket")));
        ASSERT_TRUE(c.request("version", "", "1"));
        ASSERT_TRUE(c.read_until("\"id\": 1"));
        // A request is a debug line too: the level is one above Info.
        EXPECT_TRUE(test::wait_until(
            [&] {
                return test::read_file(m_->path("/var/log/corvale/driver.log"))
                           .find("Debug : Got request from client") != std::string::npos;
            },
            30s))
            << test::read_file(m_->path("/var/log/corvale/driver.log"))
            << m_->output_of("journalctl --no-pager -u " + UNIT);
    }

    // Everything but the unit's directories is read-only for the service.
    set_options("-l /opt/driver.log");
    const std::string warning = "Failed to open log file '/opt/driver.log'";
    EXPECT_TRUE(test::wait_until([&] { return service_line(warning).priority >= 0; }, 30s))
        << m_->output_of("journalctl --no-pager -u " + UNIT);
    EXPECT_EQ(service_line(warning).priority, 4) << "warning";
    size_t said = 0;
    for (const journal_line& l : journal())
        said += l.message.find(warning) != std::string::npos;
    EXPECT_EQ(said, 1u);

    ASSERT_EQ(m_->exec("rm " + defaults), 0);
    ASSERT_EQ(systemctl("stop " + UNIT), 0);
}

TEST_F(SystemdUnit, LinesReachTheJournalWithTheirLevelsPriority) {
    test::control_client c;
    start(c);
    // Asked of a service not in test mode, the request gets a warning.
    ASSERT_TRUE(c.request("test-mode", "", "1"));
    ASSERT_TRUE(test::wait_until(
        [] { return service_line("Not running in test mode").priority >= 0; }, 30s))
        << m_->output_of("journalctl --no-pager -u " + UNIT);
    EXPECT_EQ(service_line("Not running in test mode").priority, 4) << "warning";
    EXPECT_EQ(service_line("Starting event loop").priority, 6) << "info";

    // What an operator asks for finds the warning and leaves the info lines out.
    bool warned = false;
    for (const journal_line& l : journal("warning")) {
        EXPECT_LE(l.priority, 4) << l.message;
        warned = warned || l.message.find("Not running in test mode") != std::string::npos;
    }
    EXPECT_TRUE(warned) << m_->output_of("journalctl --no-pager -p warning -u " + UNIT);
}

TEST_F(SystemdUnit, StopRunsItsStopCommands) {
    {
        test::control_client c;
        start(c);
    }
    ASSERT_EQ(systemctl("stop " + UNIT), 0);
    EXPECT_EQ(state(), "inactive");
    expect_stop_commands_ran();
    EXPECT_EQ(resolv_conf(), ORIGINAL_RESOLV_CONF);
    EXPECT_FALSE(firewall_table());
    EXPECT_EQ(tagged_routes(), "");
    EXPECT_NE(access(m_->path("/run/.corvale.driver.socket").c_str(), F_OK), 0);
}

TEST_F(SystemdUnit, ExposureStaysWithinItsBound) {
    std::string out;
    m_->exec("systemd-analyze security --no-pager " + UNIT, &out);
    const std::string label = "Overall exposure level for " + UNIT + ": ";
    size_t at = out.find(label);
    ASSERT_NE(at, std::string::npos) << out;
    double exposure = std::atof(out.c_str() + at + label.size());
    std::cout << "systemd-analyze security " << UNIT << ": " << exposure << "\n";
    RecordProperty("exposure", std::to_string(exposure));
    EXPECT_GT(exposure, 0.0) << out;
    EXPECT_LE(exposure, EXPOSURE_LIMIT) << out;
}

// The Debian package, installed in the running machine as an operator installs it.
class SystemdPackage : public SystemdMachine {
protected:
    static void SetUpTestSuite() { boot(install_kind::package); }
    static int dpkg(const std::string& args, std::string* out) {
        return m_->exec("dpkg " + args + " 2>&1", out);
    }
};

TEST_F(SystemdPackage, InstallsUpgradesRemovesAndPurgesWithoutATrace) {
    // Installed: the unit in Debian's place, enabled and started by the package's scripts.
    std::string out;
    ASSERT_EQ(dpkg("-i " + PACKAGE, &out), 0) << out;
    EXPECT_EQ(trimmed(m_->output_of("systemctl is-enabled " + UNIT)), "enabled");
    EXPECT_EQ(state(), "active") << m_->output_of("systemctl status " + UNIT);
    EXPECT_EQ(property("FragmentPath"), "/lib/systemd/system/" + UNIT);
    EXPECT_EQ(property("Type"), "notify");
    for (const char* f : {"/usr/share/man/man8/corvaledriver.8.gz", "/etc/default/corvaledriver"})
        EXPECT_EQ(access(m_->path(f).c_str(), R_OK), 0) << f;
    EXPECT_EQ(driver("--status", &out), 0) << out;
    std::string files = m_->output_of("dpkg -L corvaledriver");
    ASSERT_NE(files.find(DRIVER), std::string::npos) << files;

    // Upgraded under the running service: the executable replaced, the service restarted on it.
    std::string first = main_pid();
    ASSERT_EQ(dpkg("-i " + PACKAGE, &out), 0) << out;
    EXPECT_EQ(out.find("Text file busy"), std::string::npos) << out;
    EXPECT_EQ(state(), "active");
    EXPECT_NE(main_pid(), first) << "restarted";

    // Removed while it carries a deployment: stopped, disabled, the host reset as at any stop.
    {
        test::gateway_process gw({.netns = bed_->ns(side::gateway),
                                  .tls = {std::string(test::netbed::gateway_ip) + ":443"}});
        ASSERT_TRUE(gw.started()) << gw.output();
        test::control_client c;
        ASSERT_TRUE(c.connect_unix(m_->path("/run/.corvale.driver.socket")));
        deploy_through(gw, c, false);
        ASSERT_EQ(dpkg("-r corvaledriver", &out), 0) << out;
        EXPECT_TRUE(c.wait_closed(30s));
    }
    EXPECT_NE(state(), "active");
    EXPECT_NE(access(m_->path("/etc/systemd/system/multi-user.target.wants/" + UNIT).c_str(), F_OK),
              0)
        << "disabled";
    expect_host_reset();
    EXPECT_EQ(access(m_->path(DRIVER).c_str(), F_OK), -1);

    // Purged: not one file of its own is left, nor what the service or systemd made for it.
    ASSERT_EQ(dpkg("--purge corvaledriver", &out), 0) << out;
    std::istringstream listed(files);
    for (std::string f; std::getline(listed, f);) {
        struct stat st {};
        if (stat(m_->path(f).c_str(), &st) == 0) {
            EXPECT_TRUE(S_ISDIR(st.st_mode) && f.find("corvale") == std::string::npos)
                << f << " left behind";
        }
    }
    EXPECT_EQ(m_->output_of("find / -xdev \\( -path /proc -o -path /sys \\) -prune -o -name "
                            "'*corvale*' -print; find /run -name '*corvale*'"),
              "");
    EXPECT_EQ(
        trimmed(m_->output_of("dpkg-query -W -f '${Status}' corvaledriver 2>&1")).find("installed"),
        std::string::npos);
}

} // namespace
