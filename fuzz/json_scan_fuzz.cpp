// The stream scanner against the request parser, on arbitrary bytes: a value the scanner calls
// complete must parse and end where the scanner says; scanning in pieces must give what one scan
// of the whole text gives; the masked log copy of a complete value must parse as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <cjson/cJSON.h>

#include "json-stream.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool parses_exactly(std::string_view text) {
    const char* end = nullptr;
    cJSON* v = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false);
    bool ok = v != nullptr && end == text.data() + text.size();
    cJSON_Delete(v);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses the piece size of the incremental scan.
    const size_t piece = data[0] % 16 + 1;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    size_t start = 0, end = 0;
    json_scan_result whole =
        json_scan_value(text, &start, &end, JSON_MAX_DEPTH, JSON_PARSER_NUMBER_MAX);
    if (whole == json_scan_result::complete) {
        std::string_view value = text.substr(start, end - start);
        check(parses_exactly(value));
        json_masked masked = json_mask_request(value);
        check(parses_exactly(masked.text));
    }

    json_scanner scanner;
    std::string buffer;
    json_scan_result r = json_scan_result::empty;
    size_t s = 0, e = 0;
    for (size_t at = 0; at < text.size(); at += piece) {
        buffer.append(text.substr(at, piece));
        r = scanner.scan(buffer, &s, &e);
        if (r == json_scan_result::complete || r == json_scan_result::invalid)
            break;
    }
    check(r == whole);
    if (r == json_scan_result::complete || r == json_scan_result::invalid)
        check(e == end);
    if (r == json_scan_result::complete)
        check(s == start);
    return 0;
}
