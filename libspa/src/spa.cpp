// Single-packet authorization: context, message, gateway-side decryption and the carriers.

// The hardware random engine is reached through OpenSSL's ENGINE interface, which OpenSSL 3
// deprecates but still provides; nothing else in this file uses a deprecated call.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "spa.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#ifndef OPENSSL_NO_ENGINE
#include <openssl/engine.h>
#endif

struct spa_ctx {
    spa_log_cb log_cb;
    char* name;
    uint8_t access_service;
    uint8_t hybrid;
    char psk_name[SPA_PSK_NAME_SIZE];
    uint8_t key[SPA_KEY_SIZE];
    // Non-null only while it holds a functional reference (a successful ENGINE_init).
    ENGINE* engine;
    pthread_t thread;
    // Written by the thread that starts and stops knocking, read by the knock thread.
    uint8_t running;
    int dns_fd;
    int dtls_fd;
    int tcp_fd;
    uint8_t slots[3][SPA_MESSAGE_SIZE];
};

namespace {

// Hook run first by every knock thread; replaced by each spa_setup.
std::atomic<spa_thread_init_cb> s_udp_thread_init_cb{nullptr};

// Knock interval in milliseconds for the whole process: doubled after each pass up to 800
// and never set back, so only the first knock thread of a run starts fast.
std::atomic<unsigned> spa_udp_sleep{100};

constexpr unsigned kMaxUdpSleepMs = 800;
constexpr std::chrono::milliseconds kWaitStep{10};
constexpr unsigned kMaxWaitSteps = 100;
constexpr size_t kKnockThreadStack = 64 * 1024;
constexpr uint16_t kDnsKnockPort = 53;
constexpr uint16_t kDtlsKnockPort = 443;
constexpr int kTcpConnectTimeoutS = 5;
constexpr int kSlots = 3;

// Message layout.
constexpr size_t kVersionOff = 0;
constexpr size_t kNameOff = 1;
constexpr size_t kIvOff = 41;
constexpr size_t kIvSize = 12;
constexpr size_t kCipherOff = 53;
constexpr size_t kTagOff = 78;
constexpr size_t kTagSize = 16;
constexpr uint8_t kProtocolVersion = 1;
static_assert(kTagOff + kTagSize == SPA_MESSAGE_SIZE);
static_assert(kCipherOff + SPA_DATA_SIZE == kTagOff);

// Plaintext layout.
constexpr size_t kRandomSize = 16;
constexpr size_t kTimeOff = 16;
constexpr size_t kServiceOff = 24;

#if defined(SOCK_CLOEXEC)
constexpr int kSockCloexec = SOCK_CLOEXEC;
#else
constexpr int kSockCloexec = 0;
#endif
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// DNS knock: query id 0xFAFA, flags 0x0001, one question; four labels carrying the message in
// hexadecimal; type A, class IN.
constexpr uint8_t kDnsHeader[12] = {0xFA, 0xFA, 0x00, 0x01, 0x00, 0x01,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kDnsQuestionTail[4] = {0x00, 0x01, 0x00, 0x01};
constexpr size_t kDnsLabelOff[4] = {12, 76, 140, 204};
constexpr uint8_t kDnsLabelLen[4] = {63, 63, 63, 3};
constexpr size_t kDnsNameEndOff = 208;
constexpr size_t kDnsTailOff = 209;
constexpr size_t kHexDigits = 2 * SPA_MESSAGE_SIZE;

// DTLS 1.2 ClientHello; its last extension header announces the 94-byte message that follows.
// clang-format off
constexpr uint8_t dtls_hello_template[] = {
    0x16, 0xFE, 0xFD,                   // handshake record, DTLS 1.2
    0x00, 0x00,                         // epoch
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // sequence number
    0x01, 0x09,                         // record length 265
    0x01, 0x00, 0x00, 0xFD,             // ClientHello, length 253
    0x00, 0x00,                         // message sequence
    0x00, 0x00, 0x00,                   // fragment offset
    0x00, 0x00, 0xFD,                   // fragment length 253
    0xFE, 0xFD,                         // client version DTLS 1.2
    // random, the same in every knock
    0x5B, 0x1E, 0x93, 0xC4, 0x27, 0x8A, 0xF0, 0x61, 0x3D, 0xB2, 0x4E, 0x95, 0x0C, 0x7F, 0xE8, 0x16,
    0xA3, 0x59, 0xD4, 0x2B, 0x86, 0x71, 0xCE, 0x0F, 0x38, 0x9D, 0x64, 0xB7, 0x12, 0xE5, 0x4A, 0xC9,
    0x00,                               // session id length
    0x00,                               // cookie length
    0x00, 0x04,                         // cipher suites length
    0xC0, 0x30, 0x00, 0xFF,             // ECDHE-RSA-AES256-GCM-SHA384, EMPTY_RENEGOTIATION_INFO_SCSV
    0x01, 0x00,                         // one compression method: none
    0x00, 0xCF,                         // extensions length 207
    0x00, 0x0B, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02, // ec_point_formats
    0x00, 0x0A, 0x00, 0x34, 0x00, 0x32, // supported_groups, 25 groups:
    0x00, 0x0E, 0x00, 0x0D, 0x00, 0x19, 0x00, 0x0B, 0x00, 0x0C, 0x00, 0x18, 0x00, 0x09, 0x00, 0x0A,
    0x00, 0x16, 0x00, 0x17, 0x00, 0x08, 0x00, 0x06, 0x00, 0x07, 0x00, 0x14, 0x00, 0x15, 0x00, 0x04,
    0x00, 0x05, 0x00, 0x12, 0x00, 0x13, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x0F, 0x00, 0x10,
    0x00, 0x11,
    0x00, 0x23, 0x00, 0x00,             // session_ticket, empty
    0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, // signature_algorithms, 15 (hash, signature) pairs:
    0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02,
    0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03,
    0x00, 0x0F, 0x00, 0x01, 0x01,       // heartbeat, peer allowed to send
    0x00, 0x43, 0x00, 0x5E,             // extension 67, length 94
};
// clang-format on
static_assert(sizeof(dtls_hello_template) + SPA_MESSAGE_SIZE == SPA_DTLS_KNOCK_SIZE);

// TLS 1.2 ClientHello for the knock over TCP.
// clang-format off
constexpr uint8_t tls_hello_template[] = {
    0x16, 0x03, 0x01,                   // handshake record, TLS 1.0 record version
    0x01, 0x09,                         // record length 265
    0x01, 0x00, 0x01, 0x05,             // ClientHello, length 261
    0x03, 0x03,                         // client version TLS 1.2
    // random, the same in every knock
    0xA7, 0x3C, 0x58, 0xE1, 0x0B, 0x96, 0x2F, 0xD4, 0x71, 0x8E, 0x45, 0xBA, 0x13, 0x6C, 0xF9, 0x20,
    0x87, 0x5D, 0xC2, 0x3E, 0x94, 0x0A, 0x6B, 0xD8, 0x31, 0xEF, 0x52, 0x7C, 0xA9, 0x04, 0xB6, 0x1D,
    0x00,                               // session id length
    0x00, 0x04,                         // cipher suites length
    0xC0, 0x30, 0x00, 0xFF,             // the same two suites
    0x01, 0x00,                         // one compression method: none
    0x00, 0xD8,                         // extensions length 216
    0x00, 0x00, 0x00, 0x1D, 0x00, 0x1B, 0x00, 0x00, 0x18, // server_name: list 27, host_name, 24:
    'w', 'w', 'w', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '-',
    'g', 'a', 't', 'e', 'w', 'a', 'y', '.', 't', 'e', 's', 't',
    0x00, 0x0B, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02, // ec_point_formats
    0x00, 0x0A, 0x00, 0x1C, 0x00, 0x1A, // supported_groups, 13 groups:
    0x00, 0x17, 0x00, 0x19, 0x00, 0x1C, 0x00, 0x1B, 0x00, 0x18, 0x00, 0x1A, 0x00, 0x16, 0x00, 0x0E,
    0x00, 0x0D, 0x00, 0x0B, 0x00, 0x0C, 0x00, 0x09, 0x00, 0x0A,
    0x00, 0x23, 0x00, 0x00,             // session_ticket, empty
    0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, // signature_algorithms, 15 (hash, signature) pairs:
    0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02,
    0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03,
    0x00, 0x0F, 0x00, 0x01, 0x01,       // heartbeat, peer allowed to send
    0x00, 0x43, 0x00, 0x5E,             // extension 67, length 94
};
// clang-format on
static_assert(sizeof(tls_hello_template) + SPA_MESSAGE_SIZE == SPA_TLS_KNOCK_SIZE);

// --- Small owners ----------------------------------------------------------------------------

// A failed allocation ends the process, as everywhere in the system.
void* xmalloc(size_t size) noexcept {
    void* p = std::malloc(size);
    if (p == nullptr) {
        std::abort();
    }
    return p;
}

char* xstrdup(const char* text) noexcept {
    size_t n = std::strlen(text) + 1;
    auto* p = static_cast<char*>(xmalloc(n));
    std::memcpy(p, text, n);
    return p;
}

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using MallocBuf = std::unique_ptr<uint8_t, FreeDeleter>;

// For buffers that held plaintext.
struct CleanseDeleter {
    size_t size;
    void operator()(uint8_t* p) const noexcept {
        OPENSSL_cleanse(p, size);
        std::free(p);
    }
};
using SecretBuf = std::unique_ptr<uint8_t, CleanseDeleter>;

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

std::atomic_ref<uint8_t> running_of(spa_ctx* ctx) {
    return std::atomic_ref<uint8_t>(ctx->running);
}

// --- Helpers ---------------------------------------------------------------------------------

const char* name_of(const spa_ctx* ctx) {
    return ctx != nullptr ? ctx->name : "";
}

// strerror_r comes in an XSI (int) and a GNU (char*) flavour; accept either.
[[maybe_unused]] const char* strerror_result(int, const char* buf) {
    return buf;
}
[[maybe_unused]] const char* strerror_result(const char* result, const char*) {
    return result;
}

struct ErrnoText {
    char buf[128];
    const char* text;
    explicit ErrnoText(int err) {
        buf[0] = '\0';
        text = strerror_result(strerror_r(err, buf, sizeof(buf)), buf);
    }
};

// OpenSSL's text for the oldest queued error; the queue is emptied so nothing stale is left.
struct OpensslErrorText {
    char buf[256];
    OpensslErrorText() {
        ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
        ERR_clear_error();
    }
};

void hex_encode(const uint8_t* bytes, size_t n, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * n] = '\0';
}

// The key's digit rule: the low four bits, plus 9 for codes from 64 on, so "0"-"9", "a"-"f"
// and "A"-"F" give 0 to 15. It does not reject other characters.
uint8_t hex_digit_value(char c) {
    auto u = static_cast<unsigned char>(c);
    return static_cast<uint8_t>((u & 0x0F) + (u >= 64 ? 9 : 0));
}

void hex_decode_unchecked(const char* hex, size_t n_bytes, uint8_t* out) {
    for (size_t i = 0; i < n_bytes; ++i) {
        out[i] = static_cast<uint8_t>((hex_digit_value(hex[2 * i]) << 4) +
                                      hex_digit_value(hex[2 * i + 1]));
    }
}

// A key text is 64 characters; each decodes by the digit rule, whatever it is, as the gateway
// decodes it: refusing other characters could only break a working pair.
bool is_key_text(const char* hex) {
    return hex != nullptr && std::strlen(hex) == 2 * SPA_KEY_SIZE;
}

void ctx_free(spa_ctx* ctx) noexcept {
    if (ctx->name != nullptr) {
        OPENSSL_cleanse(ctx->name, std::strlen(ctx->name));
        std::free(ctx->name);
    }
    OPENSSL_cleanse(ctx, sizeof(*ctx));
    std::free(ctx);
}

struct CtxDeleter {
    void operator()(spa_ctx* ctx) const noexcept { ctx_free(ctx); }
};
using CtxPtr = std::unique_ptr<spa_ctx, CtxDeleter>;

// Makes the RDRAND engine the process's default random source where it exists. Where it does
// not (other processors, or an OpenSSL without it) the default source stays and nothing is
// logged; the probe leaves no error behind on OpenSSL's queue.
void spa_engine_setup(spa_ctx* ctx) noexcept {
#ifndef OPENSSL_NO_ENGINE
    ERR_set_mark();
    // ENGINE_load_rdrand(), which builds without the 1.1.0 compatibility macros have not.
    OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_RDRAND, nullptr);
    ENGINE* engine = ENGINE_by_id("rdrand");
    ERR_pop_to_mark();
    if (engine == nullptr) {
        return;
    }
    spa_log(ctx, 3,
            "OpenSSL will use randomness engine specifically for Intel® Data Protection "
            "Technology with Secure Key");
    if (ENGINE_init(engine) != 1) {
        OpensslErrorText err;
        spa_log(ctx, 1,
                "Usage of the randomness engine specifically for Intel® Data Protection "
                "Technology with Secure Key failed: %s",
                err.buf);
        // Only the structural reference from ENGINE_by_id is held; ENGINE_finish would
        // release one more than was taken.
        ENGINE_free(engine);
        return;
    }
    ctx->engine = engine;
    if (ENGINE_set_default(engine, ENGINE_METHOD_RAND) != 1) {
        OpensslErrorText err;
        spa_log(ctx, 1,
                "Usage of the randomness engine specifically for Intel® Data Protection "
                "Technology with Secure Key failed: %s",
                err.buf);
    }
#else
    (void)ctx;
#endif
}

