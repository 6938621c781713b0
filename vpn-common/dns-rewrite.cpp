#include "dns-rewrite.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "byte-order.h"
#include "clock.h"
#include "defs.h"
#include "dns-tcp.h"
#include "in_checksum.h"
#include "log.h"
#include "util.h"

namespace {

constexpr std::string_view SERVER_ENTRY_PREFIX = "dns.server.";
constexpr std::string_view DEFAULT_DOMAIN = ".default";
constexpr uint16_t DNS_PORT = 53;
constexpr uint8_t IPPROTO_UDP_NUMBER = 17;
constexpr uint8_t IPPROTO_TCP_NUMBER = 6;
constexpr size_t UDP_HEADER = 8;
constexpr size_t DNS_HEADER = 12;
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_AAAA = 28;
constexpr uint16_t CLASS_IN = 1;
constexpr uint32_t ANSWER_TTL = 1800;
constexpr size_t MAX_NAME_TEXT = 1023;
constexpr size_t REPLY_ROOM = 2048;
constexpr size_t PENDING_BUCKETS = 256;
// Pending queries are looked at no more often than this, and dropped at this age (seconds).
constexpr uint64_t PURGE_INTERVAL = 2;
constexpr uint64_t QUERY_LIFETIME = 10;

struct ip_address {
    int family; // AF_INET or AF_INET6
    uint8_t bytes[16];
};

// A "dns.server.<address><domain>" entry other than ".default"; domain keeps its leading dot.
struct domain_server {
    ip_address server;
    std::string domain;
};

struct cached_host {
    std::string name;
    ip_address address;
};

// One rewritten query waiting for its reply.
struct pending_query {
    uint64_t time;
    int family;
    uint8_t asked[16];   // the destination the client gave the query
    uint8_t sent_to[16]; // where the filter sent it instead
    uint16_t port;       // the client's UDP source port
    uint16_t id;         // the DNS identifier
};

[[nodiscard]] size_t address_length(int family) {
    return family == AF_INET ? 4 : 16;
}

} // namespace

struct dns_rewrite {
    uint64_t last_purge;
    std::vector<ip_address> servers;
    std::vector<domain_server> domains;
    std::vector<ip_address> host_servers;
    std::vector<cached_host> hosts;
    bool has_default4;
    bool has_default6;
    uint8_t default4[4];
    uint8_t default6[16];
    std::array<std::vector<pending_query>, PENDING_BUCKETS> pending;
    uint8_t reply[REPLY_ROOM];
    uint16_t reply_len;
    // DNS over TCP to the servers, for the domains that have servers of their own.
    bool tcp4;
    bool tcp6;
    dns_tcp_flows tcp;
    dns_rewrite_clock clock;
    void* clock_context;
};

