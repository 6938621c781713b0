// Gateway choice and connection start of idle or down sites: the next queued address of the
// current gateway, or a choice among the site's gateways (groups, recency, application health,
// weights), the chosen gateway's name look-up and the queue of addresses it yields.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <spa.h>
#include <uv.h>

#include "clock.h"
#include "dns-cache.h"
#include "host-excluded.h"
#include "ip.h"
#include "log.h"
#include "lookup.h"
#include "net-text.h"
#include "os-ipv6.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

// A group tried this recently is not drawn; staying in the current group needs one more second.
constexpr uint64_t RETRY_AFTER_S = 30;
constexpr uint64_t STAY_AFTER_S = 31;
// Name look-ups of one gateway start at most this often.
constexpr uint64_t LOOKUP_INTERVAL_S = 3;
// TCP connect time-outs of the passes over a gateway's addresses, and of a single address.
constexpr uint16_t PASS_TIMEOUTS[] = {1, 2, 3, 10};
constexpr uint16_t SINGLE_TIMEOUT = 10;
// Connection and READY deadlines of every tunnel a site starts.
constexpr uint16_t CONNECT_DEADLINE_S = 10;
constexpr uint16_t READY_DEADLINE_S = 10;

const site_connect_seams* seams = nullptr;

uint64_t age(uint64_t now, uint64_t then) {
    return now > then ? now - then : 0;
}

// r below total from the TLS library's random source: 4 bytes while the total fits 32 bits.
uint64_t draw_below(uint64_t total) {
    unsigned char bytes[8] = {};
    size_t n = total > UINT32_MAX ? 8 : 4;
    bool ok = seams != nullptr && seams->random != nullptr
                  ? seams->random(bytes, n)
                  : RAND_bytes(bytes, static_cast<int>(n)) == 1;
    if (!ok) {
        log_logf(LOG_LEVEL_WARN, "Failed to draw random bytes for the gateway choice");
        return 0;
    }
    uint64_t r = 0;
    if (n == 8) {
        std::memcpy(&r, bytes, 8);
    } else {
        uint32_t r32 = 0;
        std::memcpy(&r32, bytes, 4);
        r = r32;
    }
    return r % total;
}

// The second-largest of the members' values (a value held twice counts twice); the only value
// for a group of one.
template <class F> uint64_t second_largest(const std::vector<gateway*>& members, F value) {
    if (members.size() == 1)
        return value(members.front());
    uint64_t first = 0, second = 0;
    for (const gateway* gw : members) {
        uint64_t x = value(gw);
        if (x >= first) {
            second = first;
            first = x;
        } else if (x > second) {
            second = x;
        }
    }
    return second;
}

struct group_figures {
    gateway_group group;
    uint64_t tried;
    uint64_t unhealthy;
    uint32_t mean_weight;
};

std::vector<group_figures> build_groups(const site* s) {
    std::vector<group_figures> groups;
    for (gateway* gw : s->gateways) {
        group_figures* g = nullptr;
        if (s->grouped)
            for (group_figures& existing : groups)
                if (existing.group.number == gw->group)
                    g = &existing;
        if (g == nullptr) {
            groups.push_back(group_figures{{s->grouped ? gw->group : 0, {}}, 0, 0, 0});
            g = &groups.back();
        }
        g->group.members.push_back(gw);
    }
    for (group_figures& g : groups) {
        const auto& m = g.group.members;
        g.tried = second_largest(m, [](const gateway* gw) { return gw->last_tried; });
        g.unhealthy =
            second_largest(m, [](const gateway* gw) { return uint64_t{gw->apps_unhealthy}; });
        uint64_t sum = 0;
        for (const gateway* gw : m)
            sum += gw->weight;
        g.mean_weight = static_cast<uint32_t>(sum / m.size());
    }
    return groups;
}

// The health filter of one choice: with two or more gateways and some group reporting unhealthy
// applications, groups above the lowest unhealthy count (the bar) are passed over.
struct health_filter {
    bool on;
    uint64_t bar;

    [[nodiscard]] bool passes(const group_figures& g) const { return !(on && g.unhealthy > bar); }
};

health_filter health_filter_of(const site* s, const std::vector<group_figures>& groups) {
    health_filter health{false, 0};
    if (s->gateways.size() < 2)
        return health;
    health.bar = UINT64_MAX;
    for (const group_figures& g : groups) {
        health.bar = std::min(health.bar, g.unhealthy);
        health.on = health.on || g.unhealthy != 0;
    }
    return health;
}