void spa_engine_release(spa_ctx* ctx) noexcept {
#ifndef OPENSSL_NO_ENGINE
    if (ctx->engine != nullptr) {
        ENGINE_finish(ctx->engine);
        ENGINE_free(ctx->engine);
        ctx->engine = nullptr;
    }
#else
    (void)ctx;
#endif
}

bool valid_slot(int slot) {
    return slot >= 0 && slot < kSlots;
}

// A new plaintext: 16 random bytes, the calendar time big-endian, the access-service byte.
uint8_t* spa_init_data(spa_ctx* ctx) noexcept {
    SecretBuf data(static_cast<uint8_t*>(xmalloc(SPA_DATA_SIZE)), CleanseDeleter{SPA_DATA_SIZE});
    spa_log(ctx, 3,
            "[%s] spa_init_data(): Generating the random data which are used to avoid replay "
            "attacks",
            ctx->name);
    if (RAND_bytes(data.get(), kRandomSize) != 1) {
        OpensslErrorText err;
        spa_log(ctx, 0, "[%s] spa_init_data(): Failed to generate the random data: %s", ctx->name,
                err.buf);
        return nullptr;
    }
    spa_log(ctx, 3, "[%s] spa_set_data(): Setting the current calendar time", ctx->name);
    time_t now = std::time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        spa_log(ctx, 0, "[%s] spa_init_data(): Failed to get current calendar time", ctx->name);
        return nullptr;
    }
    auto seconds = static_cast<uint64_t>(now);
    for (int i = 0; i < 8; ++i) {
        data.get()[kTimeOff + i] = static_cast<uint8_t>(seconds >> (56 - 8 * i));
    }
    data.get()[kServiceOff] = ctx->access_service;
    spa_log(ctx, 3, "[%s] spa_init_data(): Setting the service to access: %#.2hhx", ctx->name,
            ctx->access_service);
    char hex[2 * SPA_DATA_SIZE + 1];
    hex_encode(data.get(), SPA_DATA_SIZE, hex);
    spa_log(ctx, 3, "[%s] spa_init_data(): Plain-text of spa_data: %s", ctx->name, hex);
    return data.release();
}