namespace {

[[nodiscard]] uint64_t filter_now(const dns_rewrite* f) {
    return f->clock != nullptr ? f->clock(f->clock_context) : clock_now_seconds();
}

[[nodiscard]] bool log_admits(int level) {
    return log_get_level() >= level;
}

[[nodiscard]] std::string address_text(int family, const uint8_t* bytes) {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(family, bytes, text, sizeof text);
    return text;
}

// Each non-empty item of a comma-separated list.
template <class F> void for_each_item(std::string_view list, F f) {
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        if (!item.empty())
            f(item);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
}

[[nodiscard]] bool parse_address(std::string_view text, int family, ip_address* out) {
    char buf[INET6_ADDRSTRLEN];
    if (text.size() >= sizeof buf)
        return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    *out = ip_address{family, {}};
    return inet_pton(family, buf, out->bytes) == 1;
}

// Parses either family: server lists hold both.
[[nodiscard]] bool parse_any_address(std::string_view text, ip_address* out) {
    return parse_address(text, AF_INET, out) || parse_address(text, AF_INET6, out);
}

// "dns.server.10.1.1.1.example.com" -> 10.1.1.1 and ".example.com"; an IPv6 server runs up to
// the first dot ("dns.server.fd00::53.example.com"). An empty result: not a server entry.
[[nodiscard]] std::string_view split_dns_server(std::string_view entry, ip_address* server) {
    if (!entry.starts_with(SERVER_ENTRY_PREFIX))
        return {};
    std::string_view rest = entry.substr(SERVER_ENTRY_PREFIX.size());
    size_t end = 0;
    int family = AF_INET;
    if (rest.find(':') != std::string_view::npos) {
        family = AF_INET6;
        end = rest.find('.');
        if (end == std::string_view::npos || end > 45)
            return {};
    } else {
        end = std::string_view::npos;
        for (int dots = 0; dots < 4; ++dots) {
            end = rest.find('.', end == std::string_view::npos ? 0 : end + 1);
            if (end == std::string_view::npos)
                return {};
        }
        if (end > 15)
            return {};
    }
    if (!parse_address(rest.substr(0, end), family, server))
        return {};
    return rest.substr(end);
}

// Where an IP packet's UDP datagram and DNS message lie, once the lengths are known to hold.
struct udp_view {
    int family;
    size_t ip_header; // 20 or 40
    size_t addr_len;  // 4 or 16
    uint8_t* packet;
    size_t length; // the IP packet's own length, never more than the bytes at hand
    uint8_t* src;
    uint8_t* dst;
    uint8_t* udp;
    uint8_t* dns;
    size_t dns_len;
};

// The quick tests that every packet meets: IPv4 without options or IPv6 without extension
// headers, carrying UDP, long enough for a DNS header. No length from inside is trusted yet.
[[nodiscard]] inline bool udp_candidate(uint8_t* p, uint16_t length, udp_view* v) {
    if (length >= 40 && p[0] == 0x45 && p[9] == IPPROTO_UDP_NUMBER) {
        v->family = AF_INET;
        v->ip_header = 20;
        v->addr_len = 4;
        v->src = p + 12;
        v->dst = p + 16;
    } else if (length >= 60 && (p[0] >> 4) == 6 && p[6] == IPPROTO_UDP_NUMBER) {
        v->family = AF_INET6;
        v->ip_header = 40;
        v->addr_len = 16;
        v->src = p + 8;
        v->dst = p + 24;
    } else {
        return false;
    }
    v->packet = p;
    v->udp = p + v->ip_header;
    return true;
}

// The lengths inside must agree with the bytes read: the IP length fits in them and the UDP
// length is exactly the IP payload. IPv4 fragments are never touched: a first fragment lacks
// the rest of the message, and a later one only looks like a UDP header.
[[nodiscard]] bool lengths_agree(uint16_t length, udp_view* v) {
    const uint8_t* p = v->packet;
    size_t ip_len = 0;
    if (v->family == AF_INET) {
        if ((load_be16(p + 6) & 0x3FFF) != 0)
            return false;
        ip_len = load_be16(p + 2);
    } else {
        ip_len = 40 + size_t{load_be16(p + 4)};
    }
    if (ip_len > length || ip_len < v->ip_header + UDP_HEADER + DNS_HEADER)
        return false;
    if (load_be16(v->udp + 4) != ip_len - v->ip_header)
        return false;
    v->length = ip_len;
    v->dns = v->udp + UDP_HEADER;
    v->dns_len = ip_len - v->ip_header - UDP_HEADER;
    return true;
}

// The UDP checksum of an IPv6 datagram; 0 means "no checksum" only for IPv4, so a sum that
// comes out as 0 is sent as its other form 0xFFFF.
[[nodiscard]] uint16_t in6_checksum(uint8_t* packet, size_t udp_len) {
    store_be16(packet + 46, uint16_t{0});
    uint16_t sum = in6_upper_checksum(packet, IPPROTO_UDP_NUMBER, udp_len);
    return sum == 0 ? 0xFFFF : sum;
}

// A question's name as dotted text and where its type and class lie.
struct dns_question {
    std::string name;
    const uint8_t* type; // type, then class
    size_t end;          // offset of the first byte after the question, from its start
};

// Reads the first question: q is the first byte after the DNS header, n the bytes from there
// to the end of the message.
[[nodiscard]] bool get_dns_request_hostname(const uint8_t* q, size_t n, dns_question* out) {
    if (n < 5) {
        log_logf(LOG_LEVEL_DEBUG, "Bad DNS request (too short request)");
        return false;
    }
    std::string& name = out->name;
    size_t p = 0;
    while (q[p] != 0) {
        size_t len = q[p];
        if (len >= 64) {
            log_logf(LOG_LEVEL_INFO, "Bad DNS request (compressed label)");
            return false;
        }
        if (p + 1 + len > n) {
            log_logf(LOG_LEVEL_INFO, "Bad DNS request (too long label)");
            return false;
        }
        if (name.size() + len + 1 > MAX_NAME_TEXT) {
            log_logf(LOG_LEVEL_INFO, "Bad DNS request (too long domain name)");
            return false;
        }
        name.append(reinterpret_cast<const char*>(q + p + 1), len);
        name += '.';
        p += 1 + len;
        // The terminating zero, the type and the class must still fit.
        if (n - p < 5) {
            log_logf(LOG_LEVEL_DEBUG, "Bad DNS request (too short request)");
            return false;
        }
    }
    if (name.empty()) {
        log_logf(LOG_LEVEL_DEBUG, "Bad DNS request (empty or too short request)");
        return false;
    }
    name.pop_back();
    out->type = q + p + 1;
    out->end = p + 5;
    return true;
}

// The domain keeps its leading dot, so "badexample.com" does not end with ".example.com".
[[nodiscard]] bool domain_matches(const std::string& name, const std::string& domain) {
    return name.ends_with(domain) || std::string_view(name) == std::string_view(domain).substr(1);
}

[[nodiscard]] bool in_list(const std::vector<ip_address>& list, int family,
                           const uint8_t* address) {
    for (const ip_address& a : list)
        if (a.family == family && std::memcmp(a.bytes, address, address_length(family)) == 0)
            return true;
    return false;
}

[[nodiscard]] bool in_list(const std::vector<ip_address>& list, const udp_view& v) {
    return in_list(list, v.family, v.dst);
}

// The server named for a domain that the name falls in, other than the one asked; null: none.
[[nodiscard]] const domain_server*
domain_server_for(const dns_rewrite* f, int family, const uint8_t* asked, const std::string& name) {
    for (const domain_server& d : f->domains)
        if (d.server.family == family && domain_matches(name, d.domain) &&
            std::memcmp(d.server.bytes, asked, address_length(family)) != 0)
            return &d;
    return nullptr;
}

[[nodiscard]] std::vector<pending_query>& bucket_of(dns_rewrite* f, const uint8_t* port) {
    return f->pending[port[0] ^ port[1]];
}

void purge(dns_rewrite* f) {
    uint64_t now = filter_now(f);
    if (now - f->last_purge <= PURGE_INTERVAL)
        return;
    f->last_purge = now;
    for (std::vector<pending_query>& bucket : f->pending) {
        auto young = bucket.begin();
        while (young != bucket.end() && young->time + QUERY_LIFETIME <= now)
            ++young;
        bucket.erase(bucket.begin(), young);
    }
    f->tcp.purge(now);
}

// Where a port's field lies in a TCP segment of IPv4 without options or of IPv6 without
// extension headers (offset 0 the source port, 2 the destination port); 0: no such segment.
// A few byte compares, for every packet that is not UDP.
[[nodiscard]] inline size_t tcp_ports_at(const uint8_t* p, uint16_t length) {
    if (length >= 40 && p[0] == 0x45 && p[9] == IPPROTO_TCP_NUMBER)
        return 20;
    if (length >= 60 && (p[0] >> 4) == 6 && p[6] == IPPROTO_TCP_NUMBER)
        return 40;
    return 0;
}

// The server for the DNS message of a TCP stream's first segment: that of its question's
// domain, by the rules of a UDP query; asked stays in server when there is none.
void route_tcp_query(const void* context, int family, const uint8_t* asked, const uint8_t* message,
                     size_t length, uint8_t* server) {
    const auto* f = static_cast<const dns_rewrite*>(context);
    if (length < DNS_HEADER || load_be16(message + 4) == 0 || (message[2] & 0xF8) != 0)
        return;
    dns_question q{};
    if (!get_dns_request_hostname(message + DNS_HEADER, length - DNS_HEADER, &q))
        return;
    log_logf(LOG_LEVEL_DEBUG1, "DNS request for: %s", q.name.c_str());
    if (const domain_server* d = domain_server_for(f, family, asked, q.name))
        std::memcpy(server, d->server.bytes, address_length(family));
}

// A TCP segment from the device towards port 53: connections to the deployment's servers are
// spliced when a domain of the family has a server of its own.
[[nodiscard]] int tcp_request(dns_rewrite* f, uint8_t* packet, uint16_t length, size_t ports) {
    int family = ports == 20 ? AF_INET : AF_INET6;
    if (!(family == AF_INET ? f->tcp4 : f->tcp6) ||
        !in_list(f->servers, family, packet + (family == AF_INET ? 16 : 24)))
        return 0;
    purge(f);
    dns_tcp_flows::verdict verdict =
        f->tcp.from_client(packet, length, filter_now(f), route_tcp_query, f, f->reply,
                           sizeof f->reply, &f->reply_len);
    return verdict == dns_tcp_flows::verdict::taken ? 1 : 0;
}

// Puts a new address in the IPv4 header (whose checksum follows it) or the IPv6 header (whose
// UDP checksum is computed again), and drops the IPv4 UDP checksum that no longer holds.
void replace_address(const udp_view& v, uint8_t* field, const uint8_t* address) {
    if (v.family == AF_INET) {
        uint16_t sum = in_checksum_adjust(load_be16(v.packet + 10), field, address, 4);
        std::memcpy(field, address, 4);
        store_be16(v.packet + 10, sum);
        store_be16(v.udp + 6, uint16_t{0});
    } else {
        std::memcpy(field, address, 16);
        store_be16(v.udp + 6, in6_checksum(v.packet, v.length - 40));
    }
}

void log_rewrite(const char* what, int family, const uint8_t* from, const uint8_t* to) {
    if (!log_admits(LOG_LEVEL_DEBUG1))
        return;
    log_logf(LOG_LEVEL_DEBUG1, "Rewriting DNS %s (%s --> %s)", what,
             address_text(family, from).c_str(), address_text(family, to).c_str());
}

void rewrite_query(dns_rewrite* f, const udp_view& v, const uint8_t* server) {
    log_rewrite("request", v.family, v.dst, server);
    pending_query q{};
    q.time = filter_now(f);
    q.family = v.family;
    std::memcpy(q.asked, v.dst, v.addr_len);
    std::memcpy(q.sent_to, server, v.addr_len);
    q.port = load_be16(v.udp);
    q.id = load_be16(v.dns);
    bucket_of(f, v.udp).push_back(q);
    replace_address(v, v.dst, server);
}

// Builds the answer to an A or AAAA query for a cached host in f->reply. False, with nothing
// waiting, when the query is not of that kind or the host has no address of the family.
bool generate_reply_packet(dns_rewrite* f, const udp_view& v, const dns_question& q) {
    uint16_t type = load_be16(q.type);
    if ((type != TYPE_A && type != TYPE_AAAA) || load_be16(q.type + 2) != CLASS_IN)
        return false;
    const char* type_text = type == TYPE_A ? "A" : "AAAA";
    log_logf(LOG_LEVEL_INFO, "DNS filter: generating reply for: %s (%s)", q.name.c_str(),
             type_text);
    uint16_t questions = load_be16(v.dns + 4);
    if (questions != 1) {
        log_logf(LOG_LEVEL_INFO, "DNS filter: nqueries=%d, not supported, skipping", questions);
        return false;
    }
    // A question name is at most 1023 characters, so the question always fits; the answers
    // are cut to what the room still holds.
    static_assert(40 + UDP_HEADER + DNS_HEADER + 1 + MAX_NAME_TEXT + 5 <= REPLY_ROOM);
    size_t len = v.ip_header + UDP_HEADER + DNS_HEADER + q.end;
    uint8_t* r = f->reply;
    std::memcpy(r, v.packet, len);
    int family = type == TYPE_A ? AF_INET : AF_INET6;
    size_t alen = address_length(family);
    size_t answer_len = 12 + alen;
    uint16_t answers = 0;
    for (const cached_host& h : f->hosts) {
        if (h.address.family != family || h.name != q.name)
            continue;
        if (len + answer_len > REPLY_ROOM)
            break;
        uint8_t* a = r + len;
        a[0] = 0xC0; // the question's name, at offset 12 of the message
        a[1] = 0x0C;
        std::memcpy(a + 2, q.type, 4);
        store_be32(a + 6, ANSWER_TTL);
        store_be16(a + 10, static_cast<uint16_t>(alen));
        std::memcpy(a + 12, h.address.bytes, alen);
        len += answer_len;
        ++answers;
    }
    if (answers == 0) {
        log_logf(LOG_LEVEL_INFO, "DNS filter: found no replies, skipping");
        return false;
    }
    uint8_t* udp = r + v.ip_header;
    uint8_t* dns = udp + UDP_HEADER;
    bool recursion_desired = (v.dns[2] & 0x01) != 0;
    store_be16(dns + 2, recursion_desired ? uint16_t{0x8180} : uint16_t{0x8000});
    store_be16(dns + 6, answers);
    store_be16(dns + 8, uint16_t{0});
    store_be16(dns + 10, uint16_t{0});
    std::memcpy(udp, v.udp + 2, 2);
    std::memcpy(udp + 2, v.udp, 2);
    store_be16(udp + 4, static_cast<uint16_t>(len - v.ip_header));
    std::memcpy(r + (v.src - v.packet), v.dst, v.addr_len);
    std::memcpy(r + (v.dst - v.packet), v.src, v.addr_len);
    if (v.family == AF_INET) {
        store_be16(udp + 6, uint16_t{0});
        store_be16(r + 2, static_cast<uint16_t>(len));
        store_be16(r + 10, uint16_t{0});
        store_be16(r + 10, in_checksum(r, 20));
    } else {
        store_be16(r + 4, static_cast<uint16_t>(len - 40));
        store_be16(udp + 6, in6_checksum(r, len - 40));
    }
    f->reply_len = static_cast<uint16_t>(len);
    log_logf(LOG_LEVEL_INFO, "DNS filter: generated reply packet (%s,%s)",
             v.family == AF_INET ? "IPv4" : "IPv6", type_text);
    return true;
}

} // namespace

