// Gives the calling test process a network and a mount namespace of its own: a host with only a
// loopback interface (brought up), whose /etc/resolv.conf is a temporary file bound over the real
// one and whose /run is an empty tmpfs. Everything the test then does to routes, devices, DNS
// settings and state files, and everything it starts (the daemon, helper scripts, the handles of
// test beds made afterwards), stays in there and vanishes with the process, also when the test
// fails. When the object goes, the mounts are undone and the process is back in the namespaces it
// came from, so that the next case of the same process starts from the machine's again. Make it
// before the process starts threads.
#pragma once

#include <string>
#include <vector>

#include "daemon.h"

namespace test {

class private_host {
public:
    // resolv_conf: the content of the private resolv.conf. Without own_network only the mount
    // namespace is private (for a test whose daemon runs in namespaces of a test bed).
    explicit private_host(const std::string& resolv_conf = "nameserver 192.0.2.53\n",
                          bool own_network = true);
    ~private_host();
    private_host(const private_host&) = delete;
    private_host& operator=(const private_host&) = delete;

    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }
    // The temporary file behind /etc/resolv.conf.
    [[nodiscard]] const std::string& resolv_conf() const { return resolv_; }
    // The names in the private /run, but "netns" (where the handles of test beds live): what the
    // test's processes left there.
    [[nodiscard]] std::vector<std::string> run_entries() const;

private:
    temp_dir dir_;
    std::string resolv_;
    std::string error_;
    // The namespaces and working directory the process had before, to go back to.
    int outer_mounts_ = -1;
    int outer_network_ = -1;
    int outer_cwd_ = -1;
    bool resolv_bound_ = false;
    bool run_mounted_ = false;
};

// A copy of the built daemon and its helper scripts in a fresh directory that only root can
// write (helpers run only from such a place): <dir>/corvaledriver and <dir>/osx/.
class installed_copy {
public:
    installed_copy();
    [[nodiscard]] const std::string& dir() const { return dir_.path(); }
    [[nodiscard]] std::string program() const { return dir_.file("corvaledriver"); }
    [[nodiscard]] std::string helper(const std::string& name) const {
        return dir_.file("osx/" + name);
    }
    // Replaces one helper by a shell script with the given body.
    void replace_helper(const std::string& name, const std::string& body) const;
    // Makes one helper fail on the chosen calls (counted from 1 over the copy's life, whoever
    // calls it): it exits 1 with "made to fail at call N" on standard error; every other
    // call runs the helper itself.
    void fail_helper_calls(const std::string& name, const std::vector<int>& calls) const;
    // The ExecStopPost commands of the systemd unit file, on this copy instead of /opt/corvale.
    [[nodiscard]] std::vector<std::string> unit_stop_commands(const std::string& unit_file) const;

private:
    temp_dir dir_;
};

// Contents of a file; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text, unsigned mode = 0644);

} // namespace test
