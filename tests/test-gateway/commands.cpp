#include "commands.h"

#include <charconv>
#include <sstream>

#include <openssl/x509_vfy.h>

#include "gateway.h"
#include "gwlog.h"

namespace gw {

namespace {

bool to_uint(std::string_view t, uint64_t& out) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// A JSON-RPC notification text of exactly n bytes (at least the skeleton's length).
std::optional<std::string> padded_json(size_t n) {
    const std::string head = R"({"jsonrpc":"2.0","method":"pad","params":{"pad":")";
    const std::string tail = R"("}})";
    if (n < head.size() + tail.size())
        return std::nullopt;
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

uint8_t alert_number(const std::string& name, bool& ok) {
    static const std::pair<const char*, uint8_t> names[] = {
        {"no-cert", 41}, {"bad", 42},     {"unsupported", 43}, {"revoked", 44},
        {"expired", 45}, {"unknown", 46}, {"unknown-ca", 48},  {"identity", 115}};
    ok = true;
    for (const auto& [n, v] : names)
        if (name == n)
            return v;
    uint64_t v = 0;
    ok = to_uint(name, v) && v <= 255;
    return static_cast<uint8_t>(v);
}

} // namespace

void gateway::run_command(const std::string& raw_line) {
    uint64_t n = ++command_count;
    std::string line = raw_line;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    size_t pos = 0;
    auto next_word = [&]() -> std::string {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        size_t start = pos;
        while (pos < line.size() && line[pos] != ' ')
            ++pos;
        return line.substr(start, pos - start);
    };
    auto rest = [&]() -> std::string {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        return line.substr(pos);
    };
    auto result = [&](const std::string& verb, const std::string& error) {
        log_line l("command");
        l.kv("n", n).kv("verb", verb).kv("ok", error.empty() ? 1u : 0u);
        if (!error.empty())
            l.text("error", error);
        l.emit();
    };
    std::string verb = next_word();
    if (verb.empty())
        return;
    uint64_t target = 0;
    if (verb[0] == '@') {
        if (!to_uint(std::string_view(verb).substr(1), target))
            return result(verb, "bad session number");
        verb = next_word();
    }
    if (verb == "stop") {
        result(verb, "");
        stop();
        return;
    }
    if (verb == "refuse-cert") {
        // Verification errors that the library answers with these alerts.
        static const std::pair<const char*, long> refusals[] = {
            {"off", 0},
            {"bad", X509_V_ERR_CERT_REJECTED},
            {"revoked", X509_V_ERR_CERT_REVOKED},
            {"expired", X509_V_ERR_CERT_HAS_EXPIRED},
            {"unknown-ca", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY}};
        std::string how = next_word();
        for (const auto& [name, error] : refusals) {
            if (how == name) {
                refuse_cert = error;
                return result(verb, "");
            }
        }
        return result(verb, "usage: refuse-cert off|bad|revoked|expired|unknown-ca");
    }
    session* s = find(target);
    if (s == nullptr)
        return result(verb, "no such session");
    auto send = [&](const bytes& m, const char* what) {
        result(verb, s->send_message(m, what) ? "" : "not sent");
    };
    // Leading "zlib", "pad=N" and "piece=N" options of the message commands.
    bool zlib = false;
    uint64_t pad = 0, piece = 65529;
    auto options = [&]() -> bool {
        for (;;) {
            size_t save = pos;
            std::string w = next_word();
            uint64_t v = 0;
            if (w == "zlib") {
                zlib = true;
            } else if (w.rfind("pad=", 0) == 0 && to_uint(std::string_view(w).substr(4), v)) {
                pad = v;
            } else if (w.rfind("piece=", 0) == 0 && to_uint(std::string_view(w).substr(6), v) &&
                       v > 0) {
                piece = v;
            } else {
                pos = save;
                return true;
            }
        }
    };
    auto text_arg = [&]() -> std::optional<std::string> {
        if (pad > 0)
            return padded_json(pad);
        return rest();
    };
    auto hex_words = [&](bytes& out) -> bool {
        for (std::string w = next_word(); !w.empty(); w = next_word()) {
            std::optional<bytes> b = unhex(w);
            if (!b)
                return false;
            out.insert(out.end(), b->begin(), b->end());
        }
        return true;
    };

    if (verb == "ready") {
        s->send_ready();
        return result(verb, s->ready_sent ? "" : "not sent");
    }
    if (verb == "rules") {
        s->send_rules();
        return result(verb, s->rules_sent ? "" : "not sent");
    }
    if (verb == "ping" || verb == "pong") {
        bytes payload;
        if (!hex_words(payload) || payload.size() > 65535)
            return result(verb, "bad payload");
        return send(control_message(verb == "ping" ? st_ping : st_pong, payload),
                    verb == "ping" ? "PING" : "PONG");
    }
    if (verb == "stats") {
        statistics st;
        for (std::string w = next_word(); !w.empty(); w = next_word()) {
            size_t eq = w.find('=');
            if (eq == std::string::npos || !statistics_set(st, w.substr(0, eq), w.substr(eq + 1)))
                return result(verb, "bad field " + w);
        }
        return send(statistics_message(st), "STATISTICS");
    }
    if (verb == "jsonrpc") {
        options();
        std::optional<std::string> text = text_arg();
        if (!text)
            return result(verb, "pad too small");
        bytes payload = compressed_payload(
            byte_view(reinterpret_cast<const uint8_t*>(text->data()), text->size()), zlib);
        if (payload.size() > 65535)
            return result(verb, "too long for one message: use fragments");
        return send(control_message(st_jsonrpc, payload), "JSONRPC");
    }
    if (verb == "fragments") {
        options();
        std::optional<std::string> text = text_arg();
        if (!text)
            return result(verb, "pad too small");
        byte_view t(reinterpret_cast<const uint8_t*>(text->data()), text->size());
        bytes data = zlib ? zlib_compress(t) : bytes(t.begin(), t.end());
        std::vector<bytes> pieces = fragment_series(st_jsonrpc, zlib ? 2 : 0, data, piece);
        for (const bytes& p : pieces)
            if (!s->send_message(p, "FRAGMENT"))
                return result(verb, "not sent");
        return result(verb, "");
    }
    if (verb == "routes") {
        options();
        std::vector<route_entry> entries;
        for (std::string w = next_word(); !w.empty(); w = next_word()) {
            std::optional<route_entry> e = parse_route_entry(w);
            if (!e)
                return result(verb, "bad route " + w);
            entries.push_back(*e);
        }
        if (entries.empty() && !zlib)
            return send(control_message(st_routes), "ROUTES");
        return send(control_message(st_routes, compressed_payload(route_entries(entries), zlib)),
                    "ROUTES");
    }
    if (verb == "routes-gen") {
        options();
        uint64_t count = 0;
        if (!to_uint(next_word(), count) || count == 0 || count > 16777216)
            return result(verb, "usage: routes-gen [zlib] [piece=N] COUNT");
        // Host routes 10.0.0.0/32 upward, one per address.
        std::vector<route_entry> entries(count);
        for (uint64_t i = 0; i < count; ++i) {
            entries[i].prefix = 32;
            entries[i].address = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                  static_cast<uint8_t>(i)};
        }
        bytes data = route_entries(entries);
        if (zlib)
            data = zlib_compress(data);
        if (data.size() + 1 <= piece)
            return send(
                control_message(st_routes, compressed_payload(route_entries(entries), zlib)),
                "ROUTES");
        for (const bytes& p : fragment_series(st_routes, zlib ? 2 : 0, data, piece))
            if (!s->send_message(p, "FRAGMENT"))
                return result(verb, "not sent");
        return result(verb, "");
    }
    if (verb == "jsonrpc-flood") {
        uint64_t every = 0, count = 0;
        for (;;) {
            options();
            size_t save = pos;
            std::string w = next_word();
            if (w.rfind("every=", 0) == 0 && to_uint(std::string_view(w).substr(6), every) &&
                every > 0)
                continue;
            pos = save;
            break;
        }
        if (!to_uint(next_word(), count))
            return result(verb, "usage: jsonrpc-flood [zlib] [pad=N] [every=MS] COUNT [TEXT]");
        std::optional<std::string> text = text_arg();
        if (!text)
            return result(verb, "pad too small");
        bytes payload = compressed_payload(
            byte_view(reinterpret_cast<const uint8_t*>(text->data()), text->size()), zlib);
        if (payload.size() > 65535)
            return result(verb, "too long for one message");
        return result(verb, s->message_flood(control_message(st_jsonrpc, payload), count, every)
                                ? ""
                                : "flood not possible");
    }
    if (verb == "flood") {
        uint64_t count = 0;
        bytes data;
        if (!to_uint(next_word(), count) || count == 0 || !hex_words(data) || data.empty())
            return result(verb, "usage: flood COUNT HEX");
        for (uint64_t i = 0; i < count; ++i)
            if (!s->send_message(data, "MESSAGE"))
                return result(verb, "not sent");
        return result(verb, "");
    }
    if (verb == "ipstates") {
        options();
        bytes data;
        if (!hex_words(data))
            return result(verb, "bad data");
        if (data.empty() && !zlib)
            return send(control_message(st_ip_states), "IP_STATES");
        return send(control_message(st_ip_states, compressed_payload(data, zlib)), "IP_STATES");
    }
    if (verb == "apphealth") {
        uint64_t total = 0, unhealthy = 0;
        if (!to_uint(next_word(), total) || !to_uint(next_word(), unhealthy) ||
            total > UINT32_MAX || unhealthy > UINT32_MAX)
            return result(verb, "usage: apphealth TOTAL UNHEALTHY");
        return send(
            apphealth_message(static_cast<uint32_t>(total), static_cast<uint32_t>(unhealthy)),
            "APPHEALTH");
    }
    if (verb == "message" || verb == "raw" || verb == "packet") {
        bytes data;
        if (!hex_words(data) || data.empty())
            return result(verb, "bad bytes");
        if (verb == "message")
            return send(data, "MESSAGE");
        if (!s->write_record(data))
            return result(verb, "not sent");
        s->flush();
        log_line("sent").kv("conn", s->id).kv("msg", verb).kv("len", data.size()).emit();
        return result(verb, "");
    }
    if (verb == "echo-request") {
        std::string src = next_word(), dst = next_word();
        uint64_t id = 1, seq = 1, len = 0;
        std::string w = next_word();
        if (!w.empty() && (!to_uint(w, id) || !to_uint(next_word(), seq) ||
                           !to_uint(next_word(), len) || id > 65535 || seq > 65535))
            return result(verb, "usage: echo-request SRC DST [ID SEQ LEN]");
        std::optional<bytes> p =
            echo_request(src, dst, static_cast<uint16_t>(id), static_cast<uint16_t>(seq), len);
        if (!p || p->size() > record_max)
            return result(verb, "bad addresses or length");
        if (!s->write_record(*p))
            return result(verb, "not sent");
        s->flush();
        log_line("sent").kv("conn", s->id).kv("msg", "echo-request").kv("len", p->size()).emit();
        return result(verb, "");
    }
    if (verb == "ping-flood") {
        uint64_t count = 0, len = 0;
        if (!to_uint(next_word(), count) || !to_uint(next_word(), len) || len > record_max - 4)
            return result(verb, "usage: ping-flood COUNT LEN");
        return result(verb, s->ping_flood(count, len) ? "" : "flood not possible");
    }
    if (verb == "read-rate") {
        uint64_t rate = 0;
        if (!to_uint(next_word(), rate))
            return result(verb, "usage: read-rate BYTES_PER_SECOND");
        return result(verb, s->pace_reading(rate) ? "" : "pacing not possible");
    }
    if (verb == "renegotiate")
        return result(verb, s->renegotiate() ? "" : "renegotiation not possible");
    if (verb == "close") {
        std::string how = next_word();
        if (how == "notify")
            s->close_notify();
        else if (how == "fin")
            s->close_fin();
        else if (how == "reset")
            s->close_reset();
        else if (how == "garbage")
            s->close_garbage();
        else if (how == "alert") {
            bool ok = false;
            uint8_t d = alert_number(next_word(), ok);
            if (!ok)
                return result(verb, "bad alert");
            if (!s->close_alert(d))
                return result(verb, "alert not possible");
        } else {
            return result(verb, "usage: close notify|fin|reset|garbage|alert NAME");
        }
        return result(verb, "");
    }
    result(verb, "unknown command");
}

} // namespace gw