dns_rewrite* dns_rewrite_create(const char* servers, const char* domains,
                                const char* host_servers) {
    if (servers == nullptr || domains == nullptr)
        return nullptr;
    auto* f = util_record_new<dns_rewrite>();
    for_each_item(servers, [&](std::string_view item) {
        ip_address a{};
        if (parse_any_address(item, &a))
            f->servers.push_back(a);
    });
    for_each_item(domains, [&](std::string_view item) {
        ip_address server{};
        std::string_view domain = split_dns_server(item, &server);
        if (domain.empty())
            return;
        if (domain != DEFAULT_DOMAIN) {
            f->domains.push_back(domain_server{server, std::string(domain)});
            (server.family == AF_INET ? f->tcp4 : f->tcp6) = true;
        } else if (server.family == AF_INET && !f->has_default4) {
            f->has_default4 = true;
            std::memcpy(f->default4, server.bytes, 4);
        } else if (server.family == AF_INET6 && !f->has_default6) {
            f->has_default6 = true;
            std::memcpy(f->default6, server.bytes, 16);
        }
    });
    if ((f->has_default4 || f->has_default6) && host_servers != nullptr) {
        for_each_item(host_servers, [&](std::string_view item) {
            ip_address a{};
            if (parse_any_address(item, &a))
                f->host_servers.push_back(a);
        });
    }
    log_logf(LOG_LEVEL_INFO, "DNS filter: enabled");
    f->last_purge = filter_now(f);
    return f;
}

