/*
 * Implements the JSON rules the header declares: a string-token decoder and a number check, a
 * scanner that finds where a value ends in a buffer that grows between calls, a masker that copies
 * a complete request with secret strings replaced, and escape and clip helpers for text written
 * out. The scanner keeps its offsets, container stack and unfinished-token state in members, so
 * scan can be called again after more bytes arrive. Each pass of its loop hands the byte to the
 * step for the token under way, and between tokens it goes by what the innermost container's frame
 * expects next. The masker walks the value recursively and decodes member names with
 * json_string_decode, so it compares them as the parser does.
 */
#include "json-stream.h"

#include <cstdio>
#include <cstring>

namespace {

// Value of one hex digit in either case, or -1 for any other byte; callers test for a negative
// result.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The one-character escapes after a backslash; 'u' is handled apart because four hex digits follow
// it.
bool is_simple_escape(unsigned char c) {
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
           c == 't';
}

// Only marks how far a number token reaches; the order of the bytes is checked by
// json_number_valid, so "1-2" is gathered whole and then refused.
bool is_number_char(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_high_surrogate(unsigned v) {
    return v >= 0xD800 && v <= 0xDBFF;
}

bool is_low_surrogate(unsigned v) {
    return v >= 0xDC00 && v <= 0xDFFF;
}

// Four hex digits at t[i..i+3], or -1.
long hex4(std::string_view t, size_t i) {
    if (i + 4 > t.size())
        return -1;
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
        int h = hex_value(static_cast<unsigned char>(t[i + k]));
        if (h < 0)
            return -1;
        v = v << 4 | h;
    }
    return v;
}

// Encodes by range; for example 0xE9 gives 0xC3 0xA9. The largest input is 0x10FFFF, the highest
// value a joined surrogate pair can give.
void put_utf8(std::string* out, unsigned long cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | cp >> 6);
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | cp >> 12);
        *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | cp >> 18);
        *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Exact, case-sensitive match; "key" is not listed because it is secret only below "spa", which
// value() checks itself.
bool is_secret_name(std::string_view name) {
    static constexpr std::string_view names[] = {"clientp12", "cacert", "entitlementToken",
                                                 "claimsToken", "untrustedClaimsToken"};
    for (std::string_view n : names)
        if (name == n)
            return true;
    return false;
}

// Copies a valid JSON value, masking the strings below secret members.
struct masker {
    // The whole request, the read position in it, and the copy being built.
    std::string_view t;
    size_t i = 0;
    json_masked result;

    void gap() {
        while (i < t.size() && json_is_gap(static_cast<unsigned char>(t[i])))
            result.text += t[i++];
    }

    // Called with i on the opening quote; a backslash skips the byte after it, so an escaped quote
    // does not end the token, which is returned with both quotes.
    std::string_view string_token() {
        size_t start = i++;
        while (i < t.size() && t[i] != '"')
            i += t[i] == '\\' ? 2 : 1;
        // A token cut off by the end of the text, or a final backslash that stepped past it, ends
        // at the text's end.
        i = i < t.size() ? i + 1 : t.size();
        return t.substr(start, i - start);
    }

    // The decoded text of a string token; `nul` tells whether it holds a NUL.
    static std::string decoded(std::string_view token, bool* nul) {
        std::string text;
        // A refused token gives an empty name, which matches no secret member and no "method".
        if (!json_string_decode(token, &text))
            text.clear();
        *nul = text.find('\0') != std::string::npos;
        return text;
    }

    // secret holds for every string below a secret member at any depth; in_spa holds for the whole
    // subtree of any "spa" member; top is true only for the outermost value, so only its "method"
    // is examined.
    void value(bool secret, bool in_spa, bool top) {
        gap();
        if (i >= t.size())
            return;
        char c = t[i];
        if (c == '"') {
            std::string_view tok = string_token();
            // Secret strings become "*" with quotes, so only an empty string grows, from 2 bytes
            // to 3.
            result.text += secret ? std::string_view("\"*\"") : tok;
            return;
        }
        // Numbers and literals are copied up to the next delimiter, even below a secret member.
        if (c != '{' && c != '[') {
            while (i < t.size() && !json_is_gap(static_cast<unsigned char>(t[i])) && t[i] != ',' &&
                   t[i] != '}' && t[i] != ']')
                result.text += t[i++];
            return;
        }
        result.text += t[i++];
        const char close = c == '{' ? '}' : ']';
        for (;;) {
            gap();
            if (i >= t.size())
                return;
            if (t[i] == close) {
                result.text += t[i++];
                return;
            }
            if (t[i] == ',') {
                result.text += t[i++];
                continue;
            }
            // Array elements take the flags of the array itself.
            if (close == ']') {
                value(secret, in_spa, false);
                continue;
            }
            // The key is copied as written; only its decoded form is used for comparisons.
            std::string_view key = string_token();
            result.text += key;
            bool nul = false;
            std::string full = decoded(key, &nul);
            result.nul_in_name = result.nul_in_name || nul;
            // The parser compares member names as C texts: up to the first NUL.
            std::string_view name(full.c_str());
            gap();
            if (i < t.size() && t[i] == ':')
                result.text += t[i++];
            // The top-level "method" string is decoded only to detect a NUL; i is then set back so
            // the value is copied by the normal path below.
            if (top && name == "method") {
                gap();
                if (i < t.size() && t[i] == '"') {
                    size_t at = i;
                    std::string_view tok = string_token();
                    (void)decoded(tok, &nul);
                    result.nul_in_name = result.nul_in_name || nul;
                    i = at;
                }
            }
            // Example: in {"spa":{"key":"x"}} the inner call has in_spa set, so "key" marks "x"
            // secret and it is copied as "*".
            bool child_secret = secret || is_secret_name(name) || (in_spa && name == "key");
            value(child_secret, in_spa || name == "spa", false);
        }
    }
};

