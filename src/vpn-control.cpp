// Control messages from the gateway: the header checks and dispatch, and the handlers of READY,
// PING/PONG, RULES_IN_PLACE (with the hand-back of stored gateway states), ROUTES, IP_STATES,
// JSONRPC (forwarded to the client program), FRAGMENT pieces and APPHEALTH.
#include "vpn-internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include "byte-cursor.h"
#include "clock.h"
#include "control-send.h"
#include "host-routes.h"
#include "json-stream.h"
#include "json-value.h"
#include "log.h"
#include "net-text.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "zlib-memory.h"

namespace {

// The most dynamic routes one site takes from its gateway: above the largest real route tables
// (a full IPv4 table is near a million prefixes, but no site carries one; the largest private
// tables are of the order of tens of thousands). A ROUTES message with more is refused whole.
constexpr size_t ROUTES_PER_SITE_MAX = 100000;
// An IPv6 entry is the longest: 18 bytes.
constexpr size_t ROUTE_ENTRY_MAX = 18;
// The notification of a gateway's JSONRPC message: deployment id, site id, the text as it came.
constexpr char SEND_TO_FORMAT[] =
    "\"method\": \"send-to\", \"params\": { \"id\": \"%s\", \"site-id\": \"%s\", \"message\": %s }";
// Its length without the three texts put in.
constexpr size_t SEND_TO_FIXED = sizeof SEND_TO_FORMAT - 1 - 6;
// Largest inflated payloads, by subtype: ROUTES can hold no more than the cap's entries, a stored
// state is kept as it came, and a JSONRPC text no longer than what its notification can carry
// within the client's whole budget for gateway messages (frame included, the ids empty): a
// longer one could never be forwarded, so nothing of it is collected or inflated.
constexpr size_t ROUTES_MAX = ROUTES_PER_SITE_MAX * ROUTE_ENTRY_MAX;
constexpr size_t IP_STATES_MAX = 4194304;
constexpr size_t JSONRPC_MAX = CONTROL_GATEWAY_MAX - CONTROL_FRAME_LEN - SEND_TO_FIXED;
// What inflation may cost the loop, per tunnel: a burst of INFLATE_BURST bytes (two JSONRPC
// texts of the largest size), and INFLATE_PER_BYTE more for every byte of control messages the
// gateway sent. A single repetitive reply (thousands of equal rule objects compress a few
// hundred times) is taken whole, while a stream of zlib bombs, which inflate up to a thousand
// times, costs the loop no more than INFLATE_PER_BYTE times its bytes once the burst is spent.
// What a handler does with the data costs its inflated size, so that bounds the handlers too.
// (A stored state is never inflated beyond its head word.)
constexpr uint64_t INFLATE_BURST = 2 * static_cast<uint64_t>(JSONRPC_MAX);
constexpr uint64_t INFLATE_PER_BYTE = 64;
// zlib's worst-case growth of data that does not compress: 5 bytes per 16 KiB block and the
// stream's 6 bytes of header and check.
constexpr uint64_t deflated_max(uint64_t n) {
    return n + (n / 16384 + 1) * 5 + 6;
}
// Largest message collected from FRAGMENT pieces (data bytes; the header room comes on top), by
// subtype: stored gateway states are kept whole, so they get the stored states' bound; other
// compressed data is taken as far as it can inflate within its subtype's bound.
uint64_t fragment_total_max(uint8_t subtype, uint8_t compression) {
    if (subtype == VPN_SUBTYPE_IP_STATES)
        return IP_STATES_MAX;
    uint64_t plain = subtype == VPN_SUBTYPE_ROUTES ? ROUTES_MAX : JSONRPC_MAX;
    return compression != 0 ? deflated_max(plain) : plain;
}
// Inflation stops once its output passes the bound; it grows its buffer in steps of this size,
// so that memory follows what was produced.
constexpr size_t INFLATE_STEP = 65536;
// Up to this many recent message ids are kept for the express connector's de-duplication.
constexpr size_t RECENT_IDS_MAX = 10;

// The id of the service's own "master-elected" message: its echo is never forwarded.
constexpr std::string_view MASTER_ELECTED_ID = "4242424242";

// Asks a connector's gateway for state of 16384 bytes kept for 7200 s.
// clang-format off
constexpr uint8_t state_request[28] = {
    0xFA, 0x0A, 0x00, 0x18,                         // header: subtype 10, 24 bytes of items
    0x01, 0x00, 0x09, 0x01,                         // item 1 of 9 bytes, type 1: state size
    0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x40, 0x00, // 16384, 16384
    0x01, 0x00, 0x09, 0x02,                         // item 2 of 9 bytes, type 2: time-out
    0x00, 0x00, 0x1C, 0x20, 0x00, 0x00, 0x1C, 0x20, // 7200, 7200
};
// clang-format on
// Handed back at the first RULES_IN_PLACE of a site with nothing stored.
constexpr uint8_t empty_ip_state_msg[4] = {0xFA, VPN_SUBTYPE_IP_STATES, 0, 0};

control_conn* client_of(const vpn* v) {
    return v->site->deployment->conn;
}

// Inflated data of a payload: gateway JSON, routes or states, plaintext of the tunnel, wiped
// when it goes.
struct inflated_payload {
    byte_buf buf;
    size_t len = 0;
    inflated_payload() = default;
    inflated_payload(const inflated_payload&) = delete;
    inflated_payload& operator=(const inflated_payload&) = delete;
    ~inflated_payload() {
        if (buf)
            OPENSSL_cleanse(buf.get(), len);
    }
};

// A gateway can send an unknown compression byte with every message: its line is counted per
// tunnel before decompress_data would log it.
bool known_compression(const vpn* v, uint8_t type) {
    if (type == VPN_COMPRESSION_ZLIB)
        return true;
    log_logf_limited_for(v, LOG_LEVEL_WARN, "Unsupported compression type: %x",
                         static_cast<unsigned>(type));
    return false;
}

// Inflates a compressed payload to at most the subtype's largest size and what the tunnel's
// allowance has left; what it produced is taken from the allowance, whether it was taken or not.
// False when it could not (decompress_data or the compression check logged why).
bool inflate_payload(vpn* v, uint8_t compression, std::span<const uint8_t> data, size_t max,
                     inflated_payload& out) {
    if (!known_compression(v, compression))
        return false;
    const uint64_t left = INFLATE_BURST - std::min(v->inflate_debt, INFLATE_BURST);
    const size_t bound = static_cast<size_t>(std::min<uint64_t>(max, left));
    bool ok = decompress_data(compression, data.data(), data.size(), out.buf, out.len, bound);
    v->inflate_debt += out.len;
    if (!ok) {
        if (bound < max && out.len == bound)
            log_logf_limited_for(v, LOG_LEVEL_WARN,
                                 "[%s] Compressed message inflates past what the gateway's "
                                 "traffic allows: %zu bytes left",
                                 v->name, bound);
        out.len = 0;
    }
    return ok;
}

// The first n bytes that a compressed payload inflates to, and no more of it: the head of a stored
// state, however large the state. 1 when they came, 0 when the stream ended before them, -1 when
// it is not a stream (the compression check logged why, if that was it).
int inflate_head(const vpn* v, uint8_t compression, std::span<const uint8_t> data, uint8_t* out,
                 size_t n) {
    if (!known_compression(v, compression))
        return -1;
    z_stream zs{};
    zlib_use_wiping_memory(&zs);
    if (inflateInit(&zs) != Z_OK)
        return -1;
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(n);
    int rc = inflate(&zs, Z_NO_FLUSH);
    const bool whole = zs.avail_out == 0;
    inflateEnd(&zs);
    if (whole && (rc == Z_OK || rc == Z_STREAM_END))
        return 1;
    return rc == Z_STREAM_END ? 0 : -1;
}

// The payload after the compression byte, inflated when it is compressed. False when it could
// not be inflated.
bool payload_of(vpn* v, const uint8_t* msg, size_t len, size_t max, inflated_payload& inflated,
                std::span<const uint8_t>& payload) {
    byte_cursor in(msg, len);
    (void)in.get_bytes(VPN_CTRL_HEADER);
    uint8_t compression = in.get_u8();
    payload = in.get_bytes(in.left());
    if (compression == 0)
        return true;
    if (!inflate_payload(v, compression, payload, max, inflated))
        return false;
    payload = {inflated.buf.get(), inflated.len};
    return true;
}

void handle_ready(vpn* v, const uint8_t*, size_t) {
    if (v->flags & VPN_FLAG_READY) {
        log_logf(LOG_LEVEL_DEBUG, "[%s] Got more than one READY message, ignoring this one",
                 v->name);
        return;
    }
    v->flags |= VPN_FLAG_READY;
    v->milestone = clock_now_nanos();
    log_logf(LOG_LEVEL_INFO, "[%s] Tunnel ready (%ums)", v->name,
             static_cast<unsigned>((v->milestone - v->connect_start) / 1000000));
    site_mark_up(v->site);
    const magic_ext& sv = v->server_version;
    bool newer = sv.major != 5 ? sv.major > 5 : (sv.minor != 0 || sv.patch != 0);
    if ((v->loop->flags & LOOP_FLAG_CONNECTOR) && newer && !(v->flags & VPN_FLAG_CLOSING)) {
        log_logf(LOG_LEVEL_INFO, "[%s] Requesting state size = %u, timeout = %u", v->name, 16384u,
                 7200u);
        (void)vpn_write(v, state_request, sizeof state_request);
    }
}

// A message rebuilt from FRAGMENT pieces carries the length field 0 and is refused here too.
void handle_statistics(vpn* v, const uint8_t* msg, size_t len) {
    if (!statistics_decode(msg, len, v->server_stats)) {
        log_logf(LOG_LEVEL_DEBUG, "[%s] Bad statistics message", v->name);
        return;
    }
    control_send_gateway(client_of(v), v, "%s",
                         statistics_body(v->site->id.c_str(), v->server_stats).c_str());
}

void handle_ping(vpn* v, const uint8_t* msg, size_t len) {
    log_logf(LOG_LEVEL_DEBUG1, "[%s] Sending VPN_SUBTYPE_PONG: %#.2hhx to client", v->name,
             static_cast<unsigned char>(VPN_SUBTYPE_PONG));
    std::vector<uint8_t> pong(msg, msg + len);
    pong[1] = VPN_SUBTYPE_PONG;
    (void)vpn_write(v, pong.data(), pong.size());
}

void handle_pong(vpn*, const uint8_t*, size_t) {}

// A stored state goes back as one message with a length that matches it (or as FRAGMENT pieces
// when it was collected from pieces and is larger than one message).
void send_stored_state(vpn* v, const std::vector<uint8_t>& msg) {
    log_logf(LOG_LEVEL_DEBUG, "[%s] Sending IP states, size: %u", v->name,
             static_cast<unsigned>(msg.size()));
    if (msg.size() <= VPN_CTRL_HEADER) {
        (void)vpn_write(v, msg.data(), msg.size());
        return;
    }
    if (!v->is_tcp && msg.size() > VPN_RECORD_MAX) {
        log_logf_limited_for(v, LOG_LEVEL_WARN,
                             "[%s] Stored IP states of %zu bytes do not fit a DTLS record", v->name,
                             msg.size());
        return;
    }
    (void)vpn_send_payload(v, VPN_SUBTYPE_IP_STATES, msg[4], msg.data() + 5, msg.size() - 5);
}

void erase_state(control_conn* conn, const std::string& site_id) {
    auto it = conn->states.find(site_id);
    if (it == conn->states.end())
        return;
    ip_state* st = it->second;
    conn->states.erase(it);
    util_secure_free(st);
}

void handle_rules_in_place(vpn* v, const uint8_t*, size_t) {
    control_conn* conn = client_of(v);
    if (!(v->flags & VPN_FLAG_RULES_IN_PLACE)) {
        v->flags |= VPN_FLAG_RULES_IN_PLACE;
        auto it = conn->states.find(v->site->id);
        if (it == conn->states.end()) {
            send_stored_state(v,
                              std::vector<uint8_t>(empty_ip_state_msg,
                                                   empty_ip_state_msg + sizeof empty_ip_state_msg));
        } else {
            // The states go back whole, as large as the gateway stored them: only what it left
            // unread before them counts toward the bound of its output, not the states, and
            // not the first slot when the second is checked.
            for (const ip_state_slot* slot : {&it->second->slot1, &it->second->slot2}) {
                if (slot->msg.empty() || (v->flags & VPN_FLAG_CLOSING))
                    continue;
                size_t before = vpn_output_pending(v);
                send_stored_state(v, slot->msg);
                vpn_output_exempt(v, before);
            }
            erase_state(conn, v->site->id);
        }
    }
    // A gateway may repeat the message at will: past a real gateway's rate its line is counted.
    log_logf_burst_for(v, LOG_GATEWAY_BURST, LOG_LEVEL_INFO, "[%s] New rules in place", v->name);
    if (v->loop->flags & LOOP_FLAG_PROGRESS_EVENTS)
        control_send_gateway(conn, v, "\"method\": \"got-rules\"");
}

void handle_ip_routes(vpn* v, const uint8_t* msg, size_t len) {
    // The reading of the message is part of the batch that takes its routes up.
    const uint64_t start = uv_hrtime();
    site* s = v->site;
    if (!s->entitlement_based_routing) {
        log_logf_limited_for(
            v, LOG_LEVEL_WARN,
            "[%s] Got dynamic IP routes for site that doesn't support them. Ignoring", v->name);
        return;
    }
    if (len == VPN_CTRL_HEADER) {
        site_apply_dynamic_routes(s, route_key_list{}, start);
        return;
    }
    if (len < 10) {
        log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Too short IP routes message", v->name);
        return;
    }
    inflated_payload inflated;
    std::span<const uint8_t> data;
    if (!payload_of(v, msg, len, ROUTES_MAX, inflated, data)) {
        log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Failed to decompress IP route data", v->name);
        return;
    }
    route_key_list routes;
    routes.reserve(std::min(data.size() / 6, ROUTES_PER_SITE_MAX + 1));
    // A route counts once toward the cap however often it comes: the list is made unique when it
    // passes twice the cap (a message of the largest size passes it once at most).
    auto over_cap = [&] {
        route_key_list_normalise(routes);
        if (routes.size() <= ROUTES_PER_SITE_MAX)
            return false;
        log_logf_limited_for(v, LOG_LEVEL_WARN,
                             "[%s] Refused IP routes message: more than %zu routes", v->name,
                             ROUTES_PER_SITE_MAX);
        return true;
    };
    byte_cursor in(data);
    while (!in.at_end()) {
        size_t at = in.offset();
        uint8_t family = in.get_u8();
        if (family != 4 && family != 6) {
            log_logf_limited_for(v, LOG_LEVEL_WARN,
                                 "[%s] Illegal address family in IP route: %d (at offset %u)",
                                 v->name, family, static_cast<unsigned>(at));
            return;
        }
        unsigned prefix = in.get_u8();
        const uint8_t* a = in.get_bytes(family == 4 ? 4 : 16).data();
        if (in.failed()) {
            log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] IP routes message have been truncated",
                                 v->name);
            return;
        }
        if (prefix > (family == 4 ? 32u : 128u)) {
            log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Illegal cidr: %d in IP route. Ignoring",
                                 v->name, static_cast<int>(prefix));
            continue;
        }
        if (prefix == 0)
            continue;
        int af = family == 4 ? AF_INET : AF_INET6;
        route_key key = route_key_make(af, a, prefix);
        if (!net_is_valid_route_address(af, a, prefix)) {
            log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Illegal dynamic IP route: %s. Ignoring",
                                 v->name, route_key_text(key).c_str());
            continue;
        }
        if (family == 6 && s->ip6.empty()) {
            log_logf_limited_for(v, LOG_LEVEL_INFO,
                                 "[%s] Skipping dynamic IP route %s (site has no IPv6 address)",
                                 v->name, route_key_text(key).c_str());
            continue;
        }
        routes.push_back(key);
        if (routes.size() > 2 * ROUTES_PER_SITE_MAX && over_cap())
            return;
    }
    if (over_cap())
        return;
    if (log_get_level() >= LOG_LEVEL_DEBUG)
        for (const route_key& key : routes)
            log_logf(LOG_LEVEL_DEBUG, "[%s] Got dynamic IP route: %s", v->name,
                     route_key_text(key).c_str());
    if (v->loop->flags & LOOP_FLAG_PROGRESS_EVENTS)
        control_send_gateway(client_of(v), v, "\"method\": \"got-routes\"");
    site_apply_dynamic_routes(s, std::move(routes), start);
}

