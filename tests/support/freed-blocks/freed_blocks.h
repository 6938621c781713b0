// A watch on freed memory, for the tests that show a text is wiped before its block is freed.
// The executable that links freed_blocks.cpp has the global operator new and delete replaced,
// so that every block is looked into before it is freed: link it into no other test.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace test {

// The text to look for; the test file defines it.
extern const std::string_view freed_block_text;
// While on, every freed block that still holds the text is counted.
extern std::atomic<bool> freed_blocks_watching;
extern std::atomic<int> freed_blocks_with_text;

// While below SIZE_MAX, the throwing forms of operator new throw std::bad_alloc for blocks larger
// than this (the nothrow forms and the TLS library's allocator are left alone): for the tests
// that show a large allocation which fails is handled.
extern std::atomic<size_t> freed_blocks_fail_above;

// Puts the blocks that the TLS library frees under the same watch (blocks it moves with realloc
// are not looked into). The library takes its allocator only before its first allocation: a test
// file calls this from a static initialiser, and false says it came too late.
bool freed_blocks_watch_tls_library();

} // namespace test
