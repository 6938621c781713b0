#include "netbed.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

namespace {

// Every bed's namespaces are named "nb<pid>-<n>-<side>", so that stale ones can be found.
constexpr const char* prefix = "nb";
constexpr const char* side_names[3] = {"c", "g", "s"};
std::atomic<int> bed_counter{0};

int shell(const std::string& command, std::string* out) {
    std::string cmd = command + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (out != nullptr)
        out->clear();
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out != nullptr)
            out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pid in a bed name "nb<pid>-<n>-<side>", or -1.
long pid_of(const std::string& name) {
    if (name.rfind(prefix, 0) != 0)
        return -1;
    size_t i = std::strlen(prefix);
    size_t dash = name.find('-', i);
    if (dash == std::string::npos || dash == i)
        return -1;
    long pid = 0;
    for (size_t k = i; k < dash; ++k) {
        if (name[k] < '0' || name[k] > '9')
            return -1;
        pid = pid * 10 + (name[k] - '0');
        if (pid > 1 << 30)
            return -1;
    }
    return pid;
}

} // namespace

netbed::netbed(netbed_options opts) : opts_(std::move(opts)) {
    remove_stale();
    std::string base =
        std::string(prefix) + std::to_string(getpid()) + "-" + std::to_string(bed_counter++) + "-";
    for (int i = 0; i < 3; ++i)
        names_[i] = base + side_names[i];
    try {
        build();
    } catch (...) {
        destroy();
        throw;
    }
}

netbed::~netbed() {
    destroy();
}

const std::string& netbed::ns(side s) const {
    return names_[static_cast<int>(s)];
}

std::string netbed::ns_path(side s) const {
    return "/var/run/netns/" + ns(s);
}

int netbed::exec(side s, const std::string& command, std::string* out) const {
    // The command goes to sh -c as one single-quoted word; its own single quotes are closed,
    // escaped and reopened.
    std::string quoted;
    for (char ch : command)
        quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return shell("ip netns exec " + ns(s) + " sh -c '" + quoted + "'", out);
}

namespace {

// Runs "ip [-n ns] -batch -" with the lines on its standard input: one process for many steps.
void ip_batch(const std::string& ns, const std::vector<std::string>& lines) {
    std::string cmd = "ip " + (ns.empty() ? std::string() : "-n " + ns + " ") + "-batch - 2>&1";
    FILE* p = popen(cmd.c_str(), "w");
    if (p == nullptr)
        throw std::runtime_error("netbed: cannot run ip");
    std::string all;
    for (const std::string& l : lines)
        all += l + "\n";
    fwrite(all.data(), 1, all.size(), p);
    int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("netbed: ip batch failed:\n" + all);
}

// Writes a sysctl of a namespace: /proc/sys/net shows the network namespace of the thread that
// opens it.
void ns_sysctl(const std::string& ns_path, const std::string& key, const char* value) {
    netns_scope in(ns_path);
    std::string path = "/proc/sys/" + key;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok =
        fd >= 0 && write(fd, value, std::strlen(value)) == static_cast<ssize_t>(std::strlen(value));
    if (fd >= 0)
        close(fd);
    if (!ok)
        throw std::runtime_error("netbed: cannot set " + key);
}

} // namespace