// A copy of a whole message, false when the memory for it cannot be had.
bool copy_message(const uint8_t* msg, size_t len, std::vector<uint8_t>& out) noexcept {
    try {
        out.assign(msg, msg + len);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void bad_ip_states(vpn* v, size_t len) {
    log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Got bad IP states message (len=%d)", v->name,
                         static_cast<int>(len));
}

void handle_ip_states(vpn* v, const uint8_t* msg, size_t len) {
    if (!(v->flags & VPN_FLAG_READY)) {
        log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Got IP states before tunnel was ready",
                             v->name);
        return;
    }
    log_logf(LOG_LEVEL_DEBUG, "[%s] Storing state, size: %u", v->name, static_cast<unsigned>(len));
    control_conn* conn = client_of(v);
    const std::string& id = v->site->id;
    if (len > VPN_CTRL_HEADER) {
        // The header, the compression byte and the payload, which opens with the state's head.
        byte_cursor in(msg, len);
        (void)in.get_bytes(VPN_CTRL_HEADER);
        uint8_t compression = in.get_u8();
        std::span<const uint8_t> payload = in.get_bytes(in.left());
        byte_cursor stored(payload);
        uint32_t head = stored.get_u32be();
        if (stored.failed()) {
            log_logf_limited_for(v, LOG_LEVEL_WARN, "Too short IP states messages");
            bad_ip_states(v, len);
            return;
        }
        if (compression != 0) {
            // The state is stored as it came: only its head word is inflated.
            uint8_t word[4];
            int got = inflate_head(v, compression, payload, word, sizeof word);
            if (got <= 0) {
                log_logf_limited_for(v, LOG_LEVEL_WARN,
                                     got < 0 ? "Failed to decompress IP states data"
                                             : "Too short decompressed IP states messages");
                bad_ip_states(v, len);
                return;
            }
            head = byte_cursor(word, sizeof word).get_u32be();
            OPENSSL_cleanse(word, sizeof word);
        }
        bool a = (head >> 16) != 0;
        bool b = (head & 0xffff) != 0;
        // The copy to be stored is made before anything changes: a state of up to 4 MiB may not
        // find the memory, and this runs inside the event library's callbacks.
        std::vector<uint8_t> copy;
        if ((a || b) && !copy_message(msg, len, copy)) {
            log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] No memory to store IP states", v->name);
            bad_ip_states(v, len);
            return;
        }
        auto it = conn->states.find(id);
        if (!a && !b) {
            erase_state(conn, id);
        } else if (it == conn->states.end()) {
            auto* st = util_record_new<ip_state>();
            st->site_id = id;
            st->slot1.head = head;
            st->slot1.msg = std::move(copy);
            conn->states.emplace(id, st);
        } else if (ip_state* st = it->second; a || (st->slot1.head & 0xffff) != 0) {
            st->slot1.head = head;
            OPENSSL_cleanse(st->slot1.msg.data(), st->slot1.msg.size());
            st->slot1.msg = std::move(copy);
            OPENSSL_cleanse(st->slot2.msg.data(), st->slot2.msg.size());
            st->slot2 = ip_state_slot{};
        } else {
            OPENSSL_cleanse(st->slot2.msg.data(), st->slot2.msg.size());
            st->slot2.head = head;
            st->slot2.msg = std::move(copy);
        }
    } else {
        erase_state(conn, id);
    }
    if (v->loop->flags & LOOP_FLAG_PROGRESS_EVENTS)
        control_send_gateway(conn, v, "\"method\": \"got-state\"");
}

