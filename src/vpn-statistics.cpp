// The gateway's STATISTICS message and the "server-stats" notification made from it.
#include "vpn-statistics.h"

#include <cstdio>
#include <cstring>

#include "byte-cursor.h"
#include "json-stream.h"
#include "util.h"

namespace {

// Width of each entitlement's name field on the wire. The assert keeps get_name's character limit
// inside the field, so strnlen never reads past the 129 bytes it took.
constexpr size_t ENTITLEMENT_NAME_FIELD = 129;
static_assert(ENTITLEMENT_NAME_MAX <= ENTITLEMENT_NAME_FIELD);

// Fills the whole array from consecutive big-endian 64-bit values, in order, so each array's
// length in gateway_stats fixes how many values are read.
template <size_t N> void get_u64s(byte_cursor& in, uint64_t (&out)[N]) {
    for (uint64_t& v : out)
        v = in.get_u64be();
}

// A NUL-ended text in a field of ENTITLEMENT_NAME_FIELD bytes: at most ENTITLEMENT_NAME_MAX
// characters are taken.
std::string get_name(byte_cursor& in) {
    // The whole field is consumed even when the name is shorter, which keeps the next
    // entitlement's counters aligned.
    std::span<const uint8_t> field = in.get_bytes(ENTITLEMENT_NAME_FIELD);
    if (field.empty())
        return {};
    const auto* start = reinterpret_cast<const char*>(field.data());
    // strnlen stops at the first NUL or after 128 characters, so a field with no NUL among its
    // first 128 bytes still yields 128 characters.
    return std::string(start, strnlen(start, ENTITLEMENT_NAME_MAX));
}

// Units of get_num_str, largest first, with the power of two each stands for.
struct unit {
    unsigned shift;
    const char* name;
};
// Tried largest first: the first unit whose power of two does not exceed the count is used.
constexpr unit sizes[] = {{60, "EiB"}, {50, "PiB"}, {40, "TiB"}, {30, "GiB"},
                          {20, "MiB"}, {10, "KiB"}, {0, "B"}};

// The gateway's round-trip values in the notification's units (the average carries one more
// decimal place).
long double seconds_of(uint64_t value, unsigned divisor) {
    // The value is divided by the divisor, then by one million. For example, max_rtt 2500000 with
    // divisor 1 gives 2.5, and avg_rtt 25000000 with divisor 10 gives 2.5 as well.
    return static_cast<long double>(value) / divisor / 1000000.0L;
}

} // namespace

// Layout after the 5 header bytes: 3 round-trip values (24 bytes), eight counter arrays of 20
// values (160), 3 more 64-bit values (24), twelve 32-bit counts (48), and five entitlements of
// 129+8+8 bytes (725), for 986 bytes in all.
bool statistics_decode(const uint8_t* msg, size_t len, gateway_stats& out) {
    if (len < STATISTICS_SIZE)
        return false;
    byte_cursor r(msg, len);
    (void)r.get_u16be(); // marker and subtype, checked by the dispatcher
    // 982 is the message length less its 4-byte header.
    if (r.get_u16be() != STATISTICS_PAYLOAD)
        return false;
    (void)r.get_u8(); // offset 4 carries nothing for the service
    // Decoded into a local value, so out stays untouched when any read below fails.
    gateway_stats st{};
    st.max_rtt = r.get_u64be();
    st.min_rtt = r.get_u64be();
    st.avg_rtt = r.get_u64be();
    get_u64s(r, st.ssl_bytes_read);
    get_u64s(r, st.ssl_bytes_written);
    get_u64s(r, st.tun_bytes_read);
    get_u64s(r, st.tun_bytes_written);
    get_u64s(r, st.ssl_packet_read);
    get_u64s(r, st.ssl_packet_written);
    get_u64s(r, st.tun_packets_read);
    get_u64s(r, st.tun_packets_written);
    st.ctrl_msgs_read = r.get_u64be();
    st.ctrl_msgs_written = r.get_u64be();
    st.approx_mem_usage = r.get_u64be();
    for (uint32_t* count :
         {&st.acl_rules, &st.acl_rules_monitor, &st.acl_rules_url_access, &st.tpf_ipv4_rules,
          &st.tpf_ipv6_rules, &st.tpf_ipv4_connection_states, &st.tpf_ipv6_connection_states,
          &st.acl_rules_size, &st.tpf_ipv4_rules_size, &st.tpf_ipv6_rules_size,
          &st.tpf_ipv4_connection_states_size, &st.tpf_ipv6_connection_states_size})
        *count = r.get_u32be();
    for (entitlement_stats& e : st.entitlements) {
        e.name = get_name(r);
        e.total_hits = r.get_u64be();
        e.new_hits = r.get_u64be();
    }
    // One failure check after every read covers all fields at once.
    if (r.failed())
        return false;
    out = std::move(st);
    return true;
}

