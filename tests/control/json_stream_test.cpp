/*
 * Tests the JSON stream helpers against fixed tables and a randomized stream. json_scan_value
 * reports whether a buffer holds a complete value, an empty one, an unfinished prefix or an
 * invalid one, and where the value starts and ends. The chunking test feeds random pieces into a
 * growing buffer and cuts off each complete value, checking that a prefix is never reported
 * invalid. json_mask_secrets, json_escape and utf8_clip are each checked by exact expected output.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json-stream.h"

namespace {

// end is compared only when result is complete or invalid; for empty and incomplete rows it is a
// zero that nothing reads.
struct scan_case {
    std::string text;
    json_scan_result result;
    size_t end; // for complete and invalid
};

// Lets gtest name a failing row by its JSON text instead of dumping the struct's bytes.
void PrintTo(const scan_case& c, std::ostream* os) {
    *os << c.text;
}

class Scan : public ::testing::TestWithParam<scan_case> {};

TEST_P(Scan, FindsTheEndOrTellsWhy) {
    const scan_case& c = GetParam();
    // Both start at 99 so an out-parameter the scan never writes cannot match an expected end of 0
    // by chance.
    size_t start = 99, end = 99;
    EXPECT_EQ(json_scan_value(c.text, &start, &end), c.result);
    // Only these two results carry a meaningful end offset; start is not checked by the table.
    if (c.result == json_scan_result::complete || c.result == json_scan_result::invalid) {
        EXPECT_EQ(end, c.end);
    }
}

using R = json_scan_result;
// For complete rows, end is one past the value's last byte after leading whitespace is skipped, so
// "  {} {}" ends at 4 and leaves the second value. For invalid rows, end is the first byte no
// continuation could accept, e.g. 6 for the x in {"a": x}, and 8 for the space in {"a":tru }. A
// bare "5" is incomplete because more digits could still follow.
INSTANTIATE_TEST_SUITE_P(
    Table, Scan,
    ::testing::Values(
        scan_case{"", R::empty, 0}, scan_case{" \n\t ", R::empty, 0},
        scan_case{"{}", R::complete, 2}, scan_case{"  {} {}", R::complete, 4},
        scan_case{R"({"a": [1, 2.5e3, -0, true, false, null, "x\"y"]} )", R::complete, 48},
        scan_case{R"({"a":"\u00e9\n"})", R::complete, 16},
        // Incomplete: every prefix of a value may still grow into one.
        scan_case{"{", R::incomplete, 0}, scan_case{R"({"a)", R::incomplete, 0},
        scan_case{R"({"a")", R::incomplete, 0}, scan_case{R"({"a":)", R::incomplete, 0},
        scan_case{R"({"a":tr)", R::incomplete, 0}, scan_case{R"({"a":12)", R::incomplete, 0},
        scan_case{R"({"a":"x\)", R::incomplete, 0}, scan_case{R"({"a":"\u00)", R::incomplete, 0},
        scan_case{R"([1,)", R::incomplete, 0}, scan_case{"5", R::incomplete, 0},
        // Invalid: nothing that follows can make it parse.
        scan_case{R"({"a": x})", R::invalid, 6}, scan_case{R"({"a":tru })", R::invalid, 8},
        scan_case{R"({a: 1})", R::invalid, 1}, scan_case{R"({"a" 1})", R::invalid, 5},
        scan_case{R"({"a":1,})", R::invalid, 7}, scan_case{R"([1 2])", R::invalid, 3},
        scan_case{R"({"a":"\x"})", R::invalid, 7}, scan_case{R"({"a":"\u12G4"})", R::invalid, 10},
        scan_case{"{\"a\": \"line\nbreak\"}", R::invalid, 11}, scan_case{"}", R::invalid, 0}));

// 1000 nested arrays are accepted and 1001 opening brackets are refused before any close, so the
// limit is exactly 1000 levels.
TEST(Scan, NestingDepthIsBounded) {
    std::string deep(1001, '[');
    size_t s, e;
    EXPECT_EQ(json_scan_value(deep, &s, &e), R::invalid);
    std::string ok = std::string(1000, '[') + std::string(1000, ']');
    EXPECT_EQ(json_scan_value(ok, &s, &e), R::complete);
}

// A stream of values cut into random small pieces comes out as the same values.
TEST(Scan, ValuesSurviveAnyChunking) {
    // Escaped quotes and braces inside strings would cut these values wrong if the scanner counted
    // brackets without tracking strings.
    std::vector<std::string> values = {
        R"({"jsonrpc": "2.0", "method": "version", "id": 1})",
        R"({"a": {"b": [1, 2, {"c": "d\"}"}]}, "e": -1.5e-3})",
        R"([])",
        R"({"s": "\u00e9\\\"", "t": true, "f": false, "n": null})",
    };
    std::string stream;
    // The separator alternates by the parity of the stream's length so far, mixing newlines and
    // double spaces; the trailing one leaves only whitespace, which scans as empty.
    for (const std::string& v : values)
        stream += v + (stream.size() % 2 ? "\n" : "  ");
    // A fixed seed makes all 200 rounds cut the stream the same way on every run.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        std::string buffer;
        std::vector<std::string> seen;
        size_t pos = 0;
        while (pos < stream.size()) {
            size_t n = std::uniform_int_distribution<size_t>(1, 16)(rng);
            // std::string::append clamps the count at the end of stream, so the last piece may be
            // shorter than n.
            buffer.append(stream, pos, n);
            pos += n;
            // Drains every complete value after each piece; erasing through e means the next scan
            // starts at the remainder's first byte.
            for (;;) {
                size_t s = 0, e = 0;
                R r = json_scan_value(buffer, &s, &e);
                // An unfinished prefix must never be called invalid, or a reader would drop a
                // request that was only split across reads.
                ASSERT_NE(r, R::invalid) << buffer;
                if (r != R::complete)
                    break;
                seen.push_back(buffer.substr(s, e - s));
                buffer.erase(0, e);
            }
        }
        // Each round must yield all four values verbatim and in order, with the separating
        // whitespace dropped.
        ASSERT_EQ(seen, values);
    }
}

struct mask_case {
    std::string in;
    std::string out;
};

void PrintTo(const mask_case& c, std::ostream* os) {
    *os << c.in;
}

class Mask : public ::testing::TestWithParam<mask_case> {};

TEST_P(Mask, SecretsNeverSurvive) {
    EXPECT_EQ(json_mask_secrets(GetParam().in), GetParam().out);
}

// Masked values are the strings under cacert, clientp12, the three token names, and key only
// inside spa. A secret's array or object has each nested string masked, a number stays, an escaped
// key name still matches, and all whitespace between tokens is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, Mask,
    ::testing::Values(
        mask_case{R"({"method": "deploy", "params": {"cacert": "QUJD", "clientp12": "WFla"}})",
                  R"({"method": "deploy", "params": {"cacert": "*", "clientp12": "*"}})"},
        mask_case{
            R"({"params":{"sites":[{"spa":{"mode":"tcp","name":"n","key":"k1"}},{"spa":{"key":"k2"}}]}})",
            R"({"params":{"sites":[{"spa":{"mode":"tcp","name":"n","key":"*"}},{"spa":{"key":"*"}}]}})"},
        // A "key" outside "spa" is no secret of ours.
        mask_case{R"({"key": "visible", "spa": {"key": "hidden"}})",
                  R"({"key": "visible", "spa": {"key": "*"}})"},
        mask_case{R"({"cacer\u0074": "hidden"})", R"({"cacer\u0074": "*"})"},
        mask_case{R"({"cacert": "ab\"cd\"ef"})", R"({"cacert": "*"})"},
        mask_case{R"({"cacert": ""})", R"({"cacert": "*"})"},
        mask_case{R"({"cacert": 5})", R"({"cacert": 5})"},
        mask_case{R"({"cacert": ["a", {"x": "b"}]})", R"({"cacert": ["*", {"x": "*"}]})"},
        mask_case{
            R"({"params": {"message": {"params": {"entitlementToken": "t1", "claimsToken": "t2", "untrustedClaimsToken": "t3"}}}})",
            R"({"params": {"message": {"params": {"entitlementToken": "*", "claimsToken": "*", "untrustedClaimsToken": "*"}}}})"},
        mask_case{"{ \"a\" :\t1 ,\n \"clientp12\" : \"x\" }",
                  "{ \"a\" :\t1 ,\n \"clientp12\" : \"*\" }"}));

TEST(Escape, QuotesControlsAndInvalidUtf8) {
    EXPECT_EQ(json_escape("plain"), "plain");
    EXPECT_EQ(json_escape("a\"b\\c"), "a\\\"b\\\\c");
    EXPECT_EQ(json_escape(std::string("\n\t\x01", 3)), "\\n\\t\\u0001");
    EXPECT_EQ(json_escape("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(json_escape("bad\xff\xc3"), "bad\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(json_escape("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"); // surrogate
}

// Clips to at most 255 bytes without cutting a sequence: after 254 'a', the two-byte é would end
// at byte 256 and is dropped; after 253 it ends at 255 and stays.
TEST(Clip, NeverSplitsASequence) {
    std::string s = std::string(254, 'a') + "\xc3\xa9" + "zz";
    EXPECT_EQ(utf8_clip(s), std::string(254, 'a'));
    std::string t = std::string(253, 'a') + "\xc3\xa9" + "zz";
    EXPECT_EQ(utf8_clip(t), std::string(253, 'a') + "\xc3\xa9");
    EXPECT_EQ(utf8_clip("short"), "short");
    EXPECT_EQ(utf8_clip(std::string(300, 'x')).size(), 255u);
}

} // namespace
