// The tunnel's wire format as the test gateway speaks it: control messages and their payloads,
// the record rules (one control message per record, long ones over several full records), runs
// of IP packets, FRAGMENT series, the version block of extension 66, and the
// ClientHello parser for DTLS knocks. Written on its own, apart from the service's code, so that
// a fault that both sides made the same way cannot hide.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

using bytes = std::vector<uint8_t>;
using byte_view = std::span<const uint8_t>;

// Plaintext bytes in one TLS or DTLS record.
constexpr size_t record_max = 16384;
// Largest control message: header and a 16-bit payload length.
constexpr size_t message_max = 4 + 65535;
constexpr uint8_t marker = 0xFA;

enum subtype : uint8_t {
    st_ready = 0,
    st_statistics = 1,
    st_ping = 2,
    st_pong = 3,
    st_rules_in_place = 4,
    st_routes = 5,
    st_ip_states = 6,
    st_jsonrpc = 7,
    st_fragment = 8,
    st_apphealth = 9,
    st_state_request = 10,
};

// "READY", "STATISTICS", ... or "UNKNOWN".
[[nodiscard]] const char* subtype_name(uint8_t subtype);

// --- Builders -------------------------------------------------------------------------------

// A control message: FA, subtype, big-endian payload length, payload. payload at most 65535.
[[nodiscard]] bytes control_message(uint8_t subtype, byte_view payload = {});

// The compression byte and the data: 0 and the data as it is, or 2 and its zlib-format stream.
[[nodiscard]] bytes compressed_payload(byte_view data, bool zlib);

// A zlib-format stream of data (default level).
[[nodiscard]] bytes zlib_compress(byte_view data);

// Inflates one zlib-format stream that must end within max bytes; nullopt otherwise.
[[nodiscard]] std::optional<bytes> zlib_inflate(byte_view data, size_t max);

// FRAGMENT pieces carrying data (already compressed when compression is 2) for a message of the
// given subtype, piece bytes of data each (the last one shorter).
[[nodiscard]] std::vector<bytes> fragment_series(uint8_t subtype, uint8_t compression,
                                                 byte_view data, size_t piece);

// One route entry of a ROUTES message.
struct route_entry {
    uint8_t family = 4; // 4 or 6 (anything else is written as it is, with 4 address bytes)
    uint8_t prefix = 0;
    std::array<uint8_t, 16> address{};
};
// Parses "4/24/10.1.2.0" or "6/64/2001:db8::"; also "5/24/10.0.0.0" for a bad family.
[[nodiscard]] std::optional<route_entry> parse_route_entry(std::string_view text);
// The entries back to back (family, prefix, 4 or 16 address bytes).
[[nodiscard]] bytes route_entries(const std::vector<route_entry>& entries);

// APPHEALTH: FA 09 00 09, one unread byte, total and unhealthy as big-endian u32.
[[nodiscard]] bytes apphealth_message(uint32_t total, uint32_t unhealthy);

struct entitlement {
    std::string name; // at most 128 bytes are written
    uint64_t total_hits = 0;
    uint64_t new_hits = 0;
};
struct statistics {
    uint64_t max_rtt = 0, min_rtt = 0, avg_rtt = 0;
    std::array<uint64_t, 3> ssl_bytes_read{}, ssl_bytes_written{};
    std::array<uint64_t, 2> tun_bytes_read{}, tun_bytes_written{};
    std::array<uint64_t, 3> ssl_packet_read{}, ssl_packet_written{};
    std::array<uint64_t, 2> tun_packets_read{}, tun_packets_written{};
    uint64_t ctrl_msgs_read = 0, ctrl_msgs_written = 0, approx_mem_usage = 0;
    // acl-rules, acl-rules-monitor, acl-rules-url-access, tpf-ipv4-rules, tpf-ipv6-rules,
    // tpf-ipv4-connection-states, tpf-ipv6-connection-states, acl-rules-size,
    // tpf-ipv4-rules-size, tpf-ipv6-rules-size, tpf-ipv4-connection-states-size,
    // tpf-ipv6-connection-states-size: in this order.
    std::array<uint32_t, 12> counts{};
    std::array<entitlement, 5> entitlements;
    // The header's payload length; 982 unless a test wants a bad one.
    uint16_t length_field = 982;
};
constexpr size_t statistics_size = 986;
// Names of the twelve counts, in the order of statistics::counts.
extern const std::array<const char*, 12> statistics_count_names;
// Sets one field by its notification key ("max_rtt", "ssl-bytes-read" with "1,2,3",
// "acl-rules", "entitlement<i>" with "name:total:new", "length" for the header field).
[[nodiscard]] bool statistics_set(statistics& s, std::string_view key, std::string_view value);
// The 986-byte STATISTICS message.
[[nodiscard]] bytes statistics_message(const statistics& s);

