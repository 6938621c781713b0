/*
 * Starts the gateway executable as a child process and turns its log into events that tests poll.
 * The constructor builds the command line from a gateway_config, writing the certificate fixtures
 * into the object's temporary directory. It then polls the log until a "started" or "exit" event
 * appears, the process ends, or ten seconds pass, and it records the bound ports from "listening"
 * events. Every query re-reads and re-parses the whole log, so events, wait_event and command see
 * everything logged so far. command matches a result line by the number of commands written so
 * far, so commands and result lines must pair up one to one.
 */
#include "gateway_runner.h"

#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "certs.h"

namespace test {

std::string gateway_path() {
    return CORVALE_TEST_GATEWAY_PATH;
}

std::string gw_event::get(const std::string& key) const {
    auto it = fields.find(key);
    // An absent key and a field logged as "-" or "" both read as the empty string.
    return it == fields.end() ? "" : it->second;
}

uint64_t gw_event::num(const std::string& key) const {
    std::string v = get(key);
    // Only plain decimal digits count: "443" gives 443, while "12a", "+1" or "0x10" give 0. A
    // digit string too large for 64 bits makes std::stoull throw std::out_of_range.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoull(v);
}

// A line is NAME followed by space-separated key=value pairs. A bare value runs to the next space,
// and "-" stands for empty. A quoted value takes \n, \r, \t and \xHH escapes, and any other
// escaped character stands for itself. Example: ctrl type=PING data="a\x41" x=- gives name ctrl
// with type=PING, data=aA and x empty.
std::optional<gw_event> parse_gateway_line(const std::string& line) {
    gw_event e;
    // With no space, p is npos, the whole line is the name and the loop below is skipped, so the
    // event has no fields.
    size_t p = line.find(' ');
    e.name = line.substr(0, p);
    // A line that starts with a space has an empty name and is rejected.
    if (e.name.empty())
        return std::nullopt;
    while (p != std::string::npos && p < line.size()) {
        while (p < line.size() && line[p] == ' ')
            ++p;
        if (p >= line.size())
            break;
        size_t eq = line.find('=', p);
        // A token without '=' rejects the whole line, not just that token.
        if (eq == std::string::npos)
            return std::nullopt;
        std::string key = line.substr(p, eq - p);
        p = eq + 1;
        std::string value;
        if (p < line.size() && line[p] == '"') {
            ++p;
            bool closed = false;
            while (p < line.size()) {
                char c = line[p++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash that is the last character is kept as is, but the quote is then
                // never closed, so the line is rejected.
                if (c != '\\' || p >= line.size()) {
                    value.push_back(c);
                    continue;
                }
                char esc = line[p++];
                switch (esc) {
                case 'n':
                    value.push_back('\n');
                    break;
                case 'r':
                    value.push_back('\r');
                    break;
                case 't':
                    value.push_back('\t');
                    break;
                case 'x':
                    // \x needs two more characters, parsed as base-16: \x41 gives 'A'.
                    if (p + 2 > line.size())
                        return std::nullopt;
                    value.push_back(static_cast<char>(std::stoi(line.substr(p, 2), nullptr, 16)));
                    p += 2;
                    break;
                default:
                    value.push_back(esc);
                }
            }
            if (!closed)
                return std::nullopt;
        } else {
            size_t end = line.find(' ', p);
            value = line.substr(p, end == std::string::npos ? std::string::npos : end - p);
            // end may be npos, which ends the outer loop after this pair.
            p = end;
            if (value == "-")
                value.clear();
        }
        // With a repeated key, the last value wins.
        e.fields[key] = value;
    }
    return e;
}

namespace {

// How the gateway of a test starts: its certificates written to its own directory, which holds
// its log too; commands come on its standard input.
child_options gateway_child(const gateway_config& cfg, const temp_dir& dir) {
    child_options c;
    c.argv = {gateway_path()};
    for (const std::string& t : cfg.tls)
        c.argv.insert(c.argv.end(), {"--tls", t});
    for (const std::string& d : cfg.dtls)
        c.argv.insert(c.argv.end(), {"--dtls", d});
    // With an empty cert, no fixtures are written and the gateway gets no certificate options.
    if (!cfg.cert.empty()) {
        if (!write_pem_fixtures(dir.path()))
            throw std::runtime_error("cannot write the certificate fixtures");
        c.argv.insert(c.argv.end(),
                      {"--cert", dir.file(cfg.cert + ".pem"), "--key", dir.file(cfg.cert + ".key"),
                       "--ca", dir.file(cfg.ca + ".pem")});
    }
    // Extra arguments come after the listeners and certificates, so they can add to those options.
    c.argv.insert(c.argv.end(), cfg.args.begin(), cfg.args.end());
    c.netns = cfg.netns;
    c.output = dir.file("gateway.log");
    c.input_pipe = true;
    return c;
}

} // namespace

// dir_ is declared before proc_, so it is built first and can be used here. It is also destroyed
// after the process.
gateway_process::gateway_process(gateway_config cfg) : proc_(gateway_child(cfg, dir_)) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!events("started").empty()) {
            started_ = true;
            break;
        }
        // An early "exit" event or a dead process ends the wait with started_ still false.
        if (!events("exit").empty() || !proc_.running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Ports are read even if startup failed, in log order. A listener with an unreadable port gets
    // 0, and protocols other than tls and dtls are ignored.
    for (const gw_event& e : events("listening")) {
        std::string proto = e.get("proto");
        if (proto == "tls")
            tls_ports_.push_back(static_cast<uint16_t>(e.num("port")));
        else if (proto == "dtls")
            dtls_ports_.push_back(static_cast<uint16_t>(e.num("port")));
    }
}

gateway_process::~gateway_process() {
    stop();
}

uint16_t gateway_process::tls_port(size_t i) const {
    // An index past the listeners gives 0, the same as an unreadable port.
    return i < tls_ports_.size() ? tls_ports_[i] : 0;
}

uint16_t gateway_process::dtls_port(size_t i) const {
    return i < dtls_ports_.size() ? dtls_ports_[i] : 0;
}

std::string gateway_process::pem(const std::string& name) const {
    return dir_.file(name + ".pem");
}

std::string gateway_process::key(const std::string& name) const {
    return dir_.file(name + ".key");
}

bool gateway_process::command(const std::string& line, std::chrono::milliseconds timeout) {
    if (!proc_.write_input(line + "\n"))
        return false;
    // The count grows only after a successful write. A command whose result timed out still
    // counts, so the next command waits for n+1.
    uint64_t n = ++commands_;
    std::optional<gw_event> r = wait_event("command", {{"n", std::to_string(n)}}, timeout);
    // false on a time-out or on any ok value other than "1".
    return r && r->get("ok") == "1";
}

std::string gateway_process::output() const {
    return proc_.output();
}

std::vector<gw_event>
gateway_process::events(const std::string& name,
                        const std::map<std::string, std::string>& match) const {
    std::vector<gw_event> out;
    std::istringstream in(output());
    std::string line;
    while (std::getline(in, line)) {
        // std::getline sets eof only on a last line with no newline. That line is skipped until
        // its newline arrives on a later call.
        if (in.eof())
            break; // a line still being written
        std::optional<gw_event> e = parse_gateway_line(line);
        if (!e || (!name.empty() && e->name != name))
            continue;
        bool ok = true;
        // A missing field compares as "", so {{"k", ""}} also matches events without k.
        for (const auto& [k, v] : match)
            ok = ok && e->get(k) == v;
        if (ok)
            out.push_back(std::move(*e));
    }
    return out;
}

std::optional<gw_event> gateway_process::wait_event(const std::string& name,
                                                    const std::map<std::string, std::string>& match,
                                                    std::chrono::milliseconds timeout,
                                                    size_t skip) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<gw_event> found = events(name, match);
        // Matches are counted from the start of the log, so skip=0 returns the first matching
        // event ever logged, not the next new one. Callers pass a running count to wait for later
        // occurrences.
        if (found.size() > skip)
            return found[skip];
        // The check runs once before the deadline test, so a zero timeout still looks once.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int gateway_process::stop() {
    // Closing standard input comes first, and SIGTERM is sent only if the process is still
    // running.
    proc_.close_input();
    if (proc_.running())
        proc_.signal(SIGTERM);
    int status = proc_.wait_exit(std::chrono::seconds(10));
    // If the process has not exited within ten seconds, it is killed and -1 is returned.
    if (status == -1)
        proc_.kill();
    return status;
}

} // namespace test
