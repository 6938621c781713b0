// The gateway's machine-readable log on standard output: one line per event,
//   <event> key=value key="text" ...
// Plain values hold no spaces, quotes or backslashes; texts are quoted with \" \\ \n \r \t and
// \xNN escapes, so that a line always parses back (tests do that with parse_gateway_line).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire.h"

namespace gw {

class log_line {
public:
    explicit log_line(std::string_view event);
    log_line& kv(std::string_view key, std::string_view value);
    log_line& kv(std::string_view key, uint64_t value);
    log_line& kvi(std::string_view key, int64_t value);
    // A text, quoted and escaped.
    log_line& text(std::string_view key, std::string_view value);
    log_line& hexkv(std::string_view key, byte_view value);
    // Writes the line to standard output in one write.
    void emit();

private:
    std::string line_;
};

// Escapes a text for a quoted value (without the quotes).
[[nodiscard]] std::string quote(std::string_view value);

} // namespace gw
