/*
 * Installs zlib hooks that keep each block's byte count in a header in front of it, so the free
 * hook can wipe the whole block before releasing it.
 */
#include "zlib-memory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

namespace {

// Each block carries its size in front of it.
constexpr size_t ZLIB_BLOCK_HEAD = alignof(std::max_align_t);

voidpf zlib_wiping_alloc(voidpf, uInt items, uInt size) {
    size_t n = static_cast<size_t>(items) * size;
    // The header is max_align_t wide, so the pointer given to zlib keeps the alignment operator
    // new gives; the free hook steps back by the same amount.
    auto* block = static_cast<uint8_t*>(::operator new(n + ZLIB_BLOCK_HEAD, std::nothrow));
    if (block == nullptr)
        return Z_NULL;
    std::memcpy(block, &n, sizeof n);
    return block + ZLIB_BLOCK_HEAD;
}

void zlib_wiping_free(voidpf, voidpf address) {
    auto* block = static_cast<uint8_t*>(address) - ZLIB_BLOCK_HEAD;
    size_t n = 0;
    std::memcpy(&n, block, sizeof n);
    OPENSSL_cleanse(block, n + ZLIB_BLOCK_HEAD);
    ::operator delete(block);
}

} // namespace

void zlib_use_wiping_memory(z_stream* zs) noexcept {
    zs->zalloc = zlib_wiping_alloc;
    zs->zfree = zlib_wiping_free;
    zs->opaque = Z_NULL;
}
