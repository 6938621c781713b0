// A tiny OpenSSL client for tests of the test gateway itself: TLS 1.2 over TCP or DTLS 1.2 over
// UDP with a fixture certificate, extension 66 (and optionally 67) in its ClientHello, and whole
// records read and written. Blocking, with a receive time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace test {

using byte_vec = std::vector<uint8_t>;

struct tls_client_options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    bool dtls = false;
    std::string cert_file, key_file, ca_file;
    std::string sni = "gateway.test";
    // Extension 66 sent (nullopt: none): protocol 1, version 1.0.0-1 by default.
    std::optional<byte_vec> ext66 = byte_vec{1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    // Extension 67 sent, as these bytes.
    std::optional<byte_vec> ext67;
    // Namespace file (/var/run/netns/...) whose network the socket belongs to; empty: ours.
    std::string netns_path;
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

class tls_client {
public:
    explicit tls_client(tls_client_options opts);
    ~tls_client();
    tls_client(const tls_client&) = delete;
    tls_client& operator=(const tls_client&) = delete;

    // Connects and completes the handshake; false with *error set otherwise.
    bool connect(std::string* error);

    // Whether the gateway answered extension 66, and with which bytes.
    [[nodiscard]] bool server_ext66_seen() const { return ext66_seen_; }
    [[nodiscard]] const byte_vec& server_ext66() const { return ext66_; }

    // One record.
    bool write(const byte_vec& plain);
    // DTLS: one record each, all in one send with UDP segmentation at the size of the first
    // record's datagram (every record but the last must be as large), as a sender that segments
    // does; a receiver taking coalesced datagrams gets them in one buffer.
    bool write_segmented(const std::vector<byte_vec>& records);
    // One record, or nullopt on time-out, end or error (see state()).
    std::optional<byte_vec> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads records until a control message of that subtype; the records before it are kept in
    // skipped().
    std::optional<byte_vec>
    read_control(uint8_t subtype, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    [[nodiscard]] const std::vector<byte_vec>& skipped() const { return skipped_; }

    enum class end { none, timeout, close_notify, eof, error };
    // How the last failed read ended; the TLS error code and text with it.
    [[nodiscard]] end state() const { return end_; }
    [[nodiscard]] const std::string& error_text() const { return error_; }
    // The last alert received (level << 8 | description), 0 when none.
    [[nodiscard]] int alert_received() const { return alert_; }
    // Bytes waiting on the socket right now, without reading them (-1: end or error).
    [[nodiscard]] long peek_socket() const;
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] SSL* ssl() const { return ssl_; }

private:
    void set_timeout(std::chrono::milliseconds t);

    tls_client_options opts_;
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool ext66_seen_ = false;
    byte_vec ext66_;
    end end_ = end::none;
    std::string error_;
    int alert_ = 0;
    std::vector<byte_vec> skipped_;

    friend struct tls_client_callbacks;
};

} // namespace test
