/*
 * Builds and parses the test gateway's tunnel wire format: control messages (marker, subtype,
 * big-endian length, payload), their compressed and FRAGMENT forms, STATISTICS and APPHEALTH
 * payloads, route entries and version blocks. record_reader::feed sorts each decrypted record into
 * a control message, rebuilding long ones from full 16384-byte records, or a run of IP packets
 * split by ip_packet_length. fragment_collector::add keeps buf_, total_ and active_ across calls
 * and rebuilds one message from FRAGMENT pieces by their remaining counts. The ICMP helpers build
 * and answer echo requests, with checksums from checksum_add and checksum_fold. A bounds-checked
 * cursor drives the DTLS ClientHello parser.
 */
#include "wire.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <zlib.h>

namespace gw {

namespace {

// Appends v high byte first; put32 and put64 do the same with 4 and 8 bytes, so put16 of 0x1234
// gives 12 34.
void put16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void put32(bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}
void put64(bytes& b, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}
// Reads big-endian with no bounds check; the caller must make sure 2 bytes (4 for get32) are
// readable at p.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Succeeds only when from_chars consumes the whole non-empty text, so "" and "12x" fail, and so
// does a value out of T's range such as "256" for a uint8_t; on "12x" out already holds 12 when
// false comes back.
template <typename T> bool parse_number(std::string_view text, T& out) {
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// A bounded reader that fails without moving.
class cursor {
public:
    explicit cursor(byte_view d) : d_(d) {}
    bool u8(uint8_t& v) {
        if (left() < 1)
            return false;
        v = d_[p_++];
        return true;
    }
    bool u16(uint16_t& v) {
        if (left() < 2)
            return false;
        v = get16(&d_[p_]);
        p_ += 2;
        return true;
    }
    // Three-byte big-endian value, the width of DTLS handshake lengths and fragment offsets.
    bool u24(uint32_t& v) {
        if (left() < 3)
            return false;
        v = static_cast<uint32_t>(d_[p_]) << 16 | static_cast<uint32_t>(d_[p_ + 1]) << 8 |
            d_[p_ + 2];
        p_ += 3;
        return true;
    }
    // out views the same buffer as d_, so it is valid only while that buffer lives.
    bool take(size_t n, byte_view& out) {
        if (left() < n)
            return false;
        out = d_.subspan(p_, n);
        p_ += n;
        return true;
    }
    // Every read checks left() before advancing p_, so p_ never passes d_.size() and this
    // subtraction cannot wrap.
    [[nodiscard]] size_t left() const { return d_.size() - p_; }

private:
    byte_view d_;
    size_t p_ = 0;
};

} // namespace

// Indexed by the subtype value, so the order must follow the subtype enum; 11 and above give
// UNKNOWN.
const char* subtype_name(uint8_t subtype) {
    static const char* const names[] = {"READY",          "STATISTICS", "PING",         "PONG",
                                        "RULES_IN_PLACE", "ROUTES",     "IP_STATES",    "JSONRPC",
                                        "FRAGMENT",       "APPHEALTH",  "STATE_REQUEST"};
    return subtype < std::size(names) ? names[subtype] : "UNKNOWN";
}

// The length is cut to 16 bits while the payload is copied whole, so the payload must stay within
// 65535 bytes for the header to match.
bytes control_message(uint8_t subtype, byte_view payload) {
    bytes m;
    m.reserve(4 + payload.size());
    m.push_back(marker);
    m.push_back(subtype);
    put16(m, static_cast<uint16_t>(payload.size()));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// compressBound is the worst-case size, so one buffer always suffices; compress2 writes the real
// size back into n. Failure gives an empty vector.
bytes zlib_compress(byte_view data) {
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    bytes out(n);
    if (compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
        return {};
    out.resize(n);
    return out;
}

// Inflates in 64 KiB chunks and checks the running size against max before each append, so the
// output never exceeds max. Only Z_STREAM_END counts as success, so truncated input, corrupt data
// or overflow all give nullopt; bytes after the end of the stream are ignored.
std::optional<bytes> zlib_inflate(byte_view data, size_t max) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::nullopt;
    bytes out;
    std::vector<uint8_t> chunk(65536);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&z, Z_NO_FLUSH);
        size_t got = chunk.size() - z.avail_out;
        // Overflow is turned into Z_BUF_ERROR so that it leaves through inflateEnd and the nullopt
        // return.
        if (out.size() + got > max) {
            rc = Z_BUF_ERROR;
            break;
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(got));
        if (rc == Z_OK && got == 0 && z.avail_in == 0) {
            rc = Z_BUF_ERROR; // input ended before the stream did
            break;
        }
    }
    // Runs on every path after a successful inflateInit, so the stream's state is always released.
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        return std::nullopt;
    return out;
}

// Byte 0 marks raw data and 2 a zlib stream; raw "ab" gives 00 61 62.
bytes compressed_payload(byte_view data, bool zlib) {
    bytes p;
    if (zlib) {
        bytes z = zlib_compress(data);
        p.reserve(1 + z.size());
        p.push_back(2);
        p.insert(p.end(), z.begin(), z.end());
    } else {
        p.reserve(1 + data.size());
        p.push_back(0);
        p.insert(p.end(), data.begin(), data.end());
    }
    return p;
}

// Each piece's payload is subtype, compression, a big-endian count of data bytes still to come
// after this piece, and then the slice. piece is clamped to 65529 so that 6 + piece fits the
// 16-bit length. For 10 bytes with piece 4 the counts are 6, 2, 0 over slices of 4, 4, 2. The
// do-while sends one piece with count 0 even for empty data.
std::vector<bytes> fragment_series(uint8_t subtype, uint8_t compression, byte_view data,
                                   size_t piece) {
    std::vector<bytes> out;
    piece = std::clamp<size_t>(piece, 1, 65529);
    size_t pos = 0;
    do {
        size_t n = std::min(piece, data.size() - pos);
        bytes payload;
        payload.reserve(6 + n);
        payload.push_back(subtype);
        payload.push_back(compression);
        put32(payload, static_cast<uint32_t>(data.size() - pos - n));
        payload.insert(payload.end(), data.begin() + static_cast<long>(pos),
                       data.begin() + static_cast<long>(pos + n));
        out.push_back(control_message(st_fragment, payload));
        pos += n;
    } while (pos < data.size());
    return out;
}

// Splits at the first two slashes. inet_pton's family comes from a colon in the address, not from
// the family field, and the entry is kept only when that colon agrees with family 6, so any family
// other than 6 passes with an IPv4 address.
std::optional<route_entry> parse_route_entry(std::string_view text) {
    size_t a = text.find('/');
    size_t b = a == std::string_view::npos ? a : text.find('/', a + 1);
    if (b == std::string_view::npos)
        return std::nullopt;
    route_entry e;
    if (!parse_number(text.substr(0, a), e.family) ||
        !parse_number(text.substr(a + 1, b - a - 1), e.prefix))
        return std::nullopt;
    // Copied into a std::string because inet_pton needs a NUL-terminated string.
    std::string addr(text.substr(b + 1));
    bool v6 = addr.find(':') != std::string::npos;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), e.address.data()) != 1)
        return std::nullopt;
    if (v6 != (e.family == 6))
        return std::nullopt;
    return e;
}

