/*
 * Builds the test gateway's TLS 1.2 and DTLS 1.2 server contexts and forges an encrypted alert
 * record that OpenSSL has no call for. make_server_ctx fixes one suite and the certificate files,
 * requires client certificates, and registers a ClientHello callback and custom extensions 66 and
 * 67. The callbacks reach the owning session through the SSL object's app data, cast to tls_hooks.
 * The answer to extension 66 lives in file-level globals that make_server_ctx overwrites, so the
 * last context made decides it for every context. record_counter follows the gateway's output to
 * learn the next record sequence number, which encrypted_alert needs to seal an alert with keys it
 * re-derives from the master secret.
 */
#include "tls.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/x509v3.h>

namespace gw {

namespace {

constexpr unsigned ext66_type = 66;

// The block handed out by the ServerHello's extension 66 (static: the options live as long as
// the process, and the context is shared by every connection).
bytes g_ext66_answer;
ext66_mode g_ext66_mode = ext66_mode::block;

// The callback acts only for the ServerHello; returning 0 leaves the extension out. For short5,
// the answer was already cut to 5 bytes in make_server_ctx, so it shares the block case.
int ext66_add(SSL*, unsigned, unsigned context, const unsigned char** out, size_t* outlen, X509*,
              size_t, int*, void*) noexcept {
    if ((context & SSL_EXT_TLS1_2_SERVER_HELLO) == 0)
        return 0;
    switch (g_ext66_mode) {
    case ext66_mode::absent:
        return 0;
    case ext66_mode::empty:
        *out = nullptr;
        *outlen = 0;
        return 1;
    case ext66_mode::short5:
    case ext66_mode::block:
        *out = g_ext66_answer.data();
        *outlen = g_ext66_answer.size();
        return 1;
    }
    return 0;
}

// Nothing to release: the data points into g_ext66_answer or is null. It also serves extension 67.
void ext66_free(SSL*, unsigned, unsigned, const unsigned char*, void*) noexcept {}

// The client's block is read with the whole ClientHello in client_hello_cb; registering the
// parse callback is what makes OpenSSL answer the extension at all.
int ext66_parse(SSL*, unsigned, unsigned, const unsigned char*, size_t, X509*, size_t, int*,
                void*) noexcept {
    return 1;
}

// OpenSSL keeps only the extensions it knows or that are registered; extension 67 is registered
// so that the ClientHello callback can read it. It is never answered.
int ext67_add(SSL*, unsigned, unsigned, const unsigned char**, size_t*, X509*, size_t, int*,
              void*) noexcept {
    return 0;
}

// Without hooks the handshake goes on unread. Extension types are kept in the ClientHello's order.
int client_hello_cb(SSL* ssl, int* alert, void*) noexcept {
    auto* hooks = static_cast<tls_hooks*>(SSL_get_app_data(ssl));
    if (hooks == nullptr)
        return SSL_CLIENT_HELLO_SUCCESS;
    client_hello h;
    int* types = nullptr;
    size_t n = 0;
    if (SSL_client_hello_get1_extensions_present(ssl, &types, &n) == 1) {
        for (size_t i = 0; i < n; ++i)
            h.extensions.push_back(static_cast<uint16_t>(types[i]));
        OPENSSL_free(types);
    }
    const unsigned char* data = nullptr;
    size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, 66, &data, &len) == 1)
        h.ext66 = bytes(data, data + len);
    if (SSL_client_hello_get0_ext(ssl, 67, &data, &len) == 1)
        h.ext67 = bytes(data, data + len);
    // Server name data: a two-byte list length, a type byte, a two-byte name length, then the
    // name. len > 5 guarantees those header bytes exist, and nlen <= len - 5 keeps the name inside
    // the data. Only the first entry is read.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &data, &len) == 1 && len > 5 &&
        data[2] == TLSEXT_NAMETYPE_host_name) {
        size_t nlen = static_cast<size_t>(data[3] << 8 | data[4]);
        if (nlen <= len - 5)
            h.server_name.assign(reinterpret_cast<const char*>(data + 5), nlen);
    }
    // The callback is noexcept, so an exception escaping the hook would terminate the process. One
    // is caught instead and treated like a false: the handshake fails.
    try {
        if (hooks->on_client_hello(h))
            return SSL_CLIENT_HELLO_SUCCESS;
    } catch (...) {
    }
    *alert = SSL_AD_HANDSHAKE_FAILURE;
    return SSL_CLIENT_HELLO_ERROR;
}

// Every client certificate goes through the library's own chain check; the callback keeps the
// result as it is, so that a bad certificate fails the handshake with the library's alert, or
// refuses a good one as the session asks.
int verify_cb(int ok, X509_STORE_CTX* store) noexcept {
    // Only depth 0, the client's own certificate, involves the hooks; results for CA certificates
    // pass through unchanged.
    if (X509_STORE_CTX_get_error_depth(store) != 0)
        return ok;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* hooks = ssl != nullptr ? static_cast<tls_hooks*>(SSL_get_app_data(ssl)) : nullptr;
    if (hooks != nullptr) {
        try {
            // Called before ok is checked, so the session hears of the leaf even when the library
            // has already failed it.
            hooks->on_client_certificate();
        } catch (...) {
        }
    }
    if (!ok)
        return ok;
    long refusal = hooks != nullptr ? hooks->client_cert_refusal() : 0;
    if (refusal == 0)
        return ok;
    // The refusal is stored as the store's error, so OpenSSL fails the handshake with the alert
    // for that error, as for a real failure.
    X509_STORE_CTX_set_error(store, static_cast<int>(refusal));
    return 0;
}

} // namespace