bool parse_ip(const char* ip_text, uint16_t port, sockaddr_storage& out, socklen_t& out_len) {
    std::memset(&out, 0, sizeof(out));
    if (ip_text == nullptr) {
        return false;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, ip_text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        out_len = sizeof(sockaddr_in6);
        return true;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, ip_text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        out_len = sizeof(sockaddr_in);
        return true;
    }
    return false;
}

void set_port(sockaddr_storage& addr, uint16_t port) {
    if (addr.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
    }
}

bool set_socket_nonblocking(const spa_ctx* ctx, int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        spa_log(ctx, 0, "[%s] set_socket_blocking(): Failed to get socket's flags", ctx->name);
        return false;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        spa_log(ctx, 0, "[%s] set_socket_blocking(): Failed to set socket in blocking mode",
                ctx->name);
        return false;
    }
    return true;
}

void log_errno(const spa_ctx* ctx, const char* what, int err) {
    ErrnoText text(err);
    spa_log(ctx, 0, "[%s] %s: %s", ctx->name, what, text.text);
}

// A non-blocking datagram socket connected to the destination, or -1.
int spa_udp_fd(const spa_ctx* ctx, const sockaddr* address, socklen_t address_len) noexcept {
    UniqueFd fd(::socket(address->sa_family, SOCK_DGRAM | kSockCloexec, 0));
    if (fd.get() < 0) {
        log_errno(ctx, "Failed to create SPA-UDP socket", errno);
        return -1;
    }
    if (!set_socket_nonblocking(ctx, fd.get())) {
        return -1;
    }
    if (::connect(fd.get(), address, address_len) < 0) {
        log_errno(ctx, "Failed to connect SPA-UDP socket", errno);
        return -1;
    }
    return fd.release();
}

