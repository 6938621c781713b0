// Tests replace the random source through the legacy RAND_METHOD hook, which OpenSSL 3
// deprecates but still honours; it is the one way to make RAND_bytes deterministic here.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "spa_test_support.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace spa_test {

// --- Log capture -------------------------------------------------------------------------------

namespace {
// Shared by every capture_log call, which may come from other threads than the test's own, so
// every access takes the mutex.
std::mutex g_log_mutex;
std::vector<LogLine> g_log;
} // namespace

// The line is formatted before the lock is taken. Text longer than 2047 characters is cut off by
// vsnprintf, and a formatting error is stored as a fixed placeholder line.
void capture_log(int level, const char* format, va_list args) {
    char buf[2048];
    int n = vsnprintf(buf, sizeof(buf), format, args);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back({level, n < 0 ? std::string("vsnprintf failed") : std::string(buf)});
}

void log_clear() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.clear();
}

// A copy is returned, so callers can iterate after the lock is released while other threads keep
// logging.
std::vector<LogLine> log_lines() {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log;
}

// Keeps the order in which lines were logged, so index 0 is the first line at that level.
std::vector<std::string> log_texts_at(int level) {
    std::vector<std::string> out;
    for (const auto& line : log_lines()) {
        if (line.level == level) {
            out.push_back(line.text);
        }
    }
    return out;
}

// Whole-line equality; a line that only contains the text does not count.
bool log_has(const std::string& text) {
    for (const auto& line : log_lines()) {
        if (line.text == text) {
            return true;
        }
    }
    return false;
}

std::string log_dump() {
    std::string out;
    for (const auto& line : log_lines()) {
        out += std::to_string(line.level) + ": " + line.text + "\n";
    }
    return out;
}

// --- Bytes ---------------------------------------------------------------------------------

Bytes from_hex(const std::string& hex) {
    // Each pair of characters is parsed as base 16, and a trailing odd character is dropped.
    // std::stoul throws when a pair does not start with a hexadecimal digit.
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const uint8_t* bytes, size_t n) {
    // Lower-case, two characters per byte, so n bytes give 2n characters.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

CtxPtr make_ctx(const char* mode, const char* psk_name, const char* key_hex, const char* name) {
    // Checks are always on and the service is always 2, which is what the tests expect at
    // plaintext byte 24.
    return CtxPtr(spa_setup(true, nullptr, capture_log, name, 2, mode, psk_name, key_hex));
}

// Decrypts independently through EVP, using the layout: IV at 41, 25 bytes of ciphertext at 53 and
// a 16-byte tag at 78. Decryption fails unless the tag checks against the first 53 bytes as
// additional data.
std::optional<Bytes> reference_decrypt(const Bytes& key, const uint8_t* message) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
    Bytes plain(25);
    Bytes tag(message + 78, message + 94);
    int len = 0;
    bool ok = EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.get(), nullptr, nullptr, key.data(), message + 41) == 1 &&
              // Version, name and IV as one block of additional data.
              EVP_DecryptUpdate(c.get(), nullptr, &len, message, 53) == 1 &&
              EVP_DecryptUpdate(c.get(), plain.data(), &len, message + 53, 25) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c.get(), plain.data() + 25, &len) == 1;
    // A failed tag check leaves entries in OpenSSL's error queue; they are cleared on both paths
    // so tests that expect an empty queue are not affected.
    ERR_clear_error();
    if (!ok) {
        return std::nullopt;
    }
    return plain;
}

// --- Random source -------------------------------------------------------------------------

namespace {
// The generator used by the installed method; while it is empty, every random request fails.
ScopedRandom::Generator g_generator;

// Fills both the bytes and the pseudo-random entries of the method below, so every RAND_bytes call
// goes to the current generator.
int rand_bytes(unsigned char* out, int n) {
    return g_generator && g_generator(out, n) ? 1 : 0;
}
int rand_status() {
    return 1;
}
int rand_seed(const void*, int) {
    return 1;
}
int rand_add(const void*, int, double) {
    return 1;
}

// Fields in RAND_METHOD order: seed, bytes, cleanup, add, pseudorand, status.
RAND_METHOD g_method = {rand_seed, rand_bytes, nullptr, rand_add, rand_bytes, rand_status};

// getrandom may return fewer bytes than asked for, so the loop continues until n are filled; any
// error or zero count gives false.
bool system_random(unsigned char* out, int n) {
    int done = 0;
    while (done < n) {
        ssize_t r = getrandom(out + done, static_cast<size_t>(n - done), 0);
        if (r <= 0) {
            return false;
        }
        done += static_cast<int>(r);
    }
    return true;
}
} // namespace

// The generator is stored before the method is installed, so the method never runs with an empty
// generator. Because both are process-wide, two instances must not overlap.
ScopedRandom::ScopedRandom(Generator generator) {
    g_generator = std::move(generator);
    RAND_set_rand_method(&g_method);
}

