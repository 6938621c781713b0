/*
 * A test TLS/DTLS client built on OpenSSL. connect opens the socket, inside a network namespace
 * when one is given. It builds a context limited to TLS 1.2 or DTLS 1.2 with a single cipher,
 * registers custom extensions 66 and 67, and runs a blocking handshake. The OpenSSL callbacks find
 * their tls_client through the ex-data slot in g_index, and they store the server's extension 66
 * and the last alert received on the client. read sorts each failure into end and error_, and
 * read_control builds on it. The object owns the socket, context and SSL handle and frees them in
 * its destructor.
 */
#include "tls_client.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netbed.h"

namespace test {

namespace {

// A single ex-data slot for the whole process, allocated by the first tls_client constructed and
// shared by all of them.
int g_index = -1;

// Pops every queued OpenSSL error and joins them with "; ". This leaves the queue empty, so later
// calls do not report these errors again. An empty queue gives "".
std::string drain_errors() {
    std::string out;
    unsigned long e;
    char buf[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        out += (out.empty() ? "" : "; ") + std::string(buf);
    }
    return out;
}

} // namespace

struct tls_client_callbacks {
    // connect sets the slot right after SSL_new, before any handshake callback can run.
    static tls_client* of(SSL* ssl) {
        return static_cast<tls_client*>(SSL_get_ex_data(ssl, g_index));
    }
    // Called for both registered extensions while the ClientHello is built. Type 66 sends ext66
    // and any other type sends ext67. Returning 0 for nullopt leaves the extension out. The bytes
    // stay owned by opts_, which is why free_cb does nothing.
    static int add(SSL* ssl, unsigned type, unsigned, const unsigned char** out, size_t* len, X509*,
                   size_t, int*, void*) noexcept {
        tls_client* c = of(ssl);
        const std::optional<byte_vec>& v = type == 66 ? c->opts_.ext66 : c->opts_.ext67;
        if (!v)
            return 0;
        *out = v->data();
        *len = v->size();
        return 1;
    }
    static void free_cb(SSL*, unsigned, unsigned, const unsigned char*, void*) noexcept {}
    // Registered only for extension 66. An empty answer still sets ext66_seen_ with no bytes,
    // which keeps an empty answer apart from an absent one. Returning 1 accepts any content.
    static int parse(SSL* ssl, unsigned type, unsigned, const unsigned char* in, size_t len, X509*,
                     size_t, int*, void*) noexcept {
        tls_client* c = of(ssl);
        if (type == 66) {
            c->ext66_seen_ = true;
            c->ext66_.assign(in, in + len);
        }
        return 1;
    }
    // Records only alerts read from the peer, not alerts this client sends. A later alert
    // overwrites an earlier one.
    static void info(const SSL* ssl, int where, int value) noexcept {
        if ((where & SSL_CB_ALERT) != 0 && (where & SSL_CB_READ) != 0)
            of(const_cast<SSL*>(ssl))->alert_ = value;
    }
};

tls_client::tls_client(tls_client_options opts) : opts_(std::move(opts)) {
    if (g_index < 0)
        g_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
}

// The SSL handle is freed first, and the BIOs attached to it go with it. The BIOs were made with
// BIO_NOCLOSE, so the descriptor is closed separately.
tls_client::~tls_client() {
    if (ssl_ != nullptr)
        SSL_free(ssl_);
    if (ctx_ != nullptr)
        SSL_CTX_free(ctx_);
    if (fd_ >= 0)
        close(fd_);
}

// Example: 2500 ms gives 2 s and 500000 µs. SO_RCVTIMEO bounds blocking TCP reads. The datagram
// BIO keeps its own receive timeout, so that timeout is also set once ssl_ exists.
void tls_client::set_timeout(std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (opts_.dtls && ssl_ != nullptr)
        BIO_ctrl(SSL_get_rbio(ssl_), BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &tv);
}

bool tls_client::connect(std::string* error) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    // An IPv6 literal is tried first, without brackets, then IPv4. Host names are rejected.
    if (inet_pton(AF_INET6, opts_.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(opts_.port);
        len = sizeof *v6;
    } else if (inet_pton(AF_INET, opts_.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(opts_.port);
        len = sizeof *v4;
    } else {
        *error = "bad address";
        return false;
    }
    {
        // Only socket() runs inside the namespace. A Linux socket stays in the namespace it was
        // created in, so the later connect and I/O use that network after the scope ends.
        std::optional<netns_scope> in_ns;
        if (!opts_.netns_path.empty())
            in_ns.emplace(opts_.netns_path);
        fd_ = socket(ss.ss_family, opts_.dtls ? SOCK_DGRAM : SOCK_STREAM, 0);
    }
    // Room for bursts (benchmarks read floods of datagrams).
    int size = 8 << 20;
    // The result is not checked, so without the privilege SO_RCVBUFFORCE needs, the default buffer
    // size stays.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    // For UDP, connect fixes the peer, so plain reads and writes work and datagrams from other
    // sources are not delivered.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        *error = std::string("connect: ") + std::strerror(errno);
        return false;
    }
    ctx_ = SSL_CTX_new(opts_.dtls ? DTLS_client_method() : TLS_client_method());
    int v = opts_.dtls ? DTLS1_2_VERSION : TLS1_2_VERSION;
    // Equal minimum and maximum versions allow only 1.2 to be negotiated.
    SSL_CTX_set_min_proto_version(ctx_, v);
    SSL_CTX_set_max_proto_version(ctx_, v);
    SSL_CTX_set_cipher_list(ctx_, "ECDHE-RSA-AES256-GCM-SHA384");
    // A certificate file needs a key file too, and either one failing to load fails connect with
    // the OpenSSL error text.
    if (!opts_.cert_file.empty() &&
        (SSL_CTX_use_certificate_file(ctx_, opts_.cert_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx_, opts_.key_file.c_str(), SSL_FILETYPE_PEM) != 1)) {
        *error = "client certificate: " + drain_errors();
        return false;
    }
    // Without a CA file the server certificate is not enforced, although SSL_get_verify_result
    // still reports the verification result.
    if (!opts_.ca_file.empty()) {
        SSL_CTX_load_verify_locations(ctx_, opts_.ca_file.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    // Extension 66 is sent in the ClientHello and may come back in a TLS 1.2 ServerHello, where
    // parse reads it. Extension 67 is sent by the client only.
    unsigned ctxflags =
        SSL_EXT_TLS1_2_AND_BELOW_ONLY | SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO;
    SSL_CTX_add_custom_ext(ctx_, 66, ctxflags, tls_client_callbacks::add,
                           tls_client_callbacks::free_cb, nullptr, tls_client_callbacks::parse,
                           nullptr);
    SSL_CTX_add_custom_ext(ctx_, 67, SSL_EXT_TLS1_2_AND_BELOW_ONLY | SSL_EXT_CLIENT_HELLO,
                           tls_client_callbacks::add, tls_client_callbacks::free_cb, nullptr,
                           nullptr, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_ex_data(ssl_, g_index, this);
    SSL_set_info_callback(ssl_, tls_client_callbacks::info);
    if (!opts_.sni.empty())
        SSL_set_tlsext_host_name(ssl_, opts_.sni.c_str());
    // One BIO serves both directions. write_segmented depends on this when it takes the write side
    // back from SSL_get_rbio.
    BIO* bio = opts_.dtls ? BIO_new_dgram(fd_, BIO_NOCLOSE) : BIO_new_socket(fd_, BIO_NOCLOSE);
    if (opts_.dtls)
        BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &ss);
    SSL_set_bio(ssl_, bio, bio);
    // Runs after the BIO is attached, so the DTLS handshake gets the timeout as well.
    set_timeout(opts_.timeout);
    // Clears stale errors so a failure reports only this handshake.
    ERR_clear_error();
    if (SSL_connect(ssl_) != 1) {
        *error = "handshake: " + drain_errors();
        if (alert_ != 0)
            *error += " (alert " + std::to_string(alert_ & 0xFF) + ")";
        return false;
    }
    return true;
}

bool tls_client::write(const byte_vec& plain) {
    size_t n = 0;
    ERR_clear_error();
    // Succeeds only if every byte went out in one call.
    return SSL_write_ex(ssl_, plain.data(), plain.size(), &n) == 1 && n == plain.size();
}

bool tls_client::write_segmented(const std::vector<byte_vec>& records) {
    if (!opts_.dtls || records.empty())
        return false;
    // The records go to a memory buffer instead of the socket, then leave together.
    BIO* socket_bio = SSL_get_rbio(ssl_);
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem == nullptr || BIO_up_ref(socket_bio) != 1)
        return false;
    SSL_set0_wbio(ssl_, mem);
    byte_vec wire;
    size_t segment = 0;
    bool ok = true;
    // Each record is encrypted into mem, and the buffered bytes are then moved to wire. segment is
    // the size of the first record's datagram. Example: datagrams of 1365, 1365 and 500 bytes give
    // a 3230-byte wire and a segment of 1365.
    for (const byte_vec& r : records) {
        size_t n = 0;
        ok = ok && SSL_write_ex(ssl_, r.data(), r.size(), &n) == 1 && n == r.size();
        size_t before = wire.size();
        wire.resize(before + static_cast<size_t>(BIO_ctrl_pending(mem)));
        if (wire.size() > before)
            BIO_read(mem, wire.data() + before, static_cast<int>(wire.size() - before));
        if (segment == 0)
            segment = wire.size();
    }
    // The socket BIO is restored even after a failed write, so later writes reach the socket.
    SSL_set0_wbio(ssl_, socket_bio);
    if (!ok || segment == 0)
        return false;
    iovec iov{wire.data(), wire.size()};
    // Room for one control message that carries a 16-bit segment size. It is aligned for the CMSG
    // macros.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    // UDP_SEGMENT makes the Linux kernel split the buffer into datagrams of segment bytes, with a
    // shorter final one allowed.
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    // True only if a single sendmsg takes the whole buffer.
    return sendmsg(fd_, &m, 0) == static_cast<ssize_t>(wire.size());
}

std::optional<byte_vec> tls_client::read(std::chrono::milliseconds timeout) {
    // The timeout is set on every call, so each read waits at most its own timeout.
    set_timeout(timeout);
    // Large enough for a full 16384-byte record plus spare room.
    byte_vec buf(16384 + 1024);
    size_t n = 0;
    ERR_clear_error();
    // errno is cleared so the value saved below belongs to this read.
    errno = 0;
    if (SSL_read_ex(ssl_, buf.data(), buf.size(), &n) == 1) {
        buf.resize(n);
        end_ = end::none;
        return buf;
    }
    int e = SSL_get_error(ssl_, 0);
    int saved = errno;
    error_ = drain_errors();
    // A peer close_notify gives close_notify. EAGAIN means the receive timeout expired. Other
    // syscall failures except a reset, or OpenSSL's "unexpected eof" text, give eof. Everything
    // else, including a reset, a bad MAC or a fatal alert, gives error.
    if (e == SSL_ERROR_ZERO_RETURN)
        end_ = end::close_notify;
    else if ((e == SSL_ERROR_SYSCALL || e == SSL_ERROR_WANT_READ) &&
             (saved == EAGAIN || saved == EWOULDBLOCK))
        end_ = end::timeout;
    else if ((e == SSL_ERROR_SYSCALL && saved != ECONNRESET) ||
             error_.find("unexpected eof") != std::string::npos)
        end_ = end::eof;
    else
        end_ = end::error;
    // With an empty error queue, the text still carries the SSL_get_error code and the saved
    // errno.
    if (error_.empty())
        error_ = "SSL error " + std::to_string(e) + " errno " + std::to_string(saved);
    return std::nullopt;
}

std::optional<byte_vec> tls_client::read_control(uint8_t subtype,
                                                 std::chrono::milliseconds timeout) {
    // One deadline covers every read, so the timeout bounds the whole wait, not each record.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    skipped_.clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // duration_cast rounds down, so less than one millisecond left counts as expired.
        if (left.count() <= 0)
            return std::nullopt;
        std::optional<byte_vec> r = read(left);
        // A failed read ends the wait at once, and state() tells why.
        if (!r)
            return std::nullopt;
        // A match needs at least 4 bytes, with 0xFA first and the requested subtype second.
        // Everything else is kept in skipped_ in arrival order.
        if (r->size() >= 4 && (*r)[0] == 0xFA && (*r)[1] == subtype)
            return r;
        skipped_.push_back(std::move(*r));
    }
}

long tls_client::peek_socket() const {
    char b[4096];
    // MSG_PEEK with MSG_DONTWAIT neither consumes nor blocks, and at most 4096 bytes are counted.
    ssize_t n = recv(fd_, b, sizeof b, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    // A zero-byte result, which for TCP means the peer shut down, is reported as -1.
    return n == 0 ? -1 : n;
}

} // namespace test