// Writes 16 address bytes only for family 6 and the first 4 for any other, matching how
// parse_route_entry filled the address.
bytes route_entries(const std::vector<route_entry>& entries) {
    bytes out;
    for (const route_entry& e : entries) {
        out.push_back(e.family);
        out.push_back(e.prefix);
        size_t n = e.family == 6 ? 16 : 4;
        out.insert(out.end(), e.address.begin(), e.address.begin() + static_cast<long>(n));
    }
    return out;
}

// The payload is a zero byte and then the two counts: 9 bytes, in a 13-byte message.
bytes apphealth_message(uint32_t total, uint32_t unhealthy) {
    bytes p{0};
    put32(p, total);
    put32(p, unhealthy);
    return control_message(st_apphealth, p);
}

// statistics_set maps a key's position here directly to counts[i], so reordering this list changes
// which count a key sets.
const std::array<const char*, 12> statistics_count_names = {
    "acl-rules",
    "acl-rules-monitor",
    "acl-rules-url-access",
    "tpf-ipv4-rules",
    "tpf-ipv6-rules",
    "tpf-ipv4-connection-states",
    "tpf-ipv6-connection-states",
    "acl-rules-size",
    "tpf-ipv4-rules-size",
    "tpf-ipv6-rules-size",
    "tpf-ipv4-connection-states-size",
    "tpf-ipv6-connection-states-size",
};

