/*
 * Checks a JSON stream scanner from the outside. json_scan_value classifies a buffer as holding
 * nothing, a complete value, a prefix that may still grow, or one that cannot, and reports where
 * the value ends. json_scanner does the same incrementally: it keeps its position across calls, so
 * the caller appends bytes, restarts after a value and drops consumed bytes from the front,
 * keeping buffer and scanner in step. The remaining tests pin down how strings are decoded,
 * secrets masked, NULs in names flagged, text escaped and clipped, all in the way the parser reads
 * JSON.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json-stream.h"

namespace {

// One row of the scan table. Its end is compared only for complete and invalid results, so the 0
// in empty and incomplete rows is never checked.
struct scan_case {
    std::string text;
    json_scan_result result;
    size_t end; // for complete and invalid
};

// gtest calls this to name a failing row, so the report shows the raw JSON text rather than a byte
// dump.
void PrintTo(const scan_case& c, std::ostream* os) {
    *os << c.text;
}

class Scan : public ::testing::TestWithParam<scan_case> {};

TEST_P(Scan, FindsTheEndOrTellsWhy) {
    const scan_case& c = GetParam();
    // Both outputs start at 99, so a complete or invalid result that never wrote end fails the
    // comparison instead of matching by luck.
    size_t start = 99, end = 99;
    // The table passes the parser's depth and number limits explicitly, so the 63- and 64-digit
    // rows measure the parser's number cap. The two-argument calls further down use the scanner's
    // defaults instead.
    EXPECT_EQ(json_scan_value(c.text, &start, &end, JSON_MAX_DEPTH, JSON_PARSER_NUMBER_MAX),
              c.result);
    // For complete, end is one past the value: "  {} {}" skips two spaces and stops after "{}" at
    // 4, leaving the second value alone. For invalid, end is the offset of the first byte no valid
    // continuation could hold: in {"a":tru } that is the space at 8.
    if (c.result == json_scan_result::complete || c.result == json_scan_result::invalid) {
        EXPECT_EQ(end, c.end);
    }
}

using R = json_scan_result;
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
        scan_case{"{\"a\": \"line\nbreak\"}", R::invalid, 11}, scan_case{"}", R::invalid, 0},
        // Surrogates as the parser takes them: a high one followed at once by a low one.
        scan_case{R"(["\ud83d\ude00"])", R::complete, 16},
        scan_case{R"(["\ud83d"])", R::invalid, 8}, scan_case{R"(["\ude00"])", R::invalid, 8},
        scan_case{R"(["\ud83d\n"])", R::invalid, 9},
        // Numbers as the parser reads them whole; it reads no more than 63 characters.
        scan_case{"[01, 1., -.5, 1.e5, 2E-3]", R::complete, 25}, scan_case{"[1e]", R::invalid, 3},
        scan_case{"[-]", R::invalid, 2}, scan_case{"[1-2]", R::invalid, 4},
        scan_case{"[1.2.3]", R::invalid, 6},
        scan_case{"[" + std::string(63, '1') + "]", R::complete, 65},
        scan_case{"[" + std::string(64, '1') + "]", R::invalid, 65}));

// JSON that is passed on rather than parsed may hold numbers of any length.
TEST(Scan, NumbersOfAnyLengthWhenAsked) {
    // With no number limit given, 200 digits scan as complete and end covers the whole 202-byte
    // text.
    std::string long_number = "[" + std::string(200, '1') + "]";
    size_t s, e;
    EXPECT_EQ(json_scan_value(long_number, &s, &e), R::complete);
    EXPECT_EQ(e, long_number.size());
}

// 1001 unclosed brackets would otherwise be an incomplete prefix, so the invalid result comes from
// the depth cap. 1000 matched pairs still complete under the same defaults.
TEST(Scan, NestingDepthIsBounded) {
    std::string deep(1001, '[');
    size_t s, e;
    EXPECT_EQ(json_scan_value(deep, &s, &e), R::invalid);
    std::string ok = std::string(1000, '[') + std::string(1000, ']');
    EXPECT_EQ(json_scan_value(ok, &s, &e), R::complete);
}

// A stream of values cut into random small pieces comes out as the same values.
TEST(Scan, ValuesSurviveAnyChunking) {
    // Two values hold an escaped quote followed by a brace inside a string. Counting braces must
    // therefore skip string contents and treat \" as part of the string.
    std::vector<std::string> values = {
        R"({"jsonrpc": "2.0", "method": "version", "id": 1})",
        R"({"a": {"b": [1, 2, {"c": "d\"}"}]}, "e": -1.5e-3})",
        R"([])",
        R"({"s": "\u00e9\\\"", "t": true, "f": false, "n": null})",
    };
    std::string stream;
    // The separator follows the stream's length so far: an odd length adds a newline, an even one
    // two spaces. Each value is thus followed by whitespace, which must not leak into the values
    // collected.
    for (const std::string& v : values)
        stream += v + (stream.size() % 2 ? "\n" : "  ");
    // A fixed seed makes the 200 random chunkings the same on every run.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        std::string buffer;
        std::vector<std::string> seen;
        size_t pos = 0;
        while (pos < stream.size()) {
            // Pieces are 1 to 16 bytes long. append clamps the count at the end of the stream, so
            // the last piece may be shorter while pos overshoots and ends the loop.
            size_t n = std::uniform_int_distribution<size_t>(1, 16)(rng);
            buffer.append(stream, pos, n);
            pos += n;
            // Drains every complete value now in the buffer before more is appended, since one
            // piece can finish several values.
            for (;;) {
                size_t s = 0, e = 0;
                R r = json_scan_value(buffer, &s, &e);
                // However the stream is cut, a prefix of valid values must never be judged
                // invalid.
                ASSERT_NE(r, R::invalid) << buffer;
                if (r != R::complete)
                    break;
                // s lies past any leading whitespace, so the substring is exactly the value.
                // Erasing only up to e leaves the separator for the next scan to skip.
                seen.push_back(buffer.substr(s, e - s));
                buffer.erase(0, e);
            }
        }
        // Exact equality in order shows no value was lost, split or merged with its neighbour.
        ASSERT_EQ(seen, values);
    }
}

// The scanner goes on from where it stopped: bytes it has been over are never looked at again,
// so a value sent a byte at a time costs no more than one sent whole.
TEST(Scanner, ResumesWhereItStopped) {
    json_scanner scanner;
    std::string buffer = R"({"a": "first half)";
    size_t s = 0, e = 0;
    // The text stops inside a string, so the scanner reports incomplete and keeps its position.
    ASSERT_EQ(scanner.scan(buffer, &s, &e), R::incomplete);
    // Bytes already scanned are not read again: spoiling them changes nothing.
    buffer[1] = '!';
    // The appended text closes the string and object and starts a second value that is not yet
    // finished.
    buffer += R"(, second half"} {"b")";
    ASSERT_EQ(scanner.scan(buffer, &s, &e), R::complete);
    EXPECT_EQ(s, 0u);
    // Only the first value is reported, and end is one past its closing brace.
    EXPECT_EQ(e, buffer.find('}') + 1);
    // The next value, after the front of the buffer is dropped.
    scanner.restart(e);
    // {"b" has no colon or value yet, so the result is incomplete.
    ASSERT_EQ(scanner.scan(buffer, &s, &e), R::incomplete);
    // droppable is the count of front bytes no longer needed: everything before {"b", including
    // the space between the values.
    size_t drop = scanner.droppable();
    EXPECT_EQ(drop, buffer.find("{\"b\""));
    // Buffer and scanner must drop the same count; otherwise the scanner's saved offsets would
    // point at other bytes.
    buffer.erase(0, drop);
    scanner.drop_front(drop);
    buffer += ": 1}";
    ASSERT_EQ(scanner.scan(buffer, &s, &e), R::complete);
    // s and e are now relative to the shortened buffer, which begins with the second value.
    EXPECT_EQ(buffer.substr(s, e - s), R"({"b": 1})");
}

// Fed a byte at a time, the scanner finds what a scan of the whole text finds.
TEST(Scanner, ByteAtATimeAgreesWithWholeScans) {
    std::vector<std::string> texts = {
        R"({"a": {"b": [1, 2, {"c": "d\"}"}]}, "e": -1.5e-3, "f": "\ud83d\ude00"})",
        R"([true, false, null, "\u0000"])",
        R"({"a": [1 2]})",
        R"({"a": "\ud83dx"})",
        "[1e5 ,-0]",
        "  \n ",
    };
    for (const std::string& text : texts) {
        size_t ws = 0, we = 0;
        // The whole-text scan uses the parser's limits. No text here comes near them, so both ways
        // of scanning should agree.
        R whole = json_scan_value(text, &ws, &we, JSON_MAX_DEPTH, JSON_PARSER_NUMBER_MAX);
        json_scanner scanner;
        std::string buffer;
        // Starts as empty, so the whitespace-only text, which never completes, still compares
        // equal to the whole scan.
        R r = R::empty;
        size_t s = 0, e = 0;
        for (char c : text) {
            buffer += c;
            r = scanner.scan(buffer, &s, &e);
            // Stops at the first final result, as later bytes belong to no value being compared.
            if (r == R::complete || r == R::invalid)
                break;
        }
        EXPECT_EQ(r, whole) << text;
        // Empty and incomplete results define no end, so only final results compare it.
        if (r == R::complete || r == R::invalid) {
            EXPECT_EQ(e, we) << text;
        }
    }
}

// json_string_decode takes the literal with its quotes and writes the decoded bytes to out.
TEST(StringDecode, AsTheParserReadsIt) {
    std::string out;
    ASSERT_TRUE(json_string_decode(R"("a\"b\\c\/\n\u00e9\ud83d\ude00")", &out));
    EXPECT_EQ(out, "a\"b\\c/\n\xc3\xa9\xf0\x9f\x98\x80");
    // An escaped NUL becomes a real zero byte and decoding goes on: 9 letters, the NUL and "junk"
    // give 14 bytes.
    ASSERT_TRUE(json_string_decode(R"("clientp12\u0000junk")", &out));
    EXPECT_EQ(out, std::string("clientp12\0junk", 14));
    for (const char* bad :
         {R"("\x")", R"("\u12G4")", R"("\ud83d")", R"("\ude00")", "\"a\nb\"", "\"a"})
        EXPECT_FALSE(json_string_decode(bad, &out)) << bad;
}

struct mask_case {
    std::string in;
    std::string out;
};

void PrintTo(const mask_case& c, std::ostream* os) {
    *os << c.in;
}

class Mask : public ::testing::TestWithParam<mask_case> {};

// json_mask_secrets returns the text with each secret string value replaced by "*". Every other
// byte is kept, spacing included.
TEST_P(Mask, SecretsNeverSurvive) {
    EXPECT_EQ(json_mask_secrets(GetParam().in), GetParam().out);
}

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
                  "{ \"a\" :\t1 ,\n \"clientp12\" : \"*\" }"},
        // The parser reads a name up to an escaped NUL: so does the masker.
        mask_case{R"({"clientp12\u0000": "p12", "cacert\u0000x": "ca"})",
                  R"({"clientp12\u0000": "*", "cacert\u0000x": "*"})"},
        mask_case{R"({"spa\u0000": {"key\u0000": "k"}})", R"({"spa\u0000": {"key\u0000": "*"}})"},
        mask_case{R"({"entitlementToken\u0000": "t1", "claimsToken\u0000": "t2"})",
                  R"({"entitlementToken\u0000": "*", "claimsToken\u0000": "*"})"},
        // "key" is masked anywhere inside "spa", whatever its shape.
        mask_case{R"({"spa": [{"key": "k1"}, {"x": {"key": "k2"}}], "key": "visible"})",
                  R"({"spa": [{"key": "*"}, {"x": {"key": "*"}}], "key": "visible"})"}));

struct nul_case {
    std::string text;
    bool nul;
};

void PrintTo(const nul_case& c, std::ostream* os) {
    *os << c.text;
}

class NulInName : public ::testing::TestWithParam<nul_case> {};

TEST_P(NulInName, IsTold) {
    EXPECT_EQ(json_mask_request(GetParam().text).nul_in_name, GetParam().nul);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NulInName,
    ::testing::Values(nul_case{R"({"method": "version", "id": 1})", false},
                      nul_case{R"({"method": "version\u0000junk", "id": 1})", true},
                      nul_case{R"({"method\u0000": "version"})", true},
                      nul_case{R"({"params": {"a": {"clientp12\u0000": "x"}}})", true},
                      nul_case{R"({"params": [{"b\u0000": 1}]})", true},
                      // A NUL inside a value other than the method is read as it is.
                      nul_case{R"({"method": "deploy", "params": {"id": "d\u0000x"}})", false},
                      nul_case{R"({"params": {"method": "x\u0000"}})", false}));

TEST(Escape, QuotesControlsAndInvalidUtf8) {
    EXPECT_EQ(json_escape("plain"), "plain");
    EXPECT_EQ(json_escape("a\"b\\c"), "a\\\"b\\\\c");
    EXPECT_EQ(json_escape(std::string("\n\t\x01", 3)), "\\n\\t\\u0001");
    EXPECT_EQ(json_escape("caf\xc3\xa9"), "caf\xc3\xa9");
    // \xff can start no sequence, and \xc3 is cut off by the end of the string, so each becomes
    // one replacement.
    EXPECT_EQ(json_escape("bad\xff\xc3"), "bad\xef\xbf\xbd\xef\xbf\xbd");
    // ED A0 80 encodes a UTF-16 surrogate, which UTF-8 forbids, so all three bytes are replaced
    // one by one.
    EXPECT_EQ(json_escape("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"); // surrogate
}

// json_utf8_clip keeps at most 255 bytes. Where the cut would fall inside a sequence, the whole
// sequence is dropped.
TEST(Clip, NeverSplitsASequence) {
    std::string s = std::string(254, 'a') + "\xc3\xa9" + "zz";
    // 254 bytes plus the two-byte é would make 256, so é goes and 254 remain.
    EXPECT_EQ(json_utf8_clip(s), std::string(254, 'a'));
    std::string t = std::string(253, 'a') + "\xc3\xa9" + "zz";
    // 253 plus 2 is exactly 255, so é stays whole.
    EXPECT_EQ(json_utf8_clip(t), std::string(253, 'a') + "\xc3\xa9");
    EXPECT_EQ(json_utf8_clip("short"), "short");
    // Plain ASCII is cut at exactly 255 bytes.
    EXPECT_EQ(json_utf8_clip(std::string(300, 'x')).size(), 255u);
}

} // namespace
