/*
 * Parses and carries out one text command line for the test gateway. run_command takes an optional
 * "@N" session target and a verb, looks the verb up in a fixed table, and finds the session unless
 * the verb's flags say it needs none. It then calls the handler and logs one "command" line with a
 * running number, the verb, and an ok flag or error text. Handlers read their words through the
 * shared cursor in command, so words are consumed strictly in order, and options() must run before
 * the words it may precede. Session verbs build messages or records and hand them to the session;
 * the others set gateway fields or stop the gateway.
 */
#include "commands.h"

#include <charconv>
#include <sstream>

#include <openssl/x509_vfy.h>

#include "gateway.h"
#include "gwlog.h"

namespace gw {

namespace {

// Accepts only a whole, nonempty decimal string that fits in uint64_t: "12" gives true, while "",
// "12x", "-1" or anything past 2^64-1 give false. On false, out may already hold a partial value
// (12 for "12x"), so callers must not rely on it then.
bool to_uint(std::string_view t, uint64_t& out) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
}

// A JSON-RPC notification text of exactly n bytes (at least the skeleton's length).
std::optional<std::string> padded_json(size_t n) {
    // With the smallest allowed n the pad string is empty, and each extra byte adds one 'x'. Since
    // 'x' needs no escaping, the text is always exactly n bytes long.
    const std::string head = R"({"jsonrpc":"2.0","method":"pad","params":{"pad":")";
    const std::string tail = R"("}})";
    if (n < head.size() + tail.size())
        return std::nullopt;
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// Turns a table name, or else a decimal 0..255, into an alert description byte; ok tells whether
// either matched. For example, "unknown-ca" gives 48 and "80" gives 80, while "256", "" or "foo"
// set ok to false.
uint8_t alert_number(const std::string& name, bool& ok) {
    static const std::pair<const char*, uint8_t> names[] = {
        {"no-cert", 41}, {"bad", 42},     {"unsupported", 43}, {"revoked", 44},
        {"expired", 45}, {"unknown", 46}, {"unknown-ca", 48},  {"identity", 115}};
    // Set before the search, so a name hit returns with ok already true.
    ok = true;
    for (const auto& [n, v] : names)
        if (name == n)
            return v;
    uint64_t v = 0;
    ok = to_uint(name, v) && v <= 255;
    return static_cast<uint8_t>(v);
}

// One command line being carried out: its words, the session it talks to and the leading
// options of the message commands.
struct command {
    gateway& gw;
    // A reference: the command must not outlive the string it reads, which is run_command's local
    // copy.
    const std::string& line;
    // Cursor into line, moved forward by next_word, rest and options; callers that peek save it
    // and restore it.
    size_t pos = 0;
    std::string verb;
    session* s = nullptr; // null for the verbs that need none
    // Leading "zlib", "pad=N" and "piece=N" options, read by options().
    bool zlib = false;
    // piece is the fragment size given to fragment_series, and routes-gen also uses it to decide
    // whether one message suffices.
    uint64_t pad = 0, piece = 65529;

    // Skips spaces (only ' ', not tabs) and returns the next run of other characters. At the end
    // of the line it returns "", which every word loop uses as its stop: "  ab  cd" yields "ab",
    // then "cd", then "".
    std::string next_word() {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        size_t start = pos;
        while (pos < line.size() && line[pos] != ' ')
            ++pos;
        return line.substr(start, pos - start);
    }
    // Keeps inner and trailing spaces of the remainder exactly as typed.
    std::string rest() {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        return line.substr(pos);
    }
    // Reads the options there are and leaves the first other word unread.
    void options() {
        for (;;) {
            // Lets the first word that is not an option be put back for the caller.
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
                return;
            }
        }
    }
    // The text of a message: a padded JSON text when pad=N was given (none when N is too small
    // for one), else the rest of the line.
    std::optional<std::string> text_arg() {
        // pad is 0 both when pad=N was absent and when N was 0.
        if (pad > 0)
            return padded_json(pad);
        return rest();
    }
    // The remaining words as hexadecimal bytes, appended to out; false at the first bad word.
    bool hex_words(bytes& out) {
        // An empty word ends the loop. On a bad word, bytes from the earlier words remain appended
        // to out.
        for (std::string w = next_word(); !w.empty(); w = next_word()) {
            std::optional<bytes> b = unhex(w);
            if (!b)
                return false;
            out.insert(out.end(), b->begin(), b->end());
        }
        return true;
    }
    std::string send(const bytes& m, const char* what) {
        // Empty means success, following the handler convention below.
        return s->send_message(m, what) ? "" : "not sent";
    }
    // Each message as it stands, in order; stops at the first that is not taken.
    std::string send_each(const std::vector<bytes>& messages, const char* what) {
        for (const bytes& m : messages)
            if (!s->send_message(m, what))
                return "not sent";
        return "";
    }
    // One record holding exactly these bytes, logged as sent.
    std::string send_record(const bytes& data, const char* what) {
        if (!s->write_record(data))
            return "not sent";
        // Flushing before the "sent" line keeps the log from showing a record that is still
        // buffered.
        s->flush();
        log_line("sent").kv("conn", s->id).kv("msg", what).kv("len", data.size()).emit();
        return "";
    }
};