namespace {

// Needs exactly N comma-separated numbers: a comma must follow every value but the last. With N =
// 3, "1,2" fails at i = 1 and "1,2,3,4" fails at i = 2. Parsing goes into tmp, so a stays
// unchanged on failure.
template <size_t N> bool set_list(std::array<uint64_t, N>& a, std::string_view v) {
    std::array<uint64_t, N> tmp{};
    for (size_t i = 0; i < N; ++i) {
        size_t comma = v.find(',');
        if ((comma == std::string_view::npos) != (i == N - 1))
            return false;
        if (!parse_number(v.substr(0, comma), tmp[i]))
            return false;
        v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    }
    a = tmp;
    return true;
}

} // namespace

// Tries the fixed keys first, then the count names, then entitlement0 to entitlement4; an unknown
// key returns false.
bool statistics_set(statistics& s, std::string_view key, std::string_view value) {
    if (key == "max_rtt")
        return parse_number(value, s.max_rtt);
    if (key == "min_rtt")
        return parse_number(value, s.min_rtt);
    if (key == "avg_rtt")
        return parse_number(value, s.avg_rtt);
    if (key == "ssl-bytes-read")
        return set_list(s.ssl_bytes_read, value);
    if (key == "ssl-bytes-written")
        return set_list(s.ssl_bytes_written, value);
    if (key == "tun-bytes-read")
        return set_list(s.tun_bytes_read, value);
    if (key == "tun-bytes-written")
        return set_list(s.tun_bytes_written, value);
    if (key == "ssl-packet-read")
        return set_list(s.ssl_packet_read, value);
    if (key == "ssl-packet-written")
        return set_list(s.ssl_packet_written, value);
    if (key == "tun-packets-read")
        return set_list(s.tun_packets_read, value);
    if (key == "tun-packets-written")
        return set_list(s.tun_packets_written, value);
    if (key == "ctrl-msgs-read")
        return parse_number(value, s.ctrl_msgs_read);
    if (key == "ctrl-msgs-written")
        return parse_number(value, s.ctrl_msgs_written);
    if (key == "approx-mem-usage")
        return parse_number(value, s.approx_mem_usage);
    if (key == "length")
        return parse_number(value, s.length_field);
    for (size_t i = 0; i < statistics_count_names.size(); ++i)
        if (key == statistics_count_names[i])
            return parse_number(value, s.counts[i]);
    // Matches "entitlement" followed by exactly one digit from 0 to 4, and that digit indexes
    // entitlements.
    if (key.size() == 12 && key.substr(0, 11) == "entitlement" && key[11] >= '0' &&
        key[11] <= '4') {
        entitlement& e = s.entitlements[static_cast<size_t>(key[11] - '0')];
        // Splits at the first two colons, so the name cannot hold a colon; "web:10:2" gives name
        // web, total 10, new 2.
        size_t a = value.find(':');
        size_t b = a == std::string_view::npos ? a : value.find(':', a + 1);
        if (b == std::string_view::npos)
            return false;
        entitlement n{std::string(value.substr(0, a)), 0, 0};
        if (!parse_number(value.substr(a + 1, b - a - 1), n.total_hits) ||
            !parse_number(value.substr(b + 1), n.new_hits))
            return false;
        // Built in n first, so a failed parse leaves the stored entitlement as it was.
        e = n;
        return true;
    }
    return false;
}

