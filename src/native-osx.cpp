// The host back end: the tunnel device, addresses, routes, firewall and DNS settings of the host,
// changed through ifconfig/route command texts and the helper scripts in "osx" beside the
// executable; network changes are heard through rtnetlink address notices.
//
// The ifconfig and route texts are the service's own; the programs of those names in "osx" carry
// them out with iproute2. Every program there runs without a shell, by the path that its check
// resolved (absolute, without links), only when it and every directory above it belong to root
// and no one else may write them.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "defs.h"
#include "device-tun.h"
#include "firewall.h"
#include "ip.h"
#include "log.h"
#include "loop-device.h"
#include "native.h"
#include "net-text.h"
#include "os-ipv6.h"
#include "os-route.h"
#include "records.h"
#include "util.h"

namespace {

// Where the rules files handed to set_fw are written.
constexpr const char* RULES_FILE_DIR = "/var/run/";

// Directory of the executable; empty when it could not be found, and then no helper runs.
std::string scriptpath;
// native_init ran: only then may the shut-down reset anything (a refused second start must
// leave the running service's settings alone).
bool initialised = false;
// True while the host carries no firewall rules (resp. DNS settings) of the service; set only
// once a reset has succeeded, so a failed one is tried again.
std::atomic<bool> firewall_is_reset{false};
std::atomic<bool> dns_is_reset{false};

// The host's DNS servers that the DNS redirect in force was applied with, as set_fw's "-dns"
// list: a verification checks the redirect against them, not against what the host names by
// then, which a DHCP renew may have changed. No value while no redirect was applied. Written on
// the loop thread, read by verifications on worker threads.
struct redirect_inputs {
    std::mutex lock;
    std::optional<std::string> servers;
};
redirect_inputs applied_redirect;

std::string helper_path(const char* name) {
    return scriptpath.empty() ? std::string() : scriptpath + "/osx/" + name;
}

// Why a path may not be run as root, or empty when it may: it must resolve to a regular,
// owner-executable file, and it and every directory above it must belong to root and be
// writable by no one else (a sticky directory such as /tmp only lets others remove their own
// entries, so it does not count as writable here). The check is made on the resolved path, which
// goes to *resolved when it passes: only that path may then be run, since a link on the path as
// given could be swapped between the check and the run, and nothing above the resolved one can
// change under a process that is not root.
std::string untrusted_reason(const std::string& path, std::string* resolved) {
    resolved->clear();
    if (path.empty())
        return "the executable's directory is unknown";
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr)
        return std::string("cannot resolve: ") + std::strerror(errno);
    std::string at = real;
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
        return "not an executable file";
    for (;;) {
        if (st.st_uid != 0)
            return at + " is not owned by root";
        bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky_dir)
            return at + " is writable by group or others";
        if (at == "/") {
            *resolved = real;
            return {};
        }
        size_t slash = at.rfind('/');
        at.resize(slash == 0 ? 1 : slash);
        if (lstat(at.c_str(), &st) != 0)
            return at + ": " + std::strerror(errno);
    }
}

// The check before a helper runs: the path to run it by (the one the check looked at), or empty
// when it may not run; the warning names it as "osx/<name>".
std::string trusted_helper(const char* name, bool quiet = false) {
    std::string resolved;
    std::string why = untrusted_reason(helper_path(name), &resolved);
    if (why.empty())
        return resolved;
    int level = quiet ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN;
    log_logf(level, "osx/%s is not executable", name);
    log_logf(level, "osx/%s: %s", name, why.c_str());
    return {};
}

// The host's resolver settings as set_dns leaves them in force: with a plain resolv.conf the
// service's file, under systemd-resolved the stub's file that sends queries to it. A program of
// the host (a DHCP client, NetworkManager) may rewrite it at any time, and the service's servers
// are then gone from the host's resolver: the text right after the last set_dns that succeeded
// is kept, and a text that differs from it says so. Read through a link, as the resolver reads it.
constexpr const char* RESOLV_CONF = "/etc/resolv.conf";
// More than any resolv.conf holds; a longer file is compared by this much of it.
constexpr size_t RESOLV_CONF_MAX = 64 * 1024;