std::string ssl_errors() {
    std::string out;
    unsigned long e;
    char buf[256];
    // Drains the whole queue oldest first, joining with "; ". Each entry is cut to 255 characters.
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty())
            out += "; ";
        out += buf;
    }
    return out;
}

std::string cert_name(X509* cert, bool issuer) {
    X509_NAME* name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    BIO* bio = BIO_new(BIO_s_mem());
    if (name == nullptr || bio == nullptr) {
        BIO_free(bio);
        return "";
    }
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char* p = nullptr;
    // The memory BIO's data has no NUL terminator, so the returned length bounds the string.
    long n = BIO_get_mem_data(bio, &p);
    std::string s(p, static_cast<size_t>(n > 0 ? n : 0));
    BIO_free(bio);
    return s;
}

ssl_ctx_ptr make_server_ctx(const options& opts, bool dtls, std::string* error) {
    ssl_ctx_ptr ctx(SSL_CTX_new(dtls ? DTLS_server_method() : TLS_server_method()));
    // Returning nullptr converts to an empty ssl_ctx_ptr, and ctx frees the partly built context
    // on every failure path.
    auto fail = [&](const std::string& what) {
        *error = what + ": " + ssl_errors();
        return nullptr;
    };
    if (!ctx)
        return fail("SSL_CTX_new");
    // Setting both minimum and maximum pins the protocol to 1.2, which the record counting and
    // encrypted_alert rely on.
    int version = dtls ? DTLS1_2_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(ctx.get(), version);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    // Only this suite is offered, and encrypted_alert refuses any other.
    if (SSL_CTX_set_cipher_list(ctx.get(), "ECDHE-RSA-AES256-GCM-SHA384") != 1)
        return fail("cipher list");
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION |
                                       SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), opts.cert_file.c_str()) != 1)
        return fail("certificate " + opts.cert_file);
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), opts.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        return fail("key " + opts.key_file);
    if (SSL_CTX_check_private_key(ctx.get()) != 1)
        return fail("key does not match the certificate");
    if (SSL_CTX_load_verify_locations(ctx.get(), opts.ca_file.c_str(), nullptr) != 1)
        return fail("CA " + opts.ca_file);
    // On success the context takes ownership of the name list; a missing list only leaves the CA
    // names out of the certificate request.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(opts.ca_file.c_str());
    if (names != nullptr)
        SSL_CTX_set_client_CA_list(ctx.get(), names);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_cb);
    SSL_CTX_set_verify_depth(ctx.get(), 4);
    SSL_CTX_set_client_hello_cb(ctx.get(), client_hello_cb, nullptr);
    // These globals are shared by all contexts, so making a new context changes what existing ones
    // answer.
    g_ext66_mode = opts.ext66;
    g_ext66_answer = version_block_bytes(opts.version);
    if (opts.ext66 == ext66_mode::short5)
        g_ext66_answer.resize(5);
    if (SSL_CTX_add_custom_ext(ctx.get(), ext66_type,
                               SSL_EXT_TLS1_2_AND_BELOW_ONLY | SSL_EXT_CLIENT_HELLO |
                                   SSL_EXT_TLS1_2_SERVER_HELLO,
                               ext66_add, ext66_free, nullptr, ext66_parse, nullptr) != 1)
        return fail("extension 66");
    if (SSL_CTX_add_custom_ext(ctx.get(), 67, SSL_EXT_TLS1_2_AND_BELOW_ONLY | SSL_EXT_CLIENT_HELLO,
                               ext67_add, ext66_free, nullptr, ext66_parse, nullptr) != 1)
        return fail("extension 67");
    if (dtls)
        SSL_CTX_set_read_ahead(ctx.get(), 1);
    return ctx;
}

