/*
 * Finds a JSON-RPC text whose one-pass, default-level zlib size matches a target exactly. It
 * lengthens or shortens a pseudo-random string value and steers by the measured compressed sizes.
 * There are up to 64 seeded attempts of at most 40 lengths each, then it throws.
 */
#include "zlib_text.h"

#include <random>
#include <stdexcept>
#include <vector>

#include <zlib.h>

namespace test {

size_t zlib_size(const std::string& text) {
    // compressBound sizes the buffer so compress2 cannot run short; n goes in as the capacity and
    // comes out as the compressed length.
    std::vector<Bytef> out(compressBound(static_cast<uLong>(text.size())));
    uLongf n = out.size();
    if (compress2(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        throw std::runtime_error("compress2 failed");
    return n;
}

std::string json_compressing_to(size_t compressed, unsigned seed) {
    const std::string head = R"({"jsonrpc":"2.0","method":"m","params":{"p":")";
    const std::string tail = R"("}})";
    // Printable ASCII without the two characters a JSON string escapes.
    std::string alphabet;
    for (char c = ' '; c <= '~'; ++c)
        if (c != '"' && c != '\\')
            alphabet += c;
    for (unsigned attempt = 0; attempt < 64; ++attempt) {
        std::mt19937 gen(seed * 7919 + attempt);
        std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
        std::string chars;
        // chars only ever grows, so a shorter length reuses a prefix and revisiting a length
        // rebuilds the same text.
        auto text_of = [&](size_t n) {
            while (chars.size() < n)
                chars += alphabet[pick(gen)];
            return head + chars.substr(0, n) + tail;
        };
        // Compressed size grows by about 0.83 bytes a character: close in, then step by one.
        size_t n = compressed;
        for (int i = 0; i < 40; ++i) {
            size_t c = zlib_size(text_of(n));
            if (c == compressed)
                return text_of(n);
            // Text grows faster than its compressed form. With a target of 100 and a measured 90,
            // the step is 10*6/5 = 12 more characters.
            long step = (static_cast<long>(compressed) - static_cast<long>(c)) * 6 / 5;
            if (step == 0)
                step = c < compressed ? 1 : -1;
            // Ends this attempt instead of letting n reach zero or wrap below it.
            if (step < 0 && static_cast<size_t>(-step) >= n)
                break;
            n = static_cast<size_t>(static_cast<long>(n) + step);
        }
    }
    throw std::runtime_error("no text compresses to the size asked for");
}

} // namespace test
