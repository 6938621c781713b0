// JSON as the control channel reads it: one definition of a string token, a number and a value,
// shared by the stream scanner (where values end in bytes that arrive in pieces), the member-name
// decoder and the masker (the copy of a request that is the only form in which requests reach
// the log). The definition is the request parser's own, with one addition: a raw control
// character inside a string is refused, so that one broken line cannot swallow the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class json_scan_result {
    complete,   // a whole value lies at [*start, *end)
    incomplete, // what is there may still become a value: wait for more bytes
    invalid,    // no continuation can make a value out of it; *end is where it went wrong
    empty,      // nothing but white space
};

// Containers nested deeper than this are refused, as the parser refuses them.
inline constexpr size_t JSON_MAX_DEPTH = 1000;
// The parser reads no more than this many characters of a number.
inline constexpr size_t JSON_PARSER_NUMBER_MAX = 63;
// No bound on the length of a number.
inline constexpr size_t JSON_ANY_NUMBER = static_cast<size_t>(-1);

// White space between tokens: every byte up to the blank, as the parser skips it.
[[nodiscard]] inline bool json_is_gap(unsigned char c) {
    return c <= 32;
}

// Decodes a string token (its quotes included) as the parser does: escapes resolved, \uXXXX
// (surrogate pairs joined) written as UTF-8, \u0000 as a NUL byte. False for a token the parser
// refuses or one that holds a raw control character.
[[nodiscard]] bool json_string_decode(std::string_view token, std::string* out);

// A number as the parser takes it whole: an optional '-', digits with an optional fraction (or
// a '.' and digits), an optional exponent with digits; at most max characters.
[[nodiscard]] bool json_number_valid(std::string_view text, size_t max = JSON_PARSER_NUMBER_MAX);

// Finds where JSON values end in a buffer that grows at its end between calls. Each byte is
// looked at once, however the value is cut into pieces: the state of an unfinished value is
// kept between calls.
class json_scanner {
public:
    // The request parser's bounds.
    json_scanner() = default;
    json_scanner(size_t max_depth, size_t max_number)
        : max_depth_(max_depth), max_number_(max_number) {}

    // Scans on from where the last call stopped. `text` holds the bytes seen before (less what
    // drop_front took off) followed by any new ones. After complete or invalid, call restart.
    [[nodiscard]] json_scan_result scan(std::string_view text, size_t* start, size_t* end);
    // Starts over with the next value at this offset.
    void restart(size_t offset);
    // Bytes at the front of the buffer that the scanner needs no more: everything before the
    // value under way, or everything scanned when none is.
    [[nodiscard]] size_t droppable() const { return started_ ? start_ : pos_; }
    // The buffer lost its first n bytes (at most droppable()).
    void drop_front(size_t n);

private:
    enum class expect : uint8_t { key_or_close, key, colon, value, value_or_close, comma_or_close };
    enum class token : uint8_t { none, string, number, literal };
    struct frame {
        char close;
        expect next;
    };

    // What one step of scan did: more (scan goes on, and stops by itself at the end of the
    // buffer), complete (the outermost value ends at pos_) or invalid (it went wrong at pos_).
    enum class step : uint8_t { more, complete, invalid };

    // The steps of scan, each called with pos_ inside the buffer: inside a string token (and
    // inside an escape of one), inside a number, inside a literal, and between tokens, where
    // the punctuation the enclosing container expects or the first byte of a value comes.
    step scan_string(std::string_view text);
    step scan_escape(unsigned char c);
    step scan_number(std::string_view text);
    step scan_literal(unsigned char c);
    step scan_structure(unsigned char c);
    step scan_value_start(unsigned char c);
    // A value (scalar or container) has just ended at pos_: complete when it was the outermost.
    step value_ended();
    json_scan_result fail(size_t* end) {
        *end = pos_;
        return json_scan_result::invalid;
    }

    size_t max_depth_ = JSON_MAX_DEPTH;
    size_t max_number_ = JSON_PARSER_NUMBER_MAX;
    size_t pos_ = 0;
    size_t start_ = 0;
    bool started_ = false;
    std::vector<frame> stack_;
    token token_ = token::none;
    size_t token_start_ = 0;
    uint8_t escape_ = 0;        // 1 after a backslash; 2..5 while the hex digits of \u are read
    uint16_t ucode_ = 0;        // the code unit of a \u escape being read
    bool high_pending_ = false; // a high surrogate waits for its low one
    bool in_key_ = false;       // the string being read is a member name
    const char* literal_ = nullptr;
    uint8_t literal_at_ = 0;
};

// Scans one JSON value after leading white space, all at once. By default a number may be of
// any length (JSON text that is passed on rather than parsed here); JSON_PARSER_NUMBER_MAX
// gives the request parser's bound.
[[nodiscard]] json_scan_result json_scan_value(std::string_view text, size_t* start, size_t* end,
                                               size_t max_depth = JSON_MAX_DEPTH,
                                               size_t max_number = JSON_ANY_NUMBER);

// The log copy of a request (a complete value): every string below a secret member replaced by
// "*": "clientp12", "cacert", "key" anywhere inside "spa", and the "send-to" tokens
// "entitlementToken", "claimsToken" and "untrustedClaimsToken", at any depth. Member names are
// compared as the parser compares them (decoded, up to a NUL). Everything else is copied as it
// stands. `nul_in_name` tells whether a member name, or the request's "method", holds a NUL:
// the parser would read such a text shorter than it is written.
struct json_masked {
    std::string text;
    bool nul_in_name = false;
};
[[nodiscard]] json_masked json_mask_request(std::string_view text);
[[nodiscard]] std::string json_mask_secrets(std::string_view text);

// Escapes a text for a JSON string: quote, backslash and control characters. Invalid UTF-8
// bytes are replaced by U+FFFD so that the result is always valid JSON text.
[[nodiscard]] std::string json_escape(std::string_view text);

// Cuts a text to at most max bytes without splitting a UTF-8 sequence.
[[nodiscard]] std::string json_utf8_clip(std::string_view text, size_t max = 255);
