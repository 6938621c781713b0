// Single-packet authorization, the gateway side: authenticating and decrypting a message, and
// reading the message's and the plaintext's fields.

#include "spa-internal.h"

#include <cstdlib>
#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>

using namespace spa_internal;

// --- Gateway side ----------------------------------------------------------------------------

extern "C" uint8_t* spa_decrypt(const spa_ctx* ctx, const uint8_t* key,
                                const uint8_t* message) noexcept {
    // A null key or message gives null before anything is read.
    if (key == nullptr || message == nullptr) {
        return nullptr;
    }
    const char* n = name_of(ctx);
    char hex[2 * SPA_DATA_SIZE + 1];
    hex_encode(message + kCipherOff, SPA_DATA_SIZE, hex);
    // The hex buffer has 51 characters (2 × 25 + 1), which is enough for both the 25 cipher bytes
    // here and the 25 plaintext bytes later.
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
    // The 12-byte IV at offset 41 serves as the GCM nonce; 12 is GCM's default IV length, so no
    // length is set.
    if (EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key, message + kIvOff) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    spa_log(ctx, 3,
            "[%s] spa_decrypt(): Decrypting the data and validating the authentication code (tag)",
            n);
    // The plaintext buffer is wiped and freed by CleanseDeleter on every early return.
    SecretBuf plain(static_cast<uint8_t*>(xmalloc(SPA_DATA_SIZE)), CleanseDeleter{SPA_DATA_SIZE});
    uint8_t tag[kTagSize];
    // The tag is copied because EVP_CTRL_GCM_SET_TAG takes a writable pointer and the message is
    // const.
    std::memcpy(tag, message + kTagOff, kTagSize);
    uint8_t tail[16];
    int len = 0;
    int final_len = 0;
    // The version byte, the 40-byte name and the IV go in as additional authenticated data (null
    // output), so changing any of them fails the tag; only bytes 53 to 77 are decrypted. GCM needs
    // this data before the ciphertext, and the tag before the final call.
    bool ok = EVP_DecryptUpdate(cipher.get(), nullptr, &len, message + kVersionOff, 1) == 1 &&
              EVP_DecryptUpdate(cipher.get(), nullptr, &len, message + kNameOff,
                                SPA_PSK_NAME_SIZE) == 1 &&
              EVP_DecryptUpdate(cipher.get(), nullptr, &len, message + kIvOff, kIvSize) == 1 &&
              EVP_DecryptUpdate(cipher.get(), plain.get(), &len, message + kCipherOff,
                                SPA_DATA_SIZE) == 1 &&
              len == SPA_DATA_SIZE &&
              EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
              EVP_DecryptFinal_ex(cipher.get(), tail, &final_len) == 1;
    // Clearing the OpenSSL error queue keeps this failure out of later error checks on the same
    // thread.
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
    // A NUL somewhere in bytes 1 to 40 makes the returned string end inside the message.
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
        // Bytes 16 to 23 are copied without a byte swap.
        std::memcpy(&stored, data + kTimeOff, sizeof(stored));
    }
    return stored;
}

extern "C" uint8_t spa_data_access_service(const uint8_t* data) noexcept {
    return data != nullptr ? data[kServiceOff] : 0;
}

extern "C" bool spa_aes256_hexstr_to_bytearray(const char* hex, uint8_t* out) noexcept {
    // is_key_text checks only that the text is 64 characters long.
    if (out == nullptr || !is_key_text(hex)) {
        return false;
    }
    // "A0" decodes as ((1 + 9) << 4) + 0 = 0xA0.
    hex_decode_unchecked(hex, SPA_KEY_SIZE, out);
    return true;
}
