#include "json-stream.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// White space between tokens as the JSON parser skips it (any byte up to the blank).
bool is_gap(unsigned char c) {
    return c <= 32;
}

bool is_number_char(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.';
}

bool is_hex(unsigned char c) {
    return std::isxdigit(c) != 0;
}

unsigned hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

enum class step { ok, need_more, bad };

struct scanner {
    std::string_view t;
    size_t i = 0;
    size_t max_depth;

    void skip_gap() {
        while (i < t.size() && is_gap(static_cast<unsigned char>(t[i])))
            ++i;
    }

    step literal(const char* word) {
        size_t n = std::strlen(word);
        for (size_t k = 0; k < n; ++k, ++i) {
            if (i >= t.size())
                return step::need_more;
            if (t[i] != word[k])
                return step::bad;
        }
        return step::ok;
    }

    // A number runs to the first byte that cannot belong to it; at the end of the text it may
    // still go on.
    step number() {
        while (i < t.size() && is_number_char(static_cast<unsigned char>(t[i])))
            ++i;
        return i >= t.size() ? step::need_more : step::ok;
    }

    step string() {
        ++i; // opening quote
        while (i < t.size()) {
            unsigned char c = static_cast<unsigned char>(t[i]);
            if (c == '"') {
                ++i;
                return step::ok;
            }
            // Raw control characters (a line break above all) cannot stand in a JSON string;
            // refusing them keeps one broken line from swallowing the next request.
            if (c < 0x20)
                return step::bad;
            if (c != '\\') {
                ++i;
                continue;
            }
            if (i + 1 >= t.size())
                return step::need_more;
            unsigned char e = static_cast<unsigned char>(t[i + 1]);
            if (std::strchr("\"\\/bfnrt", e) != nullptr && e != 0) {
                i += 2;
            } else if (e == 'u') {
                for (size_t k = 2; k < 6; ++k) {
                    if (i + k >= t.size())
                        return step::need_more;
                    if (!is_hex(static_cast<unsigned char>(t[i + k]))) {
                        i += k;
                        return step::bad;
                    }
                }
                i += 6;
            } else {
                ++i;
                return step::bad;
            }
        }
        return step::need_more;
    }

    step value(size_t depth) {
        skip_gap();
        if (i >= t.size())
            return step::need_more;
        switch (t[i]) {
        case '{':
            return container(depth + 1, '}');
        case '[':
            return container(depth + 1, ']');
        case '"':
            return string();
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            if (t[i] == '-' || (t[i] >= '0' && t[i] <= '9'))
                return number();
            return step::bad;
        }
    }

    step container(size_t depth, char close) {
        if (depth > max_depth)
            return step::bad;
        ++i; // opening bracket
        skip_gap();
        if (i >= t.size())
            return step::need_more;
        if (t[i] == close) {
            ++i;
            return step::ok;
        }
        for (;;) {
            if (close == '}') {
                skip_gap();
                if (i >= t.size())
                    return step::need_more;
                if (t[i] != '"')
                    return step::bad;
                if (step s = string(); s != step::ok)
                    return s;
                skip_gap();
                if (i >= t.size())
                    return step::need_more;
                if (t[i] != ':')
                    return step::bad;
                ++i;
            }
            if (step s = value(depth); s != step::ok)
                return s;
            skip_gap();
            if (i >= t.size())
                return step::need_more;
            if (t[i] == close) {
                ++i;
                return step::ok;
            }
            if (t[i] != ',')
                return step::bad;
            ++i;
        }
    }
};

// Decodes a JSON string token (quotes included) far enough to compare member names.
std::string decode_name(std::string_view raw) {
    std::string out;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        char e = raw[++i];
        switch (e) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            unsigned v = 0;
            for (int k = 0; k < 4 && i + 1 < raw.size(); ++k)
                v = v * 16 + hex_value(static_cast<unsigned char>(raw[++i]));
            // Member names of interest are ASCII; anything else only has to stay unequal.
            out += v < 0x80 ? static_cast<char>(v) : '\x80';
            break;
        }
        default:
            out += e;
            break;
        }
    }
    return out;
}

bool is_secret_name(const std::string& name) {
    static const char* const names[] = {"clientp12", "cacert", "entitlementToken", "claimsToken",
                                        "untrustedClaimsToken"};
    for (const char* n : names)
        if (name == n)
            return true;
    return false;
}

// Copies a valid JSON value, masking the strings below secret members.
struct masker {
    std::string_view t;
    size_t i = 0;
    std::string out;

    void gap() {
        while (i < t.size() && is_gap(static_cast<unsigned char>(t[i])))
            out += t[i++];
    }

    std::string_view string_token() {
        size_t start = i++;
        while (i < t.size() && t[i] != '"')
            i += t[i] == '\\' ? 2 : 1;
        i = i < t.size() ? i + 1 : t.size();
        return t.substr(start, i - start);
    }

    void value(bool secret, bool in_spa) {
        gap();
        if (i >= t.size())
            return;
        char c = t[i];
        if (c == '"') {
            std::string_view tok = string_token();
            if (secret)
                out += "\"*\"";
            else
                out += tok;
        } else if (c == '{' || c == '[') {
            out += t[i++];
            char close = c == '{' ? '}' : ']';
            for (;;) {
                gap();
                if (i >= t.size())
                    return;
                if (t[i] == close) {
                    out += t[i++];
                    return;
                }
                if (t[i] == ',') {
                    out += t[i++];
                    continue;
                }
                if (close == '}') {
                    std::string_view key = string_token();
                    out += key;
                    std::string name = decode_name(key);
                    gap();
                    if (i < t.size() && t[i] == ':')
                        out += t[i++];
                    bool child_secret = secret || is_secret_name(name) || (in_spa && name == "key");
                    value(child_secret, name == "spa");
                } else {
                    value(secret, false);
                }
            }
        } else {
            while (i < t.size() && !is_gap(static_cast<unsigned char>(t[i])) && t[i] != ',' &&
                   t[i] != '}' && t[i] != ']')
                out += t[i++];
        }
    }
};

// Length of the UTF-8 sequence starting with b, or 0 when b cannot start one.
size_t utf8_len(unsigned char b) {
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

json_scan_result json_scan_value(std::string_view text, size_t* start, size_t* end,
                                 size_t max_depth) {
    scanner s{text, 0, max_depth};
    s.skip_gap();
    *start = s.i;
    if (s.i >= text.size())
        return json_scan_result::empty;
    step r = s.value(0);
    *end = s.i;
    if (r == step::ok)
        return json_scan_result::complete;
    return r == step::need_more ? json_scan_result::incomplete : json_scan_result::invalid;
}

std::string json_mask_secrets(std::string_view text) {
    masker m{text};
    m.value(false, false);
    m.out.append(text.substr(m.i < text.size() ? m.i : text.size()));
    return m.out;
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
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

std::string utf8_clip(std::string_view text, size_t max) {
    if (text.size() <= max)
        return std::string(text);
    size_t cut = max;
    // Step back over continuation bytes to the start of the sequence that would be split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut));
}