// A connected, non-blocking stream socket, or -1. The send time-out also bounds the
// blocking connect.
int spa_tcp_fd(const spa_ctx* ctx, const sockaddr* address, socklen_t address_len) noexcept {
    UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | kSockCloexec, 0));
    if (fd.get() < 0) {
        log_errno(ctx, "Failed to create SPA-TCP socket", errno);
        return -1;
    }
    timeval timeout{kTcpConnectTimeoutS, 0};
    if (setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) < 0) {
        log_errno(ctx, "Failed to set timeout on SPA-TCP socket", errno);
        return -1;
    }
    if (::connect(fd.get(), address, address_len) < 0) {
        int err = errno;
        // A connect cut short by the send time-out is reported as still in progress.
        log_errno(ctx,
                  err == EINPROGRESS ? "Timeout when connecting SPA-TCP socket"
                                     : "Failed to connect SPA-TCP socket",
                  err);
        return -1;
    }
    if (!set_socket_nonblocking(ctx, fd.get())) {
        return -1;
    }
    timeval none{0, 0};
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    return fd.release();
}

void close_udp_fds(spa_ctx* ctx) {
    if (ctx->dns_fd >= 0) {
        ::close(ctx->dns_fd);
    }
    if (ctx->dtls_fd >= 0) {
        ::close(ctx->dtls_fd);
    }
    ctx->dns_fd = -1;
    ctx->dtls_fd = -1;
}

void log_write_result(const spa_ctx* ctx, const char* function, ssize_t result) {
    spa_log(ctx, 3, "[%s] %s(): spa_write() returned %d", ctx->name, function,
            static_cast<int>(result));
}

void spa_udp_thread(spa_ctx* ctx) noexcept {
    if (spa_thread_init_cb cb = s_udp_thread_init_cb.load()) {
        cb(ctx);
    }
    spa_log(ctx, 2, "[%s] Sending SPA-DNS/DTLS packets", ctx->name);
    auto running = running_of(ctx);
    while (running.load()) {
        MallocBuf dns(spa_over_dns_encapsulate(ctx));
        if (!dns) {
            break;
        }
        spa_log(ctx, 3, "[%s] spa_udp_thread(): Sending SPA data encapsulated in a DNS query",
                ctx->name);
        log_write_result(ctx, "spa_udp_thread",
                         ::send(ctx->dns_fd, dns.get(), SPA_DNS_KNOCK_SIZE, 0));
        dns.reset();

        if (ctx->dtls_fd != -1) {
            if (const uint8_t* message = spa_psk_message(ctx, 1)) {
                uint8_t knock[SPA_DTLS_KNOCK_SIZE];
                std::memcpy(knock, dtls_hello_template, sizeof(dtls_hello_template));
                std::memcpy(knock + sizeof(dtls_hello_template), message, SPA_MESSAGE_SIZE);
                spa_log(ctx, 3,
                        "[%s] spa_udp_thread(): Sending SPA data encapsulated in a DTLS "
                        "ClientHello",
                        ctx->name);
                log_write_result(ctx, "spa_udp_thread",
                                 ::send(ctx->dtls_fd, knock, sizeof(knock), 0));
            }
        }

        // The time waited is read from the clock: on a loaded machine every 10 ms sleep runs
        // late, and counting steps would stretch the interval by all of those delays.
        const auto interval = std::chrono::milliseconds(spa_udp_sleep.load());
        const auto wait_start = std::chrono::steady_clock::now();
        for (unsigned step = 0; step < kMaxWaitSteps && running.load(); ++step) {
            const auto waited = std::chrono::steady_clock::now() - wait_start;
            if (waited >= interval) {
                break;
            }
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(kWaitStep, interval - waited));
        }
        // A doubling lost to another knock thread doing the same does no harm.
        unsigned current = spa_udp_sleep.load();
        spa_udp_sleep.store(current * 2 < kMaxUdpSleepMs ? current * 2 : kMaxUdpSleepMs);
    }
    spa_log(ctx, 2, "[%s] Stopped sending SPA-DNS/DTLS packets", ctx->name);
}