// Stage 1: a grouped site stays in its current group once that was tried long enough ago,
// unless its applications are less healthy than another's: the health switch left it for a
// reason. The one stage that does not log the gateway it picks.
gateway* stay_in_group(const site* s, const std::vector<group_figures>& groups,
                       const health_filter& health, uint64_t now) {
    if (!s->grouped || s->gateway == nullptr)
        return nullptr;
    for (const group_figures& g : groups) {
        if (g.group.number != s->gateway->group)
            continue;
        if (age(now, g.tried) >= STAY_AFTER_S && health.passes(g))
            return gateway_group_pick_gateway(g.group);
        return nullptr;
    }
    return nullptr;
}

// Stage 2: a draw by mean weight among the groups not tried recently that pass the filter.
gateway* draw_by_weight(const std::vector<group_figures>& groups, const health_filter& health,
                        uint64_t now) {
    auto eligible = [&](const group_figures& g) {
        return age(now, g.tried) >= RETRY_AFTER_S && health.passes(g);
    };
    uint64_t total = 0;
    for (const group_figures& g : groups)
        if (eligible(g))
            total += g.mean_weight;
    if (total == 0)
        return nullptr;
    uint64_t r = draw_below(total);
    for (const group_figures& g : groups) {
        if (!eligible(g))
            continue;
        if (r < g.mean_weight)
            return gateway_group_pick_gateway(g.group);
        r -= g.mean_weight;
    }
    return nullptr;
}

// Stage 3, with the filter on: of the groups not tried recently, the first with the fewest
// unhealthy applications.
gateway* least_unhealthy(const site* s, const std::vector<group_figures>& groups, uint64_t now) {
    log_logf(LOG_LEVEL_INFO, "[%s] No suitable gateway found, picking the least unhealthy one",
             s->id.c_str());
    gateway* choice = nullptr;
    for (const group_figures& g : groups) {
        if (age(now, g.tried) < RETRY_AFTER_S)
            continue;
        if (choice == nullptr || g.unhealthy < choice->apps_unhealthy)
            choice = gateway_group_pick_gateway(g.group);
    }
    return choice;
}

// Stage 4: the group tried longest ago, never one tried in the current second.
gateway* oldest_tried(const std::vector<group_figures>& groups, uint64_t now) {
    gateway* choice = nullptr;
    uint64_t bound = now;
    for (const group_figures& g : groups) {
        if (g.tried < bound) {
            choice = gateway_group_pick_gateway(g.group);
            bound = g.tried;
        }
    }
    return choice;
}

// The site's next gateway, each stage a fallback for the one before; null when none qualifies.
// The chosen gateway counts as tried now.
gateway* choose_gateway(site* s) {
    uint64_t now = clock_now_seconds();
    std::vector<group_figures> groups = build_groups(s);
    health_filter health = health_filter_of(s, groups);

    if (gateway* stay = stay_in_group(s, groups, health, now)) {
        stay->last_tried = now;
        return stay;
    }
    if (health.on)
        log_logf(LOG_LEVEL_INFO, "[%s] Looking for a gateway with max unhealthy apps <= %u",
                 s->id.c_str(), static_cast<unsigned>(health.bar));
    gateway* choice = draw_by_weight(groups, health, now);
    if (choice == nullptr && health.on)
        choice = least_unhealthy(s, groups, now);
    if (choice == nullptr)
        choice = oldest_tried(groups, now);
    if (choice == nullptr)
        return nullptr;
    if (health.on)
        log_logf(LOG_LEVEL_INFO, "[%s] Picking gateway '%s' with %u unhealthy apps", s->id.c_str(),
                 choice->id.c_str(), choice->apps_unhealthy);
    choice->last_tried = now;
    return choice;
}

