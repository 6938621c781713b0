// Finds where JSON values end in a byte stream that arrives in pieces, and makes the masked copy
// of a request that is the only form in which requests reach the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class json_scan_result {
    complete,   // a whole value lies at the start of the text; *end is one past it
    incomplete, // what is there may still become a value: wait for more bytes
    invalid,    // no continuation can make a value out of it; *end is where it went wrong
    empty,      // nothing but white space
};

// Scans one JSON value after leading white space. *start receives the offset of its first byte.
// Structure, literals and string escapes are checked; nesting deeper than max_depth is invalid.
[[nodiscard]] json_scan_result json_scan_value(std::string_view text, size_t* start, size_t* end,
                                               size_t max_depth = 1000);

// A copy of a request's text (a valid JSON value) in which every string value of a secret
// member is replaced by "*": "clientp12", "cacert", "key" inside "spa", and the "send-to"
// tokens "entitlementToken", "claimsToken" and "untrustedClaimsToken". Member names are
// compared after their escapes are decoded, at any depth; everything else is copied unchanged.
[[nodiscard]] std::string json_mask_secrets(std::string_view text);

// Escapes a text for a JSON string: quote, backslash and control characters. Invalid UTF-8
// bytes are replaced by U+FFFD so that the result is always valid JSON text.
[[nodiscard]] std::string json_escape(std::string_view text);

// Cuts a text to at most max bytes without splitting a UTF-8 sequence.
[[nodiscard]] std::string utf8_clip(std::string_view text, size_t max = 255);
