// Runs the built daemon as a real process for black-box tests: a private directory, a socket
// in it, standard output and error captured in a file (child_process.h runs it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "child_process.h"

namespace test {

// A fresh temporary directory, removed with everything in it when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct daemon_options {
    // Arguments after the program name; "-p <socket>" is added unless add_socket is false.
    std::vector<std::string> args = {"-d", "-n", "-T"};
    bool add_socket = true;
    // Extra environment settings "NAME=value". CORVALE_EXCL_ROUTES_FILE and CORVALE_STATUS_FILE
    // are set to files of the process's own directory unless given here (two daemons that must
    // share one pass it).
    std::vector<std::string> env;
    // Wait for "Starting event loop" before returning.
    bool wait_ready = true;
    // Run inside this network namespace (ip netns name), when not empty.
    std::string netns;
    // The executable; the built daemon when empty.
    std::string program;
};

class daemon_process {
public:
    explicit daemon_process(daemon_options opts = {});
    // A daemon still running is stopped as the service is (SIGTERM, and it undoes what it put
    // on the host, its rules file too); killed only when it has not ended in a wide bound.
    ~daemon_process();
    daemon_process(const daemon_process&) = delete;
    daemon_process& operator=(const daemon_process&) = delete;

    [[nodiscard]] pid_t pid() const { return proc_.pid(); }
    [[nodiscard]] const std::string& socket_path() const { return socket_; }
    [[nodiscard]] const temp_dir& dir() const { return dir_; }
    // The status file the daemon keeps, unless its options named another.
    [[nodiscard]] std::string status_path() const { return dir_.file("status.json"); }

    // Everything the process wrote to standard output and error so far.
    [[nodiscard]] std::string output() const;
    // Waits until the output contains the text (counting from offset); true when it did. No
    // wait gives up before 30 s, whatever the time-out: the events come late on a busy machine.
    bool wait_for(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5),
                  size_t offset = 0) const;
    // Number of times the text occurs in the output.
    [[nodiscard]] size_t count(const std::string& text) const;

    void signal(int sig) const;
    // Waits for the process to end; its exit status, or 128 + signal, or -1 on time-out.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGTERM, then wait.
    int stop();
    [[nodiscard]] bool running();

private:
    temp_dir dir_;
    std::string socket_;
    child_process proc_; // gone before its directory
};

// Waits until a daemon running at dump level (-v four times) has read this many bytes from its
// clients in all, as its "control_read: N bytes" lines count them; false when it read more, or
// not as many in time.
bool wait_bytes_read(const daemon_process& d, size_t total);

// Path of the built daemon and of the build tree.
[[nodiscard]] std::string driver_path();
[[nodiscard]] std::string build_dir();

// A TCP port on 127.0.0.1 that nothing listens on right now.
[[nodiscard]] uint16_t free_tcp_port();

// Runs a shell command, returns its exit status; output captured into *out when given.
int run(const std::string& cmd, std::string* out = nullptr);

// Polls the condition every 50 ms until it holds or the time-out has passed; its last value.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    for (auto end = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < end;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

} // namespace test
