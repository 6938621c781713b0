// TLS and DTLS contexts of the test gateway, and what OpenSSL offers no call for: an encrypted
// alert record sent after the handshake, as a gateway does when it refuses a certificate late.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "options.h"
#include "wire.h"

namespace gw {

struct ssl_ctx_deleter {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_deleter>;

// Callbacks into the session that owns an SSL object (its app data).
struct tls_hooks {
    // The ClientHello has been read: extensions, server name, extension 66 and 67 data. False
    // aborts the handshake.
    virtual bool on_client_hello(const client_hello& hello) = 0;
    // A verification error to fail an otherwise valid client certificate with (0: none); the
    // library turns it into its alert.
    virtual long client_cert_refusal() const { return 0; }
    // The client's certificate is being judged (called at least once per handshake that gets
    // one, before the gateway's ChangeCipherSpec and Finished are written).
    virtual void on_client_certificate() {}
    virtual ~tls_hooks() = default;
};

// A server context for TLS 1.2 (or DTLS 1.2): the one suite, the gateway's certificate and key,
// client certificates required and verified against the CA, extension 66 answered as the
// options say. Null with *error set when a file cannot be used.
[[nodiscard]] ssl_ctx_ptr make_server_ctx(const options& opts, bool dtls, std::string* error);

// Tracks the records that the gateway's TLS engine writes, to know the sequence number of the
// next encrypted record: TLS counts the records after the ChangeCipherSpec, DTLS reads the
// epoch-1 sequence numbers from the record headers.
class record_counter {
public:
    explicit record_counter(bool dtls) : dtls_(dtls) {}
    // TLS: a piece of the output stream; DTLS: one datagram.
    void feed(byte_view data);
    // The sequence number (DTLS: epoch and sequence) of the next encrypted record.
    [[nodiscard]] std::optional<uint64_t> next() const;

private:
    bool dtls_;
    bool encrypting_ = false;
    uint64_t count_ = 0;
    uint8_t header_[13] = {};
    size_t header_have_ = 0;
    size_t body_left_ = 0;
};

// An alert record (level, description) encrypted with the server's write keys of the
// connection's AES-256-GCM suite, with the given sequence number; nullopt when the keys cannot
// be had.
[[nodiscard]] std::optional<bytes> encrypted_alert(SSL* ssl, bool dtls, uint64_t seq, uint8_t level,
                                                   uint8_t description);

// Text of the OpenSSL error queue (emptied).
[[nodiscard]] std::string ssl_errors();

// Subject or issuer name of a certificate in the one-line RFC 2253 form.
[[nodiscard]] std::string cert_name(X509* cert, bool issuer);

} // namespace gw