// Gateway JSON goes into the notification as it came, so it must be exactly one JSON value.
bool is_one_json_value(std::string_view text) {
    size_t start = 0, end = 0;
    if (json_scan_value(text, &start, &end) != json_scan_result::complete)
        return false;
    return text.find_first_not_of(" \t\r\n", end) == std::string_view::npos;
}

// True when the message was seen among the site's recent ones (it is recorded otherwise).
bool is_repeated(site* holder, const wiped_string& text) {
    cJSON* json = cJSON_ParseWithLength(text.data(), text.size());
    const cJSON* id = json != nullptr ? cJSON_GetObjectItemCaseSensitive(json, "id") : nullptr;
    bool repeated = false;
    if (id != nullptr) {
        char* printed = cJSON_PrintUnformatted(id);
        std::string id_text = printed != nullptr ? printed : "";
        cJSON_free(printed);
        auto& ids = holder->recent_ids;
        while (ids.size() > RECENT_IDS_MAX)
            ids.pop_back();
        repeated =
            id_text == MASTER_ELECTED_ID || std::find(ids.begin(), ids.end(), id_text) != ids.end();
        if (!repeated)
            ids.push_front(std::move(id_text));
    }
    // The gateway's message (a login's answer among it) is wiped with the tree.
    json_wipe_delete(json);
    return repeated;
}

