#include "dns-tcp.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include "byte-order.h"
#include "defs.h"
#include "in_checksum.h"
#include "log.h"

namespace {

constexpr uint8_t IPPROTO_TCP_NUMBER = 6;
constexpr uint16_t DNS_PORT = 53;
constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_SYN = 0x02;
constexpr uint8_t TCP_RST = 0x04;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_ACK = 0x10;
constexpr size_t TCP_HEADER = 20;
// The segment size the filter takes from the client, and so the most it holds of a first
// segment: a query and its length fit many times over, and the segment still fits the tunnel.
constexpr uint16_t MSS_TAKEN = 1400;
constexpr uint16_t MSS_DEFAULT = 536; // a SYN without the option
// The window the filter gives the client until the server speaks for itself; no scaling, no
// timestamps, no selective acknowledgements: the server's options are not known yet when the
// client's handshake is answered, so neither end is offered any.
constexpr uint16_t WINDOW = 65535;
// How long a connection is kept once closed, and while idle (seconds).
constexpr uint64_t CLOSED_LIFETIME = 5;
constexpr uint64_t IDLE_LIFETIME = 120;

// Where a TCP segment's parts lie, once its lengths are known to hold.
struct tcp_view {
    int family;
    size_t ip_header;
    size_t addr_len;
    uint8_t* packet;
    size_t length; // the IP packet's own length
    uint8_t* src;
    uint8_t* dst;
    uint8_t* tcp;
    size_t tcp_header;
    uint8_t* payload;
    size_t payload_len;
    [[nodiscard]] uint8_t flags() const { return tcp[13]; }
    [[nodiscard]] uint32_t seq() const { return load_be32(tcp + 4); }
    [[nodiscard]] uint32_t ack() const { return load_be32(tcp + 8); }
};

// IPv4 without options and not a fragment, or IPv6 without extension headers, carrying TCP
// whose header and data lie within the bytes read.
[[nodiscard]] bool tcp_segment(uint8_t* p, size_t n, tcp_view* v) {
    size_t ip_len = 0;
    if (n >= 40 && p[0] == 0x45 && p[9] == IPPROTO_TCP_NUMBER) {
        if ((load_be16(p + 6) & 0x3FFF) != 0)
            return false;
        v->family = AF_INET;
        v->ip_header = 20;
        v->addr_len = 4;
        v->src = p + 12;
        v->dst = p + 16;
        ip_len = load_be16(p + 2);
    } else if (n >= 60 && (p[0] >> 4) == 6 && p[6] == IPPROTO_TCP_NUMBER) {
        v->family = AF_INET6;
        v->ip_header = 40;
        v->addr_len = 16;
        v->src = p + 8;
        v->dst = p + 24;
        ip_len = 40 + size_t{load_be16(p + 4)};
    } else {
        return false;
    }
    if (ip_len > n || ip_len < v->ip_header + TCP_HEADER)
        return false;
    v->packet = p;
    v->length = ip_len;
    v->tcp = p + v->ip_header;
    v->tcp_header = static_cast<size_t>(v->tcp[12] >> 4) * 4;
    if (v->tcp_header < TCP_HEADER || v->ip_header + v->tcp_header > ip_len)
        return false;
    v->payload = v->tcp + v->tcp_header;
    v->payload_len = ip_len - v->ip_header - v->tcp_header;
    return true;
}

// The segment size a SYN offers, from its options (kinds 0 end, 1 padding, 2 the size).
[[nodiscard]] uint16_t offered_mss(const tcp_view& v) {
    const uint8_t* o = v.tcp + TCP_HEADER;
    size_t n = v.tcp_header - TCP_HEADER;
    for (size_t i = 0; i < n;) {
        if (o[i] == 0)
            break;
        if (o[i] == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= n || o[i + 1] < 2 || i + o[i + 1] > n)
            break;
        if (o[i] == 2 && o[i + 1] == 4)
            return std::max<uint16_t>(load_be16(o + i + 2), 64);
        i += o[i + 1];
    }
    return MSS_DEFAULT;
}

// The TCP checksum of a whole segment whose checksum field is 0.
[[nodiscard]] uint16_t tcp_checksum(const uint8_t* packet, int family, size_t tcp_len) {
    if (family == AF_INET6)
        return in6_upper_checksum(packet, IPPROTO_TCP_NUMBER, tcp_len);
    uint8_t pseudo[4] = {0, IPPROTO_TCP_NUMBER, static_cast<uint8_t>(tcp_len >> 8),
                         static_cast<uint8_t>(tcp_len)};
    uint32_t sum = in_checksum_add(0, packet + 12, 8);
    sum = in_checksum_add(sum, pseudo, sizeof pseudo);
    return in_checksum_finish(in_checksum_add(sum, packet + 20, tcp_len));
}

// One segment from scratch into out: addresses, ports, numbers, flags, a segment-size option
// when mss is not 0, and the payload. Its length, or 0 when it does not fit room.
struct segment_spec {
    int family;
    const uint8_t* src;
    const uint8_t* dst;
    uint16_t sport;
    uint16_t dport;
    uint32_t seq;
    uint32_t ack;
    uint8_t flags;
    uint16_t window;
    uint16_t mss;
    const uint8_t* payload;
    size_t payload_len;
};

[[nodiscard]] size_t build_segment(uint8_t* out, size_t room, const segment_spec& s) {
    size_t ip = s.family == AF_INET ? 20 : 40;
    size_t alen = s.family == AF_INET ? 4 : 16;
    size_t tcp_header = TCP_HEADER + (s.mss != 0 ? 4 : 0);
    size_t len = ip + tcp_header + s.payload_len;
    if (len > room || len > 65535)
        return 0;
    std::memset(out, 0, ip + tcp_header);
    if (s.family == AF_INET) {
        out[0] = 0x45;
        store_be16(out + 2, static_cast<uint16_t>(len));
        out[6] = 0x40; // don't fragment
        out[8] = 64;
        out[9] = IPPROTO_TCP_NUMBER;
        std::memcpy(out + 12, s.src, alen);
        std::memcpy(out + 16, s.dst, alen);
        store_be16(out + 10, in_checksum(out, 20));
    } else {
        out[0] = 0x60;
        store_be16(out + 4, static_cast<uint16_t>(len - 40));
        out[6] = IPPROTO_TCP_NUMBER;
        out[7] = 64;
        std::memcpy(out + 8, s.src, alen);
        std::memcpy(out + 24, s.dst, alen);
    }
    uint8_t* t = out + ip;
    store_be16(t, s.sport);
    store_be16(t + 2, s.dport);
    store_be32(t + 4, s.seq);
    store_be32(t + 8, s.ack);
    t[12] = static_cast<uint8_t>(tcp_header / 4 << 4);
    t[13] = s.flags;
    store_be16(t + 14, s.window);
    if (s.mss != 0) {
        t[20] = 2;
        t[21] = 4;
        store_be16(t + 22, s.mss);
    }
    if (s.payload_len != 0)
        std::memcpy(t + tcp_header, s.payload, s.payload_len);
    store_be16(t + 16, tcp_checksum(out, s.family, len - ip));
    return len;
}

// Changes a 4-byte field of the segment (an address or a sequence number) and keeps the TCP
// checksum, and for an IPv4 address the header checksum, whole without a pass over the segment.
void replace_field(const tcp_view& v, uint8_t* field, const uint8_t* bytes, size_t len,
                   bool in_ip_header) {
    store_be16(v.tcp + 16, in_checksum_adjust(load_be16(v.tcp + 16), field, bytes, len));
    if (in_ip_header && v.family == AF_INET)
        store_be16(v.packet + 10, in_checksum_adjust(load_be16(v.packet + 10), field, bytes, 4));
    std::memcpy(field, bytes, len);
}

void replace_number(const tcp_view& v, uint8_t* field, uint32_t value) {
    uint8_t b[4];
    store_be32(b, value);
    replace_field(v, field, b, 4, false);
}

[[nodiscard]] uint32_t random_isn() {
    uint8_t b[4] = {};
    if (RAND_bytes(b, sizeof b) != 1) {
        // A clash with an old connection of the client's only costs that connection.
        log_logf(LOG_LEVEL_WARN, "DNS filter: no random bytes for a TCP connection");
    }
    return load_be32(b);
}

} // namespace