// Each command's work; the result is the error text of its result line, empty when it did what
// was asked.
using command_handler = std::string (*)(command& c);

std::string handle_stop(command& c) {
    c.gw.stop();
    return "";
}

std::string handle_refuse_cert(command& c) {
    // Verification errors that the library answers with these alerts.
    static const std::pair<const char*, long> refusals[] = {
        {"off", 0},
        {"bad", X509_V_ERR_CERT_REJECTED},
        {"revoked", X509_V_ERR_CERT_REVOKED},
        {"expired", X509_V_ERR_CERT_HAS_EXPIRED},
        {"unknown-ca", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY}};
    // Any word not in the table, including an empty one, gives the usage text and leaves
    // refuse_cert unchanged. "off" stores 0, which is X509_V_OK.
    std::string how = c.next_word();
    for (const auto& [name, error] : refusals) {
        if (how == name) {
            c.gw.refuse_cert = error;
            return "";
        }
    }
    return "usage: refuse-cert off|bad|revoked|expired|unknown-ca";
}

std::string handle_hello_alert(command& c) {
    std::string word = c.next_word();
    if (word == "off") {
        c.gw.hello_alert = 0;
        return "";
    }
    // Level 2 unless "warning" comes first, in which case it is 1 and the name is the following
    // word.
    uint16_t level = 2;
    if (word == "warning") {
        level = 1;
        word = c.next_word();
    }
    bool ok = false;
    uint8_t description = alert_number(word, ok);
    if (!ok)
        return "usage: hello-alert off|[warning] NAME|NUMBER";
    // For example, "warning unknown-ca" stores 1<<8 | 48 = 304. Because the level is never 0,
    // every set value is nonzero, unlike "off".
    c.gw.hello_alert = static_cast<uint16_t>(level << 8 | description);
    return "";
}

std::string handle_hello_forge(command& c) {
    std::string word = c.next_word();
    uint64_t count = 0;
    // "off" leaves count at 0, so it has the same effect as "0".
    if (word != "off" && !to_uint(word, count))
        return "usage: hello-forge off|HANDSHAKES";
    c.gw.hello_forge = count;
    return "";
}

std::string handle_cert_alert(command& c) {
    std::string word = c.next_word();
    if (word == "off") {
        c.gw.cert_alert_left = 0;
        return "";
    }
    uint64_t count = 0;
    bool ok = false;
    uint8_t description = 0;
    // If the count is not a number, ok stays false, so usage is reported without reading the name.
    if (to_uint(word, count))
        description = alert_number(c.next_word(), ok);
    if (!ok)
        return "usage: cert-alert off|HANDSHAKES NAME|NUMBER";
    c.gw.cert_alert_left = count;
    c.gw.cert_alert = description;
    return "";
}

std::string handle_ready(command& c) {
    // send_ready returns nothing, so success is read from the ready_sent flag afterwards.
    c.s->send_ready();
    return c.s->ready_sent ? "" : "not sent";
}

std::string handle_rules(command& c) {
    c.s->send_rules();
    return c.s->rules_sent ? "" : "not sent";
}

// ping and pong.
std::string handle_ping(command& c) {
    bytes payload;
    if (!c.hex_words(payload) || payload.size() > 65535)
        return "bad payload";
    // The ping and pong verbs share this handler; the verb picks both the message type and the
    // logged name.
    bool ping = c.verb == "ping";
    return c.send(control_message(ping ? st_ping : st_pong, payload), ping ? "PING" : "PONG");
}

