// Single-packet authorization, the carriers: TLS extension 67, the knock thread with its DNS and
// DTLS knocks over UDP, the TLS knock over TCP, and the reading of a DNS knock.

#include "spa-internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

using namespace spa_internal;

namespace {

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

// A knock over DTLS or TLS: the ClientHello, whose last extension carries the message.
template <size_t N>
void put_hello_knock(uint8_t* knock, const uint8_t (&hello)[N], const uint8_t* message) {
    std::memcpy(knock, hello, N);
    std::memcpy(knock + N, message, SPA_MESSAGE_SIZE);
}

// --- Small owners ----------------------------------------------------------------------------

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using MallocBuf = std::unique_ptr<uint8_t, FreeDeleter>;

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

// --- Helpers ---------------------------------------------------------------------------------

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

// The gateway's address as a knock reaches it (ip_text with this port) and the first socket to
// it, opened by open_fd; function names the caller in the line of an address that does not
// parse. The socket, or -1 (logged).
int open_knock_socket(const spa_ctx* ctx, const char* function, const char* ip_text, uint16_t port,
                      int (*open_fd)(const spa_ctx*, const sockaddr*, socklen_t) noexcept,
                      sockaddr_storage& addr, socklen_t& addr_len) {
    if (!parse_ip(ip_text, port, addr, addr_len)) {
        spa_log(ctx, 0, "[%s] %s(): inet_pton() failed for IP: %s", ctx->name, function,
                ip_text != nullptr ? ip_text : "");
        return -1;
    }
    return open_fd(ctx, reinterpret_cast<sockaddr*>(&addr), addr_len);
}

void log_write_result(const spa_ctx* ctx, const char* function, ssize_t result) {
    spa_log(ctx, 3, "[%s] %s(): spa_write() returned %d", ctx->name, function,
            static_cast<int>(result));
}

// Sends one knock on its socket, with the line before (what carries it) and the result after;
// function names the caller in both lines. The bytes sent, or -1.
ssize_t send_knock(const spa_ctx* ctx, const char* function, const char* carrier, int fd,
                   const uint8_t* knock, size_t len, int flags) {
    spa_log(ctx, 3, "[%s] %s(): Sending SPA data encapsulated in a %s", ctx->name, function,
            carrier);
    ssize_t written = ::send(fd, knock, len, flags);
    log_write_result(ctx, function, written);
    return written;
}

void spa_udp_thread(spa_ctx* ctx) noexcept {
    if (spa_thread_init_cb cb = knock_thread_init.load()) {
        cb(ctx);
    }
    spa_log(ctx, 2, "[%s] Sending SPA-DNS/DTLS packets", ctx->name);
    auto running = knock_running(ctx);
    while (running.load()) {
        MallocBuf dns(spa_over_dns_encapsulate(ctx));
        if (!dns) {
            break;
        }
        (void)send_knock(ctx, "spa_udp_thread", "DNS query", ctx->dns_fd, dns.get(),
                         SPA_DNS_KNOCK_SIZE, 0);
        dns.reset();

        if (ctx->dtls_fd != -1) {
            if (const uint8_t* message = spa_psk_message(ctx, 1)) {
                uint8_t knock[SPA_DTLS_KNOCK_SIZE];
                put_hello_knock(knock, dtls_hello_template, message);
                (void)send_knock(ctx, "spa_udp_thread", "DTLS ClientHello", ctx->dtls_fd, knock,
                                 sizeof(knock), 0);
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
    auto running = knock_running(ctx);
    if (running.load()) {
        // A second thread would leave the first one and its sockets unreachable.
        spa_log(ctx, 0, "[%s] spa_udp_start(): SPA-UDP thread already running", ctx->name);
        return false;
    }
    sockaddr_storage addr;
    socklen_t addr_len = 0;
    UniqueFd dns_fd(open_knock_socket(ctx, "spa_udp_start", ip_text, kDnsKnockPort, spa_udp_fd,
                                      addr, addr_len));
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
        knock_close_fds(ctx);
        running.store(0);
        return false;
    }
    return true;
}

extern "C" void spa_udp_stop(spa_ctx* ctx) noexcept {
    if (ctx == nullptr) {
        return;
    }
    knock_stop(ctx);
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
    put_hello_knock(knock, tls_hello_template, message);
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
    UniqueFd fd(open_knock_socket(ctx, "spa_tcp", ip_text, port, spa_tcp_fd, addr, addr_len));
    if (fd.get() < 0) {
        return false;
    }
    MallocBuf knock(spa_over_tls_encapsulate(ctx));
    if (!knock) {
        return false;
    }
    ssize_t written = send_knock(ctx, "spa_tcp", "TLS ClientHello", fd.get(), knock.get(),
                                 SPA_TLS_KNOCK_SIZE, kSendFlags);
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