// Length of the UTF-8 sequence starting with b, or 0 when b cannot start one.
size_t utf8_len(unsigned char b) {
    // Lead bytes 0xC0, 0xC1 and 0xF5 and above give 0, as do bare continuation bytes, so each such
    // byte is replaced.
    if (b < 0x80)
        return 1;
    if (b >= 0xC2 && b <= 0xDF)
        return 2;
    if (b >= 0xE0 && b <= 0xEF)
        return 3;
    if (b >= 0xF0 && b <= 0xF4)
        return 4;
    return 0;
}

bool valid_sequence(std::string_view t, size_t i, size_t n) {
    if (i + n > t.size())
        return false;
    auto b0 = static_cast<unsigned char>(t[i]);
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(t[i + k]) & 0xC0) != 0x80)
            return false;
    // Second-byte limits: after 0xE0 and 0xF0 they refuse overlong forms, after 0xED the surrogate
    // range, after 0xF4 anything above U+10FFFF.
    if (n == 3) {
        auto b1 = static_cast<unsigned char>(t[i + 1]);
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F))
            return false;
    } else if (n == 4) {
        auto b1 = static_cast<unsigned char>(t[i + 1]);
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F))
            return false;
    }
    return true;
}

} // namespace

// With a null out the token is only checked, nothing is written.
bool json_string_decode(std::string_view t, std::string* out) {
    if (t.size() < 2 || t.front() != '"' || t.back() != '"')
        return false;
    if (out != nullptr)
        out->clear();
    // Index of the closing quote; the loop never reads it as content.
    const size_t last = t.size() - 1;
    for (size_t i = 1; i < last;) {
        auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x20)
            return false;
        if (c != '\\') {
            if (out != nullptr)
                *out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A backslash just before the closing quote would escape it, leaving the token
        // unterminated.
        if (i + 1 >= last)
            return false;
        auto e = static_cast<unsigned char>(t[i + 1]);
        if (is_simple_escape(e)) {
            if (out != nullptr) {
                static constexpr std::string_view from = "\"\\/bfnrt";
                static constexpr std::string_view to = "\"\\/\b\f\n\r\t";
                *out += to[from.find(static_cast<char>(e))];
            }
            i += 2;
            continue;
        }
        if (e != 'u')
            return false;
        long first = hex4(t.substr(0, last), i + 2);
        if (first < 0 || is_low_surrogate(static_cast<unsigned>(first)))
            return false;
        unsigned long cp = static_cast<unsigned long>(first);
        i += 6;
        if (is_high_surrogate(static_cast<unsigned>(first))) {
            if (i + 1 >= last || t[i] != '\\' || t[i + 1] != 'u')
                return false;
            long second = hex4(t.substr(0, last), i + 2);
            if (second < 0 || !is_low_surrogate(static_cast<unsigned>(second)))
                return false;
            cp = 0x10000 + ((cp & 0x3FF) << 10 | (static_cast<unsigned long>(second) & 0x3FF));
            i += 6;
        }
        if (out != nullptr)
            put_utf8(out, cp);
    }
    return true;
}

bool json_number_valid(std::string_view t, size_t max) {
    if (t.empty() || t.size() > max)
        return false;
    size_t i = 0;
    if (t[i] == '-')
        ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < t.size() && is_digit(t[i]))
        ++i, ++int_digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i]))
            ++i, ++frac_digits;
    }
    // A bare "-" or "." has no digits and is refused; leading zeros such as "007" pass.
    if (int_digits == 0 && frac_digits == 0)
        return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i]))
            ++i, ++exp_digits;
        if (exp_digits == 0)
            return false;
    }
    // Any byte left after the exponent, or a second '.', makes the number invalid.
    return i == t.size();
}

