// JSON texts of a chosen size after zlib compression (the default level in one pass, as the
// service compresses what it sends): for tests of size limits that apply after compression.
#pragma once

#include <cstddef>
#include <string>

namespace test {

// The zlib-format compressed size of a text at the default level, compressed in one pass.
[[nodiscard]] size_t zlib_size(const std::string& text);

// A compact JSON-RPC text {"jsonrpc":"2.0","method":"m","params":{"p":"..."}} whose compressed
// size is exactly `compressed` bytes (at least 20) and which is longer than its compressed form;
// the string value holds pseudo-random printable characters that need no JSON escape, so the
// text prints back unchanged. Different seeds give different texts.
[[nodiscard]] std::string json_compressing_to(size_t compressed, unsigned seed = 1);

} // namespace test
