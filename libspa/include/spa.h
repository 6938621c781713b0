// Single-packet authorization (SPA): the encrypted message that names a pre-shared key and
// proves knowledge of it, and its carriers (TLS extension 67, DNS and DTLS knocks over UDP).
//
// Buffers that a function returns as "new" are allocated with malloc; the caller releases
// them with free(). Every failure is reported through the context's log callback at level 0
// together with a null, false or negative result.
#ifndef CORVALE_SPA_H
#define CORVALE_SPA_H

#include <openssl/types.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define SPA_NOEXCEPT noexcept
extern "C" {
#else
#define SPA_NOEXCEPT
#endif

// Log levels of the library: 0 failure, 1 warning, 2 start and end of knocking, 3 traces.
typedef void (*spa_log_cb)(int level, const char* format, va_list args);

// The log callback of the service that links the library: it maps these levels onto the
// service's log. The service defines it (with its log) and hands it to spa_setup; the library
// never calls it by name.
void spa_log_func(int level, const char* format, va_list args);

typedef struct spa_ctx spa_ctx;

// Called by each knock thread as its first action, with the thread's context.
typedef void (*spa_thread_init_cb)(spa_ctx* ctx);

// Sizes of the SPA plaintext, the message and the three knocks.
enum {
    SPA_DATA_SIZE = 25,
    SPA_MESSAGE_SIZE = 94,
    SPA_KEY_SIZE = 32,
    SPA_PSK_NAME_SIZE = 40,
    SPA_DNS_KNOCK_SIZE = 213,
    SPA_DTLS_KNOCK_SIZE = 278,
    SPA_TLS_KNOCK_SIZE = 270,
    SPA_TLS_EXTENSION_TYPE = 67,
};

// --- Context ---------------------------------------------------------------------------------

// Sets up a context. thread_init_cb replaces the process-wide knock-thread hook on every call.
// Without full_setup the context only has a name and a log callback (for the gateway-side
// functions). With it: access_service 1 to 4, mode "tcp" or "udp-tcp", a pre-shared key name of
// 1 to 39 characters and a key of exactly 64 hexadecimal digits; else null after one log line.
// Returns a new context (release with spa_destroy_ctx) or null.
spa_ctx* spa_setup(bool full_setup, spa_thread_init_cb thread_init_cb, spa_log_cb log_cb,
                   const char* name, uint8_t access_service, const char* mode, const char* psk_name,
                   const char* key_hex) SPA_NOEXCEPT;

// Releases a context: stops and joins its knock thread when one runs, wipes the key material.
// Null is ignored.
void spa_destroy_ctx(spa_ctx* ctx) SPA_NOEXCEPT;

// True when the context was set up in the hybrid mode ("udp-tcp").
bool spa_is_hybrid(const spa_ctx* ctx) SPA_NOEXCEPT;

// True exactly when mode is "udp-tcp"; false for null.
bool spa_is_hybrid_mode(const char* mode) SPA_NOEXCEPT;

// Passes (level, format, argument list) to the context's log callback.
void spa_log(const spa_ctx* ctx, int level, const char* format, ...) SPA_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// --- Message ---------------------------------------------------------------------------------

// Builds a fresh message (new random bytes, IV and time) in slot 0, 1 or 2 and returns its 94
// bytes, valid until the next message for that slot or the context's destruction; or null.
const uint8_t* spa_psk_message(spa_ctx* ctx, int slot) SPA_NOEXCEPT;

// Encrypts a 25-byte plaintext (malloc'ed; always taken over and freed) into slot 0, 1 or 2.
// Returns the slot's 94 bytes or null.
const uint8_t* spa_encrypt(spa_ctx* ctx, uint8_t* data, int slot) SPA_NOEXCEPT;

// --- Gateway side ----------------------------------------------------------------------------

// Authenticates and decrypts a 94-byte message with a 32-byte key; ctx serves only for logging
// and may be a bare context or null. Returns a new 25-byte plaintext or null.
uint8_t* spa_decrypt(const spa_ctx* ctx, const uint8_t* key, const uint8_t* message) SPA_NOEXCEPT;

size_t spa_message_size(void) SPA_NOEXCEPT;

// True when byte 0 of the message is the protocol version 1.
bool spa_protocol_version(const uint8_t* message) SPA_NOEXCEPT;

// The pre-shared key name inside the message (byte 1 on), or null when its 40 bytes hold no
// terminating NUL, so that the result is always a bounded C string.
const char* spa_psk_name(const uint8_t* message) SPA_NOEXCEPT;

// A new 33-byte text: the 16 tag bytes in lower-case hexadecimal and a NUL.
char* spa_tag_to_hexstr(const uint8_t* message) SPA_NOEXCEPT;

// The 8 time bytes of a plaintext exactly as stored (still big-endian).
uint64_t spa_data_timestamp(const uint8_t* data) SPA_NOEXCEPT;

uint8_t spa_data_access_service(const uint8_t* data) SPA_NOEXCEPT;

// Decodes exactly 64 hexadecimal digits into 32 bytes. False (out untouched) for any other text.
bool spa_aes256_hexstr_to_bytearray(const char* hex, uint8_t* out) SPA_NOEXCEPT;

// --- Delivery --------------------------------------------------------------------------------

// The index of the SSL ex-data slot that carries a connection's spa_ctx for spa_ext_add_cb.
// Allocated once per process; -1 when OpenSSL cannot allocate it.
int spa_ssl_ex_data_index(void) SPA_NOEXCEPT;

// "add" callback of client custom extension 67: a fresh message in slot 2 of the spa_ctx stored
// at spa_ssl_ex_data_index(). 1 with the message, 0 to leave the extension out (no connection,
// another type, no context), -1 with *alert = 40 when the message cannot be built.
int spa_ext_add_cb(SSL* ssl, unsigned int ext_type, const unsigned char** out, size_t* out_len,
                   int* alert, void* arg) SPA_NOEXCEPT;

// Starts the knock thread: DNS knocks to UDP port 53 of ip_text (an IPv4 or IPv6 literal) and,
// unless dns_only, DTLS knocks to UDP port 443. True when the thread runs.
bool spa_udp_start(spa_ctx* ctx, const char* ip_text, bool dns_only) SPA_NOEXCEPT;

// Stops and joins the knock thread and closes its sockets; nothing when none runs.
void spa_udp_stop(spa_ctx* ctx) SPA_NOEXCEPT;

// A new 213-byte DNS knock carrying a fresh message (slot 0), or null.
uint8_t* spa_over_dns_encapsulate(spa_ctx* ctx) SPA_NOEXCEPT;

// Gateway side: 1 with a new 94-byte message in *out for a DNS knock, 0 for a packet that is not
// one, -1 for a malformed one. *out is null unless 1 is returned.
int spa_over_dns_decapsulate(const spa_ctx* ctx, const uint8_t* packet, size_t len,
                             uint8_t** out) SPA_NOEXCEPT;

// A new 270-byte TLS ClientHello knock carrying a fresh message (slot 2), or null.
uint8_t* spa_over_tls_encapsulate(spa_ctx* ctx) SPA_NOEXCEPT;

size_t spa_over_tls_message_size(void) SPA_NOEXCEPT;

// Connects a TCP socket to ip_text:port and sends the TLS knock on it. True when the knock was
// written; the socket then stays open for the caller (spa_get_tls_fd). On false no socket is
// left open.
bool spa_tcp(spa_ctx* ctx, const char* ip_text, uint16_t port) SPA_NOEXCEPT;

// The socket of the last successful spa_tcp, or -1.
int spa_get_tls_fd(const spa_ctx* ctx) SPA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