std::string handle_stats(command& c) {
    statistics st;
    for (std::string w = c.next_word(); !w.empty(); w = c.next_word()) {
        size_t eq = w.find('=');
        // Each word must be FIELD=VALUE and must be accepted by statistics_set. The first bad word
        // stops the command with nothing sent.
        if (eq == std::string::npos || !statistics_set(st, w.substr(0, eq), w.substr(eq + 1)))
            return "bad field " + w;
    }
    return c.send(statistics_message(st), "STATISTICS");
}

std::string handle_jsonrpc(command& c) {
    // For example, "jsonrpc zlib pad=100" builds a 100-byte JSON text and passes it through
    // compressed_payload with the zlib flag set.
    c.options();
    std::optional<std::string> text = c.text_arg();
    if (!text)
        return "pad too small";
    bytes payload = compressed_payload(
        byte_view(reinterpret_cast<const uint8_t*>(text->data()), text->size()), c.zlib);
    // The size check is on the final payload, after any compression.
    if (payload.size() > 65535)
        return "too long for one message: use fragments";
    return c.send(control_message(st_jsonrpc, payload), "JSONRPC");
}

std::string handle_fragments(command& c) {
    c.options();
    std::optional<std::string> text = c.text_arg();
    if (!text)
        return "pad too small";
    byte_view t(reinterpret_cast<const uint8_t*>(text->data()), text->size());
    // The whole text is compressed first, then cut into pieces of c.piece bytes. The 2-or-0
    // argument follows the zlib option.
    bytes data = c.zlib ? zlib_compress(t) : bytes(t.begin(), t.end());
    return c.send_each(fragment_series(st_jsonrpc, c.zlib ? 2 : 0, data, c.piece), "FRAGMENT");
}

std::string handle_routes(command& c) {
    c.options();
    std::vector<route_entry> entries;
    for (std::string w = c.next_word(); !w.empty(); w = c.next_word()) {
        std::optional<route_entry> e = parse_route_entry(w);
        if (!e)
            return "bad route " + w;
        entries.push_back(*e);
    }
    // With no entries and no zlib, ROUTES goes out with no payload at all rather than as an
    // encoded empty list.
    if (entries.empty() && !c.zlib)
        return c.send(control_message(st_routes), "ROUTES");
    return c.send(control_message(st_routes, compressed_payload(route_entries(entries), c.zlib)),
                  "ROUTES");
}

std::string handle_routes_gen(command& c) {
    c.options();
    uint64_t count = 0;
    // The count must be 1..16777216 (2^24), matching the three low address bytes below; a larger
    // count would wrap back to 10.0.0.0.
    if (!to_uint(c.next_word(), count) || count == 0 || count > 16777216)
        return "usage: routes-gen [zlib] [piece=N] COUNT";
    // Host routes 10.0.0.0/32 upward, one per address.
    std::vector<route_entry> entries(count);
    for (uint64_t i = 0; i < count; ++i) {
        entries[i].prefix = 32;
        entries[i].address = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                              static_cast<uint8_t>(i)};
    }
    bytes data = route_entries(entries);
    if (c.zlib)
        data = zlib_compress(data);
    // With the default piece of 65529, data of 65528 bytes still goes as one message. That message
    // re-encodes the entries through compressed_payload instead of reusing data.
    if (data.size() + 1 <= c.piece)
        return c.send(
            control_message(st_routes, compressed_payload(route_entries(entries), c.zlib)),
            "ROUTES");
    return c.send_each(fragment_series(st_routes, c.zlib ? 2 : 0, data, c.piece), "FRAGMENT");
}

std::string handle_jsonrpc_flood(command& c) {
    uint64_t every = 0, count = 0;
    // Options and every=MS may come in any order and be repeated, as in "jsonrpc-flood every=10
    // zlib 5 hi". "every=0" is put back unread and then fails as COUNT.
    for (;;) {
        c.options();
        size_t save = c.pos;
        std::string w = c.next_word();
        if (w.rfind("every=", 0) == 0 && to_uint(std::string_view(w).substr(6), every) && every > 0)
            continue;
        c.pos = save;
        break;
    }
    // A COUNT of 0 passes here; message_flood decides whether the flood can run.
    if (!to_uint(c.next_word(), count))
        return "usage: jsonrpc-flood [zlib] [pad=N] [every=MS] COUNT [TEXT]";
    std::optional<std::string> text = c.text_arg();
    if (!text)
        return "pad too small";
    bytes payload = compressed_payload(
        byte_view(reinterpret_cast<const uint8_t*>(text->data()), text->size()), c.zlib);
    if (payload.size() > 65535)
        return "too long for one message";
    return c.s->message_flood(control_message(st_jsonrpc, payload), count, every)
               ? ""
               : "flood not possible";
}

