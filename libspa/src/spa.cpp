// Single-packet authorization: the context (set-up, the random engine, release, logging) and the
// message (a fresh plaintext, its encryption into a slot).

// The hardware random engine is reached through OpenSSL's ENGINE interface, which OpenSSL 3
// deprecates but still provides; nothing else in this file uses a deprecated call.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "spa-internal.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#ifndef OPENSSL_NO_ENGINE
#include <openssl/engine.h>
#endif

using namespace spa_internal;

namespace {

// Number of message buffers in ctx->slots; valid_slot accepts only 0, 1 and 2.
constexpr int kSlots = 3;

// Copies the text together with its terminating NUL, so the copy is a complete C string.
char* xstrdup(const char* text) noexcept {
    size_t n = std::strlen(text) + 1;
    auto* p = static_cast<char*>(xmalloc(n));
    std::memcpy(p, text, n);
    return p;
}

// OpenSSL's text for the oldest queued error; the queue is emptied so nothing stale is left.
struct OpensslErrorText {
    // ERR_error_string_n truncates the text to fit these 256 bytes and always NUL-terminates it.
    char buf[256];
    OpensslErrorText() {
        ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
        ERR_clear_error();
    }
};

// Wipes the name and then the whole context, including the key and psk name, before freeing, so no
// secret stays in freed memory; the name is checked because it is null until spa_setup has copied
// it.
void ctx_free(spa_ctx* ctx) noexcept {
    if (ctx->name != nullptr) {
        OPENSSL_cleanse(ctx->name, std::strlen(ctx->name));
        std::free(ctx->name);
    }
    OPENSSL_cleanse(ctx, sizeof(*ctx));
    std::free(ctx);
}

// Lets every early return in spa_setup free a partly filled context without a matching call on
// each path.
struct CtxDeleter {
    void operator()(spa_ctx* ctx) const noexcept { ctx_free(ctx); }
};
using CtxPtr = std::unique_ptr<spa_ctx, CtxDeleter>;

// Makes the RDRAND engine the process's default random source where it exists. Where it does
// not (other processors, or an OpenSSL without it) the default source stays and nothing is
// logged; the probe leaves no error behind on OpenSSL's queue.
void spa_engine_setup(spa_ctx* ctx) noexcept {
#ifndef OPENSSL_NO_ENGINE
    // The mark confines the probe's errors: popping back to it drops only what the probe queued
    // and keeps any error queued earlier.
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
    // ENGINE_init takes a functional reference on top of the structural one from ENGINE_by_id;
    // both are dropped in spa_engine_release.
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
    // Stored before ENGINE_set_default so the two references are still released by
    // spa_engine_release if setting the default fails.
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
    // Reset to null so a second release does nothing; a context without an engine, as from a
    // partial setup, skips the block.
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
    // The cleansing deleter wipes all SPA_DATA_SIZE bytes on every early return; only the release
    // at the end hands the buffer to the caller.
    SecretBuf data(static_cast<uint8_t*>(xmalloc(SPA_DATA_SIZE)), CleanseDeleter{SPA_DATA_SIZE});
    spa_log(ctx, 3,
            "[%s] spa_init_data(): Generating the random data which are used to avoid replay "
            "attacks",
            ctx->name);
    // Only the first kRandomSize bytes are random; the time and service bytes are written after
    // them.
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
    // Most significant byte first: i = 0 shifts by 56, so seconds 0x0102030405060708 is stored as
    // 01 02 03 04 05 06 07 08.
    for (int i = 0; i < 8; ++i) {
        data.get()[kTimeOff + i] = static_cast<uint8_t>(seconds >> (56 - 8 * i));
    }
    // Set by a full spa_setup; a context made without full_setup still holds calloc's 0 here.
    data.get()[kServiceOff] = ctx->access_service;
    spa_log(ctx, 3, "[%s] spa_init_data(): Setting the service to access: %#.2hhx", ctx->name,
            ctx->access_service);
    // Two hex digits per byte plus the terminating NUL.
    char hex[2 * SPA_DATA_SIZE + 1];
    hex_encode(data.get(), SPA_DATA_SIZE, hex);
    spa_log(ctx, 3, "[%s] spa_init_data(): Plain-text of spa_data: %s", ctx->name, hex);
    return data.release();
}

} // namespace

// --- Context ---------------------------------------------------------------------------------