// The file's text, or no value when it cannot be read (absent, say).
std::optional<std::string> resolver_text() {
    unique_fd fd(open(RESOLV_CONF, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return std::nullopt;
    std::string text(RESOLV_CONF_MAX, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return text;
}

// What the last successful set_dns left in force; no value while none is (also after a reset).
// Held by dns_change.
struct resolver_snapshot {
    bool taken = false;
    // Rewritten while set_dns ran: not in force, whatever the file holds.
    bool lost = false;
    std::optional<std::string> text;
};
resolver_snapshot dns_in_force_text;

// The text after a successful set_dns, as the record of what it put in force. A program that
// rewrote the file while set_dns ran left a text that is neither the one before (the file under
// systemd-resolved, which set_dns leaves alone) nor one that names every server (the service's
// own file): that is no record of the settings, and the next check puts them in again.
resolver_snapshot settings_left(const std::optional<std::string>& before,
                                const char* const* servers, uint16_t server_count) {
    resolver_snapshot left{true, false, resolver_text()};
    if (left.text == before || !left.text)
        return left;
    for (uint16_t i = 0; i < server_count; ++i)
        if (left.text->find(std::string("\nnameserver ") + servers[i] + "\n") == std::string::npos)
            return {true, true, std::nullopt};
    return left;
}

// set_dns is tried again while it fails: it gets a short time-out, and a failure of the same
// command as the last failure is logged once, when it first happens.
constexpr int SET_DNS_TIMEOUT_S = 5;
// The command text of the last set_dns that failed; empty after a success. Held by dns_change.
std::string set_dns_failed;

// Held while set_dns or reset_dns runs, with what they keep here: the DNS settings hand them to a
// worker thread, while device_down and the start and end of the service run reset_dns on their
// own thread. One at a time, in the order they got here, so that a reset never runs beside a
// set_dns that would leave its settings after it.
std::mutex dns_change;

// Logs what a failed command printed, so the cause of the failure is in the log.
void log_failure_output(const char* name, const command_result& r, int level = LOG_LEVEL_WARN) {
    for (const std::string* text : {&r.err, &r.out}) {
        size_t pos = 0;
        while (pos < text->size()) {
            size_t nl = text->find('\n', pos);
            size_t end = nl == std::string::npos ? text->size() : nl;
            if (end > pos)
                log_logf(level, "%s: %.*s", name, static_cast<int>(end - pos), text->data() + pos);
            pos = end + 1;
        }
    }
}

// set_fw's exit status when it put the rules in force without the DNS redirect, which the host's
// kernel refused (it lacks NAT): the ringfence holds, and applying again would meet the same
// refusal, so it counts as applied.
constexpr int SET_FW_REDIRECT_REFUSED = 3;
// What set_fw printed the last time it refused the redirect; empty after a run with the redirect
// (or without one asked for). The same refusal again is logged once, when it first happens. Held
// by firewall_change.
std::string set_fw_redirect_refused;
// What set_fw printed the last time an application failed: the same reason again is logged once,
// when it first happens (the back-off runs it again and again). Loop thread only.
std::string set_fw_failed;

// Held while set_fw (outside verify mode) or reset_fw runs, with what they keep here: the
// firewall set hands them to a worker thread, while device_down and the start and end of the
// service run reset_fw on their own thread. One at a time, in the order they got here, so that a
// reset never runs beside an application that would leave its rules after it.
std::mutex firewall_change;

// Runs a helper from osx/ with its arguments after the check; "Running '<text>'" is logged
// first (as "[label] Running ..." with a label). The exit status, -1 when it did not run. With
// a result to fill, what the helper printed is left to the caller.
int run_helper(const char* name, const std::vector<std::string>& args, const std::string& text,
               int level = LOG_LEVEL_INFO, const char* label = nullptr,
               command_result* result = nullptr) {
    std::string path = trusted_helper(name);
    if (path.empty())
        return -1;
    if (label != nullptr)
        log_logf(level, "[%s] Running '%s'", label, text.c_str());
    else
        log_logf(level, "Running '%s'", text.c_str());
    host_command cmd;
    cmd.argv.reserve(args.size() + 1);
    cmd.argv.push_back(std::move(path));
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.text = text;
    command_result r = command_run(cmd);
    if (result != nullptr) {
        *result = std::move(r);
        return result->status;
    }
    if (r.status != 0)
        log_failure_output(name, r);
    return r.status;
}

// The quoted path of a helper as the service's command texts write it.
std::string quoted_helper(const char* name) {
    return "\"" + helper_path(name) + "\"";
}

// The rules file of the applications of this process, and one per verification job: jobs run
// on worker threads, at most one per thread, so the thread's id keeps their files apart.
std::string rules_file_path(bool verify) {
    if (verify)
        return util_format_text("%s.corvale-driver-rules1.%d.%d", RULES_FILE_DIR, getpid(),
                                static_cast<int>(gettid()));
    return util_format_text("%s.corvale-driver-rules0.%d", RULES_FILE_DIR, getpid());
}

// The six letters and digits that mkostemp puts in place of "XXXXXX".
bool is_temp_suffix(std::string_view text) {
    if (text.size() != 6)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

// True for the name of a rules file ("rules0.PID" or "rules1.PID.TID"), or of the temporary file
// it is written to first (the same with ".XXXXXX" after it: a process killed between the writing
// and the rename leaves it), of a service process that no longer runs. A process that cannot be
// signalled for want of permission still runs.
bool is_stale_rules_file(std::string_view name) {
    constexpr std::string_view stem = ".corvale-driver-rules";
    if (name.substr(0, stem.size()) != stem || name.size() < stem.size() + 3)
        return false;
    char mode = name[stem.size()];
    if ((mode != '0' && mode != '1') || name[stem.size() + 1] != '.')
        return false;
    std::vector<std::string_view> parts;
    std::string_view rest = name.substr(stem.size() + 2);
    for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
        parts.push_back(rest.substr(0, dot));
    parts.push_back(rest);
    // The process id, then the thread id of a verification's file.
    size_t ids = mode == '0' ? 1 : 2;
    if (parts.size() == ids + 1 && is_temp_suffix(parts.back()))
        parts.pop_back();
    if (parts.size() != ids)
        return false;
    uint32_t pid = 0, tid = 0;
    if (!ip_parse_decimal(parts[0], INT_MAX, &pid) || pid == 0 ||
        (ids == 2 && !ip_parse_decimal(parts[1], INT_MAX, &tid)))
        return false;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// A service that was killed never removed its rules files: the next start does, and leaves
// those of every process that still runs (another service, or this one) alone.
void remove_stale_rules_files() {
    DIR* d = opendir(RULES_FILE_DIR);
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        struct stat st {};
        if (!is_stale_rules_file(e->d_name) ||
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (unlinkat(dirfd(d), e->d_name, 0) == 0)
            log_logf(LOG_LEVEL_INFO, "Removed the rules file of a stopped service: %s%s",
                     RULES_FILE_DIR, e->d_name);
    }
    closedir(d);
}

bool host_reset_firewall() {
    std::lock_guard<std::mutex> hold_change(firewall_change);
    if (firewall_is_reset.load())
        return true;
    // A missing script is not looked for again on every call.
    if (trusted_helper("reset_fw").empty()) {
        firewall_is_reset = true;
        return true;
    }
    std::string cmd = quoted_helper("reset_fw");
    int rc = run_helper("reset_fw", {}, cmd);
    if (rc != 0) {
        // Still not reset: the next reset tries again.
        log_logf(LOG_LEVEL_INFO, "'%s', ret=%d", cmd.c_str(), rc);
        return false;
    }
    firewall_is_reset = true;
    {
        std::lock_guard<std::mutex> hold(applied_redirect.lock);
        applied_redirect.servers.reset();
    }
    unlink(rules_file_path(false).c_str());
    return true;
}

bool host_reset_dns(const void*) {
    std::lock_guard<std::mutex> hold_change(dns_change);
    if (dns_is_reset)
        return true;
    if (run_helper("reset_dns", {}, quoted_helper("reset_dns")) != 0)
        return false;
    dns_is_reset = true;
    dns_in_force_text = {};
    return true;
}

bool host_dns_in_force() {
    // The settings are changing on a worker: what the file holds now tells nothing yet, and the
    // loop thread must not wait for the helper.
    std::unique_lock<std::mutex> hold_change(dns_change, std::try_to_lock);
    if (!hold_change.owns_lock())
        return true;
    return !dns_in_force_text.taken ||
           (!dns_in_force_text.lost && resolver_text() == dns_in_force_text.text);
}

// Routes the service added and a crash left behind (they carry its route tag).
void reset_routes() {
    (void)run_helper("reset_routes", {}, quoted_helper("reset_routes"));
}

bool host_device_init(struct loop* lp) {
    tun_device dev;
    if (!tun_open(&dev)) {
        // The caller says the device was not allocated; this says what the system refused.
        int err = errno;
        log_logf(LOG_LEVEL_WARN, "Cannot make the tun device: %s of /dev/net/tun failed: %s (%d)",
                 dev.failed_step != nullptr ? dev.failed_step : "open", std::strerror(err), err);
        return false;
    }
    // A packet of the device's MTU fits one DTLS datagram of a 1500-byte path: no fragments.
    if (!tun_set_mtu(dev.name, TUN_SERVICE_MTU))
        log_logf(LOG_LEVEL_WARN, "Failed to set the MTU of %s to %u: %s", dev.name, TUN_SERVICE_MTU,
                 std::strerror(errno));
    else
        dev.mtu = tun_mtu(dev.name);
    loop_device_adopt(lp, dev.fd, dev.mtu, dev.offloads);
    util_copy_text(lp->ifname, dev.name);
    return true;
}

bool host_device_is_up(const char* ifname) {
    return tun_is_up(ifname);
}

std::string dotted(const uint8_t* b) {
    return util_format_text("%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

bool host_device_up(control_conn* conn, uint32_t ip4, const uint8_t* ip6) {
    const char* ifname = conn->loop->ifname;
    bool v4_ok = true;
    if (ip4 != 0) {
        uint8_t b[4];
        std::memcpy(b, &ip4, sizeof b);
        std::string a = dotted(b);
        std::string text = util_format_text("ifconfig %s %s %s netmask 255.255.255.255 up 2>&1",
                                            ifname, a.c_str(), a.c_str());
        if (run_helper("ifconfig", {ifname, a, a, "netmask", "255.255.255.255", "up"}, text) != 0) {
            log_logf(LOG_LEVEL_WARN, "Failed to assign IPv4 address");
            v4_ok = false;
        }
    }
    if (ip6 == nullptr)
        return v4_ok;
    bool v6_ok = false;
    char a6[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, ip6, a6, sizeof a6) == nullptr) {
        log_logf(LOG_LEVEL_WARN, "Failed to convert IPv6 address to readable string");
    } else {
        // Duplicate-address detection is always off: the address is the tunnel's alone.
        std::string text =
            util_format_text("ifconfig %s inet6 %s/128 -nud -dad up 2>&1", ifname, a6);
        std::string with_len = std::string(a6) + "/128";
        v6_ok =
            run_helper("ifconfig", {ifname, "inet6", with_len, "-nud", "-dad", "up"}, text) == 0;
        if (!v6_ok)
            log_logf(LOG_LEVEL_WARN, "Failed to assign IPv6 address");
    }
    // A failed IPv6 address is tolerated beside an IPv4 one.
    return v4_ok && (v6_ok || ip4 != 0);
}

bool host_device_down(control_conn* conn) {
    // A failed reset is owed: the service tries it again. A ringfence the operator holds stays:
    // the service resets the firewall when no deployment needs it any more.
    if (!native_ringfence_hold())
        (void)host_reset_firewall();
    (void)host_reset_dns(nullptr);
    const char* ifname = conn->loop->ifname;
    if (ifname[0] == '\0')
        return true;
    std::string text = util_format_text("ifconfig %s 0.0.0.0 0.0.0.1 down", ifname);
    return run_helper("ifconfig", {ifname, "0.0.0.0", "0.0.0.1", "down"}, text) == 0;
}

void host_device_clear() {}

bool host_modify_route(control_conn*, const char* ifname, const route_entry* route, bool add) {
    bool v6 = route->family == AF_INET6;
    if (v6 && !os_has_ipv6()) {
        log_logf(LOG_LEVEL_INFO, "Skipping route %s - OS has no IPv6 support", route->key.c_str());
        return true;
    }
    if (!tun_is_up(ifname)) {
        log_logf(add ? LOG_LEVEL_WARN : LOG_LEVEL_DEBUG, "[%s] modify_route: device is not up",
                 route->label.c_str());
        return !add;
    }
    char addr[INET6_ADDRSTRLEN];
    if (inet_ntop(route->family, v6 ? route->addr6 : route->addr, addr, sizeof addr) == nullptr) {
        log_logf(LOG_LEVEL_WARN, "[%s] modify_route: failed to convert IP address",
                 route->label.c_str());
        return false;
    }
    const char* op = add ? "add" : "delete";
    const char* fam = v6 ? " -inet6" : "";
    std::vector<std::string> args = {"-n", op};
    if (v6)
        args.emplace_back("-inet6");
    std::string text;
    if (route->prefix == (v6 ? 128 : 32)) {
        text = util_format_text("route -n %s%s -host %s -interface %s", op, fam, addr, ifname);
        args.insert(args.end(), {"-host", addr});
    } else {
        text = util_format_text("route -n %s%s -net %s/%u -interface %s", op, fam, addr,
                                static_cast<unsigned>(route->prefix), ifname);
        args.insert(args.end(), {"-net", util_format_text("%s/%u", addr, route->prefix)});
    }
    args.insert(args.end(), {"-interface", ifname});
    return run_helper("route", args, text, LOG_LEVEL_INFO, route->label.c_str()) == 0;
}

bool host_modify_route_gw(control_conn*, const char* address, uint8_t prefix, const char* gateway,
                          const char* ifname, bool add) {
    bool v6 = std::strchr(address, ':') != nullptr;
    unsigned len = prefix;
    if (v6 && !os_has_ipv6()) {
        log_logf(LOG_LEVEL_INFO, "Skipping route %s/%u - OS has no IPv6 support", address, len);
        return true;
    }
    bool has_if = ifname != nullptr && ifname[0] != '\0';
    std::string gw = gateway != nullptr ? gateway : "";
    // A link-local next hop means nothing without its interface.
    if (v6 && gateway != nullptr && has_if)
        gw = util_format_text("%s%%%s", gateway, ifname);
    const char* fam = v6 ? " -inet6" : "";
    unsigned full = v6 ? 128 : 32;
    std::vector<std::string> args = {"-n", add ? "add" : "delete"};
    if (v6)
        args.emplace_back("-inet6");
    std::string text;
    if (add) {
        // With a gateway, the interface only scopes it; else the route goes to the interface.
        std::string t1, t2, t3;
        std::vector<std::string> tail;
        if (gateway != nullptr) {
            t1 = gw;
            tail = {gw};
        } else if (has_if) {
            t2 = len == 0 ? "-interface " : " -interface ";
            t3 = ifname;
            tail = {"-interface", ifname};
        }
        if (len == full) {
            text = util_format_text("route -n add%s -host %s %s%s%s", fam, address, t1.c_str(),
                                    t2.c_str(), t3.c_str());
            args.insert(args.end(), {"-host", address});
        } else if (len == 0) {
            text = util_format_text("route -n add%s default %s%s%s", fam, t1.c_str(), t2.c_str(),
                                    t3.c_str());
            args.emplace_back("default");
        } else {
            text = util_format_text("route -n add%s -net %s/%u %s%s%s", fam, address, len,
                                    t1.c_str(), t2.c_str(), t3.c_str());
            args.insert(args.end(), {"-net", util_format_text("%s/%u", address, len)});
        }
        args.insert(args.end(), tail.begin(), tail.end());
    } else if (len == 0) {
        text = util_format_text("route -n delete%s default", fam);
        args.emplace_back("default");
    } else if (len == full) {
        text = util_format_text("route -n delete%s -host %s", fam, address);
        args.insert(args.end(), {"-host", address});
    } else {
        text = util_format_text("route -n delete%s -net %s/%u", fam, address, len);
        args.insert(args.end(), {"-net", util_format_text("%s/%u", address, len)});
    }
    return run_helper("route", args, text) == 0;
}

bool host_set_dns(const char* ifname, const char* const* servers, uint16_t server_count,
                  const char* const* domains, uint16_t domain_count) {
    std::lock_guard<std::mutex> hold_change(dns_change);
    std::string path = trusted_helper("set_dns");
    if (path.empty())
        return false;
    std::vector<std::string> argv = {path};
    // The tunnel interface carries the settings where the host keeps them per link.
    if (ifname != nullptr && ifname[0] != '\0')
        argv.insert(argv.end(), {"--interface", ifname});
    argv.emplace_back("--servers");
    argv.insert(argv.end(), servers, servers + server_count);
    argv.emplace_back("--domains");
    argv.insert(argv.end(), domains, domains + domain_count);
    // The logged text names the helper as the service knows it.
    argv[0] = helper_path("set_dns");
    std::string text = command_text_of(argv);
    argv[0] = std::move(path);
    // Whatever the outcome, settings of the service may now be in force.
    dns_is_reset = false;
    bool repeated = text == set_dns_failed;
    log_logf(repeated ? LOG_LEVEL_DEBUG : LOG_LEVEL_INFO, "Running '%s'", text.c_str());
    host_command cmd{std::move(argv), text, SET_DNS_TIMEOUT_S, repeated};
    const std::optional<std::string> before = resolver_text();
    command_result r = command_run(cmd);
    if (r.status == 0) {
        set_dns_failed.clear();
        dns_in_force_text = settings_left(before, servers, server_count);
        return true;
    }
    if (!repeated)
        log_failure_output("set_dns", r);
    set_dns_failed = text;
    return false;
}

// Calls f with each line of text (without its newline), lines cut at 255 characters and at a
// NUL byte.
template <class F> void each_line(std::string_view text, F f) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, std::min<size_t>(end - pos, 255));
        // A line is text: whatever follows a NUL byte in it is no part of it.
        f(line.substr(0, line.find('\0')));
        pos = end + 1;
    }
}

// The host's DNS servers as get_dns lists them; no value when it did not run to its end with
// status 0: what it printed then says nothing of the host.
std::optional<std::vector<std::string>> read_host_dns() {
    std::string path = trusted_helper("get_dns");
    if (path.empty())
        return std::nullopt;
    std::string text = quoted_helper("get_dns");
    log_logf(LOG_LEVEL_INFO, "Running '%s'", text.c_str());
    command_result r = command_run({{std::move(path)}, text});
    if (r.status != 0 || r.out_cut) {
        log_logf(LOG_LEVEL_WARN, "'%s', ret=%d", text.c_str(), r.status);
        log_failure_output("get_dns", r);
        return std::nullopt;
    }
    return native_parse_dns_listing(r.out);
}

std::vector<std::string> host_get_dns_servers(const char*) {
    return read_host_dns().value_or(std::vector<std::string>{});
}

// One line of the route listing: "destination gateway flags interface ...".
bool parse_route_line(int family, std::string_view line, os_route* route) {
    std::string copy(line.substr(0, 255));
    std::vector<std::string> fields;
    size_t pos = 0;
    while (fields.size() < 4) {
        pos = copy.find_first_not_of(" \t", pos);
        if (pos == std::string::npos)
            break;
        size_t end = copy.find_first_of(" \t", pos);
        fields.push_back(copy.substr(pos, end == std::string::npos ? end : end - pos));
        pos = end;
    }
    if (fields.empty() || !os_route_parse(family, fields[0].c_str(), route))
        return false;
    if (fields.size() < 4)
        return false;
    const std::string& gw = fields[1];
    const std::string& ifname = fields[3];
    if (ifname.rfind("lo", 0) == 0 || gw.rfind("fe80::%utun", 0) == 0)
        return false;
    std::string bare = gw.substr(0, gw.find('%'));
    if (inet_pton(family, bare.c_str(), route->gateway) != 1)
        std::memset(route->gateway, 0, sizeof route->gateway);
    util_copy_text(route->ifname, ifname.c_str());
    return true;
}

std::optional<std::vector<os_route>> host_get_os_routes(int family) {
    // Runs on worker threads too, and often: a refusal is not worth a warning each time.
    std::string path = trusted_helper("get_routes", true);
    if (path.empty()) {
        log_logf(LOG_LEVEL_WARN, "Failed to list routes");
        return std::nullopt;
    }
    const char* fam = family == AF_INET ? "inet" : "inet6";
    std::string text = util_format_text("%s %s", quoted_helper("get_routes").c_str(), fam);
    command_result r = command_run({{std::move(path), fam}, text});
    // Half a table read as a whole one would show routes missing that are there: only a listing
    // that ran to its end, every line with its newline, counts.
    if (r.status != 0 || r.timed_out || r.out_cut || (!r.out.empty() && r.out.back() != '\n')) {
        log_logf(LOG_LEVEL_WARN, "Failed to list routes");
        return std::nullopt;
    }
    return native_parse_route_listing(family, r.out);
}

// The servers as set_fw's "-dns" list.
std::string comma_list(const std::vector<std::string>& servers) {
    std::string out;
    for (const std::string& s : servers) {
        if (!out.empty())
            out += ',';
        out += s;
    }
    return out;
}

bool host_apply_firewall(const char* ifname, const std::vector<firewall_rule*>& rules,
                         uint32_t flags) {
    bool verify = (flags & FW_FLAG_VERIFY) != 0;
    if (verify && firewall_is_reset.load())
        return true;
    // A verification changes nothing and writes a file of its own: it runs beside anything.
    std::unique_lock<std::mutex> hold_change(firewall_change, std::defer_lock);
    if (!verify)
        hold_change.lock();
    if (trusted_helper("set_fw").empty())
        return false;
    std::string path = rules_file_path(verify);
    std::string error;
    // set_fw must never run on the lines of an earlier run.
    if (!write_set_fw_rules(path, rules, &error)) {
        log_logf(LOG_LEVEL_WARN, "Failed to open temporary file '%s': %s", path.c_str(),
                 error.c_str());
        return false;
    }
    // The fence has no local-DNS mode of its own: the host's DNS servers are among its
    // allowances, and nothing is redirected.
    const bool fence = !verify && (flags & FW_FLAG_FENCE) != 0;
    const char* mode = fence                               ? "no"
                       : (flags & FW_FLAG_REDIRECT_DNS)    ? "redirect"
                       : (flags & FW_FLAG_BLOCK_LOCAL_DNS) ? "yes"
                                                           : "no";
    std::vector<std::string> args;
    if (verify)
        args.emplace_back("-verify");
    if (fence)
        args.emplace_back("-fence");
    // The redirect's servers are an input of the rules like the file: an application takes the
    // host's servers as they are now, a verification those the redirect in force was made with.
    std::optional<std::string> servers;
    if ((flags & FW_FLAG_REDIRECT_DNS) && !fence) {
        if (verify) {
            std::lock_guard<std::mutex> hold(applied_redirect.lock);
            servers = applied_redirect.servers;
        } else {
            // Without the host's servers the redirect would send nothing into the tunnel, and
            // the rules would count as in force all the same: no application then.
            std::optional<std::vector<std::string>> host_dns = read_host_dns();
            if (!host_dns) {
                log_logf(LOG_LEVEL_WARN,
                         "The host's DNS servers are unknown: the DNS redirect cannot be made");
                return false;
            }
            servers = comma_list(*host_dns);
        }
    }
    if (servers)
        args.insert(args.end(), {"-dns", *servers});
    args.insert(args.end(), {ifname, mode, path});
    std::string text = util_format_text("%s %s%s%s%s%s %s %s", quoted_helper("set_fw").c_str(),
                                        verify  ? "-verify "
                                        : fence ? "-fence "
                                                : "",
                                        servers ? "-dns '" : "", servers ? servers->c_str() : "",
                                        servers ? "' " : "", ifname, mode, path.c_str());
    // A run that fails may still have left rules in force: from here on a reset has work to do.
    if (!verify)
        firewall_is_reset = false;
    command_result r;
    int rc =
        run_helper("set_fw", args, text, verify ? LOG_LEVEL_DEBUG : LOG_LEVEL_INFO, nullptr, &r);
    if (verify)
        unlink(path.c_str());
    // A failed run leaves the rules in force before, and with them their servers. A refused
    // redirect is in force without its chains, which a verification expects from the same
    // servers where the kernel refuses them.
    if (!verify && (rc == 0 || rc == SET_FW_REDIRECT_REFUSED)) {
        std::lock_guard<std::mutex> hold(applied_redirect.lock);
        applied_redirect.servers = std::move(servers);
    }
    log_logf(LOG_LEVEL_DEBUG, "Command returned: %d", rc);
    if (rc == SET_FW_REDIRECT_REFUSED && !verify) {
        bool repeated = r.err == set_fw_redirect_refused;
        log_failure_output("set_fw", r, repeated ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN);
        set_fw_redirect_refused = std::move(r.err);
        return true;
    }
    if (rc != 0 && verify) {
        log_failure_output("set_fw", r);
    } else if (rc != 0) {
        bool repeated = r.err == set_fw_failed;
        log_failure_output("set_fw", r, repeated ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN);
        set_fw_failed = std::move(r.err);
    }
    // The fence says nothing of the full set's failure or of its redirect.
    if (rc == 0 && !verify && !fence) {
        set_fw_redirect_refused.clear();
        set_fw_failed.clear();
    }
    return rc == 0;
}

// Network-change monitor: one thread reading rtnetlink address notices.
struct monitor {
    network_change_cb callback = nullptr;
    void* arg = nullptr;
    unique_fd sock;
    unique_fd wake;
    std::thread thread;
};
monitor* running_monitor = nullptr;

void monitor_main(monitor* m) {
    char buf[8192];
    for (;;) {
        pollfd fds[2] = {{m->sock.get(), POLLIN, 0}, {m->wake.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        ssize_t n = recv(m->sock.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            // An overrun loses notices but certainly means something changed.
            if (errno == ENOBUFS)
                m->callback(m->arg);
            continue;
        }
        bool changed = false;
        size_t off = 0;
        while (static_cast<size_t>(n) - off >= sizeof(nlmsghdr)) {
            nlmsghdr h;
            std::memcpy(&h, buf + off, sizeof h);
            if (h.nlmsg_len < sizeof h || h.nlmsg_len > static_cast<size_t>(n) - off)
                break;
            if (h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR)
                changed = true;
            off += NLMSG_ALIGN(h.nlmsg_len);
        }
        if (changed)
            m->callback(m->arg);
    }
}

void stop_monitor() {
    monitor* m = running_monitor;
    if (m == nullptr)
        return;
    running_monitor = nullptr;
    uint64_t one = 1;
    (void)!write(m->wake.get(), &one, sizeof one);
    m->thread.join();
    delete m;
}

void host_set_network_change_monitor(network_change_cb callback, void* arg) {
    if (callback == nullptr) {
        stop_monitor();
        return;
    }
    if (running_monitor != nullptr)
        return;
    auto* m = new monitor;
    m->callback = callback;
    m->arg = arg;
    m->sock.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    m->wake.reset(eventfd(0, EFD_CLOEXEC));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (!m->sock || !m->wake ||
        bind(m->sock.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // Without notices the periodic address scan still finds changes.
        delete m;
        return;
    }
    m->thread = std::thread(monitor_main, m);
    running_monitor = m;
}

const native_api host_api = {
    .device_init = host_device_init,
    .device_is_up = host_device_is_up,
    .device_up = host_device_up,
    .device_down = host_device_down,
    .device_clear = host_device_clear,
    .apply_firewall = host_apply_firewall,
    .reset_firewall = host_reset_firewall,
    .modify_route = host_modify_route,
    .modify_route_gw = host_modify_route_gw,
    .set_dns = host_set_dns,
    .reset_dns = host_reset_dns,
    .dns_in_force = host_dns_in_force,
    .get_dns_servers = host_get_dns_servers,
    .get_os_routes = host_get_os_routes,
    .set_network_change_monitor = host_set_network_change_monitor,
    .runs_helpers = true,
};

} // namespace

std::string native_exe_directory(const char* exe_path) {
    if (exe_path == nullptr || exe_path[0] != '/')
        return {};
    std::string dir = exe_path;
    dir.resize(std::max<size_t>(dir.rfind('/'), 1));
    return dir;
}

bool native_init(uint32_t flags) {
    char path[1024];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = '\0';
    scriptpath = native_exe_directory(path);
    if (scriptpath.empty())
        log_logf(LOG_LEVEL_WARN, "Dir: unknown; no helper script will run");
    else
        log_logf(LOG_LEVEL_INFO, "Dir: %s", scriptpath.c_str());
    initialised = true;
    if (!(flags & LOOP_FLAG_DUMMY))
        remove_stale_rules_files();
    if (flags & (LOOP_FLAG_DUMMY | LOOP_FLAG_TEST_MODE)) {
        // Test and do-nothing runs leave the host as they found it.
        firewall_is_reset = true;
        dns_is_reset = true;
        return true;
    }
    (void)host_reset_firewall();
    (void)host_reset_dns(nullptr);
    reset_routes();
    return true;
}

void native_destroy() {
    stop_monitor();
    if (!initialised)
        return;
    (void)host_reset_firewall();
    (void)host_reset_dns(nullptr);
}

const native_api* native_get_api() {
    return &host_api;
}

std::vector<os_route> native_parse_route_listing(int family, std::string_view text) {
    std::vector<os_route> routes;
    each_line(text, [&](std::string_view line) {
        os_route route{};
        if (parse_route_line(family, line, &route))
            routes.push_back(route);
    });
    return routes;
}

std::vector<std::string> native_parse_dns_listing(std::string_view text) {
    std::vector<std::string> servers;
    each_line(text, [&](std::string_view line) {
        if (line.substr(0, 5) == "DNS: ")
            servers.emplace_back(line.substr(5));
        else
            log_logf(LOG_LEVEL_WARN, "Command returned: %.*s", static_cast<int>(line.size()),
                     line.data());
    });
    return servers;
}

const std::string& native_script_dir() {
    return scriptpath;
}