// Layout: 4-byte header, one zero byte, three RTTs, twenty u64 array values (3+3+2+2+3+3+2+2),
// three u64 counters, twelve u32 counts and five entitlements of a 129-byte name plus two u64:
// 4+1+24+160+24+48+725 = 986. The header length comes from length_field and is not derived from
// this size.
bytes statistics_message(const statistics& s) {
    bytes m{marker, st_statistics};
    put16(m, s.length_field);
    m.push_back(0); // offset 4: not read by the client
    put64(m, s.max_rtt);
    put64(m, s.min_rtt);
    put64(m, s.avg_rtt);
    for (auto* a : {&s.ssl_bytes_read, &s.ssl_bytes_written})
        for (uint64_t v : *a)
            put64(m, v);
    for (auto* a : {&s.tun_bytes_read, &s.tun_bytes_written})
        for (uint64_t v : *a)
            put64(m, v);
    for (auto* a : {&s.ssl_packet_read, &s.ssl_packet_written})
        for (uint64_t v : *a)
            put64(m, v);
    for (auto* a : {&s.tun_packets_read, &s.tun_packets_written})
        for (uint64_t v : *a)
            put64(m, v);
    put64(m, s.ctrl_msgs_read);
    put64(m, s.ctrl_msgs_written);
    put64(m, s.approx_mem_usage);
    for (uint32_t v : s.counts)
        put32(m, v);
    for (const entitlement& e : s.entitlements) {
        // Longer names are cut to 128 bytes and byte 128 stays zero, so the 129-byte field always
        // ends in a NUL.
        uint8_t name[129] = {};
        std::memcpy(name, e.name.data(), std::min<size_t>(e.name.size(), 128));
        m.insert(m.end(), name, name + sizeof name);
        put64(m, e.total_hits);
        put64(m, e.new_hits);
    }
    return m;
}

// 11 bytes: protocol, three big-endian u16 and the u32 build.
bytes version_block_bytes(const version_block& v) {
    bytes b{v.protocol};
    put16(b, v.major);
    put16(b, v.minor);
    put16(b, v.patch);
    put32(b, v.build);
    return b;
}