// With no enclosing container the outermost value has just ended; otherwise its container now
// needs a comma or its closing bracket.
inline json_scanner::step json_scanner::value_ended() {
    if (stack_.empty())
        return step::complete;
    stack_.back().next = expect::comma_or_close;
    return step::more;
}

// ucode_ and literal_ are left as they are, since each is set before it is next read.
void json_scanner::restart(size_t offset) {
    pos_ = offset;
    start_ = 0;
    started_ = false;
    stack_.clear();
    token_ = token::none;
    escape_ = 0;
    high_pending_ = false;
    in_key_ = false;
}

// n must not exceed droppable(), so none of these offsets can go below zero; token_start_ matters
// only while a token is under way.
void json_scanner::drop_front(size_t n) {
    pos_ -= n;
    if (started_)
        start_ -= n;
    if (token_ != token::none)
        token_start_ -= n;
}

// The loop runs once per byte or token, so its steps are inline: as calls they would make the
// scan half again as slow.
json_scan_result json_scanner::scan(std::string_view t, size_t* start, size_t* end) {
    const size_t n = t.size();
    while (pos_ < n) {
        step s = step::more;
        switch (token_) {
        case token::string:
            s = scan_string(t);
            break;
        case token::number:
            s = scan_number(t);
            break;
        case token::literal:
            s = scan_literal(static_cast<unsigned char>(t[pos_]));
            break;
        case token::none:
            s = scan_structure(static_cast<unsigned char>(t[pos_]));
            break;
        }
        // pos_ now lies just past the value's last byte, so [start_, pos_) is the whole value.
        if (s == step::complete) {
            *start = start_;
            *end = pos_;
            return json_scan_result::complete;
        }
        if (s == step::invalid)
            return fail(end);
    }
    *start = started_ ? start_ : n;
    return started_ ? json_scan_result::incomplete : json_scan_result::empty;
}

inline json_scanner::step json_scanner::scan_string(std::string_view t) {
    auto c = static_cast<unsigned char>(t[pos_]);
    // While an escape is being read, each call takes one byte.
    if (escape_ != 0)
        return scan_escape(c);
    if (high_pending_) {
        if (c != '\\')
            return step::invalid;
        escape_ = 1;
        ++pos_;
        return step::more;
    }
    const size_t n = t.size();
    // Plain bytes are skipped in one run, without returning to scan's loop.
    while (pos_ < n) {
        c = static_cast<unsigned char>(t[pos_]);
        if (c == '"' || c == '\\' || c < 0x20)
            break;
        ++pos_;
    }
    // The buffer ends inside the string; the next call resumes here.
    if (pos_ >= n)
        return step::more;
    if (c < 0x20)
        return step::invalid;
    ++pos_;
    if (c == '\\') {
        escape_ = 1;
        return step::more;
    }
    token_ = token::none;
    // A member name does not end a value: the object now waits for a colon.
    if (in_key_) {
        in_key_ = false;
        stack_.back().next = expect::colon;
        return step::more;
    }
    return value_ended();
}

inline json_scanner::step json_scanner::scan_escape(unsigned char c) {
    // escape_ runs 1 (after the backslash), 2 after 'u', then 3, 4 and 5 as the first three hex
    // digits arrive; the fourth digit finishes the code unit.
    if (escape_ == 1) {
        if (c == 'u') {
            escape_ = 2;
            ucode_ = 0;
        } else if (high_pending_ || !is_simple_escape(c)) {
            return step::invalid;
        } else {
            escape_ = 0;
        }
        ++pos_;
        return step::more;
    }
    int h = hex_value(c);
    if (h < 0)
        return step::invalid;
    ucode_ = static_cast<uint16_t>(ucode_ << 4 | h);
    ++pos_;
    if (escape_ < 5) {
        ++escape_;
        return step::more;
    }
    escape_ = 0;
    // A high surrogate must be followed at once by its low one, as the parser requires; a low
    // one alone is refused.
    if (high_pending_ != is_low_surrogate(ucode_))
        return step::invalid;
    high_pending_ = is_high_surrogate(ucode_);
    return step::more;
}

inline json_scanner::step json_scanner::scan_number(std::string_view t) {
    const size_t n = t.size();
    while (pos_ < n && is_number_char(static_cast<unsigned char>(t[pos_]))) {
        // The length is checked at each byte, so with the bound 63 the 64th byte is refused before
        // the number ends.
        if (++pos_ - token_start_ > max_number_)
            return step::invalid;
    }
    // At the end of the buffer a number may still go on.
    if (pos_ >= n)
        return step::more;
    // The order of the number's bytes is checked only once a byte after it has arrived.
    if (!json_number_valid(t.substr(token_start_, pos_ - token_start_), max_number_))
        return step::invalid;
    token_ = token::none;
    return value_ended();
}

