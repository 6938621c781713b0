#include "gateway_runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "certs.h"

namespace test {

std::string gateway_path() {
    return CORVALE_TEST_GATEWAY_PATH;
}

std::string gw_event::get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? "" : it->second;
}

uint64_t gw_event::num(const std::string& key) const {
    std::string v = get(key);
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoull(v);
}

std::optional<gw_event> parse_gateway_line(const std::string& line) {
    gw_event e;
    size_t p = line.find(' ');
    e.name = line.substr(0, p);
    if (e.name.empty())
        return std::nullopt;
    while (p != std::string::npos && p < line.size()) {
        while (p < line.size() && line[p] == ' ')
            ++p;
        if (p >= line.size())
            break;
        size_t eq = line.find('=', p);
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
            p = end;
            if (value == "-")
                value.clear();
        }
        e.fields[key] = value;
    }
    return e;
}

gateway_process::gateway_process(gateway_config cfg) {
    out_ = dir_.file("gateway.log");
    std::vector<std::string> args = {gateway_path()};
    for (const std::string& t : cfg.tls)
        args.insert(args.end(), {"--tls", t});
    for (const std::string& d : cfg.dtls)
        args.insert(args.end(), {"--dtls", d});
    if (!cfg.cert.empty()) {
        if (!write_pem_fixtures(dir_.path()))
            throw std::runtime_error("cannot write the certificate fixtures");
        args.insert(args.end(),
                    {"--cert", pem(cfg.cert), "--key", key(cfg.cert), "--ca", pem(cfg.ca)});
    }
    args.insert(args.end(), cfg.args.begin(), cfg.args.end());
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::string ns_path = cfg.netns.empty() ? "" : "/var/run/netns/" + cfg.netns;
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        if (!ns_path.empty()) {
            int fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                _exit(126);
        }
        int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        dup2(in[0], STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    stdin_fd_ = in[1];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!events("started").empty()) {
            started_ = true;
            break;
        }
        if (!events("exit").empty() || waitpid(pid_, nullptr, WNOHANG) == pid_)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
    if (stdin_fd_ < 0)
        return false;
    std::string l = line + "\n";
    if (write(stdin_fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        return false;
    uint64_t n = ++commands_;
    std::optional<gw_event> r = wait_event("command", {{"n", std::to_string(n)}}, timeout);
    return r && r->get("ok") == "1";
}

std::string gateway_process::output() const {
    std::ifstream f(out_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<gw_event>
gateway_process::events(const std::string& name,
                        const std::map<std::string, std::string>& match) const {
    std::vector<gw_event> out;
    std::istringstream in(output());
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof())
            break; // a line still being written
        std::optional<gw_event> e = parse_gateway_line(line);
        if (!e || (!name.empty() && e->name != name))
            continue;
        bool ok = true;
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
        if (found.size() > skip)
            return found[skip];
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int gateway_process::stop() {
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t r = 0;
    while ((r = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace test
