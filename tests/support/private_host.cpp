#include "private_host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {

namespace {

// A resolv.conf that is a link into /run points into the empty private /run: the file it names
// is made there, so that the bind has a place and the helpers find a file.
void make_link_target(const char* path) {
    char target[4096];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return;
    target[n] = '\0';
    std::string full = target[0] == '/' ? std::string(target) : std::string("/etc/") + target;
    for (size_t slash = full.find('/', 1); slash != std::string::npos;
         slash = full.find('/', slash + 1))
        (void)mkdir(full.substr(0, slash).c_str(), 0755);
    write_file(full, "");
}

} // namespace

private_host::private_host(const std::string& resolv_conf, bool own_network) {
    resolv_ = dir_.file("resolv.conf");
    write_file(resolv_, resolv_conf);
    outer_mounts_ = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    outer_cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own_network)
        outer_network_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (outer_mounts_ < 0 || outer_cwd_ < 0 || (own_network && outer_network_ < 0)) {
        error_ = std::string("open: ") + std::strerror(errno);
        return;
    }
    if (unshare(own_network ? CLONE_NEWNET | CLONE_NEWNS : CLONE_NEWNS) != 0) {
        error_ = std::string("unshare: ") + std::strerror(errno);
        return;
    }
    // Nothing mounted in here may reach the host's mount table.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error_ = std::string("mount: ") + std::strerror(errno);
        return;
    }
    // State files (the service's rules files, the helpers' records, the beds' namespace
    // handles) land in a /run of the test's own, never in the machine's.
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        error_ = std::string("mount /run: ") + std::strerror(errno);
        return;
    }
    run_mounted_ = true;
    make_link_target("/etc/resolv.conf");
    if (mount(resolv_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        error_ = std::string("mount: ") + std::strerror(errno);
        return;
    }
    resolv_bound_ = true;
    if (!own_network)
        return;
    if (run("ip link set lo up") != 0)
        error_ = "cannot bring lo up";
    // Addresses are usable at once, so a listing does not change under the test.
    (void)run("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
}

private_host::~private_host() {
    // Undone in any case, so that a later private host of this process can bind over the
    // machine's resolv.conf again even where the namespace cannot be left (threads share it).
    if (resolv_bound_)
        (void)umount2("/etc/resolv.conf", MNT_DETACH);
    if (run_mounted_)
        (void)umount2("/run", MNT_DETACH);
    if (outer_mounts_ >= 0) {
        // Entering a mount namespace sets the working directory to its root.
        if (setns(outer_mounts_, CLONE_NEWNS) == 0 && outer_cwd_ >= 0)
            (void)fchdir(outer_cwd_);
        close(outer_mounts_);
    }
    if (outer_cwd_ >= 0)
        close(outer_cwd_);
    if (outer_network_ >= 0) {
        (void)setns(outer_network_, CLONE_NEWNET);
        close(outer_network_);
    }
}

std::vector<std::string> private_host::run_entries() const {
    std::vector<std::string> names;
    if (!run_mounted_)
        return names;
    DIR* d = opendir("/run");
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "netns")
            names.push_back(name);
    }
    closedir(d);
    return names;
}

installed_copy::installed_copy() {
    std::string cmd = "cp '" + driver_path() + "' '" + dir_.path() + "/corvaledriver' && cp -r '" +
                      build_dir() + "/osx' '" + dir_.path() + "/osx'";
    std::string out;
    if (run(cmd, &out) != 0)
        throw std::runtime_error("cannot copy the daemon: " + out);
}

void installed_copy::replace_helper(const std::string& name, const std::string& body) const {
    write_file(helper(name), "#!/bin/sh\n" + body + "\n", 0755);
}

void installed_copy::fail_helper_calls(const std::string& name,
                                       const std::vector<int>& calls) const {
    const std::string real = helper(name + ".real");
    struct stat st {};
    if (stat(real.c_str(), &st) != 0 && std::rename(helper(name).c_str(), real.c_str()) != 0)
        throw std::runtime_error("cannot move " + name + " aside: " + std::strerror(errno));
    std::string list;
    for (int n : calls)
        list += " " + std::to_string(n);
    const std::string count = dir_.file(name + ".calls");
    // Calls may come at once (from the service's workers): the count is taken under a lock.
    replace_helper(name, "{\n    flock 9\n    n=$(($(cat '" + count +
                             "' 2>/dev/null || echo 0) + 1))\n"
                             "    echo \"$n\" >'" +
                             count + "'\n} 9>>'" + count +
                             ".lock'\n"
                             "case \"" +
                             list +
                             " \" in\n*\" $n \"*)\n    echo \"made to fail at call $n\" >&2\n    "
                             "exit 1\n    ;;\nesac\n"
                             "exec '" +
                             real + "' \"$@\"");
}

std::vector<std::string> installed_copy::unit_stop_commands(const std::string& unit_file) const {
    std::ifstream unit(unit_file);
    std::vector<std::string> commands;
    const std::string key = "ExecStopPost=/opt/corvale/";
    for (std::string line; std::getline(unit, line);)
        if (line.rfind(key, 0) == 0)
            commands.push_back(dir_.file(line.substr(key.size())));
    return commands;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text, unsigned mode) {
    std::string tmp = path + ".new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
    }
    chmod(tmp.c_str(), mode);
    std::rename(tmp.c_str(), path.c_str());
}

} // namespace test