void handle_jsonrpc(vpn* v, const uint8_t* msg, size_t len) {
    if (len <= 5) {
        log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Too short JSON RPC message %u", v->name,
                             static_cast<unsigned>(len));
        return;
    }
    control_conn* conn = client_of(v);
    site* s = v->site;
    site* named = s->parent != nullptr ? s->parent : s;
    const std::string dep_id = json_escape(s->deployment->id);
    const std::string site_id = json_escape(named->id);
    // A message that cannot be queued for the client is dropped before anything of it is
    // inflated or copied: a plain text takes its own size in the notification, a compressed
    // one at least nothing.
    const size_t least =
        SEND_TO_FIXED + dep_id.size() + site_id.size() + (msg[4] == 0 ? len - 5 : 0);
    if (!control_gateway_room(conn, v, least))
        return;
    inflated_payload inflated;
    std::span<const uint8_t> data;
    if (!payload_of(v, msg, len, JSONRPC_MAX, inflated, data)) {
        log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Failed to decompress JSON RPC message",
                             v->name);
        return;
    }
    // Gateway JSON (a login's answer among it): the copy is wiped like the rest. A text of up
    // to 4 MiB may not find the memory, and this runs inside the event library's callbacks.
    wiped_string text;
    try {
        text.assign(reinterpret_cast<const char*>(data.data()), data.size());
    } catch (const std::bad_alloc&) {
        log_logf_limited_for(v, LOG_LEVEL_WARN,
                             "[%s] No memory for a JSON RPC message of %zu bytes", v->name,
                             data.size());
        return;
    }
    if (text.find('\0') != wiped_string::npos ||
        !is_one_json_value(std::string_view(text.data(), text.size()))) {
        log_logf_limited_for(v, LOG_LEVEL_WARN,
                             "[%s] Dropped a JSON RPC message that is not one JSON value", v->name);
        return;
    }
    // Line ends can only stand between tokens: as blanks they keep the value and the
    // notification on one line.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    if ((v->loop->flags & LOOP_FLAG_EXPRESS_CONNECTOR) && is_repeated(named, text))
        return;
    control_send_gateway(conn, v, SEND_TO_FORMAT, dep_id.c_str(), site_id.c_str(), text.c_str());
}

