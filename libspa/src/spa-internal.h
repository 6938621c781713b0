// What the files of the SPA library share: the context record, the message and plaintext layouts,
// the small owners for plaintext and cipher contexts, the hex helpers, and the knock thread's
// hook and stop, which the context needs as much as the carriers do. Internal to the library;
// other code uses spa.h.
#pragma once

#include "spa.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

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

namespace spa_internal {

// Message layout.
inline constexpr size_t kVersionOff = 0;
inline constexpr size_t kNameOff = 1;
inline constexpr size_t kIvOff = 41;
inline constexpr size_t kIvSize = 12;
inline constexpr size_t kCipherOff = 53;
inline constexpr size_t kTagOff = 78;
inline constexpr size_t kTagSize = 16;
inline constexpr uint8_t kProtocolVersion = 1;
static_assert(kTagOff + kTagSize == SPA_MESSAGE_SIZE);
static_assert(kCipherOff + SPA_DATA_SIZE == kTagOff);

// Plaintext layout.
inline constexpr size_t kRandomSize = 16;
inline constexpr size_t kTimeOff = 16;
inline constexpr size_t kServiceOff = 24;

// A failed allocation ends the process, as everywhere in the system.
inline void* xmalloc(size_t size) noexcept {
    void* p = std::malloc(size);
    if (p == nullptr) {
        std::abort();
    }
    return p;
}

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

inline const char* name_of(const spa_ctx* ctx) {
    return ctx != nullptr ? ctx->name : "";
}

inline void hex_encode(const uint8_t* bytes, size_t n, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * n] = '\0';
}

// The key's digit rule: the low four bits, plus 9 for codes from 64 on, so "0"-"9", "a"-"f"
// and "A"-"F" give 0 to 15. It does not reject other characters.
inline uint8_t hex_digit_value(char c) {
    auto u = static_cast<unsigned char>(c);
    return static_cast<uint8_t>((u & 0x0F) + (u >= 64 ? 9 : 0));
}

inline void hex_decode_unchecked(const char* hex, size_t n_bytes, uint8_t* out) {
    for (size_t i = 0; i < n_bytes; ++i) {
        out[i] = static_cast<uint8_t>((hex_digit_value(hex[2 * i]) << 4) +
                                      hex_digit_value(hex[2 * i + 1]));
    }
}

// A key text is 64 characters; each decodes by the digit rule, whatever it is, as the gateway
// decodes it: refusing other characters could only break a working pair.
inline bool is_key_text(const char* hex) {
    return hex != nullptr && std::strlen(hex) == 2 * SPA_KEY_SIZE;
}

// --- Knock thread ----------------------------------------------------------------------------

// The hook every knock thread runs first, one for the whole process: each spa_setup replaces it.
inline std::atomic<spa_thread_init_cb> knock_thread_init{nullptr};

// The context's running flag, shared with its knock thread.
inline std::atomic_ref<uint8_t> knock_running(spa_ctx* ctx) {
    return std::atomic_ref<uint8_t>(ctx->running);
}

inline void knock_close_fds(spa_ctx* ctx) noexcept {
    if (ctx->dns_fd >= 0) {
        ::close(ctx->dns_fd);
    }
    if (ctx->dtls_fd >= 0) {
        ::close(ctx->dtls_fd);
    }
    ctx->dns_fd = -1;
    ctx->dtls_fd = -1;
}

// Ends the context's knocking: clears the running flag, joins the knock thread (within about
// 10 ms plus the pass in progress) and closes its sockets. Nothing when no thread runs.
inline void knock_stop(spa_ctx* ctx) noexcept {
    auto running = knock_running(ctx);
    if (!running.load()) {
        return;
    }
    spa_log(ctx, 3, "[%s] spa_udp_stop()", ctx->name);
    running.store(0);
    pthread_join(ctx->thread, nullptr);
    knock_close_fds(ctx);
}

} // namespace spa_internal
