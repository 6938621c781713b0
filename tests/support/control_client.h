// A client of the control channel for black-box tests: connects to the daemon's socket or TCP
// port, sends requests and reads the newline-ended replies and notifications with time-outs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <cjson/cJSON.h>

namespace test {

struct json_deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

[[nodiscard]] json_ptr parse_json(const std::string& text);

class control_client {
public:
    control_client() = default;
    ~control_client();
    control_client(const control_client&) = delete;
    control_client& operator=(const control_client&) = delete;

    // Connects; false when the connection cannot be made.
    bool connect_unix(const std::string& path);
    bool connect_tcp(uint16_t port);
    void close();
    // Ends a TCP connection with a reset instead of an orderly close: the peer's next read fails.
    void reset();
    [[nodiscard]] bool connected() const { return fd_ >= 0; }

    // Writes raw bytes as they are.
    bool send_raw(const std::string& bytes);
    // Sends {"jsonrpc": "2.0", "method": m[, "params": p][, "id": id]}; params is JSON text.
    bool request(const std::string& method, const std::string& params = "",
                 const std::string& id = "");

    // The next line without its newline, or nothing on time-out / end of stream.
    std::optional<std::string>
    read_line(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next line parsed as JSON (fails the current test when it is not JSON).
    json_ptr read_json(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next line that contains the text, skipping others; nothing on time-out.
    std::optional<std::string>
    read_until(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when the peer closed the connection (read returned 0) within the time-out.
    bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

} // namespace test
