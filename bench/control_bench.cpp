// The control channel of a running daemon: request round trips over the Unix socket, and the
// service's memory with many connected clients.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs the driver as a child process whose control socket lives in a fresh temporary directory;
// the constructor starts the child and waits for the socket, and the destructor stops the child
// and removes the directory, so each instance owns one daemon for its whole lifetime.
struct daemon {
    pid_t pid = -1;
    std::string dir;
    std::string sock;

    explicit daemon(const std::vector<std::string>& extra) {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/corvale-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        sock = dir + "/ctl.sock";
        pid = fork();
        if (pid == 0) {
            std::vector<std::string> args = {CORVALE_DRIVER_PATH, "-d", "-n", "-T",
                                             "--stdout",          "0",  "-p", sock};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            // execv needs a null-terminated argv; argv[0] is the driver path, used both as the
            // program and as its first argument.
            execv(argv[0], argv.data());
            // Reached only if execv fails; _exit skips the atexit handlers and stdio flushing that
            // the child inherited from the benchmark process.
            _exit(127);
        }
        // Polls for the socket file up to 500 times, 10 ms apart (about 5 s), then continues
        // either way, so connect_to may still fail.
        for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~daemon() {
        // The child is reaped before its directory is removed, so it cannot still be using the
        // socket file when rm runs.
        kill(pid, SIGTERM);
        int st;
        waitpid(pid, &st, 0);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)std::system(cmd.c_str());
    }
    // Returns the resident set in KiB from the VmRSS line of /proc/<pid>/status; strtol skips the
    // spaces after the 6-character prefix and stops at " kB". Returns -1 if no such line is read,
    // for example when the process is gone.
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::strtol(line.c_str() + 6, nullptr, 10);
        return -1;
    }
};

int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    // Retries up to 100 times, 10 ms apart (about 1 s); on failure the socket is closed and -1 is
    // returned.
    for (int i = 0; i < 100; ++i) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0)
            return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
    return -1;
}

// Reads until a newline ends the buffer.
bool read_reply(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // End of stream and errors both count as failure.
        if (n <= 0)
            return false;
        // A reply is taken as complete only when the last byte of one recv is a newline.
        if (buf[n - 1] == '\n')
            return true;
    }
}

void version_round_trip(benchmark::State& state) {
    // One daemon and one connection serve every iteration; real time is measured because the work
    // happens in another process.
    daemon d({});
    int fd = connect_to(d.sock);
    if (fd < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    const std::string req = "{\"jsonrpc\": \"2.0\", \"method\": \"version\", \"id\": 1}\n";
    for (auto _ : state) {
        if (send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()) ||
            !read_reply(fd)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
}
BENCHMARK(version_round_trip)->UseRealTime();

// Each iteration starts its own daemon, so the measured memory covers only this run's clients.
void memory_with_clients(benchmark::State& state) {
    for (auto _ : state) {
        daemon d({});
        int first = connect_to(d.sock);
        // The test-mode line has no id, which makes it a JSON-RPC notification; the version
        // request that follows gives the reply read_reply waits for.
        const std::string multi =
            "{\"jsonrpc\": \"2.0\", \"method\": \"test-mode\", \"params\": {\"multi\": \"on\"}}\n"
            "{\"jsonrpc\": \"2.0\", \"method\": \"version\", \"id\": 1}\n";
        send(first, multi.data(), multi.size(), 0);
        read_reply(first);
        // The baseline is taken after the first client, so per-client growth leaves out the cost
        // of the daemon's first connection.
        long before = d.rss_kib();
        std::vector<int> fds = {first};
        const std::string req = "{\"jsonrpc\": \"2.0\", \"method\": \"version\", \"id\": 2}\n";
        // Starting at 1 makes range(0) the total number of clients, the first one included; each
        // round trip shows the service has accepted and served that client.
        for (int64_t i = 1; i < state.range(0); ++i) {
            int fd = connect_to(d.sock);
            send(fd, req.data(), req.size(), 0);
            read_reply(fd);
            fds.push_back(fd);
        }
        long after = d.rss_kib();
        state.counters["rss_kib"] = static_cast<double>(after);
        // With Arg(64), 63 clients join after the baseline, so the counter is (after - before) /
        // 63.
        state.counters["kib_per_client"] =
            static_cast<double>(after - before) / static_cast<double>(state.range(0) - 1);
        for (int fd : fds)
            close(fd);
    }
}
BENCHMARK(memory_with_clients)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
