// The host back end: the tunnel device, addresses, routes, firewall and DNS settings of the host,
// changed through ifconfig/route command texts and the helper scripts in "osx" beside the
// executable; network changes are heard through rtnetlink address notices.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command.h"
#include "defs.h"
#include "log.h"
#include "native.h"
#include "util.h"

namespace {

std::string scriptpath = ".";
// native_init ran: only then may the shut-down reset anything (a refused second start must
// leave the running service's settings alone).
bool initialised = false;
// True while no firewall rules (resp. DNS settings) of the service are in force.
std::atomic<bool> firewall_active{false};
std::atomic<bool> dns_set{false};

std::string script(const char* name) {
    return scriptpath + "/osx/" + name;
}

bool script_executable(const char* name) {
    struct stat st {};
    std::string path = script(name);
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
        log_logf(LOG_LEVEL_WARN, "osx/%s is not executable", name);
        return false;
    }
    return true;
}

// Runs one helper script without arguments; the exit status, or -1.
int run_script(const char* name, const std::string& text) {
    return command_run({{script(name)}, text}).status;
}

void host_reset_firewall() {
    if (firewall_active.exchange(true))
        return;
    if (!script_executable("reset_fw"))
        return;
    std::string cmd = "\"" + script("reset_fw") + "\"";
    log_logf(LOG_LEVEL_INFO, "Running '%s'", cmd.c_str());
    int rc = run_script("reset_fw", cmd);
    if (rc != 0)
        log_logf(LOG_LEVEL_INFO, "'%s', ret=%d", cmd.c_str(), rc);
}

bool host_reset_dns(const void*) {
    if (dns_set.exchange(true))
        return true;
    if (!script_executable("reset_dns"))
        return false;
    std::string cmd = "\"" + script("reset_dns") + "\"";
    log_logf(LOG_LEVEL_INFO, "Running '%s'", cmd.c_str());
    return run_script("reset_dns", cmd) == 0;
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

void host_device_clear() {}

// Operations whose host side is not wired up yet behave as the do-nothing back end.
native_api make_host_api() {
    native_api api = *native_dummy_create();
    api.device_clear = host_device_clear;
    api.reset_firewall = host_reset_firewall;
    api.reset_dns = host_reset_dns;
    api.set_network_change_monitor = host_set_network_change_monitor;
    return api;
}

const native_api host_api = make_host_api();

} // namespace

bool native_init(uint32_t flags) {
    char path[1024];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\0';
        scriptpath = path;
        size_t slash = scriptpath.rfind('/');
        if (slash != std::string::npos)
            scriptpath.resize(slash == 0 ? 1 : slash);
    } else {
        scriptpath = ".";
    }
    log_logf(LOG_LEVEL_INFO, "Dir: %s", scriptpath.c_str());
    initialised = true;
    if (flags & (LOOP_FLAG_DUMMY | LOOP_FLAG_TEST_MODE)) {
        firewall_active = true;
        dns_set = true;
    }
    host_reset_firewall();
    (void)host_reset_dns(nullptr);
    return true;
}

void native_destroy() {
    stop_monitor();
    if (!initialised)
        return;
    host_reset_firewall();
    (void)host_reset_dns(nullptr);
}

const native_api* native_get_api() {
    return &host_api;
}

const std::string& native_script_dir() {
    return scriptpath;
}
