/*
 * Runs the daemon under test as a child_process inside a fresh temp_dir. That directory holds the
 * daemon's control socket and output log, and environment settings point its routes and status
 * files into the same directory. Tests watch the daemon through its output file: wait_for and
 * count search that file, and wait_bytes_read adds up the numbers the daemon logs after
 * "control_read: ". Every wait is raised to at least kLeastPatience. The file also has
 * free-standing helpers that find a free loopback port and run a shell command.
 */
#include "daemon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

std::string driver_path() {
    return CORVALE_DRIVER_PATH;
}
std::string build_dir() {
    return CORVALE_BUILD_DIR;
}

// Port 0, left by the zeroed sin, makes bind choose a free port. The socket is closed so that the
// caller can bind that port itself.
uint16_t free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

// popen runs the command through /bin/sh, and "2>&1" puts its error output into out as well. The
// result is -1 when popen fails or when the command ends by a signal.
int run(const std::string& cmd, std::string* out) {
    std::string full = cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    std::string collected;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        collected.append(buf, n);
    int rc = pclose(p);
    if (out != nullptr)
        *out = collected;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

temp_dir::temp_dir() {
    // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
    char tmpl[] = "/tmp/corvale-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

temp_dir::~temp_dir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)std::system(cmd.c_str());
}

namespace {

// How the daemon of a test starts: in its own directory, which holds its socket, its output and
// its saved explicit routes.
child_options daemon_child(const daemon_options& opts, const temp_dir& dir,
                           const std::string& socket) {
    child_options c;
    c.argv = {opts.program.empty() ? driver_path() : opts.program};
    c.argv.insert(c.argv.end(), opts.args.begin(), opts.args.end());
    // "-p" is followed by the socket path in the test's directory.
    if (opts.add_socket) {
        c.argv.push_back("-p");
        c.argv.push_back(socket);
    }
    // A daemon of a test never reads or writes the host's saved explicit routes, nor the
    // host's status file.
    c.env = {"CORVALE_EXCL_ROUTES_FILE=" + dir.file("excl-routes"),
             "CORVALE_STATUS_FILE=" + dir.file("status.json")};
    // These come after the two defaults, and environment_with lets a later setting replace an
    // earlier one, so a test can override both defaults.
    c.env.insert(c.env.end(), opts.env.begin(), opts.env.end());
    c.netns = opts.netns;
    c.output = dir.file("out.log");
    return c;
}

} // namespace

// dir_ is used here, so it must be declared before socket_ and proc_, because members are built in
// declaration order. If the throw below happens, proc_ is already built and its destructor kills
// and reaps the daemon.
daemon_process::daemon_process(daemon_options opts)
    : socket_(dir_.file("ctl.sock")), proc_(daemon_child(opts, dir_, socket_)) {
    if (opts.wait_ready && !wait_for("Starting event loop"))
        throw std::runtime_error("daemon did not start:\n" + output());
}

std::string daemon_process::output() const {
    return proc_.output();
}

// Every wait here is for something that will come; on a loaded machine (two cores,
// sanitizers, other test runs) it comes late, so no wait gives up before this.
constexpr std::chrono::milliseconds kLeastPatience = std::chrono::seconds(30);

bool daemon_process::wait_for(const std::string& text, std::chrono::milliseconds timeout,
                              size_t offset) const {
    // A 2 s time-out still waits up to 30 s. The do-while checks the output at least once, and
    // only text found at or after offset counts.
    auto deadline = std::chrono::steady_clock::now() + std::max(timeout, kLeastPatience);
    do {
        std::string out = output();
        if (out.size() > offset && out.find(text, offset) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

size_t daemon_process::count(const std::string& text) const {
    std::string out = output();
    size_t n = 0;
    // Searching again from pos + 1 counts overlaps: "aa" occurs twice in "aaa".
    for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1))
        ++n;
    return n;
}

void daemon_process::signal(int sig) const {
    proc_.signal(sig);
}

bool daemon_process::running() {
    return proc_.running();
}

int daemon_process::wait_exit(std::chrono::milliseconds timeout) {
    return proc_.wait_exit(std::max(timeout, kLeastPatience));
}

bool wait_bytes_read(const daemon_process& d, size_t total) {
    const std::string mark = "control_read: ";
    auto read_so_far = [&] {
        std::string out = d.output();
        size_t sum = 0;
        for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
            sum += std::strtoull(out.c_str() + at + mark.size(), nullptr, 10);
        return sum;
    };
    auto deadline = std::chrono::steady_clock::now() + kLeastPatience * 2;
    size_t got = read_so_far();
    while (got < total && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = read_so_far();
    }
    // True only on an exact match: reading more than total also gives false.
    return got == total;
}

daemon_process::~daemon_process() {
    if (!running())
        return;
    signal(SIGTERM);
    // A daemon a test left stopped takes its SIGTERM once it runs on.
    signal(SIGCONT);
    (void)wait_exit(kLeastPatience);
}

int daemon_process::stop() {
    if (running())
        signal(SIGTERM);
    // A daemon that dies by an unhandled SIGTERM reports 128 + 15 = 143.
    return wait_exit();
}

} // namespace test
