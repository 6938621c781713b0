/*
 * Turns the test gateway's command line into an options value: parse_options walks argv once,
 * taking a value for every option except --silent, --spa-required, --plain and --help, and checks
 * endpoints with parse_endpoint and numbers with parse_uint. Any bad or missing argument prints
 * the reason and the usage text to standard error and yields nullopt, so a caller never gets a
 * partly filled result. After the loop it requires something to listen on, requires certificate
 * files for TLS or DTLS listeners unless silent, and derives the packet-logging and echo defaults
 * from whether a tun device was named.
 */
#include "options.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "spa.h"

namespace gw {

namespace {

// Printed after every failure reason, and for --help, by the fail lambda in parse_options.
const char usage[] =
    "usage: testgateway [options]\n"
    "  --tls ADDR:PORT       listen for TLS 1.2 over TCP (repeatable; port 0: any)\n"
    "  --dtls ADDR:PORT      listen for DTLS 1.2 over UDP (repeatable)\n"
    "  --cert FILE --key FILE  the gateway's certificate (PEM, chain allowed) and key\n"
    "  --ca FILE             CA that client certificates must chain to\n"
    "  --ext66 MODE          answer to extension 66: block (default), absent, empty, short\n"
    "  --version P:X.Y.Z-B   version block (default 4:5.1.0-7)\n"
    "  --hold ready|rules    never send READY or RULES_IN_PLACE by itself (commands can)\n"
    "  --delay-ready MS, --delay-rules MS  send them this long after the handshake\n"
    "  --silent              accept and say nothing\n"
    "  --spa-key HEX64       decrypt extension 67 and knocks with this key\n"
    "  --spa-required        close, without a word, TLS connections without a valid extension 67\n"
    "  --knock ADDR          receive knocks on UDP ADDR:53 and ADDR:443\n"
    "  --tun NAME            forwarding mode: packets go to and come from this tun device\n"
    "  --tun-route PREFIX    a route to the tun device (repeatable)\n"
    "  --log-packets 0|1, --echo 0|1  per-packet log lines, answering ICMP echo requests\n"
    "  --plain               one packet per record and DTLS datagram, a tun device without\n"
    "                        offloads\n"
    "Commands are read from standard input, one a line (see commands.h).\n";

// Accepts only a non-empty string made entirely of decimal digits that fits in unsigned:
// from_chars rejects a sign or leading space, and the end check rejects trailing text such as
// "10ms". An out-of-range value sets ec and also fails.
bool parse_uint(const char* s, unsigned& out) {
    size_t n = std::strlen(s);
    auto [end, ec] = std::from_chars(s, s + n, out);
    return n > 0 && ec == std::errc() && end == s + n;
}

} // namespace

std::optional<endpoint> parse_endpoint(const std::string& text) {
    endpoint e;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // The closing bracket must be followed directly by ':' and at least the start of a port.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        e.address = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos)
            return std::nullopt;
        e.address = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned p = 0;
    if (e.address.empty() || !parse_uint(port.c_str(), p) || p > 65535)
        return std::nullopt;
    e.port = static_cast<uint16_t>(p);
    return e;
}

// Each argument other than the four flags consumes the following argv entry through value(), which
// advances i. An unrecognised option is only reported after that value is taken, so as the last
// argument it is reported as missing a value.
std::optional<options> parse_options(int argc, char** argv) {
    options o;
    auto fail = [](const std::string& why) -> std::optional<options> {
        std::fprintf(stderr, "testgateway: %s\n%s", why.c_str(), usage);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Returns nullptr when the option is the last argument; otherwise it steps i past the
        // value so the loop does not read it as an option.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--silent") {
            o.silent = true;
            continue;
        }
        if (a == "--spa-required") {
            o.spa_required = true;
            continue;
        }
        if (a == "--plain") {
            o.plain = true;
            continue;
        }
        if (a == "--help")
            return fail("help");
        v = value();
        if (v == nullptr)
            return fail("missing value for " + a);
        unsigned n = 0;
        if (a == "--tls" || a == "--dtls") {
            auto e = parse_endpoint(v);
            if (!e)
                return fail("bad endpoint " + std::string(v));
            (a == "--tls" ? o.tls : o.dtls).push_back(*e);
        } else if (a == "--cert") {
            o.cert_file = v;
        } else if (a == "--key") {
            o.key_file = v;
        } else if (a == "--ca") {
            o.ca_file = v;
        } else if (a == "--ext66") {
            std::string m = v;
            if (m == "block")
                o.ext66 = ext66_mode::block;
            else if (m == "absent")
                o.ext66 = ext66_mode::absent;
            else if (m == "empty")
                o.ext66 = ext66_mode::empty;
            else if (m == "short")
                o.ext66 = ext66_mode::short5;
            else
                return fail("bad --ext66 " + m);
        } else if (a == "--version") {
            auto b = parse_version_text(v);
            if (!b)
                return fail("bad --version " + std::string(v));
            o.version = *b;
        } else if (a == "--hold") {
            std::string w = v;
            // --hold can be given twice to hold both READY and RULES_IN_PLACE.
            if (w == "ready")
                o.hold_ready = true;
            else if (w == "rules")
                o.hold_rules = true;
            else
                return fail("bad --hold " + w);
        } else if (a == "--delay-ready" || a == "--delay-rules") {
            if (!parse_uint(v, n))
                return fail("bad " + a);
            (a == "--delay-ready" ? o.delay_ready_ms : o.delay_rules_ms) = n;
        } else if (a == "--spa-key") {
            std::array<uint8_t, 32> key{};
            if (!spa_aes256_hexstr_to_bytearray(v, key.data()))
                return fail("--spa-key needs 64 hexadecimal digits");
            o.spa_key = key;
        } else if (a == "--knock") {
            o.knock.push_back(v);
        } else if (a == "--tun") {
            o.tun = v;
        } else if (a == "--tun-route") {
            o.tun_routes.push_back(v);
        } else if (a == "--log-packets" || a == "--echo") {
            if (!parse_uint(v, n) || n > 1)
                return fail("bad " + a);
            (a == "--echo" ? o.echo : o.log_packets) = n == 1;
        } else {
            return fail("unknown option " + a);
        }
    }
    // Knock listeners alone are enough; they need neither TLS nor certificates.
    if (o.tls.empty() && o.dtls.empty() && o.knock.empty())
        return fail("nothing to listen on");
    // A silent gateway never starts TLS, so it needs no certificate, key or CA.
    if (!o.silent && (!o.tls.empty() || !o.dtls.empty()) &&
        (o.cert_file.empty() || o.key_file.empty() || o.ca_file.empty()))
        return fail("--cert, --key and --ca are needed");
    // This tests whether the optional holds a value, not the bool itself: an unset option becomes
    // true exactly when no tun device was named, and after this both optionals always hold a
    // value, which session code dereferences.
    if (!o.log_packets)
        o.log_packets = o.tun.empty();
    if (!o.echo)
        o.echo = o.tun.empty();
    return o;
}

} // namespace gw