void dns_rewrite_destroy(dns_rewrite* filter) {
    util_secure_free(filter);
}

void dns_rewrite_set_clock(dns_rewrite* filter, dns_rewrite_clock clock, void* context) {
    if (filter == nullptr)
        return;
    filter->clock = clock;
    filter->clock_context = context;
    filter->last_purge = filter_now(filter);
}

void dns_rewrite_cache_host(dns_rewrite* filter, const char* name, int family,
                            const void* address) {
    if (filter == nullptr || name == nullptr || address == nullptr ||
        (family != AF_INET && family != AF_INET6))
        return;
    log_logf(LOG_LEVEL_INFO, "DNS filter: adding caching for %s ...", name);
    cached_host h{name, ip_address{family, {}}};
    std::memcpy(h.address.bytes, address, address_length(family));
    for (const cached_host& e : filter->hosts) {
        if (e.name == h.name && e.address.family == family &&
            std::memcmp(e.address.bytes, h.address.bytes, 16) == 0) {
            log_logf(LOG_LEVEL_INFO, "DNS filter: already cached");
            return;
        }
    }
    log_logf(LOG_LEVEL_INFO, "DNS filter: added caching: %s -> %s", name,
             address_text(family, h.address.bytes).c_str());
    filter->hosts.push_back(std::move(h));
}