dns_tcp_flows::flow* dns_tcp_flows::find_client_side(int family, const uint8_t* client,
                                                     uint16_t port, const uint8_t* asked) {
    size_t alen = family == AF_INET ? 4 : 16;
    for (flow& f : flows_)
        if (f.family == family && f.client_port == port &&
            std::memcmp(f.client, client, alen) == 0 && std::memcmp(f.asked, asked, alen) == 0)
            return &f;
    return nullptr;
}

dns_tcp_flows::flow* dns_tcp_flows::find_server_side(int family, const uint8_t* client,
                                                     uint16_t port, const uint8_t* server) {
    size_t alen = family == AF_INET ? 4 : 16;
    for (flow& f : flows_)
        if (f.family == family && f.client_port == port && f.st != state::answered &&
            std::memcmp(f.client, client, alen) == 0 && std::memcmp(f.server, server, alen) == 0)
            return &f;
    return nullptr;
}

dns_tcp_flows::flow& dns_tcp_flows::add(uint64_t now) {
    if (flows_.size() >= MAX_FLOWS) {
        auto oldest =
            std::min_element(flows_.begin(), flows_.end(), [](const flow& a, const flow& b) {
                return a.last_seen < b.last_seen;
            });
        flows_.erase(oldest);
    }
    flow& f = flows_.emplace_back();
    f.last_seen = now;
    return f;
}