bool is_fragmentable(uint8_t subtype) {
    return subtype == VPN_SUBTYPE_ROUTES || subtype == VPN_SUBTYPE_IP_STATES ||
           subtype == VPN_SUBTYPE_JSONRPC;
}

void handle_fragment(vpn* v, const uint8_t* msg, size_t len) {
    fragments_info& f = v->frag;
    byte_cursor in(msg, len);
    (void)in.get_bytes(2); // marker and subtype
    uint64_t h = in.get_u16be();
    uint8_t subtype = in.get_u8();
    uint8_t compression = in.get_u8();
    uint64_t remaining = in.get_u32be();
    // The declared length counts the six bytes above the piece.
    std::span<const uint8_t> piece;
    if (h > 10)
        piece = in.get_bytes(h - 6);
    if (h <= 10 || in.failed()) {
        log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Too short fragment message", v->name);
        destroy_fragments_info(f);
        return;
    }
    uint64_t d = piece.size();
    if (f.filled == 0) {
        if (!is_fragmentable(subtype)) {
            log_logf_limited_for(v, LOG_LEVEL_WARN,
                                 "[%s] Fragment of a message of subtype %u, discarded", v->name,
                                 static_cast<unsigned>(subtype));
            return;
        }
        // The gateway chooses the size: a collection the service cannot have memory for is
        // refused as one above the bound is.
        uint64_t total = remaining + d;
        byte_buf buf;
        if (total <= fragment_total_max(subtype, compression))
            buf.reset(new (std::nothrow) uint8_t[5 + total]);
        if (!buf) {
            log_logf_limited_for(v, LOG_LEVEL_WARN,
                                 "[%s] Fragmented message of %llu bytes is too large, discarded",
                                 v->name, static_cast<unsigned long long>(total));
            return;
        }
        f.subtype = subtype;
        f.compression = compression;
        f.total = total;
        f.buf = std::move(buf);
        f.filled = 5;
    } else if (subtype != f.subtype || compression != f.compression ||
               remaining + d != f.total + 5 - f.filled) {
        log_logf_limited_for(v, LOG_LEVEL_WARN,
                             "[%s] Fragment does not continue the message collected, discarded",
                             v->name);
        destroy_fragments_info(f);
        return;
    }
    std::memcpy(f.buf.get() + f.filled, piece.data(), d);
    f.filled += d;
    if (f.filled != f.total + 5)
        return;
    // The record is reset before the message is handled, so that nothing frees it twice.
    byte_buf whole = std::move(f.buf);
    size_t whole_len = static_cast<size_t>(f.filled);
    destroy_fragments_info(f);
    scope_guard wipe([&] { OPENSSL_cleanse(whole.get(), whole_len); });
    whole[0] = VPN_CTRL_MARKER;
    whole[1] = subtype;
    whole[2] = whole[3] = 0;
    whole[4] = compression;
    vpn_handle_control_msg(v, whole.get(), whole_len, false);
}