int dns_rewrite_request(dns_rewrite* filter, uint8_t* packet, uint16_t length) {
    udp_view v{};
    if (filter == nullptr)
        return 0;
    if (!udp_candidate(packet, length, &v)) {
        size_t ports = tcp_ports_at(packet, length);
        if (ports == 0 || load_be16(packet + ports + 2) != DNS_PORT)
            return 0;
        return tcp_request(filter, packet, length, ports);
    }
    if (load_be16(v.udp + 2) != DNS_PORT || !lengths_agree(length, &v))
        return 0;
    purge(filter);
    // A standard query: the response bit and the operation code all zero.
    if (load_be16(v.dns + 4) == 0 || (v.dns[2] & 0xF8) != 0)
        return 0;
    dns_question q{};
    if (!get_dns_request_hostname(v.dns + DNS_HEADER, v.dns_len - DNS_HEADER, &q))
        return 0;
    log_logf(LOG_LEVEL_DEBUG1, "DNS request for: %s", q.name.c_str());
    bool cached = false;
    for (const cached_host& h : filter->hosts)
        if (h.name == q.name) {
            cached = true;
            break;
        }
    if (cached)
        log_logf(LOG_LEVEL_INFO, "DNS filter: request for cached host: %s", q.name.c_str());

    if (in_list(filter->servers, v)) {
        if (cached && generate_reply_packet(filter, v, q))
            return 1;
        if (v.family == AF_INET6 && log_admits(LOG_LEVEL_DEBUG1))
            log_logf(LOG_LEVEL_DEBUG1, "DNS request to %s", address_text(v.family, v.dst).c_str());
        if (const domain_server* d = domain_server_for(filter, v.family, v.dst, q.name))
            rewrite_query(filter, v, d->server.bytes);
        return 0;
    }
    if (in_list(filter->host_servers, v)) {
        if (cached && generate_reply_packet(filter, v, q))
            return 1;
        if (v.family == AF_INET && filter->has_default4)
            rewrite_query(filter, v, filter->default4);
        else if (v.family == AF_INET6 && filter->has_default6)
            rewrite_query(filter, v, filter->default6);
        return 0;
    }
    if (log_admits(LOG_LEVEL_TRACE)) {
        if (v.family == AF_INET)
            log_logf(LOG_LEVEL_TRACE, "DNS request to %x - not a configured DNS server",
                     load_be32(v.dst));
        else
            log_logf(LOG_LEVEL_TRACE, "DNS request to %s - not a configured DNS server",
                     address_text(v.family, v.dst).c_str());
    }
    return 0;
}