void record_counter::feed(byte_view data) {
    if (dtls_) {
        // A datagram holds whole records: type, version, epoch, sequence (48 bits), length.
        size_t p = 0;
        // Only whole record headers are read, and a record's length moves p to the next one.
        // Epoch-0 records are skipped. std::max keeps the count from falling when a retransmitted
        // or reordered record carries a lower sequence.
        while (p + 13 <= data.size()) {
            uint16_t epoch = static_cast<uint16_t>(data[p + 3] << 8 | data[p + 4]);
            uint64_t seq = 0;
            for (int i = 5; i < 11; ++i)
                seq = seq << 8 | data[p + static_cast<size_t>(i)];
            size_t len = static_cast<size_t>(data[p + 11] << 8 | data[p + 12]);
            if (epoch == 1) {
                encrypting_ = true;
                count_ = std::max(count_, seq + 1);
            }
            p += 13 + len;
        }
        return;
    }
    // The TLS stream is cut anywhere, so a 5-byte header is collected across calls in header_ and
    // bodies are skipped through body_left_.
    size_t p = 0;
    while (p < data.size()) {
        if (body_left_ > 0) {
            size_t n = std::min(body_left_, data.size() - p);
            body_left_ -= n;
            p += n;
            continue;
        }
        header_[header_have_++] = data[p++];
        if (header_have_ < 5)
            continue;
        header_have_ = 0;
        body_left_ = static_cast<size_t>(header_[3] << 8 | header_[4]);
        // The ChangeCipherSpec record itself is not counted; Finished is the first counted record,
        // with sequence 0, so after it next() is 1.
        if (encrypting_)
            ++count_;
        else if (header_[0] == 20) // ChangeCipherSpec: the records after it are encrypted
            encrypting_ = true;
    }
}

std::optional<uint64_t> record_counter::next() const {
    if (!encrypting_)
        return std::nullopt;
    // For DTLS, epoch 1 goes into the top 16 bits, so the value is the record's 8-byte epoch and
    // sequence: count_ 3 gives 0x0001000000000003.
    return dtls_ ? (uint64_t{1} << 48 | count_) : count_;
}

std::optional<bytes> encrypted_alert(SSL* ssl, bool dtls, uint64_t seq, uint8_t level,
                                     uint8_t description) {
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    SSL_SESSION* session = SSL_get_session(ssl);
    if (cipher == nullptr || session == nullptr ||
        std::strcmp(SSL_CIPHER_get_name(cipher), "ECDHE-RSA-AES256-GCM-SHA384") != 0)
        return std::nullopt;
    unsigned char master[SSL_MAX_MASTER_KEY_LENGTH];
    size_t master_len = SSL_SESSION_get_master_key(session, master, sizeof master);
    // The TLS 1.2 key expansion seed is the label followed by the server random, then the client
    // random.
    unsigned char seed[13 + 2 * SSL3_RANDOM_SIZE];
    std::memcpy(seed, "key expansion", 13);
    SSL_get_server_random(ssl, seed + 13, SSL3_RANDOM_SIZE);
    SSL_get_client_random(ssl, seed + 13 + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE);
    // AES-256-GCM has no MAC keys: client key, server key (32 each), client IV, server IV (4).
    unsigned char block[72];
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    char digest[] = "SHA384";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
        OSSL_PARAM_construct_end(),
    };
    bool derived = kctx != nullptr && EVP_KDF_derive(kctx, block, sizeof block, params) == 1;
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    OPENSSL_cleanse(master, sizeof master);
    if (!derived)
        return std::nullopt;
    // Block layout: client key 0–31, server key 32–63, client salt 64–67, server salt 68–71. This
    // uses the server write key and salt.
    const unsigned char* key = block + 32;
    const unsigned char* salt = block + 68;
    unsigned char nonce[12];
    std::memcpy(nonce, salt, 4);
    unsigned char explicit_nonce[8];
    for (int i = 0; i < 8; ++i)
        explicit_nonce[i] = static_cast<unsigned char>(seq >> (56 - 8 * i));
    // The GCM nonce is the four-byte salt followed by the 8-byte sequence, which is also sent as
    // the explicit nonce.
    std::memcpy(nonce + 4, explicit_nonce, 8);
    const uint8_t version_hi = dtls ? 0xFE : 0x03, version_lo = dtls ? 0xFD : 0x03;
    unsigned char aad[13];
    // Additional data: the sequence (for DTLS, epoch and sequence), type 21, the version, and the
    // plaintext length 2.
    std::memcpy(aad, explicit_nonce, 8);
    aad[8] = 21;
    aad[9] = version_hi;
    aad[10] = version_lo;
    aad[11] = 0;
    aad[12] = 2;
    unsigned char plain[2] = {level, description};
    unsigned char ct[2], tag[16];
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    // Passing a null output to the first update feeds the additional data. The tag can only be
    // read after Final.
    bool ok = c != nullptr && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
              EVP_EncryptUpdate(c, nullptr, &n, aad, sizeof aad) == 1 &&
              EVP_EncryptUpdate(c, ct, &n, plain, 2) == 1 && EVP_EncryptFinal_ex(c, tag, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    EVP_CIPHER_CTX_free(c);
    OPENSSL_cleanse(block, sizeof block);
    if (!ok)
        return std::nullopt;
    bytes rec{21, version_hi, version_lo};
    if (dtls)
        rec.insert(rec.end(), explicit_nonce, explicit_nonce + 8); // epoch and sequence
    // 8 bytes of explicit nonce, 2 bytes of encrypted alert, and a 16-byte tag: 26, which fits the
    // low length byte.
    const size_t body = 8 + 2 + 16;
    rec.push_back(0);
    rec.push_back(static_cast<uint8_t>(body));
    rec.insert(rec.end(), explicit_nonce, explicit_nonce + 8);
    rec.insert(rec.end(), ct, ct + 2);
    rec.insert(rec.end(), tag, tag + 16);
    return rec;
}

} // namespace gw
