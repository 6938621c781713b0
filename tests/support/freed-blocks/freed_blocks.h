// A watch on freed memory, for the tests that show a text is wiped before its block is freed.
// The executable that links freed_blocks.cpp has the global operator new and delete replaced,
// so that every block is looked into before it is freed: link it into no other test.
#pragma once

#include <atomic>
#include <string_view>

namespace test {

// The text to look for; the test file defines it.
extern const std::string_view freed_block_text;
// While on, every freed block that still holds the text is counted.
extern std::atomic<bool> freed_blocks_watching;
extern std::atomic<int> freed_blocks_with_text;

} // namespace test