void dns_rewrite_get_reply_packet(dns_rewrite* filter, const uint8_t** packet, uint16_t* length) {
    if (filter == nullptr || filter->reply_len == 0) {
        *packet = nullptr;
        *length = 0;
        return;
    }
    *packet = filter->reply;
    *length = filter->reply_len;
    filter->reply_len = 0;
}

void dns_rewrite_get_tunnel_packet(dns_rewrite* filter, const uint8_t** packet, uint16_t* length) {
    if (filter == nullptr) {
        *packet = nullptr;
        *length = 0;
        return;
    }
    filter->tcp.take_tunnel_packet(packet, length);
}

bool dns_rewrite_takes_tcp(const dns_rewrite* filter, const uint8_t* packet, uint16_t length) {
    if (filter == nullptr || filter->tcp.empty())
        return false;
    size_t ports = tcp_ports_at(packet, length);
    return ports != 0 && load_be16(packet + ports) == DNS_PORT;
}

int dns_rewrite_reply(dns_rewrite* filter, uint8_t* packet, uint16_t length) {
    udp_view v{};
    if (filter == nullptr)
        return 0;
    if (!udp_candidate(packet, length, &v)) {
        if (!dns_rewrite_takes_tcp(filter, packet, length))
            return 0;
        purge(filter);
        return filter->tcp.from_server(packet, length, filter_now(filter)) ==
                       dns_tcp_flows::verdict::taken
                   ? 1
                   : 0;
    }
    if (load_be16(v.udp) != DNS_PORT || !lengths_agree(length, &v))
        return 0;
    purge(filter);
    // A response with the standard operation code.
    if ((v.dns[2] & 0x80) == 0 || (v.dns[2] & 0x78) != 0)
        return 0;
    // Port, identifier and the server the query went to must all match: a reply from any
    // other server, or to another query of the same socket, is not ours to rewrite.
    std::vector<pending_query>& bucket = bucket_of(filter, v.udp + 2);
    uint16_t port = load_be16(v.udp + 2);
    uint16_t id = load_be16(v.dns);
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if (it->family != v.family || it->port != port || it->id != id ||
            std::memcmp(it->sent_to, v.src, v.addr_len) != 0)
            continue;
        log_rewrite("reply", v.family, v.src, it->asked);
        replace_address(v, v.src, it->asked);
        bucket.erase(it);
        return 0;
    }
    return 0;
}
