/*
 * Builds one log line at a time: the constructor starts it with the event name, each kv, kvi, text
 * and hexkv call appends " key=value" and returns the line for chaining, and emit ends it with a
 * newline and writes it out. Numbers go through their decimal text, bytes through hex and texts
 * through quote, so only text values carry quotes.
 */
#include "gwlog.h"

#include <cstdio>

#include <unistd.h>

namespace gw {

log_line::log_line(std::string_view event) : line_(event) {}

log_line& log_line::kv(std::string_view key, std::string_view value) {
    // An empty value is written as "-", so every key still has a value when the line is parsed
    // back.
    line_.append(" ").append(key).append("=").append(value.empty() ? "-" : value);
    return *this;
}

log_line& log_line::kv(std::string_view key, uint64_t value) {
    return kv(key, std::to_string(value));
}

log_line& log_line::kvi(std::string_view key, int64_t value) {
    return kv(key, std::to_string(value));
}

log_line& log_line::text(std::string_view key, std::string_view value) {
    line_.append(" ").append(key).append("=\"").append(quote(value)).append("\"");
    return *this;
}

log_line& log_line::hexkv(std::string_view key, byte_view value) {
    return kv(key, hex(value));
}

void log_line::emit() {
    line_.push_back('\n');
    const char* p = line_.data();
    size_t left = line_.size();
    // Loops over partial writes; an error or a write of zero bytes drops the rest of the line
    // without a report.
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string quote(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // Any other control byte, or DEL, becomes \xNN: 0x01 gives \x01, four characters plus
            // the terminator in buf. Bytes from 0x80 up pass through unchanged.
            if (c < 0x20 || c == 0x7F) {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out.push_back(ch);
            }
        }
    }
    return out;
}

} // namespace gw
