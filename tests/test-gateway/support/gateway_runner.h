// Runs the test gateway as a real process for tests (child_process.h runs it): its certificates
// written from the fixtures, commands on its standard input, its log (standard output) read back
// as events.
//
//   test::gateway_process gw({.netns = bed.ns(test::netbed::side::gateway),
//                             .tls = {"10.91.1.1:443"}});
//   auto hello = gw.wait_event("hello");           // the client's ClientHello
//   gw.command("jsonrpc zlib {\"id\":1}");          // true once the gateway reports ok=1
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "child_process.h"
#include "daemon.h"

namespace test {

// One log line of the gateway: its event name and its fields, texts unquoted.
struct gw_event {
    std::string name;
    std::map<std::string, std::string> fields;
    [[nodiscard]] std::string get(const std::string& key) const;
    [[nodiscard]] uint64_t num(const std::string& key) const; // 0 when absent or not a number
};
[[nodiscard]] std::optional<gw_event> parse_gateway_line(const std::string& line);

struct gateway_config {
    // Options after the listeners and certificates (e.g. {"--hold", "ready"}).
    std::vector<std::string> args;
    // ip-netns name of the namespace to run in; empty: the caller's.
    std::string netns;
    // TLS and DTLS listeners ("ADDR:PORT", port 0 for any); the ports are read from the log.
    std::vector<std::string> tls = {"127.0.0.1:0"};
    std::vector<std::string> dtls;
    // Fixture names (see write_pem_fixtures) of the gateway's certificate and of the CA that
    // client certificates must chain to; empty cert leaves --cert/--key/--ca out.
    std::string cert = "server";
    std::string ca = "ca";
};

class gateway_process {
public:
    // Starts the gateway and waits until it reports "started" (or ended); see started().
    explicit gateway_process(gateway_config cfg = {});
    ~gateway_process();
    gateway_process(const gateway_process&) = delete;
    gateway_process& operator=(const gateway_process&) = delete;

    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] pid_t pid() const { return proc_.pid(); }
    // Bound ports of the listeners, in the order given.
    [[nodiscard]] uint16_t tls_port(size_t i = 0) const;
    [[nodiscard]] uint16_t dtls_port(size_t i = 0) const;
    // Directory holding the PEM fixtures (<name>.pem, <name>.key).
    [[nodiscard]] const std::string& cert_dir() const { return dir_.path(); }
    [[nodiscard]] std::string pem(const std::string& name) const;
    [[nodiscard]] std::string key(const std::string& name) const;

    // Sends one command line and waits for its result line; true when it reports ok=1.
    bool command(const std::string& line,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
    [[nodiscard]] std::string output() const;
    // Events with that name (all when empty) whose fields include every pair of match.
    [[nodiscard]] std::vector<gw_event>
    events(const std::string& name = "",
           const std::map<std::string, std::string>& match = {}) const;
    // Waits until the count of matching events exceeds skip; returns that event.
    std::optional<gw_event> wait_event(const std::string& name,
                                       const std::map<std::string, std::string>& match = {},
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                       size_t skip = 0) const;
    // SIGTERM, then wait (SIGKILL after the time-out); the exit status or -1.
    int stop();

private:
    temp_dir dir_;
    child_process proc_; // gone before its directory
    bool started_ = false;
    uint64_t commands_ = 0;
    std::vector<uint16_t> tls_ports_, dtls_ports_;
};

// Path of the built gateway.
[[nodiscard]] std::string gateway_path();

} // namespace test