// A missing colon makes colon + 1 wrap to 0, and a missing dot leaves d2 and dash at npos, so
// checking colon and dash covers every missing separator. "3:10.2.1-99" gives protocol 3, major
// 10, minor 2, patch 1, build 99; each part must fit its field.
std::optional<version_block> parse_version_text(std::string_view t) {
    size_t colon = t.find(':');
    size_t d1 = t.find('.', colon + 1);
    size_t d2 = d1 == std::string_view::npos ? d1 : t.find('.', d1 + 1);
    size_t dash = d2 == std::string_view::npos ? d2 : t.find('-', d2 + 1);
    if (colon == std::string_view::npos || dash == std::string_view::npos)
        return std::nullopt;
    version_block v;
    if (!parse_number(t.substr(0, colon), v.protocol) ||
        !parse_number(t.substr(colon + 1, d1 - colon - 1), v.major) ||
        !parse_number(t.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(t.substr(d2 + 1, dash - d2 - 1), v.patch) ||
        !parse_number(t.substr(dash + 1), v.build))
        return std::nullopt;
    return v;
}

// Reads at the offsets version_block_bytes writes (0, 1, 3, 5, 7) and ignores any bytes after the
// first 11.
std::string version_block_text(byte_view b) {
    if (b.size() < 11)
        return "";
    return std::to_string(b[0]) + ":" + std::to_string(get16(&b[1])) + "." +
           std::to_string(get16(&b[3])) + "." + std::to_string(get16(&b[5])) + "-" +
           std::to_string(get32(&b[7]));
}

// The pieces view message, so it must outlive them. The do-while returns one empty piece for an
// empty message; 20000 bytes give 16384 and 3616.
std::vector<byte_view> record_pieces(byte_view message) {
    std::vector<byte_view> out;
    size_t pos = 0;
    do {
        size_t n = std::min(record_max, message.size() - pos);
        out.push_back(message.subspan(pos, n));
        pos += n;
    } while (pos < message.size());
    return out;
}

// Adds big-endian 16-bit words and pads an odd last byte with a zero low byte. Carries are folded
// back in, so the result fits 16 bits and can be passed as start for the next chunk; 0x1FFFE folds
// to 0xFFFF.
uint32_t checksum_add(byte_view data, uint32_t sum) {
    size_t i = 0;
    for (; i + 1 < data.size(); i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (i < data.size())
        sum += static_cast<uint32_t>(data[i] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// Folds the remaining carries and takes the one's complement; a sum of 0x1234 gives 0xEDCB.
uint16_t checksum_fold(uint32_t sum) {
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// IPv4 uses the total length at bytes 2-3, which must be at least 20 and within data. IPv6 adds
// the 40-byte fixed header to the payload length at bytes 4-5, so payload length 8 gives 48.
// Callers read 0 as no packet.
size_t ip_packet_length(byte_view d) {
    if (d.size() >= 20 && d[0] >> 4 == 4) {
        size_t l = get16(&d[2]);
        return l >= 20 && l <= d.size() ? l : 0;
    }
    if (d.size() >= 40 && d[0] >> 4 == 6) {
        size_t l = static_cast<size_t>(get16(&d[4])) + 40;
        return l <= d.size() ? l : 0;
    }
    return 0;
}

// Reads fixed offsets and needs only the fixed header to be present, not the whole declared
// packet. The IPv4 ICMP type sits just after the IHL-sized header; the ICMPv6 type is taken at 40
// without following extension headers.
std::optional<packet_info> describe_packet(byte_view p) {
    packet_info i;
    char text[INET6_ADDRSTRLEN];
    if (p.size() >= 20 && p[0] >> 4 == 4) {
        i.version = 4;
        i.protocol = p[9];
        inet_ntop(AF_INET, &p[12], text, sizeof text);
        i.src = text;
        inet_ntop(AF_INET, &p[16], text, sizeof text);
        i.dst = text;
        size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
        if (i.protocol == 1 && p.size() > ihl)
            i.icmp_type = p[ihl];
        return i;
    }
    if (p.size() >= 40 && p[0] >> 4 == 6) {
        i.version = 6;
        i.protocol = p[6];
        inet_ntop(AF_INET6, &p[8], text, sizeof text);
        i.src = text;
        inet_ntop(AF_INET6, &p[24], text, sizeof text);
        i.dst = text;
        if (i.protocol == 58 && p.size() > 40)
            i.icmp_type = p[40];
        return i;
    }
    return std::nullopt;
}

namespace {

// IPv6 pseudo-header sum: both addresses, the upper-layer length as a big-endian u32, three zero
// bytes and next header 58.
uint32_t icmp6_pseudo_sum(const uint8_t* src, const uint8_t* dst, uint32_t len) {
    uint32_t sum = checksum_add(byte_view(src, 16));
    sum = checksum_add(byte_view(dst, 16), sum);
    uint8_t tail[8] = {static_cast<uint8_t>(len >> 24),
                       static_cast<uint8_t>(len >> 16),
                       static_cast<uint8_t>(len >> 8),
                       static_cast<uint8_t>(len),
                       0,
                       0,
                       0,
                       58};
    return checksum_add(byte_view(tail, 8), sum);
}

} // namespace

// Every check runs before the first write, so a false return leaves the packet untouched. IPv4
// needs IHL 5, protocol 1, at least 28 bytes and type 8; IPv6 needs next header 58, at least 48
// bytes and type 128.
bool make_echo_reply(std::span<uint8_t> p) {
    size_t len = ip_packet_length(p);
    if (len == 0)
        return false;
    if (p[0] >> 4 == 4) {
        if ((p[0] & 0x0F) != 5 || p[9] != 1 || len < 28 || p[20] != 8)
            return false;
        uint8_t tmp[4];
        std::memcpy(tmp, &p[12], 4);
        std::memcpy(&p[12], &p[16], 4);
        std::memcpy(&p[16], tmp, 4);
        p[8] = 64;
        // The checksum bytes are zeroed before summing so that the old checksum does not enter the
        // new one.
        p[10] = p[11] = 0;
        uint16_t h = checksum_fold(checksum_add(p.first(20)));
        p[10] = static_cast<uint8_t>(h >> 8);
        p[11] = static_cast<uint8_t>(h);
        p[20] = 0;
        p[22] = p[23] = 0;
        // The ICMP checksum covers only up to the declared length len, not any bytes past it in
        // the span.
        uint16_t c = checksum_fold(checksum_add(p.subspan(20, len - 20)));
        p[22] = static_cast<uint8_t>(c >> 8);
        p[23] = static_cast<uint8_t>(c);
        return true;
    }
    // Reached only for version 6, because ip_packet_length returns non-zero only for versions 4
    // and 6.
    if (p[6] != 58 || len < 48 || p[40] != 128)
        return false;
    uint8_t tmp[16];
    std::memcpy(tmp, &p[8], 16);
    std::memcpy(&p[8], &p[24], 16);
    std::memcpy(&p[24], tmp, 16);
    p[7] = 64;
    p[40] = 129;
    p[42] = p[43] = 0;
    // Summed after the swap, so the pseudo-header uses the reply's source and destination.
    uint32_t sum = icmp6_pseudo_sum(&p[8], &p[24], static_cast<uint32_t>(len - 40));
    uint16_t c = checksum_fold(checksum_add(p.subspan(40, len - 40), sum));
    p[42] = static_cast<uint8_t>(c >> 8);
    p[43] = static_cast<uint8_t>(c);
    return true;
}

// src picks the family by a colon, and dst must parse in that same family. len is bounded so that
// the packet fits the 16-bit length fields, for example IPv4 len up to 65535 - 28 = 65507.
std::optional<bytes> echo_request(const std::string& src, const std::string& dst, uint16_t id,
                                  uint16_t seq, size_t len) {
    bool v6 = src.find(':') != std::string::npos;
    uint8_t s[16], d[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, src.c_str(), s) != 1 ||
        inet_pton(v6 ? AF_INET6 : AF_INET, dst.c_str(), d) != 1)
        return std::nullopt;
    size_t head = v6 ? 48 : 28;
    if (len > 65535 - head)
        return std::nullopt;
    bytes p(head + len, 0);
    if (!v6) {
        // 0x45 is version 4 with a five-word header; 0x40 at byte 6 sets don't-fragment.
        p[0] = 0x45;
        p[2] = static_cast<uint8_t>((head + len) >> 8);
        p[3] = static_cast<uint8_t>(head + len);
        p[6] = 0x40;
        p[8] = 64;
        p[9] = 1;
        std::memcpy(&p[12], s, 4);
        std::memcpy(&p[16], d, 4);
        // Summed while bytes 10-11 are still zero from the vector's initialization.
        uint16_t h = checksum_fold(checksum_add(byte_view(p).first(20)));
        p[10] = static_cast<uint8_t>(h >> 8);
        p[11] = static_cast<uint8_t>(h);
        p[20] = 8;
        p[24] = static_cast<uint8_t>(id >> 8);
        p[25] = static_cast<uint8_t>(id);
        p[26] = static_cast<uint8_t>(seq >> 8);
        p[27] = static_cast<uint8_t>(seq);
        uint16_t c = checksum_fold(checksum_add(byte_view(p).subspan(20)));
        p[22] = static_cast<uint8_t>(c >> 8);
        p[23] = static_cast<uint8_t>(c);
        return p;
    }
    p[0] = 0x60;
    // The IPv6 payload length counts the 8-byte ICMPv6 header plus data, not the 40-byte IPv6
    // header.
    p[4] = static_cast<uint8_t>((8 + len) >> 8);
    p[5] = static_cast<uint8_t>(8 + len);
    p[6] = 58;
    p[7] = 64;
    std::memcpy(&p[8], s, 16);
    std::memcpy(&p[24], d, 16);
    p[40] = 128;
    p[44] = static_cast<uint8_t>(id >> 8);
    p[45] = static_cast<uint8_t>(id);
    p[46] = static_cast<uint8_t>(seq >> 8);
    p[47] = static_cast<uint8_t>(seq);
    uint32_t sum = icmp6_pseudo_sum(s, d, static_cast<uint32_t>(8 + len));
    uint16_t c = checksum_fold(checksum_add(byte_view(p).subspan(40), sum));
    p[42] = static_cast<uint8_t>(c >> 8);
    p[43] = static_cast<uint8_t>(c);
    return p;
}

// A full 16384-byte marker record declaring a length of at least record_max - 3 needs more than
// one record (4 + 16381 > 16384), so it starts reassembly. Each later record is appended until a
// record that is not full, or a complete message, ends it.
void record_reader::feed(std::span<uint8_t> r) {
    if (reassembling_) {
        if (reasm_.size() + r.size() > message_max) {
            reassembling_ = false;
            if (h_.dropped)
                h_.dropped(reasm_.size() + r.size(), "oversized");
            reasm_.clear();
            return;
        }
        reasm_.insert(reasm_.end(), r.begin(), r.end());
        // want is the declared length plus the 4-byte header: length 20000 needs 20004 bytes,
        // arriving as 16384 and 3620.
        size_t want = static_cast<size_t>(get16(&reasm_[2])) + 4;
        // A full record with the message still short means more records follow; any other record
        // ends the reassembly.
        if (r.size() == record_max && reasm_.size() < want)
            return;
        reassembling_ = false;
        if (reasm_.size() >= want) {
            // Only the first want bytes are delivered; bytes after them in the last record are
            // discarded.
            if (h_.control)
                h_.control(byte_view(reasm_).first(want));
        } else if (h_.dropped) {
            h_.dropped(reasm_.size(), "incomplete");
        }
        reasm_.clear();
        return;
    }
    if (r.empty())
        return;
    // A marker record is one whole control message; one shorter than the 4-byte header is ignored
    // without a handler call.
    if (r[0] == marker) {
        if (r.size() < 4)
            return;
        if (r.size() == record_max && get16(&r[2]) >= record_max - 3) {
            reasm_.assign(r.begin(), r.end());
            reassembling_ = true;
            return;
        }
        // The whole record is delivered without comparing its size with the declared length.
        if (h_.control)
            h_.control(r);
        return;
    }
    // The first packet whose length cannot be read stops the walk, so later packets in that record
    // are not delivered.
    size_t pos = 0;
    while (pos < r.size()) {
        std::span<uint8_t> rest = r.subspan(pos);
        size_t len = ip_packet_length(rest);
        if (len == 0) {
            // Recomputed only for the report; it stays 0 when size or version nibble gives no
            // readable length.
            size_t declared = 0;
            if (rest.size() >= 20 && rest[0] >> 4 == 4)
                declared = get16(&rest[2]);
            else if (rest.size() >= 40 && rest[0] >> 4 == 6)
                declared = static_cast<size_t>(get16(&rest[4])) + 40;
            if (h_.bad_packet)
                h_.bad_packet(pos, r.size(), declared);
            return;
        }
        if (h_.packet)
            h_.packet(rest.first(len));
        pos += len;
    }
}

// A piece must declare a payload length above 10 and carry all of it; a too-short piece also
// abandons any message in progress.
fragment_collector::result fragment_collector::add(byte_view piece) {
    if (piece.size() < 4 || get16(&piece[2]) <= 10 || piece.size() < 4u + get16(&piece[2])) {
        active_ = false;
        buf_.clear();
        return result::too_short;
    }
    uint8_t subtype = piece[4];
    uint8_t compression = piece[5];
    uint32_t remaining = get32(&piece[6]);
    // d is the data after the 6-byte fragment header of subtype, compression and remaining count.
    size_t d = get16(&piece[2]) - 6u;
    byte_view data = piece.subspan(10, d);
    if (!active_) {
        // The first piece fixes the total as its remaining count plus its own data: remaining 6
        // with 4 data bytes gives 10. The sum is 64-bit so it cannot wrap before the max_total
        // check.
        uint64_t total = static_cast<uint64_t>(remaining) + d;
        if (total > max_total)
            return result::discarded;
        buf_.assign({marker, subtype, 0, 0, compression});
        buf_.reserve(5 + total);
        total_ = static_cast<uint32_t>(total);
        active_ = true;
    } else if (subtype != buf_[1] || compression != buf_[4] ||
               static_cast<uint64_t>(remaining) + d != total_ + 5 - buf_.size()) {
        active_ = false;
        buf_.clear();
        return result::discarded;
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    // Because remaining + d matches the missing count exactly, buf_ reaches total_ + 5 exactly
    // when a piece says remaining 0.
    if (buf_.size() < total_ + 5u)
        return result::collecting;
    active_ = false;
    // The swap moves the bytes without copying; done_ keeps them until the next complete result.
    done_.swap(buf_);
    buf_.clear();
    return result::complete;
}

// Skips the 32-byte random, the session id, the cookie when dtls, the cipher suites and the
// compression methods by their length prefixes; any short read gives nullopt. A body ending right
// after the compression methods is a hello with no extensions.
std::optional<client_hello> parse_client_hello_body(byte_view body, bool dtls) {
    cursor c(body);
    uint16_t version;
    byte_view skip;
    uint8_t n8;
    uint16_t n16;
    if (!c.u16(version) || !c.take(32, skip) || !c.u8(n8) || !c.take(n8, skip))
        return std::nullopt;
    if (dtls && (!c.u8(n8) || !c.take(n8, skip)))
        return std::nullopt;
    if (!c.u16(n16) || !c.take(n16, skip) || !c.u8(n8) || !c.take(n8, skip))
        return std::nullopt;
    client_hello h;
    if (c.left() == 0)
        return h;
    byte_view exts;
    if (!c.u16(n16) || !c.take(n16, exts))
        return std::nullopt;
    cursor e(exts);
    while (e.left() > 0) {
        uint16_t type, len;
        byte_view data;
        if (!e.u16(type) || !e.u16(len) || !e.take(len, data))
            return std::nullopt;
        h.extensions.push_back(type);
        // Every type is appended, repeats included, while a repeated 66 or 67 overwrites the
        // earlier copy.
        if (type == 66)
            h.ext66 = bytes(data.begin(), data.end());
        else if (type == 67)
            h.ext67 = bytes(data.begin(), data.end());
        else if (type == 0) {
            // server_name: list length, then (type, length, name); the first host_name counts.
            cursor s(data);
            uint16_t list, nlen;
            uint8_t ntype;
            byte_view name;
            // A malformed server_name is skipped rather than failing the parse, and only the
            // list's first entry is looked at, only when its type is 0.
            if (s.u16(list) && s.u8(ntype) && s.u16(nlen) && s.take(nlen, name) && ntype == 0)
                h.server_name.assign(name.begin(), name.end());
        }
    }
    return h;
}

// Needs a handshake record (type 22) in epoch 0 holding a ClientHello (type 1) with fragment
// offset 0 and fragment length equal to the message length, so only unfragmented hellos pass. The
// version field is not checked, and records after the first are ignored.
std::optional<client_hello> parse_dtls_client_hello(byte_view d) {
    cursor c(d);
    uint8_t type, hs_type;
    uint16_t version, epoch, rlen, msg_seq;
    byte_view seq, record;
    uint32_t hs_len, frag_off, frag_len;
    if (!c.u8(type) || type != 22 || !c.u16(version) || !c.u16(epoch) || epoch != 0 ||
        !c.take(6, seq) || !c.u16(rlen) || !c.take(rlen, record))
        return std::nullopt;
    cursor r(record);
    byte_view body;
    if (!r.u8(hs_type) || hs_type != 1 || !r.u24(hs_len) || !r.u16(msg_seq) || !r.u24(frag_off) ||
        !r.u24(frag_len) || frag_off != 0 || frag_len != hs_len || !r.take(hs_len, body))
        return std::nullopt;
    return parse_client_hello_body(body, true);
}

// Two lower-case digits per byte, high nibble first: 0x3F gives "3f".
std::string hex(byte_view data) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(data.size() * 2);
    for (uint8_t b : data) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// Accepts both cases; an empty text gives an empty vector.
std::optional<bytes> unhex(std::string_view t) {
    if (t.size() % 2 != 0)
        return std::nullopt;
    auto val = [](char ch) -> int {
        if (ch >= '0' && ch <= '9')
            return ch - '0';
        if (ch >= 'a' && ch <= 'f')
            return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F')
            return ch - 'A' + 10;
        return -1;
    };
    bytes out;
    out.reserve(t.size() / 2);
    for (size_t i = 0; i < t.size(); i += 2) {
        int hi = val(t[i]), lo = val(t[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

} // namespace gw