// The 11-byte version block of extension 66: protocol, major, minor, patch (u16), build (u32).
struct version_block {
    uint8_t protocol = 4;
    uint16_t major = 5, minor = 1, patch = 0;
    uint32_t build = 7;
};
[[nodiscard]] bytes version_block_bytes(const version_block& v);
// "P:MAJOR.MINOR.PATCH-BUILD" (protocol first), e.g. "4:5.1.0-7".
[[nodiscard]] std::optional<version_block> parse_version_text(std::string_view text);
// The block as "protocol:major.minor.patch-build" from at least 11 bytes; "" when shorter.
[[nodiscard]] std::string version_block_text(byte_view block);

// Splits a control message into the records it travels in: one record when it fits, else
// records of exactly 16384 bytes and a shorter last one (an empty last piece is left out, so a
// 32768-byte message travels in two full records).
[[nodiscard]] std::vector<byte_view> record_pieces(byte_view message);

// --- IP packets -----------------------------------------------------------------------------

// RFC 1071 sum over data, folded, not complemented; start continues an earlier sum.
[[nodiscard]] uint32_t checksum_add(byte_view data, uint32_t start = 0);
[[nodiscard]] uint16_t checksum_fold(uint32_t sum);

// Length of the IP packet at the start of data by its own header, or 0 when data holds no
// whole valid IPv4 or IPv6 packet there.
[[nodiscard]] size_t ip_packet_length(byte_view data);

struct packet_info {
    int version = 0; // 4 or 6
    std::string src, dst;
    uint8_t protocol = 0; // IPv4 protocol or IPv6 next header
    int icmp_type = -1;   // for ICMP and ICMPv6 (no extension headers)
};
[[nodiscard]] std::optional<packet_info> describe_packet(byte_view packet);

// Turns an ICMP echo request (IPv4, header without options, or IPv6 without extension headers)
// into its echo reply in place: addresses swapped, type 0 or 129, checksums redone. False (and
// the packet untouched) for any other packet.
bool make_echo_reply(std::span<uint8_t> packet);

// An ICMP or ICMPv6 echo request from src to dst with identifier, sequence and len zero bytes of
// payload; nullopt for addresses that are not literals of one family.
[[nodiscard]] std::optional<bytes> echo_request(const std::string& src, const std::string& dst,
                                                uint16_t id, uint16_t seq, size_t len);

// --- Parsers --------------------------------------------------------------------------------

// Reads the records that a client sends: each is either one control message (first byte FA,
// the whole record; a long one continues in further full records) or IP packets back to back.
class record_reader {
public:
    struct handlers {
        std::function<void(byte_view message)> control;
        std::function<void(std::span<uint8_t> packet)> packet;
        // A packet whose length does not fit: position and the length it declared (0: none).
        std::function<void(size_t position, size_t record_length, size_t declared)> bad_packet;
        // A long control message dropped (too long, or its records ended early).
        std::function<void(size_t length, const char* why)> dropped;
    };
    explicit record_reader(handlers h) : h_(std::move(h)) {}
    // One decrypted record; packets are handed out in place (they may be changed there).
    void feed(std::span<uint8_t> record);
    [[nodiscard]] bool reassembling() const { return reassembling_; }

private:
    handlers h_;
    bool reassembling_ = false;
    bytes reasm_;
};

// Collects FRAGMENT pieces into whole messages by the remaining counts.
class fragment_collector {
public:
    enum class result { collecting, complete, discarded, too_short };
    // One FRAGMENT message (header included). On complete, message() holds the rebuilt message:
    // FA, subtype, 00 00, compression byte, data.
    result add(byte_view piece);
    [[nodiscard]] const bytes& message() const { return done_; }
    // Upper bound of a message collected from pieces.
    static constexpr size_t max_total = 64u << 20;

private:
    bytes buf_;
    uint32_t total_ = 0;
    bool active_ = false;
    bytes done_;
};

// What a ClientHello shows: its extension types in order, the server name, extension data.
struct client_hello {
    std::vector<uint16_t> extensions;
    std::string server_name;
    std::optional<bytes> ext66;
    std::optional<bytes> ext67;
};
// A DTLS 1.2 datagram whose first record is an unfragmented ClientHello; nullopt otherwise.
[[nodiscard]] std::optional<client_hello> parse_dtls_client_hello(byte_view datagram);
// The body of a ClientHello handshake message from its client version on.
[[nodiscard]] std::optional<client_hello> parse_client_hello_body(byte_view body, bool dtls);

// Lower-case hexadecimal of data, and back (nullopt for odd length or other characters).
[[nodiscard]] std::string hex(byte_view data);
[[nodiscard]] std::optional<bytes> unhex(std::string_view text);

} // namespace gw