// Exact multiples print as integers ("2048" gives "2 KiB"), others with one decimal ("1536" gives
// "1.5 KiB"). Rounding can reach the next unit's size: 1048575 is below 1 MiB, so it prints as
// "1024.0 KiB".
std::string get_num_str(uint64_t count) {
    if (count == 0)
        return "0";
    for (const unit& u : sizes) {
        uint64_t divisor = uint64_t{1} << u.shift;
        if (count < divisor)
            continue;
        char text[32];
        if (count % divisor == 0)
            std::snprintf(text, sizeof text, "%llu %s",
                          static_cast<unsigned long long>(count / divisor), u.name);
        else
            std::snprintf(
                text, sizeof text, "%.1f %s",
                static_cast<double>(static_cast<float>(count) / static_cast<float>(divisor)),
                u.name);
        return text;
    }
    // The last unit has shift 0 and divisor 1, which every count above 0 meets.
    return "0"; // not reached: every count above 0 has a unit
}

// Each entitlement with hits overwrites top, so the last such entry wins. With no hits at all, the
// "most-used-entitlements" object is left empty.
std::string statistics_body(const char* site_id, const gateway_stats& st) {
    // The entry shown is the last one with hits.
    std::string top;
    for (const entitlement_stats& e : st.entitlements)
        if (e.total_hits != 0)
            top = util_format_text("\"name\": \"%s\",\"total_hits\": %llu,\"new_hits\": %llu",
                                   json_escape(e.name).c_str(),
                                   static_cast<unsigned long long>(e.total_hits),
                                   static_cast<unsigned long long>(e.new_hits));
    auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    auto bytes = [](uint64_t v) { return get_num_str(v); };
    // The ten byte texts are built before the format call, so the c_str pointers passed to it stay
    // valid until it returns.
    std::string b[10] = {bytes(st.ssl_bytes_read[0]),    bytes(st.ssl_bytes_read[1]),
                         bytes(st.ssl_bytes_read[2]),    bytes(st.ssl_bytes_written[0]),
                         bytes(st.ssl_bytes_written[1]), bytes(st.ssl_bytes_written[2]),
                         bytes(st.tun_bytes_read[0]),    bytes(st.tun_bytes_read[1]),
                         bytes(st.tun_bytes_written[0]), bytes(st.tun_bytes_written[1])};
    // Arguments follow the format's placeholders one for one. The three round-trip values are long
    // double for %Lf, the counts are unsigned long long for %llu, and the 32-bit counts are passed
    // as they are for %u.
    return util_format_text(
        "\"method\": \"server-stats\",\"params\": {\"site-id\": \"%s\",\"stats\": {"
        "\"max_rtt\": %.3Lf,\"min_rtt\": %.3Lf,\"avg_rtt\": %.3Lf,"
        "\"ssl-bytes-read\": [\"%s\", \"%s\", \"%s\"],"
        "\"ssl-bytes-written\": [\"%s\", \"%s\", \"%s\"],"
        "\"tun-bytes-read\": [\"%s\", \"%s\"],"
        "\"tun-bytes-written\": [\"%s\", \"%s\"],"
        "\"ssl-packet-read\": [%llu, %llu, %llu],"
        "\"ssl-packet-written\": [%llu, %llu, %llu],"
        "\"tun-packets-read\": [%llu, %llu],"
        "\"tun-packets-written\": [%llu, %llu],"
        "\"ctrl-msgs-read\": %llu,\"ctrl-msgs-written\": %llu,\"approx-mem-usage\": %llu,"
        "\"acl-rules\": %u,\"acl-rules-monitor\": %u,\"acl-rules-url-access\": %u,"
        "\"tpf-ipv4-rules\": %u,\"tpf-ipv6-rules\": %u,"
        "\"tpf-ipv4-connection-states\": %u,\"tpf-ipv6-connection-states\": %u,"
        "\"acl-rules-size\": %u,\"tpf-ipv4-rules-size\": %u,\"tpf-ipv6-rules-size\": %u,"
        "\"tpf-ipv4-connection-states-size\": %u,\"tpf-ipv6-connection-states-size\": %u,"
        "\"most-used-entitlements\": { %s }}}",
        json_escape(site_id).c_str(), seconds_of(st.max_rtt, 1), seconds_of(st.min_rtt, 1),
        seconds_of(st.avg_rtt, 10), b[0].c_str(), b[1].c_str(), b[2].c_str(), b[3].c_str(),
        b[4].c_str(), b[5].c_str(), b[6].c_str(), b[7].c_str(), b[8].c_str(), b[9].c_str(),
        n(st.ssl_packet_read[0]), n(st.ssl_packet_read[1]), n(st.ssl_packet_read[2]),
        n(st.ssl_packet_written[0]), n(st.ssl_packet_written[1]), n(st.ssl_packet_written[2]),
        n(st.tun_packets_read[0]), n(st.tun_packets_read[1]), n(st.tun_packets_written[0]),
        n(st.tun_packets_written[1]), n(st.ctrl_msgs_read), n(st.ctrl_msgs_written),
        n(st.approx_mem_usage), st.acl_rules, st.acl_rules_monitor, st.acl_rules_url_access,
        st.tpf_ipv4_rules, st.tpf_ipv6_rules, st.tpf_ipv4_connection_states,
        st.tpf_ipv6_connection_states, st.acl_rules_size, st.tpf_ipv4_rules_size,
        st.tpf_ipv6_rules_size, st.tpf_ipv4_connection_states_size,
        st.tpf_ipv6_connection_states_size, top.c_str());
}