void set_port(sockaddr_storage& ss, uint16_t port) {
    if (ss.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
    else if (ss.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
}

const char* start_transport(vpn* v) {
    if (seams != nullptr && seams->start != nullptr)
        return seams->start(v);
    return v->is_tcp ? vpn_tcp(v) : vpn_udp(v);
}

// A new tunnel of the site to addr (the gateway's port in it), started. One that takes the
// place of a tunnel whose handshake failed before the gateway was authenticated (failed) keeps
// that attempt's deadline and counts its failure.
void start_tunnel(site* s, gateway* gw, const sockaddr_storage& addr, uint16_t tcp_timeout,
                  const vpn* failed) {
    struct loop* lp = deployment_loop(s->deployment);
    deployment* dep = s->deployment;
    gw->addr = addr;
    site_set_status(s, SITE_STATUS_CONNECTING);
    const char* host = ip_is_literal(gw->host.c_str()) ? "" : gw->host.c_str();
    spa_ctx* spa = nullptr;
    if (!s->spa_mode.empty())
        spa = spa_setup(true, nullptr, spa_log_func, s->id.c_str(), 2, s->spa_mode.c_str(),
                        s->spa_name.c_str(), s->spa_key.c_str());
    bool tcp = (gw->protocol & GATEWAY_PROTO_TLS) != 0;
    vpn* v = vpn_create(lp, s->id.c_str(), host, addr, tcp, dep->client_cert.get(),
                        dep->client_key.get(), dep->ca_cert.get(), spa, tcp_timeout,
                        CONNECT_DEADLINE_S, READY_DEADLINE_S);
    if (failed != nullptr) {
        v->conn_deadline = failed->conn_deadline;
        v->handshake_failures = static_cast<uint8_t>(failed->handshake_failures + 1);
    }
    s->vpn = v;
    s->code = 0;
    v->site = s;
    lp->vpns.push_front(v);
    std::string text = ip_sockaddr_text(addr);
    bool v6 = addr.ss_family == AF_INET6;
    char url[128];
    std::snprintf(url, sizeof url, "%sTLS://%s%s%s:%u", tcp ? "" : "D", v6 ? "[" : "", text.c_str(),
                  v6 ? "]" : "", static_cast<unsigned>(gw->port));
    log_logf(LOG_LEVEL_INFO, "[%s] Connecting to %s ... (SPA mode: %s)", v->name, url,
             s->spa_mode.empty() ? "-" : s->spa_mode.c_str());
    gw->last_tried = 0;
    v->connect_start = clock_now_nanos();
    if (const char* err = start_transport(v)) {
        char reason[256];
        std::snprintf(reason, sizeof reason, "Failed to connect: %s", err);
        vpn_close(v, reason, false, true, true);
    }
}

void connection_start(site* s, gateway* gw, uint16_t tcp_timeout) {
    sockaddr_storage addr = gw->queue.front().addr;
    set_port(addr, gw->port);
    start_tunnel(s, gw, addr, tcp_timeout, nullptr);
}

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(&b)->sin_addr, 4) == 0;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, 16) == 0;
}

// The usable addresses of a look-up's answer, in its order, once each, with port 0.
std::vector<sockaddr_storage> usable_addresses(const gateway* gw, const addrinfo* result) {
    std::vector<sockaddr_storage> addrs;
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr)
            continue;
        int family = ai->ai_addr->sa_family;
        size_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if ((family != AF_INET && family != AF_INET6) || ai->ai_addrlen < len)
            continue;
        if (family == AF_INET6 && !os_has_ipv6())
            continue;
        sockaddr_storage ss{};
        std::memcpy(&ss, ai->ai_addr, len);
        set_port(ss, 0);
        if (family == AF_INET6) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
            sin6->sin6_flowinfo = 0;
        }
        bool seen = false;
        for (const sockaddr_storage& a : addrs)
            seen = seen || same_address(a, ss);
        if (seen)
            continue;
        log_logf(LOG_LEVEL_DEBUG, "DNS lookup: %s --> %s", gw->host.c_str(),
                 ip_sockaddr_text(ss).c_str());
        addrs.push_back(ss);
    }
    return addrs;
}

void build_queue(gateway* gw, const std::vector<sockaddr_storage>& addrs) {
    gw->queue.clear();
    if (addrs.size() == 1) {
        gw->queue.push_back(gateway_address{addrs.front(), SINGLE_TIMEOUT});
        return;
    }
    if (gw->protocol & GATEWAY_PROTO_DTLS) {
        for (const sockaddr_storage& a : addrs)
            gw->queue.push_back(gateway_address{a, SINGLE_TIMEOUT});
        return;
    }
    for (uint16_t timeout : PASS_TIMEOUTS)
        for (const sockaddr_storage& a : addrs)
            gw->queue.push_back(gateway_address{a, timeout});
}

constexpr lookup_fields<gateway> GATEWAY_LOOKUP{
    &gateway::host, &gateway::dns_busy, &gateway::from_cache, &gateway::free_pending, gateway_free};

// What a finished look-up gives the gateway: its address queue, and the excluded-routes state the
// addresses of a host it has none for yet.
void gateway_resolved(gateway* gw, int status, const addrinfo* result) {
    gw->lookup_end = clock_now_nanos();
    auto ms = static_cast<unsigned>((gw->lookup_end - gw->lookup_start) / 1000000);
    if (status != 0) {
        log_logf(LOG_LEVEL_WARN, "DNS lookup of '%s' failed: %s (%d) (%ums)", gw->host.c_str(),
                 util_error_text(status), status, ms);
        gw->last_tried = clock_now_seconds();
        return;
    }
    log_logf(LOG_LEVEL_DEBUG, "DNS lookup ok: %s (%ums)", gw->host.c_str(), ms);
    gw->addr = sockaddr_storage{};
    std::vector<sockaddr_storage> addrs = usable_addresses(gw, result);
    build_queue(gw, addrs);
    site* s = gw->site;
    excl_routes_update_host(s->deployment->excl, gw->host.c_str(), addrs);
    site_check(s);
}

} // namespace