void* spa_udp_thread_main(void* arg) noexcept {
    spa_udp_thread(static_cast<spa_ctx*>(arg));
    return nullptr;
}

// The rest of a DNS knock from an offset on, as the text that a fault's log line quotes; the
// copy ends with the packet.
struct PacketTail {
    char text[SPA_DNS_KNOCK_SIZE + 1];
    PacketTail(const uint8_t* packet, size_t offset) {
        size_t n = SPA_DNS_KNOCK_SIZE - offset;
        std::memcpy(text, packet + offset, n);
        text[n] = '\0';
    }
};

} // namespace

// --- Context ---------------------------------------------------------------------------------

extern "C" spa_ctx* spa_setup(bool full_setup, spa_thread_init_cb thread_init_cb, spa_log_cb log_cb,
                              const char* name, uint8_t access_service, const char* mode,
                              const char* psk_name, const char* key_hex) noexcept {
    s_udp_thread_init_cb.store(thread_init_cb);

    CtxPtr ctx(static_cast<spa_ctx*>(std::calloc(1, sizeof(spa_ctx))));
    if (!ctx) {
        std::abort();
    }
    ctx->log_cb = log_cb;
    ctx->name = xstrdup(name != nullptr ? name : "");
    ctx->dns_fd = -1;
    ctx->dtls_fd = -1;
    ctx->tcp_fd = -1;
    if (!full_setup) {
        return ctx.release();
    }

    const char* n = ctx->name;
    if (access_service < 1 || access_service > 4) {
        spa_log(ctx.get(), 0, "[%s] spa_setup(): Unsupported access service %hhu", n,
                access_service);
        return nullptr;
    }
    if (mode == nullptr || *mode == '\0') {
        spa_log(ctx.get(), 0, "[%s] spa_setup(): L4 protocol is empty", n);
        return nullptr;
    }
    if (std::strcmp(mode, "tcp") != 0 && std::strcmp(mode, "udp-tcp") != 0) {
        spa_log(ctx.get(), 0, "[%s] spa_setup(): Unsupported L4 protocol: %s", n, mode);
        return nullptr;
    }
    ctx->access_service = access_service;
    ctx->hybrid = spa_is_hybrid_mode(mode) ? 1 : 0;
    if (psk_name == nullptr || *psk_name == '\0' || std::strlen(psk_name) >= SPA_PSK_NAME_SIZE) {
        spa_log(ctx.get(), 0, "[%s] spa_setup(): psk's name is empty", n);
        return nullptr;
    }
    std::memcpy(ctx->psk_name, psk_name, std::strlen(psk_name));
    if (!is_key_text(key_hex)) {
        spa_log(ctx.get(), 0, "[%s] spa_setup(): aes256_key_hexstr is empty", n);
        return nullptr;
    }
    hex_decode_unchecked(key_hex, SPA_KEY_SIZE, ctx->key);
    spa_engine_setup(ctx.get());
    return ctx.release();
}

extern "C" void spa_destroy_ctx(spa_ctx* ctx) noexcept {
    if (ctx == nullptr) {
        return;
    }
    spa_udp_stop(ctx);
    spa_engine_release(ctx);
    ctx_free(ctx);
}

extern "C" bool spa_is_hybrid(const spa_ctx* ctx) noexcept {
    return ctx != nullptr && ctx->hybrid != 0;
}

extern "C" bool spa_is_hybrid_mode(const char* mode) noexcept {
    return mode != nullptr && std::strcmp(mode, "udp-tcp") == 0;
}

