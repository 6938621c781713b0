// Cost of building SPA messages and knocks, next to the TLS handshake they ride on: a message
// is built for every ClientHello and every knock, so it must stay far below a handshake.
#include "spa.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// The same hex text goes to spa_setup in Ctx and, decoded, to spa_decrypt in BM_SpaDecrypt, so the
// decrypt benchmark opens messages sealed with its own context's key.
constexpr const char* kKeyHex = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// Formats every line like the service's callback does before it filters by level.
void formatting_log(int, const char* format, va_list args) {
    // vsnprintf stops at the buffer's size, so a longer line is cut rather than written past the
    // end.
    char buf[1024];
    benchmark::DoNotOptimize(vsnprintf(buf, sizeof(buf), format, args));
}

// The context is built once per benchmark run, outside the timed loop, and destroyed when the
// function returns, including after the break in the handshake benchmark.
struct Ctx {
    spa_ctx* ctx;
    explicit Ctx(spa_log_cb log)
        : ctx(spa_setup(true, nullptr, log, "bench-site", 2, "udp-tcp", "bench-psk", kKeyHex)) {}
    ~Ctx() { spa_destroy_ctx(ctx); }
};

void BM_SpaMessage(benchmark::State& state) {
    Ctx c(nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(spa_psk_message(c.ctx, 2));
    }
    // One message per iteration, so the report shows messages per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpaMessage);

void BM_SpaMessageWithFormattedTraces(benchmark::State& state) {
    // Same loop as BM_SpaMessage with a formatting log callback; the gap between the two results
    // is the cost of tracing.
    Ctx c(formatting_log);
    for (auto _ : state) {
        benchmark::DoNotOptimize(spa_psk_message(c.ctx, 2));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpaMessageWithFormattedTraces);

void BM_SpaDnsKnock(benchmark::State& state) {
    Ctx c(nullptr);
    for (auto _ : state) {
        // Each knock is allocated by the call and freed here every iteration, so the allocation is
        // part of the measured cost.
        uint8_t* knock = spa_over_dns_encapsulate(c.ctx);
        benchmark::DoNotOptimize(knock);
        std::free(knock);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpaDnsKnock);

void BM_SpaDecrypt(benchmark::State& state) {
    Ctx c(nullptr);
    uint8_t key[32];
    spa_aes256_hexstr_to_bytearray(kKeyHex, key);
    // Built once before the loop: every iteration decrypts this same message.
    const uint8_t* message = spa_psk_message(c.ctx, 0);
    for (auto _ : state) {
        uint8_t* plain = spa_decrypt(nullptr, key, message);
        benchmark::DoNotOptimize(plain);
        std::free(plain);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpaDecrypt);

// Reference: one full TLS 1.2 handshake (ECDHE-RSA-AES256-GCM-SHA384, RSA-2048) between two
// memory-BIO connections, client side carrying extension 67.
struct TlsPair {
    // Members initialize in declaration order before the constructor body runs, so key and cert
    // exist when the body signs and installs them.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    TlsPair() {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        SSL_CTX_use_certificate(server_ctx, cert);
        SSL_CTX_use_PrivateKey(server_ctx, key);
        // Both sides are pinned to TLS 1.2 and a single suite, so every iteration runs the same
        // full handshake.
        for (SSL_CTX* c : {server_ctx, client_ctx}) {
            SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
            SSL_CTX_set_cipher_list(c, "ECDHE-RSA-AES256-GCM-SHA384");
        }
        // Only the client gets an add callback for the extension; the server context registers
        // nothing for it.
        SSL_CTX_add_client_custom_ext(client_ctx, SPA_TLS_EXTENSION_TYPE, spa_ext_add_cb, nullptr,
                                      nullptr, nullptr, nullptr);
    }
    ~TlsPair() {
        SSL_CTX_free(client_ctx);
        SSL_CTX_free(server_ctx);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

void move_bytes(SSL* from, SSL* to) {
    char buf[8192];
    int n;
    // Drains the sender's memory BIO until BIO_read returns 0 or less, so every record written in
    // this step reaches the peer.
    while ((n = BIO_read(SSL_get_wbio(from), buf, sizeof(buf))) > 0) {
        BIO_write(SSL_get_rbio(to), buf, n);
    }
}

bool handshake(TlsPair& pair, spa_ctx* spa) {
    SSL* client = SSL_new(pair.client_ctx);
    SSL* server = SSL_new(pair.server_ctx);
    SSL_set_bio(client, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_bio(server, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_ex_data(client, spa_ssl_ex_data_index(), spa);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    bool done = false;
    // Each round advances the client, then the server, moving output both ways; after 20 rounds
    // without success the result is false instead of looping forever.
    for (int round = 0; round < 20 && !done; ++round) {
        int rc_client = SSL_do_handshake(client);
        move_bytes(client, server);
        int rc_server = SSL_do_handshake(server);
        move_bytes(server, client);
        done = rc_client == 1 && rc_server == 1;
    }
    // SSL_free also frees the BIOs handed over by SSL_set_bio; new SSL objects each time keep
    // every handshake full.
    SSL_free(client);
    SSL_free(server);
    return done;
}

void BM_TlsHandshakeReference(benchmark::State& state) {
    TlsPair pair;
    Ctx c(nullptr);
    for (auto _ : state) {
        if (!handshake(pair, c.ctx)) {
            // Stops at the first failure so an error shows instead of a timing.
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsHandshakeReference)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
