/*
 * Replaces the global allocation operators and, on request, the TLS library's free function, so
 * every block is searched for `freed_block_text` just before it goes back to malloc. Matches are
 * counted only while `freed_blocks_watching` is on. A size limit lets the throwing new forms fail
 * on demand.
 */
#include "freed_blocks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <malloc.h>
#include <openssl/crypto.h>

namespace test {

std::atomic<bool> freed_blocks_watching{false};
std::atomic<int> freed_blocks_with_text{0};
std::atomic<size_t> freed_blocks_fail_above{SIZE_MAX};

} // namespace test

namespace {

// Blocks shorter than the text can't hold it and are skipped. `memmem` searches the whole length
// given.
void inspect(void* p, size_t n) noexcept {
    const std::string_view t = test::freed_block_text;
    if (test::freed_blocks_watching.load() && p != nullptr && n >= t.size() &&
        memmem(p, n, t.data(), t.size()) != nullptr)
        ++test::freed_blocks_with_text;
}

void* tls_malloc(size_t n, const char*, int) noexcept {
    return std::malloc(n);
}
void* tls_realloc(void* p, size_t n, const char*, int) noexcept {
    return std::realloc(p, n);
}
void tls_free(void* p, const char*, int) noexcept {
    // `malloc_usable_size` may exceed the size asked for, so slack bytes past the request are
    // searched too.
    inspect(p, p != nullptr ? malloc_usable_size(p) : 0);
    std::free(p);
}

} // namespace

bool test::freed_blocks_watch_tls_library() {
    return CRYPTO_set_mem_functions(tls_malloc, tls_realloc, tls_free) == 1;
}

// The limit is checked before malloc. A zero-byte request gets one byte, so each call returns a
// distinct pointer.
void* operator new(std::size_t n) {
    if (n > test::freed_blocks_fail_above.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    if (void* p = std::malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    inspect(p, p != nullptr ? malloc_usable_size(p) : 0);
    std::free(p);
}
// The sized form trusts the size the compiler passes rather than asking malloc.
void operator delete(void* p, std::size_t n) noexcept {
    inspect(p, n);
    std::free(p);
}
// Every other form goes the same way: under the sanitizer a form left out would be its own
// allocator's, and a block made by one and freed by the other a mismatch.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n) {
    // The array forms forward to the single-object ones, so they share the limit, the check and
    // the allocator.
    return operator new(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return operator new(n, std::nothrow);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    operator delete(p);
}