void handle_app_health(vpn* v, const uint8_t* msg, size_t len) {
    byte_cursor in(msg, len);
    (void)in.get_bytes(2); // marker and subtype
    uint16_t declared = in.get_u16be();
    (void)in.get_u8(); // compression: the counts are never compressed
    uint32_t total = in.get_u32be();
    uint32_t unhealthy = in.get_u32be();
    if (in.failed() || declared != 9) {
        log_logf(LOG_LEVEL_DEBUG, "[%s] Bad apphealth message", v->name);
        return;
    }
    site* s = v->site;
    if (s->gateway == nullptr || s->gateways.size() < 2)
        return;
    gateway* gw = s->gateway;
    uint32_t before = gw->apps_unhealthy;
    gw->apps_total = total;
    gw->apps_unhealthy = unhealthy;
    gw->apphealth_time = clock_now_seconds();
    if (gw->apps_unhealthy > gw->apps_total) {
        log_logf_limited_for(v, LOG_LEVEL_WARN,
                             "[%s] [%s] Bad apphealth message, unhealthy (%u) > total (%u)",
                             v->name, gw->id.c_str(), gw->apps_unhealthy, gw->apps_total);
        gw->apps_total = gw->apps_unhealthy = 0;
        gw->apphealth_time = 0;
        return;
    }
    log_logf_burst_for(v, LOG_GATEWAY_BURST, LOG_LEVEL_INFO,
                       "[%s] [%s] Reported apphealth - unhealthy: %u total: %u", v->name,
                       gw->id.c_str(), gw->apps_unhealthy, gw->apps_total);
    // Compared with the count from before this report.
    if (gw->apps_unhealthy != before)
        vpn_check_apphealth(v);
}