ScopedRandom::~ScopedRandom() {
    // Passing null restores OpenSSL's default method before the generator is dropped.
    RAND_set_rand_method(nullptr);
    g_generator = nullptr;
}

// The position is held in shared state, so copies of the generator draw from one stream. A request
// larger than what remains fails without writing. Example: with 12 bytes, a request of 12 succeeds
// and any later request fails.
ScopedRandom::Generator ScopedRandom::sequence(Bytes bytes) {
    auto state = std::make_shared<std::pair<Bytes, size_t>>(std::move(bytes), 0);
    return [state](unsigned char* out, int n) {
        auto& [data, pos] = *state;
        if (pos + static_cast<size_t>(n) > data.size()) {
            return false;
        }
        std::memcpy(out, data.data() + pos, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        return true;
    };
}

// Example: with size 12, a 12-byte request fails while a 16-byte one reads from the system source.
ScopedRandom::Generator ScopedRandom::failing_size(int size) {
    return [size](unsigned char* out, int n) { return n != size && system_random(out, n); };
}

// --- TLS -----------------------------------------------------------------------------------

namespace {

struct Credentials {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

// One RSA key and self-signed certificate for the whole test run.
const Credentials& credentials() {
    // Built once, on first use, under C++ static-local initialisation, and never freed. Version
    // value 2 is X.509 v3; the certificate is valid from an hour ago for a day. Issuer and subject
    // are the same name and it is signed with its own key.
    static const Credentials creds = [] {
        Credentials c;
        c.key = EVP_RSA_gen(2048);
        c.cert = X509_new();
        X509_set_version(c.cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c.cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(c.cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c.cert), 86400);
        X509_set_pubkey(c.cert, c.key);
        X509_NAME* name = X509_get_subject_name(c.cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("gateway.test"), -1, -1,
                                   0);
        X509_set_issuer_name(c.cert, name);
        X509_sign(c.cert, c.key, EVP_sha256());
        return c;
    }();
    return creds;
}

// The extension bytes are copied out, because the pointer is valid only during the callback.
std::optional<Bytes> hello_ext(SSL* s, unsigned type) {
    const unsigned char* p = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(s, type, &p, &len) != 1) {
        return std::nullopt;
    }
    return Bytes(p, p + len);
}

// Every call appends exactly one entry to each vector, so index i in all of them describes the
// i-th hello. Type 0 is the server name extension.
int client_hello_cb(SSL* s, int* /*alert*/, void* arg) {
    auto* capture = static_cast<HelloCapture*>(arg);
    capture->hellos++;
    capture->ext67.push_back(hello_ext(s, 67));
    capture->ext68.push_back(hello_ext(s, 68));
    capture->sni.push_back(hello_ext(s, 0));
    int* types = nullptr;
    size_t count = 0;
    std::vector<int> present;
    if (SSL_client_hello_get1_extensions_present(s, &types, &count) == 1) {
        present.assign(types, types + count);
        OPENSSL_free(types);
    }
    capture->ext_types.push_back(present);
    return SSL_CLIENT_HELLO_SUCCESS;
}

// OpenSSL keeps only the ClientHello extensions it knows or has registered, so the server
// registers 67 and 68 (without answering them) to see them in the hello callback.
int accept_ext(SSL*, unsigned, unsigned, const unsigned char*, size_t, X509*, size_t, int*, void*) {
    // Returning 1 accepts the extension, so the handshake goes on.
    return 1;
}

} // namespace

// The cipher list allows a single ECDHE-RSA AES-256-GCM suite. capture must outlive the context,
// because the hello callback writes through it.
SslCtxPtr make_server_ctx(bool dtls, HelloCapture* capture) {
    SslCtxPtr ctx(SSL_CTX_new(dtls ? DTLS_server_method() : TLS_server_method()));
    const Credentials& creds = credentials();
    SSL_CTX_use_certificate(ctx.get(), creds.cert);
    SSL_CTX_use_PrivateKey(ctx.get(), creds.key);
    SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-RSA-AES256-GCM-SHA384");
    // The client side renegotiates in one test; OpenSSL 3 refuses that unless allowed.
    SSL_CTX_set_options(ctx.get(), SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    if (dtls) {
        // With MTU queries off, the link MTU must be set by hand, as feed_client_hello does.
        SSL_CTX_set_options(ctx.get(), SSL_OP_NO_QUERY_MTU);
    }
    for (unsigned type : {67u, 68u}) {
        SSL_CTX_add_custom_ext(ctx.get(), type, SSL_EXT_CLIENT_HELLO, nullptr, nullptr, nullptr,
                               accept_ext, nullptr);
    }
    SSL_CTX_set_client_hello_cb(ctx.get(), client_hello_cb, capture);
    return ctx;
}

SslPtr make_mem_ssl(SSL_CTX* ctx) {
    SslPtr ssl(SSL_new(ctx));
    // SSL_set_bio takes ownership of both memory BIOs; bytes move between peers only through
    // transfer.
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    return ssl;
}

// Drains everything the sender has written and hands it to the peer's read BIO; the returned bytes
// let callers inspect a flight.
Bytes transfer(SSL* from, SSL* to) {
    Bytes moved;
    BIO* out = SSL_get_wbio(from);
    char buf[4096];
    int n;
    while ((n = BIO_read(out, buf, sizeof(buf))) > 0) {
        moved.insert(moved.end(), buf, buf + n);
    }
    if (!moved.empty()) {
        BIO_write(SSL_get_rbio(to), moved.data(), static_cast<int>(moved.size()));
    }
    return moved;
}

namespace {
// Success or a need for more I/O both count as still running; any other error ends the handshake.
bool in_progress(SSL* s, int rc) {
    if (rc == 1) {
        return true;
    }
    int err = SSL_get_error(s, rc);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}
} // namespace

// Client and server take turns for at most 50 rounds, and the handshake is done only when both
// return 1 in the same round. client_out keeps the last non-empty client flight.
bool run_handshake(SSL* client, SSL* server, Bytes* client_out) {
    for (int round = 0; round < 50; ++round) {
        int rc_client = SSL_do_handshake(client);
        Bytes sent = transfer(client, server);
        if (client_out != nullptr && !sent.empty()) {
            *client_out = sent;
        }
        if (!in_progress(client, rc_client)) {
            return false;
        }
        int rc_server = SSL_do_handshake(server);
        transfer(server, client);
        if (!in_progress(server, rc_server)) {
            return false;
        }
        if (rc_client == 1 && rc_server == 1) {
            return true;
        }
    }
    return false;
}

// A single server step on the raw bytes is enough for the hello callback to fire; the handshake
// result is ignored and the errors it leaves are cleared.
HelloCapture feed_client_hello(const Bytes& bytes, bool dtls) {
    HelloCapture capture;
    SslCtxPtr ctx = make_server_ctx(dtls, &capture);
    SslPtr server = make_mem_ssl(ctx.get());
    if (dtls) {
        // Needed because the server context turns off MTU queries for DTLS.
        DTLS_set_link_mtu(server.get(), 1400);
    }
    BIO_write(SSL_get_rbio(server.get()), bytes.data(), static_cast<int>(bytes.size()));
    SSL_set_accept_state(server.get());
    (void)SSL_do_handshake(server.get());
    ERR_clear_error();
    return capture;
}

// --- Sockets and namespace -----------------------------------------------------------------

UdpListener::UdpListener(const char* address, uint16_t port) {
    // The text is tried as IPv6 and then as IPv4. fd_ is set only after a successful bind, so on
    // failure receive has no socket to poll.
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof(*v6);
    } else if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof(*v4);
    } else {
        ADD_FAILURE() << "bad listener address " << address;
        return;
    }
    int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ADD_FAILURE() << "cannot bind " << address << ":" << port << ": " << strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    fd_ = fd;
}