std::string handle_flood(command& c) {
    uint64_t count = 0;
    bytes data;
    // Both a count of 0 and an empty HEX are rejected before anything is sent. The same bytes are
    // sent count times, and the first refusal stops the loop.
    if (!to_uint(c.next_word(), count) || count == 0 || !c.hex_words(data) || data.empty())
        return "usage: flood COUNT HEX";
    for (uint64_t i = 0; i < count; ++i)
        if (!c.s->send_message(data, "MESSAGE"))
            return "not sent";
    return "";
}

std::string handle_ipstates(command& c) {
    c.options();
    bytes data;
    if (!c.hex_words(data))
        return "bad data";
    // As for routes: with no data and no zlib, the message is sent with no payload.
    if (data.empty() && !c.zlib)
        return c.send(control_message(st_ip_states), "IP_STATES");
    return c.send(control_message(st_ip_states, compressed_payload(data, c.zlib)), "IP_STATES");
}

std::string handle_apphealth(command& c) {
    uint64_t total = 0, unhealthy = 0;
    // Both values must fit in uint32_t before the casts below.
    if (!to_uint(c.next_word(), total) || !to_uint(c.next_word(), unhealthy) ||
        total > UINT32_MAX || unhealthy > UINT32_MAX)
        return "usage: apphealth TOTAL UNHEALTHY";
    return c.send(apphealth_message(static_cast<uint32_t>(total), static_cast<uint32_t>(unhealthy)),
                  "APPHEALTH");
}

// message (a control message, in records by the size rule), raw and packet (one record).
std::string handle_bytes(command& c) {
    bytes data;
    if (!c.hex_words(data) || data.empty())
        return "bad bytes";
    // Only message goes through send_message. raw and packet become one record, logged under the
    // verb's own name.
    if (c.verb == "message")
        return c.send(data, "MESSAGE");
    return c.send_record(data, c.verb.c_str());
}

std::string handle_echo_request(command& c) {
    std::string src = c.next_word(), dst = c.next_word();
    uint64_t id = 1, seq = 1, len = 0;
    std::string w = c.next_word();
    // ID, SEQ and LEN come together: once an ID word is given, the other two must follow. Without
    // it, they default to 1, 1 and 0.
    if (!w.empty() && (!to_uint(w, id) || !to_uint(c.next_word(), seq) ||
                       !to_uint(c.next_word(), len) || id > 65535 || seq > 65535))
        return "usage: echo-request SRC DST [ID SEQ LEN]";
    std::optional<bytes> p =
        echo_request(src, dst, static_cast<uint16_t>(id), static_cast<uint16_t>(seq), len);
    // send_record puts the packet in a single record, so anything over record_max is refused here.
    if (!p || p->size() > record_max)
        return "bad addresses or length";
    return c.send_record(*p, "echo-request");
}

std::string handle_ping_flood(command& c) {
    uint64_t count = 0, len = 0;
    // COUNT is not range checked here; ping_flood reports whether the flood can start.
    if (!to_uint(c.next_word(), count) || !to_uint(c.next_word(), len) || len > record_max - 4)
        return "usage: ping-flood COUNT LEN";
    return c.s->ping_flood(count, len) ? "" : "flood not possible";
}

std::string handle_read_rate(command& c) {
    uint64_t rate = 0;
    if (!to_uint(c.next_word(), rate))
        return "usage: read-rate BYTES_PER_SECOND";
    return c.s->pace_reading(rate) ? "" : "pacing not possible";
}

// The session's counts so far, as the close line gives them: a look at what a session carried
// while it goes on.
std::string handle_counts(command& c) {
    // Only logs and sends nothing, so the command never fails once the session is found.
    log_line("counts")
        .kv("conn", c.s->id)
        .kv("packets_in", c.s->count.packets_in)
        .kv("bytes_in", c.s->count.bytes_in)
        .kv("packets_out", c.s->count.packets_out)
        .kv("bytes_out", c.s->count.bytes_out)
        .kv("ctrl_in", c.s->count.ctrl_in)
        .emit();
    return "";
}

std::string handle_renegotiate(command& c) {
    return c.s->renegotiate() ? "" : "renegotiation not possible";
}