using control_handler_fn = void (*)(vpn* v, const uint8_t* msg, size_t len);
struct control_msg_handler {
    uint8_t subtype;
    const char* name;
    control_handler_fn handler;
};

constexpr control_msg_handler control_msgs_handlers[] = {
    {VPN_SUBTYPE_READY, "READY", handle_ready},
    {VPN_SUBTYPE_STATISTICS, "STATISTICS", handle_statistics},
    {VPN_SUBTYPE_PING, "PING", handle_ping},
    {VPN_SUBTYPE_PONG, "PONG", handle_pong},
    {VPN_SUBTYPE_RULES_IN_PLACE, "RULES_IN_PLACE", handle_rules_in_place},
    {VPN_SUBTYPE_ROUTES, "ROUTES", handle_ip_routes},
    {VPN_SUBTYPE_IP_STATES, "IP_STATES", handle_ip_states},
    {VPN_SUBTYPE_JSONRPC, "JSONRPC", handle_jsonrpc},
    {VPN_SUBTYPE_FRAGMENT, "FRAGMENT", handle_fragment},
    {VPN_SUBTYPE_APPHEALTH, "APPHEALTH", handle_app_health},
};

} // namespace

ip_state::~ip_state() {
    OPENSSL_cleanse(slot1.msg.data(), slot1.msg.size());
    OPENSSL_cleanse(slot2.msg.data(), slot2.msg.size());
}