void dns_tcp_flows::erase(const flow* f) {
    flows_.erase(flows_.begin() + (f - flows_.data()));
}

void dns_tcp_flows::send_to_server(const flow& f, uint32_t seq, uint32_t ack, uint8_t flags,
                                   const std::vector<uint8_t>& payload) {
    segment_spec s{};
    s.family = f.family;
    s.src = f.client;
    s.dst = f.server;
    s.sport = f.client_port;
    s.dport = DNS_PORT;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.window = f.window;
    s.mss = (flags & TCP_SYN) != 0 ? f.mss : 0;
    s.payload = payload.data();
    s.payload_len = payload.size();
    tunnel_len_ = static_cast<uint16_t>(build_segment(tunnel_out_, sizeof tunnel_out_, s));
}

dns_tcp_flows::verdict dns_tcp_flows::from_client(uint8_t* packet, size_t length, uint64_t now,
                                                  dns_tcp_route route, const void* context,
                                                  uint8_t* device_out, size_t device_room,
                                                  uint16_t* device_len) {
    *device_len = 0;
    tunnel_len_ = 0;
    tcp_view v{};
    if (!tcp_segment(packet, length, &v) || load_be16(v.tcp + 2) != DNS_PORT)
        return verdict::pass;
    uint16_t port = load_be16(v.tcp);
    uint8_t flags = v.flags();
    flow* f = find_client_side(v.family, v.src, port, v.dst);
    // The handshake's answer, again for a SYN sent again.
    auto answer_syn = [&](const flow& fl) {
        segment_spec s{};
        s.family = fl.family;
        s.src = fl.asked;
        s.dst = fl.client;
        s.sport = DNS_PORT;
        s.dport = fl.client_port;
        s.seq = fl.our_isn;
        s.ack = fl.client_isn + 1;
        s.flags = TCP_SYN | TCP_ACK;
        s.window = WINDOW;
        s.mss = std::min(fl.mss, MSS_TAKEN);
        *device_len = static_cast<uint16_t>(build_segment(device_out, device_room, s));
    };
    auto reset_client = [&](const flow& fl) {
        segment_spec s{};
        s.family = fl.family;
        s.src = fl.asked;
        s.dst = fl.client;
        s.sport = DNS_PORT;
        s.dport = fl.client_port;
        s.seq = fl.our_isn + 1;
        s.flags = TCP_RST;
        *device_len = static_cast<uint16_t>(build_segment(device_out, device_room, s));
    };

    if ((flags & (TCP_SYN | TCP_ACK | TCP_RST)) == TCP_SYN) {
        if (f != nullptr && f->client_isn == v.seq()) {
            if (f->st == state::answered)
                answer_syn(*f);
            f->last_seen = now;
            return verdict::taken;
        }
        // A new connection, or the client's port taken again for one.
        if (f != nullptr)
            erase(f);
        flow& n = add(now);
        n.family = v.family;
        std::memcpy(n.client, v.src, v.addr_len);
        std::memcpy(n.asked, v.dst, v.addr_len);
        std::memcpy(n.server, v.dst, v.addr_len);
        n.client_port = port;
        n.st = state::answered;
        n.client_isn = v.seq();
        n.our_isn = random_isn();
        n.mss = offered_mss(v);
        n.window = load_be16(v.tcp + 14);
        answer_syn(n);
        return verdict::taken;
    }
    if (f == nullptr)
        return verdict::pass; // not a connection of the filter's (from before it, or pushed out)
    f->last_seen = now;

    switch (f->st) {
    case state::answered: {
        if ((flags & TCP_RST) != 0) {
            erase(f);
            return verdict::taken;
        }
        if ((flags & TCP_ACK) == 0 || v.ack() != f->our_isn + 1 || v.seq() != f->client_isn + 1)
            return verdict::taken;
        if (v.payload_len == 0) {
            if ((flags & TCP_FIN) != 0) {
                // Closed before it asked anything: no server needs to hear of it.
                reset_client(*f);
                erase(f);
            }
            return verdict::taken; // the handshake's last step
        }
        if (v.payload_len > MSS_TAKEN) {
            reset_client(*f);
            erase(f);
            return verdict::taken;
        }
        // The first segment: its DNS message names the server the connection is for.
        if (v.payload_len > 2) {
            size_t declared = load_be16(v.payload);
            route(context, f->family, f->asked, v.payload + 2,
                  std::min(declared, v.payload_len - 2), f->server);
        }
        if (log_get_level() >= LOG_LEVEL_DEBUG1) {
            char from[46] = "";
            char to[46] = "";
            inet_ntop(f->family, f->asked, from, sizeof from);
            inet_ntop(f->family, f->server, to, sizeof to);
            log_logf(LOG_LEVEL_DEBUG1, "Rewriting DNS TCP request (%s --> %s)", from, to);
        }
        f->held.assign(v.payload, v.payload + v.payload_len);
        f->held_flags = static_cast<uint8_t>(flags & (TCP_PSH | TCP_FIN));
        f->window = load_be16(v.tcp + 14);
        f->st = state::connecting;
        send_to_server(*f, f->client_isn, 0, TCP_SYN, {});
        return verdict::taken;
    }
    case state::connecting:
        if ((flags & TCP_RST) != 0) {
            // The server is left no half-open connection.
            send_to_server(*f, f->client_isn + 1, 0, TCP_RST, {});
            erase(f);
        } else {
            // The client sends its data again: the server's answer, or the SYN, went missing.
            send_to_server(*f, f->client_isn, 0, TCP_SYN, {});
        }
        return verdict::taken;
    case state::spliced:
        break;
    }
    replace_field(v, v.dst, f->server, v.addr_len, true);
    if ((flags & TCP_ACK) != 0)
        replace_number(v, v.tcp + 8, v.ack() - f->our_isn + f->server_isn);
    if ((flags & TCP_RST) != 0)
        f->closed = true;
    if ((flags & TCP_FIN) != 0 && (f->fins |= 1) == 3)
        f->closed = true;
    return verdict::pass;
}