std::string handle_close(command& c) {
    // An empty or unknown word gives the usage text without touching the session.
    std::string how = c.next_word();
    if (how == "notify") {
        c.s->close_notify();
    } else if (how == "fin") {
        c.s->close_fin();
    } else if (how == "reset") {
        c.s->close_reset();
    } else if (how == "garbage") {
        c.s->close_garbage();
    } else if (how == "alert") {
        bool ok = false;
        // The alert word takes a name or a number, just like hello-alert.
        uint8_t d = alert_number(c.next_word(), ok);
        if (!ok)
            return "bad alert";
        if (!c.s->close_alert(d))
            return "alert not possible";
    } else {
        return "usage: close notify|fin|reset|garbage|alert NAME";
    }
    return "";
}

// The command runs without a session (every other one needs one, and reports "no such
// session" without it, as does a verb that is not in the table).
constexpr unsigned VERB_NO_SESSION = 1;
// The result line goes out before the command runs, for a command after which nothing more is
// logged in order (stop ends the gateway).
constexpr unsigned VERB_RESULT_FIRST = 2;

struct verb_entry {
    const char* name;
    command_handler handler;
    // A bitwise OR of the VERB_ flags above, or 0 for a session verb.
    unsigned flags;
};

// The commands (see commands.h).
const verb_entry verbs[] = {
    {"stop", handle_stop, VERB_NO_SESSION | VERB_RESULT_FIRST},
    {"refuse-cert", handle_refuse_cert, VERB_NO_SESSION},
    {"hello-alert", handle_hello_alert, VERB_NO_SESSION},
    {"hello-forge", handle_hello_forge, VERB_NO_SESSION},
    {"cert-alert", handle_cert_alert, VERB_NO_SESSION},
    {"ready", handle_ready, 0},
    {"rules", handle_rules, 0},
    {"ping", handle_ping, 0},
    {"pong", handle_ping, 0},
    {"stats", handle_stats, 0},
    {"jsonrpc", handle_jsonrpc, 0},
    {"fragments", handle_fragments, 0},
    {"routes", handle_routes, 0},
    {"routes-gen", handle_routes_gen, 0},
    {"jsonrpc-flood", handle_jsonrpc_flood, 0},
    {"flood", handle_flood, 0},
    {"ipstates", handle_ipstates, 0},
    {"apphealth", handle_apphealth, 0},
    {"message", handle_bytes, 0},
    {"raw", handle_bytes, 0},
    {"packet", handle_bytes, 0},
    {"echo-request", handle_echo_request, 0},
    {"ping-flood", handle_ping_flood, 0},
    {"read-rate", handle_read_rate, 0},
    {"counts", handle_counts, 0},
    {"renegotiate", handle_renegotiate, 0},
    {"close", handle_close, 0},
};

// A linear search that returns the first entry with this name; it returns null for unknown verbs,
// including "".
const verb_entry* find_verb(const std::string& name) {
    for (const verb_entry& v : verbs)
        if (name == v.name)
            return &v;
    return nullptr;
}

} // namespace

void gateway::run_command(const std::string& raw_line) {
    // The number is taken before the empty-line check, so blank lines use up a number without
    // being logged.
    uint64_t n = ++command_count;
    std::string line = raw_line;
    // Drops one trailing CR so that CRLF input gives the same words as LF input.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    command c{*this, line};
    // Logs the verb as read so far, so for "@x" the verb field shows "@x".
    auto result = [&](const std::string& error) {
        log_line l("command");
        l.kv("n", n).kv("verb", c.verb).kv("ok", error.empty() ? 1u : 0u);
        if (!error.empty())
            l.text("error", error);
        l.emit();
    };
    c.verb = c.next_word();
    if (c.verb.empty())
        return;
    uint64_t target = 0;
    // "@3 ping" sends to session 3. Without "@", the target stays 0 and find(0) is used.
    if (c.verb[0] == '@') {
        if (!to_uint(std::string_view(c.verb).substr(1), target))
            return result("bad session number");
        c.verb = c.next_word();
    }
    const verb_entry* v = find_verb(c.verb);
    // The session is looked up before the unknown-verb check, so a bad verb on a missing session
    // reports the session error.
    if (v == nullptr || !(v->flags & VERB_NO_SESSION)) {
        c.s = find(target);
        if (c.s == nullptr)
            return result("no such session");
    }
    if (v == nullptr)
        return result("unknown command");
    if (v->flags & VERB_RESULT_FIRST) {
        // Logged as ok before the handler runs, and the handler's own result is dropped.
        result("");
        (void)v->handler(c);
        return;
    }
    result(v->handler(c));
}

} // namespace gw
