// Cost of the DNS filter per packet. It sees every packet read from the tunnel device and every
// packet from a gateway, so a packet that is not DNS must pass in a few nanoseconds; queries
// and replies pay for their list walks and checksums.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "byte-order.h"
#include "dns-rewrite.h"
#include "in_checksum.h"

namespace {

using packet = std::vector<uint8_t>;

constexpr const char* kServers = "10.0.0.53,fd00::53";
constexpr const char* kDomains = "corp.example,dns.server.10.1.1.1.example.com,"
                                 "dns.server.fd01::1.example.com,dns.server.10.9.9.9.default";
constexpr const char* kHostServers = "192.168.1.1";
// Distinct client ports (and so up to 256 buckets) for queries in flight at once.
constexpr size_t kInFlight = 512;

// inet_pton's result is not checked, so the text must be a valid address of that family; it writes
// the address in network byte order at offset at.
void put(packet& p, size_t at, const char* family_text, int family) {
    inet_pton(family, family_text, p.data() + at);
}

packet dns_query(const char* name, uint16_t type, uint16_t id, bool response) {
    packet d = {static_cast<uint8_t>(id >> 8),
                static_cast<uint8_t>(id),
                static_cast<uint8_t>(response ? 0x81 : 0x01),
                static_cast<uint8_t>(response ? 0x80 : 0x00),
                0,
                1,
                0,
                0,
                0,
                0,
                0,
                0};
    const char* label = name;
    while (*label) {
        const char* dot = std::strchr(label, '.');
        size_t n = dot ? static_cast<size_t>(dot - label) : std::strlen(label);
        d.push_back(static_cast<uint8_t>(n));
        d.insert(d.end(), label, label + n);
        // Moves past the label and past its dot, if any; after the last label the pointer lands on
        // the terminating NUL and the loop ends.
        label += n + (dot ? 1 : 0);
    }
    d.insert(d.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
    return d;
}

packet udp4(const char* src, const char* dst, uint16_t sport, uint16_t dport, const packet& payload,
            uint8_t protocol = 17) {
    // A 20-byte IPv4 header without options (0x45) followed by 8 bytes at offset 20 that hold the
    // ports and the UDP length; with protocol 6 the ports still sit where TCP keeps them.
    packet p(28);
    p[0] = 0x45;
    store_be16(&p[2], static_cast<uint16_t>(28 + payload.size()));
    p[8] = 64;
    p[9] = protocol;
    put(p, 12, src, AF_INET);
    put(p, 16, dst, AF_INET);
    store_be16(&p[20], sport);
    store_be16(&p[22], dport);
    store_be16(&p[24], static_cast<uint16_t>(8 + payload.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    // The header checksum is computed last, over 20 bytes whose checksum field is still zero from
    // the vector's initialisation; the UDP checksum stays 0.
    store_be16(&p[10], in_checksum(p.data(), 20));
    return p;
}

packet udp6(const char* src, const char* dst, uint16_t sport, uint16_t dport,
            const packet& payload) {
    // A 40-byte IPv6 header: the payload length counts the UDP header, next header is 17 and the
    // hop limit is 64.
    packet p(48);
    p[0] = 0x60;
    store_be16(&p[4], static_cast<uint16_t>(8 + payload.size()));
    p[6] = 17;
    p[7] = 64;
    put(p, 8, src, AF_INET6);
    put(p, 24, dst, AF_INET6);
    store_be16(&p[40], sport);
    store_be16(&p[42], dport);
    store_be16(&p[44], static_cast<uint16_t>(8 + payload.size()));
    p.insert(p.end(), payload.begin(), payload.end());
    // IPv6 needs a UDP checksum; it is computed over the pseudo-header and the whole datagram
    // while its own field is still zero.
    store_be16(&p[46], in6_upper_checksum(p.data(), 17, p.size() - 40));
    return p;
}

struct filter {
    dns_rewrite* f = dns_rewrite_create(kServers, kDomains, kHostServers);
    filter() {
        const uint8_t a[4] = {192, 0, 2, 10};
        dns_rewrite_cache_host(f, "ctrl.example", AF_INET, a);
    }
    ~filter() { dns_rewrite_destroy(f); }
    filter(const filter&) = delete;
    filter& operator=(const filter&) = delete;
};

// Packets that are not DNS, through either direction: the cost every other packet pays.
void BM_PassTcpFromDevice(benchmark::State& state) {
    filter fl;
    // A 1372-byte payload makes a 1400-byte packet.
    packet p = udp4("100.64.0.2", "10.0.0.80", 50000, 443, packet(1372), 6);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            dns_rewrite_request(fl.f, p.data(), static_cast<uint16_t>(p.size())));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassTcpFromDevice);

void BM_PassUdpFromDevice(benchmark::State& state) {
    filter fl;
    packet p = udp4("100.64.0.2", "10.0.0.80", 50000, 443, packet(1372));
    for (auto _ : state)
        benchmark::DoNotOptimize(
            dns_rewrite_request(fl.f, p.data(), static_cast<uint16_t>(p.size())));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassUdpFromDevice);

void BM_PassTcpFromGateway(benchmark::State& state) {
    filter fl;
    packet p = udp4("10.0.0.80", "100.64.0.2", 443, 50000, packet(1372), 6);
    for (auto _ : state) {
        dns_rewrite_reply(fl.f, p.data(), static_cast<uint16_t>(p.size()));
        // The reply call's result is not used; ClobberMemory keeps its writes to the packet from
        // being optimised away.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PassTcpFromGateway);

// A query to a deployment server redirected to its domain's server. Every query is fresh
// (copied from its original, a few nanoseconds); kInFlight of them are pending at most, then
// the filter is made again outside the timing.
template <bool V6> void BM_QueryRedirected(benchmark::State& state) {
    std::vector<packet> originals;
    for (size_t i = 0; i < kInFlight; ++i) {
        // Ports 20000, 20007, … up to 23577 for i = 511, all distinct; ids run from 0 to 511.
        auto port = static_cast<uint16_t>(20000 + i * 7);
        packet d = dns_query("www.example.com", V6 ? 28 : 1, static_cast<uint16_t>(i), false);
        originals.push_back(V6 ? udp6("fd10::2", "fd00::53", port, 53, d)
                               : udp4("100.64.0.2", "10.0.0.53", port, 53, d));
    }
    // Every original has the same length, so a single work buffer sized from the first one fits
    // them all.
    packet work(originals[0].size());
    auto fl = std::make_unique<filter>();
    size_t i = 0;
    for (auto _ : state) {
        if (i == kInFlight) {
            state.PauseTiming();
            fl = std::make_unique<filter>();
            i = 0;
            state.ResumeTiming();
        }
        // The request is rewritten in place, so each pass starts from an untouched copy.
        std::memcpy(work.data(), originals[i].data(), work.size());
        benchmark::DoNotOptimize(
            dns_rewrite_request(fl->f, work.data(), static_cast<uint16_t>(work.size())));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryRedirected<false>)->Name("BM_QueryRedirected/ipv4");
BENCHMARK(BM_QueryRedirected<true>)->Name("BM_QueryRedirected/ipv6");

// The reply to a redirected query gets its server address back; kInFlight queries pending.
template <bool V6> void BM_ReplyRestored(benchmark::State& state) {
    // Query i and reply i share a port and an id; the reply comes from the redirected server back
    // to the client.
    std::vector<packet> queries, replies;
    for (size_t i = 0; i < kInFlight; ++i) {
        auto port = static_cast<uint16_t>(20000 + i * 7);
        auto id = static_cast<uint16_t>(i);
        const char* name = "www.example.com";
        uint16_t type = V6 ? 28 : 1;
        queries.push_back(
            V6 ? udp6("fd10::2", "fd00::53", port, 53, dns_query(name, type, id, false))
               : udp4("100.64.0.2", "10.0.0.53", port, 53, dns_query(name, type, id, false)));
        replies.push_back(
            V6 ? udp6("fd01::1", "fd10::2", 53, port, dns_query(name, type, id, true))
               : udp4("10.1.1.1", "100.64.0.2", 53, port, dns_query(name, type, id, true)));
    }
    packet work(replies[0].size());
    std::unique_ptr<filter> fl;
    // Starting at kInFlight makes the first iteration build the filter and register every query
    // outside the timing.
    size_t i = kInFlight;
    for (auto _ : state) {
        if (i == kInFlight) {
            state.PauseTiming();
            fl = std::make_unique<filter>();
            // Each query is taken by value, so rewriting leaves the originals intact for the next
            // rebuild.
            for (packet q : queries)
                benchmark::DoNotOptimize(
                    dns_rewrite_request(fl->f, q.data(), static_cast<uint16_t>(q.size())));
            i = 0;
            state.ResumeTiming();
        }
        // Each reply is used once per filter; after kInFlight of them, a new filter with all
        // queries pending again is built.
        std::memcpy(work.data(), replies[i].data(), work.size());
        dns_rewrite_reply(fl->f, work.data(), static_cast<uint16_t>(work.size()));
        benchmark::ClobberMemory();
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplyRestored<false>)->Name("BM_ReplyRestored/ipv4");
BENCHMARK(BM_ReplyRestored<true>)->Name("BM_ReplyRestored/ipv6");

// A query for a cached controller name answered by the filter, reply taken.
void BM_QueryAnsweredLocally(benchmark::State& state) {
    filter fl;
    // An A query (type 1) for the name cached in the filter's constructor.
    packet q = udp4("100.64.0.2", "10.0.0.53", 20000, 53, dns_query("ctrl.example", 1, 7, false));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            dns_rewrite_request(fl.f, q.data(), static_cast<uint16_t>(q.size())));
        const uint8_t* r = nullptr;
        uint16_t len = 0;
        dns_rewrite_get_reply_packet(fl.f, &r, &len);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryAnsweredLocally);

// A TCP segment of IPv4 with valid checksums (the filter updates them incrementally).
packet tcp4(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint32_t seq,
            uint32_t ack, uint8_t flags, const packet& payload) {
    // Twelve zero bytes plus udp4's 8 make a 20-byte TCP header; udp4's length field is then
    // overwritten by seq, data offset 0x50 means 5 words, and the window is 65535.
    packet body(12);
    body.insert(body.end(), payload.begin(), payload.end());
    packet p = udp4(src, dst, sport, dport, body, 6);
    store_be32(&p[24], seq);
    store_be32(&p[28], ack);
    p[32] = 0x50;
    p[33] = flags;
    store_be16(&p[34], uint16_t{65535});
    // The pseudo-header's zero byte, protocol 6 and TCP length are summed with both addresses (8
    // bytes from offset 12) and with the segment, whose checksum field is still zero.
    uint8_t pseudo[4] = {0, 6, static_cast<uint8_t>((p.size() - 20) >> 8),
                         static_cast<uint8_t>(p.size() - 20)};
    uint32_t sum = in_checksum_add(0, &p[12], 8);
    sum = in_checksum_add(sum, pseudo, 4);
    store_be16(&p[36], in_checksum_finish(in_checksum_add(sum, &p[20], p.size() - 20)));
    return p;
}

// A filter with kSpliced DNS connections over TCP spliced to the server of example.com; the
// first sequence number each client was given.
constexpr size_t kSpliced = 64;
struct spliced {
    filter fl;
    std::vector<uint32_t> ours;
    spliced() {
        for (size_t i = 0; i < kSpliced; ++i) {
            auto port = static_cast<uint16_t>(30000 + i);
            packet syn = tcp4("100.64.0.2", "10.0.0.53", port, 53, 1000, 0, 0x02, {});
            (void)dns_rewrite_request(fl.f, syn.data(), static_cast<uint16_t>(syn.size()));
            const uint8_t* r = nullptr;
            uint16_t n = 0;
            dns_rewrite_get_reply_packet(fl.f, &r, &n);
            uint32_t y = load_be32(r + 24);
            ours.push_back(y);
            packet q = dns_query("www.example.com", 1, 7, false);
            // The DNS-over-TCP two-byte length prefix; its high byte is 0 because the query is 33
            // bytes long.
            packet lenq = {0, static_cast<uint8_t>(q.size())};
            lenq.insert(lenq.end(), q.begin(), q.end());
            packet first = tcp4("100.64.0.2", "10.0.0.53", port, 53, 1001, y + 1, 0x18, lenq);
            (void)dns_rewrite_request(fl.f, first.data(), static_cast<uint16_t>(first.size()));
            dns_rewrite_get_tunnel_packet(fl.f, &r, &n);
            packet synack = tcp4("10.1.1.1", "100.64.0.2", 53, port, 5000, 1001, 0x12, {});
            (void)dns_rewrite_reply(fl.f, synack.data(), static_cast<uint16_t>(synack.size()));
            dns_rewrite_get_tunnel_packet(fl.f, &r, &n);
        }
    }
};

// A segment of a spliced DNS connection: the client's acknowledgement towards the server, and
// an answer's segment from the server; the last of kSpliced connections, found by a list walk.
void BM_SplicedSegmentFromDevice(benchmark::State& state) {
    spliced sp;
    // A pure ACK (flags 0x10) with no payload on the last connection's port, 30063.
    packet original = tcp4("100.64.0.2", "10.0.0.53", 30000 + kSpliced - 1, 53, 1040,
                           sp.ours.back() + 600, 0x10, {});
    packet work = original;
    for (auto _ : state) {
        // The filter rewrites the segment in place, so it is restored before each pass.
        std::memcpy(work.data(), original.data(), work.size());
        benchmark::DoNotOptimize(
            dns_rewrite_request(sp.fl.f, work.data(), static_cast<uint16_t>(work.size())));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SplicedSegmentFromDevice);

void BM_SplicedSegmentFromGateway(benchmark::State& state) {
    spliced sp;
    // Server seq 5001 is the first data byte after its SYN (5000); the segment carries 600 zero
    // bytes with flags PSH|ACK.
    packet original =
        tcp4("10.1.1.1", "100.64.0.2", 53, 30000 + kSpliced - 1, 5001, 1040, 0x18, packet(600));
    packet work = original;
    for (auto _ : state) {
        std::memcpy(work.data(), original.data(), work.size());
        benchmark::DoNotOptimize(
            dns_rewrite_reply(sp.fl.f, work.data(), static_cast<uint16_t>(work.size())));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SplicedSegmentFromGateway);

} // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