extern "C" void spa_log(const spa_ctx* ctx, int level, const char* format, ...) noexcept {
    if (ctx == nullptr || ctx->log_cb == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    ctx->log_cb(level, format, args);
    va_end(args);
}

// --- Message ---------------------------------------------------------------------------------

extern "C" const uint8_t* spa_psk_message(spa_ctx* ctx, int slot) noexcept {
    if (ctx == nullptr) {
        return nullptr;
    }
    if (!valid_slot(slot)) {
        spa_log(ctx, 0, "[%s] spa_psk_message(): Invalid message slot %d", ctx->name, slot);
        return nullptr;
    }
    uint8_t* data = spa_init_data(ctx);
    if (data == nullptr) {
        return nullptr;
    }
    return spa_encrypt(ctx, data, slot);
}

extern "C" const uint8_t* spa_encrypt(spa_ctx* ctx, uint8_t* data, int slot) noexcept {
    SecretBuf plain(data, CleanseDeleter{SPA_DATA_SIZE});
    if (ctx == nullptr || !plain) {
        return nullptr;
    }
    if (!valid_slot(slot)) {
        spa_log(ctx, 0, "[%s] spa_encrypt(): Invalid message slot %d", ctx->name, slot);
        return nullptr;
    }
    uint8_t* m = ctx->slots[slot];
    m[kVersionOff] = kProtocolVersion;
    spa_log(ctx, 3, "[%s] spa_encrypt(): Setting the protocol's version: %#.2hhx", ctx->name,
            kProtocolVersion);
    // psk_name is NUL-padded to its full 40 bytes.
    std::memcpy(m + kNameOff, ctx->psk_name, SPA_PSK_NAME_SIZE);
    spa_log(ctx, 3, "[%s] spa_encrypt(): Setting the psk's name: \"%s\"", ctx->name, ctx->psk_name);
    spa_log(ctx, 3, "[%s] spa_encrypt(): Generating the random 96-bit IV", ctx->name);
    if (RAND_bytes(m + kIvOff, kIvSize) != 1) {
        OpensslErrorText err;
        spa_log(ctx, 0, "[%s] spa_encrypt(): Failed to generate the IV: %s", ctx->name, err.buf);
        return nullptr;
    }
    CipherCtx cipher(EVP_CIPHER_CTX_new());
    if (!cipher) {
        spa_log(ctx, 0, "[%s] spa_encrypt(): Failed to create cipher context", ctx->name);
        return nullptr;
    }
    spa_log(ctx, 3,
            "[%s] spa_encrypt(): Initializing the encryption operation: AES256-GCM => Cipher: "
            "AES-CTR",
            ctx->name);
    if (EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, ctx->key, m + kIvOff) != 1) {
        OpensslErrorText err;
        spa_log(ctx, 0, "[%s] spa_encrypt(): Failed to initialize the encryption operation: %s",
                ctx->name, err.buf);
        return nullptr;
    }
    spa_log(ctx, 3,
            "[%s] spa_encrypt(): Encrypting the data to get the cipher-text and generating the "
            "authentication code (tag)",
            ctx->name);
    int len = 0;
    int final_len = 0;
    bool ok =
        EVP_EncryptUpdate(cipher.get(), nullptr, &len, m + kVersionOff, 1) == 1 &&
        EVP_EncryptUpdate(cipher.get(), nullptr, &len, m + kNameOff, SPA_PSK_NAME_SIZE) == 1 &&
        EVP_EncryptUpdate(cipher.get(), nullptr, &len, m + kIvOff, kIvSize) == 1 &&
        EVP_EncryptUpdate(cipher.get(), m + kCipherOff, &len, plain.get(), SPA_DATA_SIZE) == 1 &&
        len == SPA_DATA_SIZE &&
        EVP_EncryptFinal_ex(cipher.get(), m + kCipherOff + len, &final_len) == 1 &&
        final_len == 0 &&
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, m + kTagOff) == 1;
    if (!ok) {
        ERR_clear_error();
        spa_log(ctx, 0, "[%s] spa_encrypt(): Failed to encrypt the data", ctx->name);
        return nullptr;
    }
    char hex[2 * SPA_DATA_SIZE + 1];
    hex_encode(m + kCipherOff, SPA_DATA_SIZE, hex);
    spa_log(ctx, 3, "[%s] spa_encrypt(): Cipher-text of spa_data: %s", ctx->name, hex);
    return m;
}

// --- Gateway side ----------------------------------------------------------------------------

extern "C" uint8_t* spa_decrypt(const spa_ctx* ctx, const uint8_t* key,
                                const uint8_t* message) noexcept {
    if (key == nullptr || message == nullptr) {
        return nullptr;
    }
    const char* n = name_of(ctx);
    char hex[2 * SPA_DATA_SIZE + 1];
    hex_encode(message + kCipherOff, SPA_DATA_SIZE, hex);
    spa_log(ctx, 3, "[%s] spa_decrypt(): Cipher-text of spa_data: %s", n, hex);
    CipherCtx cipher(EVP_CIPHER_CTX_new());
    if (!cipher) {
        spa_log(ctx, 0, "[%s] spa_decrypt(): Failed to create cipher context", n);
        return nullptr;
    }
    spa_log(ctx, 3,
            "[%s] spa_decrypt(): Initializing the decryption operation: AES256-GCM => Cipher: "
            "AES-CTR",
            n);
    if (EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key, message + kIvOff) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    spa_log(ctx, 3,
            "[%s] spa_decrypt(): Decrypting the data and validating the authentication code (tag)",
            n);
    SecretBuf plain(static_cast<uint8_t*>(xmalloc(SPA_DATA_SIZE)), CleanseDeleter{SPA_DATA_SIZE});
    uint8_t tag[kTagSize];
    std::memcpy(tag, message + kTagOff, kTagSize);
    uint8_t tail[16];
    int len = 0;
    int final_len = 0;
    bool ok = EVP_DecryptUpdate(cipher.get(), nullptr, &len, message + kVersionOff, 1) == 1 &&
              EVP_DecryptUpdate(cipher.get(), nullptr, &len, message + kNameOff,
                                SPA_PSK_NAME_SIZE) == 1 &&
              EVP_DecryptUpdate(cipher.get(), nullptr, &len, message + kIvOff, kIvSize) == 1 &&
              EVP_DecryptUpdate(cipher.get(), plain.get(), &len, message + kCipherOff,
                                SPA_DATA_SIZE) == 1 &&
              len == SPA_DATA_SIZE &&
              EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(cipher.get(), tail, &final_len) == 1;
    if (!ok) {
        ERR_clear_error();
        spa_log(ctx, 0, "[%s] spa_decrypt(): Failed to decrypt/authenticate the data", n);
        return nullptr;
    }
    hex_encode(plain.get(), SPA_DATA_SIZE, hex);
    spa_log(ctx, 3, "[%s] spa_decrypt(): Plain-text of spa_data: %s", n, hex);
    return plain.release();
}