inline json_scanner::step json_scanner::scan_literal(unsigned char c) {
    // literal_at_ starts at 1 because scan_value_start already took the first letter.
    if (c != static_cast<unsigned char>(literal_[literal_at_]))
        return step::invalid;
    ++pos_;
    if (literal_[++literal_at_] != '\0')
        return step::more;
    token_ = token::none;
    return value_ended();
}

inline json_scanner::step json_scanner::scan_structure(unsigned char c) {
    if (json_is_gap(c)) {
        ++pos_;
        return step::more;
    }
    // The value starts at its first byte after white space; droppable() reports everything before
    // it.
    if (!started_) {
        started_ = true;
        start_ = pos_;
    }
    expect next = stack_.empty() ? expect::value : stack_.back().next;
    switch (next) {
    case expect::key_or_close:
    case expect::key:
        // '}' is taken only right after '{'; after a comma a key has to follow, so a trailing
        // comma is refused.
        if (c == '}' && next == expect::key_or_close) {
            ++pos_;
            stack_.pop_back();
            return value_ended();
        }
        if (c != '"')
            return step::invalid;
        // Falls through to scan_value_start, where the quote starts a string token that in_key_
        // marks as a name.
        in_key_ = true;
        break; // the key is read as a string
    case expect::colon:
        if (c != ':')
            return step::invalid;
        ++pos_;
        stack_.back().next = expect::value;
        return step::more;
    case expect::comma_or_close:
        if (c == ',') {
            ++pos_;
            stack_.back().next = stack_.back().close == '}' ? expect::key : expect::value;
            return step::more;
        }
        if (c != static_cast<unsigned char>(stack_.back().close))
            return step::invalid;
        ++pos_;
        stack_.pop_back();
        return value_ended();
    // ']' closes only an empty array here; after an element the comma_or_close case handles it.
    case expect::value_or_close:
        if (c == ']') {
            ++pos_;
            stack_.pop_back();
            return value_ended();
        }
        break;
    case expect::value:
        break;
    }
    return scan_value_start(c);
}

inline json_scanner::step json_scanner::scan_value_start(unsigned char c) {
    switch (c) {
    case '{':
    case '[':
        // With the default bound of 1000, opening a 1001st nested container is refused.
        if (stack_.size() >= max_depth_)
            return step::invalid;
        stack_.push_back(
            {c == '{' ? '}' : ']', c == '{' ? expect::key_or_close : expect::value_or_close});
        break;
    case '"':
        token_ = token::string;
        token_start_ = pos_;
        escape_ = 0;
        high_pending_ = false;
        break;
    case 't':
    case 'f':
    case 'n':
        token_ = token::literal;
        literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
        literal_at_ = 1;
        break;
    default:
        // A number has to start with '-' or a digit, so "+1" and ".5" are refused here.
        if (c != '-' && !is_digit(static_cast<char>(c)))
            return step::invalid;
        token_ = token::number;
        token_start_ = pos_;
        break;
    }
    // The value's first byte is taken in every case, including a container's opening bracket.
    ++pos_;
    return step::more;
}

json_scan_result json_scan_value(std::string_view text, size_t* start, size_t* end,
                                 size_t max_depth, size_t max_number) {
    // A fresh scanner with one call: a value cut off by the end of text gives incomplete.
    json_scanner s(max_depth, max_number);
    return s.scan(text, start, end);
}

json_masked json_mask_request(std::string_view text) {
    masker m{text};
    // The copy is made in one block: growing it would leave pieces of the text (a gateway's
    // message, a client's) in freed memory. Only an empty string grows, by one byte, and with
    // the comma after it each takes at least 3 bytes.
    m.result.text.reserve(text.size() + text.size() / 3 + 16);
    // Example of the reserve: a 30-byte request gets 30 + 10 + 16 = 56 bytes.
    m.value(false, false, true);
    // Whatever follows the value is appended unchanged.
    m.result.text.append(text.substr(m.i < text.size() ? m.i : text.size()));
    return std::move(m.result);
}

std::string json_mask_secrets(std::string_view text) {
    return json_mask_request(text).text;
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // A valid UTF-8 sequence is copied whole; each byte of an invalid one becomes one U+FFFD.
        if (c >= 0x80) {
            size_t n = utf8_len(c);
            if (n != 0 && valid_sequence(text, i, n)) {
                out.append(text.substr(i, n));
                i += n;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
            continue;
        }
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
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    return out;
}

std::string json_utf8_clip(std::string_view text, size_t max) {
    if (text.size() <= max)
        return std::string(text);
    // text[max] exists because the text is longer than max; when it is not a continuation byte the
    // cut stays at max.
    size_t cut = max;
    // Step back over continuation bytes to the start of the sequence that would be split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut));
}