void netbed::build() {
    const std::string& c = names_[0];
    const std::string& g = names_[1];
    const std::string& s = names_[2];
    // Each veth end is created inside its namespace, so no name ever appears in the host's own.
    std::vector<std::string> root;
    for (int i = 0; i < 3; ++i)
        root.push_back("netns add " + names_[i]);
    try {
        ip_batch("", root);
    } catch (...) {
        for (bool& m : made_)
            m = true; // whichever exist are removed
        throw;
    }
    for (bool& m : made_)
        m = true;
    if (opts_.ipv6)
        for (int i = 0; i < 3; ++i) {
            // Addresses become usable at once, without duplicate address detection. Set before
            // the links exist, as a link takes the default when it is made: a link-local address
            // still tentative sends no neighbour solicitation, so the first packets across a
            // link would wait in its neighbour queue, and past its few hundred KiB be dropped.
            ns_sysctl(ns_path(static_cast<side>(i)), "net/ipv6/conf/all/accept_dad", "0");
            ns_sysctl(ns_path(static_cast<side>(i)), "net/ipv6/conf/default/accept_dad", "0");
        }
    ip_batch("",
             {"link add " + opts_.uplink + " netns " + c + " type veth peer name gw0 netns " + g,
              "link add gw1 netns " + g + " type veth peer name sv0 netns " + s});
    ns_sysctl(ns_path(side::gateway), "net/ipv4/ip_forward", "1");
    if (opts_.ipv6)
        ns_sysctl(ns_path(side::gateway), "net/ipv6/conf/all/forwarding", "1");
    struct link {
        const std::string& dev;
        const char* v4;
        const char* v6;
    };
    auto lines = [&](std::initializer_list<link> links, const char* via4, const char* via6) {
        std::vector<std::string> out = {"link set lo up"};
        for (const link& l : links) {
            out.push_back("addr add " + std::string(l.v4) + " dev " + l.dev);
            if (opts_.ipv6)
                out.push_back("addr add " + std::string(l.v6) + " dev " + l.dev + " nodad");
            out.push_back("link set " + l.dev + " up");
        }
        if (via4 != nullptr)
            out.push_back(std::string("route add default via ") + via4);
        if (via6 != nullptr && opts_.ipv6)
            out.push_back(std::string("route add default via ") + via6);
        return out;
    };
    const std::string gw0 = "gw0", gw1 = "gw1", sv0 = "sv0";
    ip_batch(c,
             lines({{opts_.uplink, "10.91.1.2/24", "fd00:91:1::2/64"}}, gateway_ip, gateway_ip6));
    ip_batch(g, lines({{gw0, "10.91.1.1/24", "fd00:91:1::1/64"},
                       {gw1, "10.91.2.1/24", "fd00:91:2::1/64"}},
                      nullptr, nullptr));
    ip_batch(
        s, lines({{sv0, "10.91.2.2/24", "fd00:91:2::2/64"}}, gateway_inner_ip, gateway_inner_ip6));
    if (!opts_.client_resolv_conf.empty()) {
        std::string dir = "/etc/netns/" + c;
        mkdir("/etc/netns", 0755);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("netbed: cannot create " + dir);
        std::ofstream f(dir + "/resolv.conf", std::ios::trunc);
        f << opts_.client_resolv_conf;
        if (!f)
            throw std::runtime_error("netbed: cannot write " + dir + "/resolv.conf");
    }
}

void netbed::destroy() noexcept {
    // Deleting a namespace removes its veth ends and with them their peers.
    std::string cmd;
    for (int i = 2; i >= 0; --i) {
        if (made_[i])
            cmd += (cmd.empty() ? "" : "; ") + std::string("ip netns del ") + names_[i];
        made_[i] = false;
    }
    if (!cmd.empty())
        (void)shell(cmd, nullptr);
    std::string dir = "/etc/netns/" + names_[0];
    (void)unlink((dir + "/resolv.conf").c_str());
    (void)rmdir(dir.c_str());
}

void netbed::remove_stale() {
    std::string list;
    if (shell("ip netns list", &list) != 0)
        return;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find('\n', pos);
        if (end == std::string::npos)
            end = list.size();
        std::string line = list.substr(pos, end - pos);
        pos = end + 1;
        std::string name = line.substr(0, line.find(' '));
        long pid = pid_of(name);
        if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        (void)shell("ip netns del " + name, nullptr);
        std::string dir = "/etc/netns/" + name;
        (void)unlink((dir + "/resolv.conf").c_str());
        (void)rmdir(dir.c_str());
    }
}

netns_scope::netns_scope(const std::string& ns_path) {
    original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = original_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    int err = errno;
    if (fd >= 0)
        close(fd);
    if (!ok) {
        if (original_ >= 0)
            close(original_);
        throw std::runtime_error("cannot enter " + ns_path + ": " + std::strerror(err));
    }
}

netns_scope::~netns_scope() {
    if (setns(original_, CLONE_NEWNET) != 0)
        std::perror("netns_scope: cannot return to the original namespace");
    close(original_);
}

} // namespace test
