#include "freed_blocks.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <malloc.h>

namespace test {

std::atomic<bool> freed_blocks_watching{false};
std::atomic<int> freed_blocks_with_text{0};

} // namespace test

namespace {

void inspect(void* p, size_t n) noexcept {
    const std::string_view t = test::freed_block_text;
    if (test::freed_blocks_watching.load() && p != nullptr && n >= t.size() &&
        memmem(p, n, t.data(), t.size()) != nullptr)
        ++test::freed_blocks_with_text;
}

} // namespace

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    inspect(p, p != nullptr ? malloc_usable_size(p) : 0);
    std::free(p);
}
void operator delete(void* p, std::size_t n) noexcept {
    inspect(p, n);
    std::free(p);
}
