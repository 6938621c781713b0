/*
 * A JSON-RPC client over a Unix or TCP stream socket. The connect functions first close any
 * earlier connection, then open a fresh socket. Received bytes collect in pending_, and read_line
 * hands them out one newline-ended line at a time. eof_ records that the peer has closed or that a
 * read failed. read_json, read_until and wait_closed all use the same buffer and the same deadline
 * arithmetic, so lines that arrived before the close can still be read. close empties the buffer
 * and clears eof_, so a client that reconnects starts with nothing pending.
 */
#include "control_client.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace test {

json_ptr parse_json(const std::string& text) {
    // cJSON_Parse returns null for invalid text, so the pointer is empty then.
    return json_ptr(cJSON_Parse(text.c_str()));
}

control_client::~control_client() {
    close();
}

void control_client::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    pending_.clear();
    eof_ = false;
}

void control_client::reset() {
    if (fd_ >= 0) {
        // Linger on with a zero time makes close drop unsent data and send a reset instead of a
        // FIN.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close();
}

bool control_client::connect_unix(const std::string& path) {
    close();
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // A path longer than sun_path is cut short by snprintf.
    std::snprintf(sun.sun_path, sizeof sun.sun_path, "%s", path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        close();
        return false;
    }
    return true;
}

bool control_client::connect_tcp(uint16_t port) {
    close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        close();
        return false;
    }
    return true;
}

bool control_client::send_raw(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // With MSG_NOSIGNAL, a peer that has closed gives an EPIPE error, and so false, instead of
        // a SIGPIPE that would end the test run. The loop sends whatever a partial send left.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool control_client::request(const std::string& method, const std::string& params,
                             const std::string& id) {
    // Method, params and id are pasted in verbatim, so each must already be valid JSON text there.
    // Example: request("ping", "", "1") sends {"jsonrpc": "2.0", "method": "ping", "id": 1}
    // followed by a newline.
    std::string text = "{\"jsonrpc\": \"2.0\", \"method\": \"" + method + "\"";
    if (!params.empty())
        text += ", \"params\": " + params;
    if (!id.empty())
        text += ", \"id\": " + id;
    text += "}\n";
    return send_raw(text);
}

std::optional<std::string> control_client::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered lines come first, so lines received before end of stream are still returned
        // after eof_ is set.
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (eof_ || fd_ < 0)
            return std::nullopt;
        // duration_cast truncates, so less than 1 ms left counts as 0 and the wait ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A time-out or an interrupted poll loops back to the deadline check.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A read error counts as end of stream, the same as a read of 0.
        if (n <= 0) {
            eof_ = true;
            continue;
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

json_ptr control_client::read_json(std::chrono::milliseconds timeout) {
    auto line = read_line(timeout);
    if (!line) {
        // ADD_FAILURE marks the test failed but lets it continue; the caller gets null.
        ADD_FAILURE() << "no message from the service";
        return nullptr;
    }
    json_ptr j = parse_json(*line);
    if (!j)
        ADD_FAILURE() << "not JSON: " << *line;
    return j;
}

std::optional<std::string> control_client::read_until(const std::string& text,
                                                      std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // Each read gets only the time left, so the whole search stays within the time-out; lines
        // without the text are dropped.
        auto line = read_line(left);
        if (!line)
            return std::nullopt;
        if (line->find(text) != std::string::npos)
            return line;
    }
}

bool control_client::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0)
            eof_ = true;
        else
            pending_.append(buf, static_cast<size_t>(n));
    }
    return true;
}

} // namespace test