UdpListener::~UdpListener() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// A timeout or a poll or recv error gives nullopt. A datagram longer than 2048 bytes is truncated,
// and an empty datagram gives empty bytes rather than nullopt.
std::optional<Bytes> UdpListener::receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        return std::nullopt;
    }
    Bytes buf(2048);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
        return std::nullopt;
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
}

namespace {
// Runs through the shell with all output discarded and returns the raw std::system status, so only
// zero means success.
int run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}
// The process id plus this counter keeps names unique across processes and across instances in one
// process.
std::atomic<int> g_ns_counter{0};
} // namespace

NetNamespace::NetNamespace()
    : name_("spa-test-" + std::to_string(getpid()) + "-" + std::to_string(g_ns_counter++)) {
    if (run("ip netns add " + name_) != 0) {
        ADD_FAILURE() << "ip netns add " << name_ << " failed";
        return;
    }
    created_ = true;
    if (run("ip -n " + name_ + " link set lo up") != 0) {
        ADD_FAILURE() << "cannot bring lo up in " << name_;
        return;
    }
    // setns changes only the calling thread, so the thread's own namespace is saved for the
    // destructor. Sockets opened on this thread after this point belong to the new namespace,
    // whose only link is the loopback brought up above.
    original_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns_fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_fd_ < 0 || ns_fd < 0 || setns(ns_fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter " << name_ << ": " << strerror(errno);
    } else {
        entered_ = true;
    }
    if (ns_fd >= 0) {
        close(ns_fd);
    }
}

// Returns to the saved namespace first and deletes the named namespace last, and only when it was
// created.
NetNamespace::~NetNamespace() {
    if (entered_ && setns(original_fd_, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot leave " << name_;
    }
    if (original_fd_ >= 0) {
        close(original_fd_);
    }
    if (created_) {
        run("ip netns del " + name_);
    }
}

} // namespace spa_test