extern "C" size_t spa_message_size(void) noexcept {
    return SPA_MESSAGE_SIZE;
}

extern "C" bool spa_protocol_version(const uint8_t* message) noexcept {
    return message != nullptr && message[kVersionOff] == kProtocolVersion;
}

extern "C" const char* spa_psk_name(const uint8_t* message) noexcept {
    if (message == nullptr || std::memchr(message + kNameOff, 0, SPA_PSK_NAME_SIZE) == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<const char*>(message + kNameOff);
}

extern "C" char* spa_tag_to_hexstr(const uint8_t* message) noexcept {
    if (message == nullptr) {
        return nullptr;
    }
    auto* text = static_cast<char*>(xmalloc(2 * kTagSize + 1));
    hex_encode(message + kTagOff, kTagSize, text);
    return text;
}

extern "C" uint64_t spa_data_timestamp(const uint8_t* data) noexcept {
    uint64_t stored = 0;
    if (data != nullptr) {
        std::memcpy(&stored, data + kTimeOff, sizeof(stored));
    }
    return stored;
}

extern "C" uint8_t spa_data_access_service(const uint8_t* data) noexcept {
    return data != nullptr ? data[kServiceOff] : 0;
}

extern "C" bool spa_aes256_hexstr_to_bytearray(const char* hex, uint8_t* out) noexcept {
    if (out == nullptr || !is_key_text(hex)) {
        return false;
    }
    hex_decode_unchecked(hex, SPA_KEY_SIZE, out);
    return true;
}

// --- Delivery --------------------------------------------------------------------------------

extern "C" int spa_ssl_ex_data_index(void) noexcept {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

extern "C" int spa_ext_add_cb(SSL* ssl, unsigned int ext_type, const unsigned char** out,
                              size_t* out_len, int* alert, void* /*arg*/) noexcept {
    if (ssl == nullptr || ext_type != SPA_TLS_EXTENSION_TYPE) {
        return 0;
    }
    int index = spa_ssl_ex_data_index();
    if (index < 0) {
        return 0;
    }
    auto* ctx = static_cast<spa_ctx*>(SSL_get_ex_data(ssl, index));
    if (ctx == nullptr) {
        return 0;
    }
    spa_log(ctx, 3, "[%s] spa_ext_add_cb()", ctx->name);
    const uint8_t* message = spa_psk_message(ctx, 2);
    if (message == nullptr) {
        *alert = SSL_AD_HANDSHAKE_FAILURE;
        return -1;
    }
    *out = message;
    *out_len = SPA_MESSAGE_SIZE;
    return 1;
}

extern "C" bool spa_udp_start(spa_ctx* ctx, const char* ip_text, bool dns_only) noexcept {
    if (ctx == nullptr) {
        return false;
    }
    auto running = running_of(ctx);
    if (running.load()) {
        // A second thread would leave the first one and its sockets unreachable.
        spa_log(ctx, 0, "[%s] spa_udp_start(): SPA-UDP thread already running", ctx->name);
        return false;
    }
    sockaddr_storage addr;
    socklen_t addr_len = 0;
    if (!parse_ip(ip_text, kDnsKnockPort, addr, addr_len)) {
        spa_log(ctx, 0, "[%s] spa_udp_start(): inet_pton() failed for IP: %s", ctx->name,
                ip_text != nullptr ? ip_text : "");
        return false;
    }
    UniqueFd dns_fd(spa_udp_fd(ctx, reinterpret_cast<sockaddr*>(&addr), addr_len));
    if (dns_fd.get() < 0) {
        return false;
    }
    UniqueFd dtls_fd;
    if (!dns_only) {
        set_port(addr, kDtlsKnockPort);
        dtls_fd.reset(spa_udp_fd(ctx, reinterpret_cast<sockaddr*>(&addr), addr_len));
        if (dtls_fd.get() < 0) {
            return false;
        }
    }
    ctx->dns_fd = dns_fd.release();
    ctx->dtls_fd = dtls_fd.release();

    running.store(1);
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, kKnockThreadStack);
        if (rc == 0) {
            rc = pthread_create(&ctx->thread, &attr, spa_udp_thread_main, ctx);
        }
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        ErrnoText text(rc);
        spa_log(ctx, 0, "[%s] spa_udp_start(): Failed to create the SPA-UDP thread: %s", ctx->name,
                text.text);
        close_udp_fds(ctx);
        running.store(0);
        return false;
    }
    return true;
}

extern "C" void spa_udp_stop(spa_ctx* ctx) noexcept {
    if (ctx == nullptr) {
        return;
    }
    auto running = running_of(ctx);
    if (!running.load()) {
        return;
    }
    spa_log(ctx, 3, "[%s] spa_udp_stop()", ctx->name);
    running.store(0);
    pthread_join(ctx->thread, nullptr);
    close_udp_fds(ctx);
}