extern "C" spa_ctx* spa_setup(bool full_setup, spa_thread_init_cb thread_init_cb, spa_log_cb log_cb,
                              const char* name, uint8_t access_service, const char* mode,
                              const char* psk_name, const char* key_hex) noexcept {
    // Stored process-wide before anything else, so it takes effect even when this setup then
    // fails.
    knock_thread_init.store(thread_init_cb);

    // calloc zeroes the context: engine is null, hybrid is 0 and psk_name is already NUL-filled
    // for the copy below.
    CtxPtr ctx(static_cast<spa_ctx*>(std::calloc(1, sizeof(spa_ctx))));
    if (!ctx) {
        std::abort();
    }
    ctx->log_cb = log_cb;
    ctx->name = xstrdup(name != nullptr ? name : "");
    // The descriptors start at -1 rather than calloc's 0, which is a valid descriptor number.
    ctx->dns_fd = -1;
    ctx->dtls_fd = -1;
    ctx->tcp_fd = -1;
    // A partial context has only the callback, name and descriptors: no service, mode, psk name,
    // key or engine.
    if (!full_setup) {
        return ctx.release();
    }

    const char* n = ctx->name;
    // Only services 1 to 4 are accepted; each failure returns nullptr and CtxPtr frees the
    // context.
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
    // Requiring the length to be below SPA_PSK_NAME_SIZE leaves at least one zero byte, so the
    // name stays NUL-terminated.
    if (psk_name == nullptr || *psk_name == '\0' || std::strlen(psk_name) >= SPA_PSK_NAME_SIZE) {
        spa_log(ctx.get(), 0, "[%s] spa_setup(): psk's name is empty", n);
        return nullptr;
    }
    // The NUL is not copied; the zeroed tail left by calloc terminates the name and pads it.
    std::memcpy(ctx->psk_name, psk_name, std::strlen(psk_name));
    if (!is_key_text(key_hex)) {
        spa_log(ctx.get(), 0, "[%s] spa_setup(): aes256_key_hexstr is empty", n);
        return nullptr;
    }
    // is_key_text has already checked the text, so decoding SPA_KEY_SIZE bytes into the key needs
    // no further check.
    hex_decode_unchecked(key_hex, SPA_KEY_SIZE, ctx->key);
    spa_engine_setup(ctx.get());
    return ctx.release();
}

// Order matters: knock_stop runs while the context is whole, the engine is released next, and
// ctx_free wipes and frees last.
extern "C" void spa_destroy_ctx(spa_ctx* ctx) noexcept {
    if (ctx == nullptr) {
        return;
    }
    knock_stop(ctx);
    spa_engine_release(ctx);
    ctx_free(ctx);
}

extern "C" bool spa_is_hybrid(const spa_ctx* ctx) noexcept {
    return ctx != nullptr && ctx->hybrid != 0;
}

extern "C" bool spa_is_hybrid_mode(const char* mode) noexcept {
    return mode != nullptr && std::strcmp(mode, "udp-tcp") == 0;
}

// Passes the format and a va_list to the callback unformatted; with no context or callback the
// message is dropped.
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
    // The fresh plaintext is owned here and passed to spa_encrypt, which takes it over and wipes
    // it on every path.
    uint8_t* data = spa_init_data(ctx);
    if (data == nullptr) {
        return nullptr;
    }
    return spa_encrypt(ctx, data, slot);
}

extern "C" const uint8_t* spa_encrypt(spa_ctx* ctx, uint8_t* data, int slot) noexcept {
    // Ownership is taken before any check, so the plaintext is wiped even when ctx is null or the
    // slot is invalid.
    SecretBuf plain(data, CleanseDeleter{SPA_DATA_SIZE});
    if (ctx == nullptr || !plain) {
        return nullptr;
    }
    if (!valid_slot(slot)) {
        spa_log(ctx, 0, "[%s] spa_encrypt(): Invalid message slot %d", ctx->name, slot);
        return nullptr;
    }
    // The message is built in place in the context's slot buffer, so each call overwrites what an
    // earlier call returned for that slot.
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
    // The key comes from the context and the IV from the slot just filled, so the IV sent is the
    // IV used.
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
    // Version, psk name and IV go in with a null output as additional authenticated data, so they
    // are covered by the tag but sent in the clear; only the plaintext is encrypted, and since GCM
    // writes every byte in the update step, len must equal SPA_DATA_SIZE and the final step must
    // add none before the tag is copied to kTagOff.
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
        // Empties OpenSSL's error queue so a failure from this call is not reported by a later
        // one.
        ERR_clear_error();
        spa_log(ctx, 0, "[%s] spa_encrypt(): Failed to encrypt the data", ctx->name);
        return nullptr;
    }
    char hex[2 * SPA_DATA_SIZE + 1];
    hex_encode(m + kCipherOff, SPA_DATA_SIZE, hex);
    spa_log(ctx, 3, "[%s] spa_encrypt(): Cipher-text of spa_data: %s", ctx->name, hex);
    // The returned pointer is the context's slot buffer; it stays owned by the context and must
    // not be freed by the caller.
    return m;
}
