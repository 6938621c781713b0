// Helpers shared by the SPA library tests: a capturing log callback, hex, an independent
// AES-256-GCM reference, a replaceable random source, TLS fixtures on memory BIOs, UDP
// listeners and a throwaway network namespace.
#pragma once

#include "spa.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <openssl/ssl.h>
#include <optional>
#include <string>
#include <vector>

namespace spa_test {

using Bytes = std::vector<uint8_t>;

// --- Log capture -------------------------------------------------------------------------------

struct LogLine {
    int level;
    std::string text;
};

// The log callback handed to spa_setup; safe to call from the knock thread.
void capture_log(int level, const char* format, va_list args);
void log_clear();
std::vector<LogLine> log_lines();
std::vector<std::string> log_texts_at(int level);
bool log_has(const std::string& text);
// Lines at or below the level, as "level: text", for failure messages.
std::string log_dump();

// --- Bytes ---------------------------------------------------------------------------------

Bytes from_hex(const std::string& hex);
std::string to_hex(const uint8_t* bytes, size_t n);
inline std::string to_hex(const Bytes& b) {
    return to_hex(b.data(), b.size());
}

// --- Context -------------------------------------------------------------------------------

inline constexpr const char* kKeyHex =
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

struct CtxDeleter {
    void operator()(spa_ctx* ctx) const noexcept { spa_destroy_ctx(ctx); }
};
using CtxPtr = std::unique_ptr<spa_ctx, CtxDeleter>;

// A fully set-up context logging into the capture.
CtxPtr make_ctx(const char* mode = "udp-tcp", const char* psk_name = "site-psk",
                const char* key_hex = kKeyHex, const char* name = "site-a");

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T> using Malloced = std::unique_ptr<T, FreeDeleter>;

// Plaintext of a message decrypted with OpenSSL's EVP interface directly, not through the
// library: layout, additional data order and tag are checked independently of its code.
std::optional<Bytes> reference_decrypt(const Bytes& key, const uint8_t* message);

// --- Random source -------------------------------------------------------------------------

// Replaces OpenSSL's process-wide random source while alive. The generator fills the buffer
// and returns false to report a failure. Only for tests without a running knock thread.
class ScopedRandom {
public:
    using Generator = std::function<bool(unsigned char* out, int n)>;
    explicit ScopedRandom(Generator generator);
    ~ScopedRandom();
    ScopedRandom(const ScopedRandom&) = delete;
    ScopedRandom& operator=(const ScopedRandom&) = delete;
    // Hands out the given bytes in order; fails once they run out.
    static Generator sequence(Bytes bytes);
    // Fails requests of exactly this size; others get system random bytes.
    static Generator failing_size(int size);
};

// --- TLS -----------------------------------------------------------------------------------

struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslDeleter {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// What a server saw of the ClientHellos it received.
struct HelloCapture {
    int hellos = 0;
    std::vector<std::optional<Bytes>> ext67; // extension 67 body per hello
    std::vector<std::optional<Bytes>> ext68; // extension 68 body per hello
    std::vector<std::vector<int>> ext_types; // extension types present (unordered)
    std::vector<std::optional<Bytes>> sni;   // server_name extension body per hello
};

// A TLS (or DTLS) server context with a self-signed RSA certificate that records each
// ClientHello into the capture.
SslCtxPtr make_server_ctx(bool dtls, HelloCapture* capture);

// An SSL with fresh memory BIOs for reading and writing.
SslPtr make_mem_ssl(SSL_CTX* ctx);

// Runs the handshake between two memory-BIO connections; true when both complete. Any bytes
// the client sent on its last flight stay readable through client_out when it fails.
bool run_handshake(SSL* client, SSL* server, Bytes* client_out = nullptr);

// Moves everything pending in from's write BIO into to's read BIO; returns the bytes moved.
Bytes transfer(SSL* from, SSL* to);

// Feeds raw bytes (one record or datagram) to a fresh server connection and lets it read them.
HelloCapture feed_client_hello(const Bytes& bytes, bool dtls);

// --- Sockets and namespace -----------------------------------------------------------------

// A UDP socket bound to address:port, or a test failure.
class UdpListener {
public:
    UdpListener(const char* address, uint16_t port);
    ~UdpListener();
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Next datagram within the time-out, or nullopt.
    std::optional<Bytes> receive(std::chrono::milliseconds timeout);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A network namespace of its own, named after the process, with loopback up; the constructing
// thread (and the threads it starts) works inside it until destruction, which returns the thread
// to its namespace and deletes the new one.
class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;
    bool ok() const { return entered_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    int original_fd_ = -1;
    bool created_ = false;
    bool entered_ = false;
};

} // namespace spa_test