extern "C" uint8_t* spa_over_dns_encapsulate(spa_ctx* ctx) noexcept {
    const uint8_t* message = spa_psk_message(ctx, 0);
    if (message == nullptr) {
        return nullptr;
    }
    char hex[kHexDigits + 1];
    hex_encode(message, SPA_MESSAGE_SIZE, hex);
    auto* packet = static_cast<uint8_t*>(xmalloc(SPA_DNS_KNOCK_SIZE));
    std::memcpy(packet, kDnsHeader, sizeof(kDnsHeader));
    size_t digit = 0;
    for (int label = 0; label < 4; ++label) {
        size_t off = kDnsLabelOff[label];
        size_t digits = kDnsLabelLen[label] - 1u;
        packet[off] = kDnsLabelLen[label];
        packet[off + 1] = 'x';
        std::memcpy(packet + off + 2, hex + digit, digits);
        digit += digits;
    }
    packet[kDnsNameEndOff] = 0;
    std::memcpy(packet + kDnsTailOff, kDnsQuestionTail, sizeof(kDnsQuestionTail));
    return packet;
}

extern "C" int spa_over_dns_decapsulate(const spa_ctx* ctx, const uint8_t* packet, size_t len,
                                        uint8_t** out) noexcept {
    if (out != nullptr) {
        *out = nullptr;
    }
    const char* n = name_of(ctx);
    if (packet == nullptr || len != SPA_DNS_KNOCK_SIZE ||
        std::memcmp(packet, kDnsHeader, sizeof(kDnsHeader)) != 0 ||
        std::memcmp(packet + kDnsTailOff, kDnsQuestionTail, sizeof(kDnsQuestionTail)) != 0) {
        spa_log(ctx, 3, "[%s] spa_over_dns_decapsulate(): Non SPA-DNS packet", n);
        return 0;
    }
    for (int label = 0; label < 4; ++label) {
        size_t off = kDnsLabelOff[label];
        if (packet[off] != kDnsLabelLen[label]) {
            PacketTail tail(packet, off);
            spa_log(ctx, 0,
                    "[%s] spa_over_dns_decapsulate(): Invalid SPA-DNS message: Label's %d size is "
                    "not as expected: %s",
                    n, label + 1, tail.text);
            return -1;
        }
        if (packet[off + 1] != 'x') {
            PacketTail tail(packet, off);
            spa_log(ctx, 0,
                    "[%s] spa_over_dns_decapsulate(): Invalid SPA-DNS message: Label %d does not "
                    "start with the character 'x': %s",
                    n, label + 1, tail.text);
            return -1;
        }
    }
    if (packet[kDnsNameEndOff] != 0) {
        PacketTail tail(packet, kDnsNameEndOff);
        spa_log(ctx, 0,
                "[%s] spa_over_dns_decapsulate(): Invalid SPA-DNS message: Label 5 is not a "
                "terminating label: %s",
                n, tail.text);
        return -1;
    }
    char hex[kHexDigits + 1];
    size_t digit = 0;
    for (int label = 0; label < 4; ++label) {
        size_t digits = kDnsLabelLen[label] - 1u;
        std::memcpy(hex + digit, packet + kDnsLabelOff[label] + 2, digits);
        digit += digits;
    }
    hex[kHexDigits] = '\0';
    spa_log(ctx, 3, "[%s] spa_over_dns_decapsulate(): hexadecimal SPA-UDP string received: %s", n,
            hex);
    if (out != nullptr) {
        auto* message = static_cast<uint8_t*>(xmalloc(SPA_MESSAGE_SIZE));
        hex_decode_unchecked(hex, SPA_MESSAGE_SIZE, message);
        *out = message;
    }
    return 1;
}

extern "C" uint8_t* spa_over_tls_encapsulate(spa_ctx* ctx) noexcept {
    const uint8_t* message = spa_psk_message(ctx, 2);
    if (message == nullptr) {
        return nullptr;
    }
    auto* knock = static_cast<uint8_t*>(xmalloc(SPA_TLS_KNOCK_SIZE));
    std::memcpy(knock, tls_hello_template, sizeof(tls_hello_template));
    std::memcpy(knock + sizeof(tls_hello_template), message, SPA_MESSAGE_SIZE);
    return knock;
}

extern "C" size_t spa_over_tls_message_size(void) noexcept {
    return SPA_TLS_KNOCK_SIZE;
}

extern "C" bool spa_tcp(spa_ctx* ctx, const char* ip_text, uint16_t port) noexcept {
    if (ctx == nullptr) {
        return false;
    }
    sockaddr_storage addr;
    socklen_t addr_len = 0;
    if (!parse_ip(ip_text, port, addr, addr_len)) {
        spa_log(ctx, 0, "[%s] spa_tcp(): inet_pton() failed for IP: %s", ctx->name,
                ip_text != nullptr ? ip_text : "");
        return false;
    }
    UniqueFd fd(spa_tcp_fd(ctx, reinterpret_cast<sockaddr*>(&addr), addr_len));
    if (fd.get() < 0) {
        return false;
    }
    MallocBuf knock(spa_over_tls_encapsulate(ctx));
    if (!knock) {
        return false;
    }
    spa_log(ctx, 3, "[%s] spa_tcp(): Sending SPA data encapsulated in a TLS ClientHello",
            ctx->name);
    ssize_t written = ::send(fd.get(), knock.get(), SPA_TLS_KNOCK_SIZE, kSendFlags);
    log_write_result(ctx, "spa_tcp", written);
    // A knock that did not leave whole is a failed knock; the socket goes with it.
    if (written != static_cast<ssize_t>(SPA_TLS_KNOCK_SIZE)) {
        return false;
    }
    ctx->tcp_fd = fd.release();
    return true;
}

extern "C" int spa_get_tls_fd(const spa_ctx* ctx) noexcept {
    return ctx != nullptr ? ctx->tcp_fd : -1;
}