void site_connect_set_seams(const site_connect_seams* s) {
    seams = s;
}

gateway* gateway_group_pick_gateway(const gateway_group& group) {
    if (group.members.empty())
        return nullptr;
    uint64_t oldest = UINT64_MAX;
    gateway* fallback = nullptr;
    for (gateway* gw : group.members) {
        if (gw->last_tried < oldest) {
            oldest = gw->last_tried;
            fallback = gw;
        }
    }
    uint64_t sum = 0;
    for (const gateway* gw : group.members)
        if (gw->last_tried == oldest)
            sum += gw->weight;
    if (sum == 0)
        return fallback;
    uint64_t r = draw_below(sum);
    for (gateway* gw : group.members) {
        if (gw->last_tried != oldest)
            continue;
        if (gw->weight > r)
            return gw;
        r -= gw->weight;
    }
    return fallback;
}

bool site_handshake_again(site* s, vpn* failed) {
    gateway* gw = s->gateway;
    if (gw == nullptr || s->vpn != failed || s->status != SITE_STATUS_CONNECTING)
        return false;
    // The failed tunnel goes without a word to its site: no reason, no code, no dead mark, and
    // the site stays connecting.
    failed->site = nullptr;
    s->vpn = nullptr;
    vpn_close(failed, "Handshake started afresh", false, false, false);
    start_tunnel(s, gw, failed->addr, failed->tcp_timeout_s, failed);
    return true;
}

void site_check(site* s) {
    if (s == nullptr || s->status == SITE_STATUS_CONNECTING || s->status == SITE_STATUS_UP)
        return;
    if (s->gateway != nullptr && s->gateway->dns_busy)
        return;
    struct loop* lp = deployment_loop(s->deployment);
    if ((lp->flags & LOOP_FLAG_EXPRESS_CONNECTOR) && s->gateways.empty())
        return;
    if (gateway* gw = s->gateway) {
        while (!gw->queue.empty() && gw->queue.front().tcp_timeout_s == 0)
            gw->queue.pop_front();
        if (!gw->queue.empty()) {
            connection_start(s, gw, gw->queue.front().tcp_timeout_s);
            return;
        }
    }
    gateway* choice = choose_gateway(s);
    s->gateway = choice;
    if (choice == nullptr)
        return;
    log_logf(LOG_LEVEL_DEBUG, "[%s] connect: %s", s->id.c_str(), choice->id.c_str());
    gateway_dns_lookup_maybe(choice);
}

void gateway_dns_lookup_maybe(gateway* gw) {
    uint64_t now = clock_now_seconds();
    if (gw->dns_busy || (gw->last_lookup != 0 && age(now, gw->last_lookup) < LOOKUP_INTERVAL_S))
        return;
    gw->last_lookup = now;
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = os_has_ipv6() ? AF_UNSPEC : AF_INET;
    gw->lookup_start = clock_now_nanos();
    gw->dns_req.data = gw;
    if (addrinfo* cached = dns_cache_lookup(gw->host.c_str())) {
        gw->from_cache = 1;
        gw->dns_busy = 1;
        gateway_dns_lookup_done(&gw->dns_req, 0, cached);
        return;
    }
    gw->from_cache = 0;
    struct loop* lp = deployment_loop(gw->site->deployment);
    int rc = seams != nullptr && seams->resolve != nullptr
                 ? seams->resolve(lp->uv, &gw->dns_req, gateway_dns_lookup_done, gw->host.c_str(),
                                  &hints)
                 : uv_getaddrinfo(lp->uv, &gw->dns_req, gateway_dns_lookup_done, gw->host.c_str(),
                                  nullptr, &hints);
    if (rc != 0) {
        log_logf(LOG_LEVEL_WARN, "Failed to start DNS lookup for '%s': %s", gw->host.c_str(),
                 util_error_text(rc));
        return;
    }
    gw->dns_busy = 1;
}

void gateway_dns_lookup_done(uv_getaddrinfo_t* req, int status, addrinfo* result) noexcept {
    lookup_complete(GATEWAY_LOOKUP, req, status, result, gateway_resolved);
}