void vpn_handle_control_msg(vpn* v, const uint8_t* msg, size_t len, bool check_length) {
    if (v->site == nullptr)
        return;
    // Every message as it came on the wire pays for inflation (one rebuilt from pieces was paid
    // for by its pieces).
    if (check_length)
        v->inflate_debt -= std::min<uint64_t>(v->inflate_debt, INFLATE_PER_BYTE * len);
    byte_cursor in(msg, len);
    (void)in.get_u8(); // marker
    uint8_t subtype = in.get_u8();
    size_t declared = in.get_u16be();
    if (in.failed()) {
        log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Too short control message, %u / %u", v->name,
                             static_cast<unsigned>(len), 4u);
        return;
    }
    if (check_length && declared + VPN_CTRL_HEADER != len) {
        log_logf_limited_for(v, LOG_LEVEL_WARN,
                             "[%s] Control message 0x%02x with bad length, %u / %u", v->name,
                             subtype, static_cast<unsigned>(len), static_cast<unsigned>(declared));
        return;
    }
    if (subtype >= std::size(control_msgs_handlers)) {
        log_logf_limited_for(v, LOG_LEVEL_WARN, "[%s] Unknown control message: %#.2hhx", v->name,
                             subtype);
        return;
    }
    const control_msg_handler& h = control_msgs_handlers[subtype];
    log_logf(LOG_LEVEL_DEBUG, "[%s] Received %s from server", v->name, h.name);
    h.handler(v, msg, len);
}

bool decompress_data(uint8_t type, const uint8_t* data, size_t data_len, byte_buf& out,
                     size_t& out_len, size_t max) {
    out.reset();
    out_len = 0;
    if (type != VPN_COMPRESSION_ZLIB) {
        log_logf(LOG_LEVEL_WARN, "Unsupported compression type: %x", static_cast<unsigned>(type));
        return false;
    }
    z_stream zs{};
    zlib_use_wiping_memory(&zs);
    if (inflateInit(&zs) != Z_OK) {
        log_logf(LOG_LEVEL_WARN, "zlib decompression setup failed");
        return false;
    }
    // The buffer grows with the output, and the output is checked against max as it comes: a
    // stream that would pass the bound stops there, not after inflating all of it. A buffer that
    // cannot be had ends the stream as the bound does.
    size_t cap = std::min(max, std::max(INFLATE_STEP, 4 * data_len));
    byte_buf buf(new (std::nothrow) uint8_t[cap]);
    if (!buf) {
        inflateEnd(&zs);
        return false;
    }
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(data_len);
    size_t produced = 0;
    int rc = Z_OK;
    for (;;) {
        if (produced == cap) {
            if (cap == max)
                break;
            size_t grown = std::min(max, std::max(cap * 2, cap + INFLATE_STEP));
            byte_buf bigger(new (std::nothrow) uint8_t[grown]);
            if (!bigger)
                break;
            std::memcpy(bigger.get(), buf.get(), produced);
            OPENSSL_cleanse(buf.get(), produced);
            buf = std::move(bigger);
            cap = grown;
        }
        zs.next_out = buf.get() + produced;
        zs.avail_out = static_cast<uInt>(std::min<size_t>(cap - produced, INFLATE_STEP));
        rc = inflate(&zs, Z_NO_FLUSH);
        produced = static_cast<size_t>(zs.next_out - buf.get());
        if (rc != Z_OK)
            break;
        if (zs.avail_in == 0 && zs.avail_out != 0)
            break; // the input ended before the stream did
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        OPENSSL_cleanse(buf.get(), produced);
        // What the work produced, for the caller's count.
        out_len = produced;
        return false;
    }
    out = std::move(buf);
    out_len = produced;
    return true;
}

void destroy_fragments_info(fragments_info& frag) {
    // What was collected is plaintext of the tunnel (gateway JSON, states, routes).
    if (frag.buf)
        OPENSSL_cleanse(frag.buf.get(), static_cast<size_t>(frag.filled));
    frag.buf.reset();
    frag.subtype = frag.compression = 0;
    frag.total = frag.filled = 0;
}