dns_tcp_flows::verdict dns_tcp_flows::from_server(uint8_t* packet, size_t length, uint64_t now) {
    tunnel_len_ = 0;
    tcp_view v{};
    if (flows_.empty() || !tcp_segment(packet, length, &v) || load_be16(v.tcp) != DNS_PORT)
        return verdict::pass;
    flow* f = find_server_side(v.family, v.dst, load_be16(v.tcp + 2), v.src);
    if (f == nullptr)
        return verdict::pass;
    uint8_t flags = v.flags();
    if (f->st == state::connecting) {
        if ((flags & TCP_RST) != 0 && (flags & TCP_ACK) != 0 && v.ack() == f->client_isn + 1) {
            // Refused: the client hears it from the server it asked, in its own numbers.
            std::memcpy(v.src, f->asked, v.addr_len);
            store_be32(v.tcp + 4, f->our_isn + 1);
            store_be32(v.tcp + 8, uint32_t{0});
            v.tcp[13] = TCP_RST;
            if (v.family == AF_INET) {
                store_be16(v.packet + 10, uint16_t{0});
                store_be16(v.packet + 10, in_checksum(v.packet, 20));
            }
            store_be16(v.tcp + 16, uint16_t{0});
            store_be16(v.tcp + 16, tcp_checksum(v.packet, v.family, v.length - v.ip_header));
            erase(f);
            return verdict::pass;
        }
        if ((flags & (TCP_SYN | TCP_ACK | TCP_RST)) != (TCP_SYN | TCP_ACK) ||
            v.ack() != f->client_isn + 1)
            return verdict::taken;
        f->last_seen = now;
        f->server_isn = v.seq();
        f->st = state::spliced;
        // The handshake's last step carries the client's first segment.
        std::vector<uint8_t> held = std::move(f->held);
        f->held.clear();
        send_to_server(*f, f->client_isn + 1, f->server_isn + 1,
                       static_cast<uint8_t>(TCP_ACK | f->held_flags), held);
        if ((f->held_flags & TCP_FIN) != 0)
            f->fins |= 1;
        return verdict::taken;
    }
    // The server's SYN again: its answer to it was lost, and the client's next send repeats it.
    if ((flags & TCP_SYN) != 0)
        return verdict::taken;
    f->last_seen = now;
    replace_field(v, v.src, f->asked, v.addr_len, true);
    replace_number(v, v.tcp + 4, v.seq() - f->server_isn + f->our_isn);
    if ((flags & TCP_RST) != 0)
        f->closed = true;
    if ((flags & TCP_FIN) != 0 && (f->fins |= 2) == 3)
        f->closed = true;
    return verdict::pass;
}

void dns_tcp_flows::take_tunnel_packet(const uint8_t** packet, uint16_t* length) {
    *packet = tunnel_len_ != 0 ? tunnel_out_ : nullptr;
    *length = tunnel_len_;
    tunnel_len_ = 0;
}

void dns_tcp_flows::purge(uint64_t now) {
    std::erase_if(flows_, [now](const flow& f) {
        return f.last_seen + (f.closed ? CLOSED_LIFETIME : IDLE_LIFETIME) <= now;
    });
}
