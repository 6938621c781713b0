// A deployment's excluded-routes state: its hosts (the host's own DNS servers, controllers and
// gateways) with their addresses, its excluded networks, and the explicit routes it holds. The
// routes themselves are kept service-wide (host-explicit-routes.h), so that states share them.
#include "host-excluded.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "clock.h"
#include "deploy-text.h"
#include "dns-cache.h"
#include "host-explicit-routes.h"
#include "host-firewall.h"
#include "host-outcomes.h"
#include "ip.h"
#include "log.h"
#include "lookup.h"
#include "native.h"
#include "net-text.h"
#include "os-ipv6.h"
#include "os-route.h"
#include "records.h"
#include "util.h"

namespace {

// Hosts still without addresses are looked up again this often until the state is ready.
constexpr uint64_t RETRY_AFTER_S = 10;
// A look-up running this long no longer holds the state back.
constexpr uint64_t SETTLE_AFTER_S = 3;

excl_routes_resolve_fn resolver = nullptr;

} // namespace

struct excl_host {
    std::string name;
    std::vector<sockaddr_storage> addresses;
    uint8_t destroy_pending; // the state is gone: the look-up's completion releases the host
    uint8_t applied;         // taken up by an apply (also while a look-up runs)
    uint8_t busy;            // a name look-up runs
    uint8_t local_dns;       // one of the host's own DNS servers
    uint8_t cached;          // the last look-up was answered by the name cache
    uint8_t failed;          // the last look-up ended with an error
    uint64_t start;          // when the last look-up began
    uv_getaddrinfo_t request;
    excl_routes* owner;
};

// One explicit route the state holds: what it covers, and its key in the service's routes.
struct held_route {
    os_route route;
    std::string key;
};

struct excl_routes {
    std::vector<excl_host*> hosts;  // the host's DNS servers first, then the named hosts
    std::vector<route_key> routes;  // the excluded networks, host bits clear
    std::vector<std::string> names; // the controller and gateway names the state was made from
    struct loop* loop;
    struct deployment* deployment;
    std::vector<held_route> added;
    uint64_t last_lookup;
    uint8_t ready;
    uint8_t applied;
    // The host's DNS servers are asked for on the worker pool (get_dns may hang): the state is
    // not ready before the answer, which gives it its local DNS hosts.
    uint8_t dns_pending;
    // The state this one replaced, with the routes it holds: it goes once this one's routes are
    // in place, so that a route both need never leaves the host in between.
    excl_routes* previous;
};

namespace {

unsigned full_width(int family) {
    return family == AF_INET ? 32 : 128;
}

const uint8_t* address_bytes(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET)
        return reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr);
    return reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr);
}

bool is_zero(const uint8_t* bytes, size_t n) {
    return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

// The gateway's text, or empty for a route straight to its interface.
std::string gateway_text(const os_route& r) {
    return is_zero(r.gateway, sizeof r.gateway) ? std::string() : ip_text(r.family, r.gateway);
}

bool prefix_contains(const uint8_t* net, unsigned prefix, const uint8_t* addr) {
    unsigned whole = prefix / 8;
    if (std::memcmp(net, addr, whole) != 0)
        return false;
    unsigned rest = prefix % 8;
    if (rest == 0)
        return true;
    auto mask = static_cast<uint8_t>(0xff << (8 - rest));
    return (net[whole] & mask) == (addr[whole] & mask);
}

// Targets that no route outside the tunnel may carry.
bool is_unroutable(int family, const uint8_t* a) {
    if (family == AF_INET6)
        return ip_v6_is_special(a);
    return family != AF_INET || ip_v4_is_special(a);
}

// The host's routing table as the explicit routes see it.
std::vector<os_route> update_os_routes(struct loop* lp) {
    return os_routes_list(lp);
}

void log_os_routes(const std::vector<os_route>& list) {
    for (const os_route& r : list) {
        std::string gw = gateway_text(r);
        log_logf(LOG_LEVEL_INFO, "%s: %s/%u --> %s (%u)", r.ifname,
                 ip_text(r.family, r.dest).c_str(), static_cast<unsigned>(r.prefix),
                 gw.empty() ? "interface" : gw.c_str(), r.metric);
    }
}

sockaddr_storage literal_address(const char* text) {
    sockaddr_storage ss{};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, text, &sin->sin_addr) == 1)
        sin->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &sin6->sin6_addr) == 1)
        sin6->sin6_family = AF_INET6;
    return ss;
}

// Appends an address the host does not have yet (without its port); false for a duplicate and
// for another family.
bool add_address(excl_host* h, const sockaddr* sa, size_t len) {
    if (sa == nullptr)
        return false;
    sockaddr_storage ss{};
    if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
        auto* out = reinterpret_cast<sockaddr_in*>(&ss);
        out->sin_family = AF_INET;
        out->sin_addr = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
        auto* out = reinterpret_cast<sockaddr_in6*>(&ss);
        out->sin6_family = AF_INET6;
        out->sin6_addr = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    } else {
        return false;
    }
    size_t n = ss.ss_family == AF_INET ? 4 : 16;
    for (const sockaddr_storage& have : h->addresses)
        if (have.ss_family == ss.ss_family &&
            std::memcmp(address_bytes(have), address_bytes(ss), n) == 0)
            return false;
    h->addresses.push_back(ss);
    return true;
}

void free_host(excl_host* h) {
    util_secure_free(h);
}

constexpr lookup_fields<excl_host> HOST_LOOKUP{
    &excl_host::name, &excl_host::busy, &excl_host::cached, &excl_host::destroy_pending, free_host};

void excl_host_lookup_done(uv_getaddrinfo_t* req, int status, addrinfo* result) noexcept;

void start_lookup(excl_routes* excl, excl_host* h) {
    log_logf(LOG_LEVEL_INFO, "Resolving excluded host: %s", h->name.c_str());
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = os_has_ipv6() ? AF_UNSPEC : AF_INET;
    h->failed = 0;
    h->applied = 1;
    h->request.data = h;
    uint64_t now = clock_now_seconds();
    if (addrinfo* cached = dns_cache_lookup(h->name.c_str())) {
        h->cached = 1;
        h->busy = 1;
        h->start = excl->last_lookup = now;
        excl_host_lookup_done(&h->request, 0, cached);
        return;
    }
    h->cached = 0;
    struct loop* lp = excl->loop;
    int rc = resolver != nullptr
                 ? resolver(lp->uv, &h->request, excl_host_lookup_done, h->name.c_str(), &hints)
                 : uv_getaddrinfo(lp->uv, &h->request, excl_host_lookup_done, h->name.c_str(),
                                  nullptr, &hints);
    if (rc != 0) {
        // The client hears of it as the site decides.
        lp->outcomes->lookup_not_started(excl->deployment, h->name.c_str());
        return;
    }
    h->busy = 1;
    h->start = excl->last_lookup = now;
}

// What a finished look-up gives the host.
void host_resolved(excl_host* h, int status, const addrinfo* result) {
    // The gateway's own look-up may have given the addresses meanwhile.
    if (!h->addresses.empty())
        return;
    if (status != 0) {
        h->failed = 1;
        log_logf(LOG_LEVEL_WARN, "Failed to resolve excluded host: %s (%d/%x) %s", h->name.c_str(),
                 status, static_cast<unsigned>(status), util_error_text(status));
        return;
    }
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (!add_address(h, ai->ai_addr, ai->ai_addrlen))
            continue;
        log_logf(LOG_LEVEL_INFO, "Resolved excluded host: %s / %s", h->name.c_str(),
                 ip_sockaddr_text(h->addresses.back()).c_str());
        h->applied = 0;
    }
    excl_routes* excl = h->owner;
    if (!h->applied && excl->ready)
        excl->applied = 0;
}

void excl_host_lookup_done(uv_getaddrinfo_t* req, int status, addrinfo* result) noexcept {
    lookup_complete(HOST_LOOKUP, req, status, result, host_resolved);
}

bool holds(const excl_routes* excl, const std::string& key) {
    return std::any_of(excl->added.begin(), excl->added.end(),
                       [&](const held_route& r) { return r.key == key; });
}

// Takes the route for a target through R (the host's route for it) into the state's holding.
void take_route(excl_routes* excl, int family, const uint8_t* target, unsigned prefix,
                const os_route& via) {
    explicit_route r{
        ip_text(family, target), static_cast<uint8_t>(prefix), gateway_text(via), via.ifname, {}};
    std::string key = explicit_route_key(r.address, r.prefix);
    if (explicit_route_add(excl->loop, excl, excl->deployment->conn, r) == explicit_add::failed) {
        log_logf(LOG_LEVEL_WARN, "Failed to add explicit route: %s", key.c_str());
        return;
    }
    held_route held{via, std::move(key)};
    std::memset(held.route.dest, 0, sizeof held.route.dest);
    std::memcpy(held.route.dest, target, family == AF_INET ? 4 : 16);
    held.route.prefix = static_cast<uint8_t>(prefix);
    excl->added.push_back(std::move(held));
}

void release_held(excl_routes* excl) {
    for (const held_route& r : excl->added)
        explicit_route_release(excl->loop, excl, excl->deployment->conn, r.key);
    excl->added.clear();
}

// Gives up the routes of the state and of the states it replaced, and releases them all; the
// caller saves the copy.
// Frees a host, or, while its look-up runs, leaves it to the completion (a look-up no worker has
// taken up yet ends at once).
void release_host(excl_host* h) {
    if (!h->busy) {
        free_host(h);
        return;
    }
    h->destroy_pending = 1;
    h->owner = nullptr;
    (void)uv_cancel(reinterpret_cast<uv_req_t*>(&h->request));
}

void destroy_state(excl_routes* excl) {
    release_held(excl);
    if (excl_routes* prev = std::exchange(excl->previous, nullptr))
        destroy_state(prev);
    for (excl_host* h : excl->hosts)
        release_host(h);
    excl->hosts.clear();
    util_secure_free(excl);
}

// A state that a new one replaces: kept while it holds routes, so that they stay until the new
// state's own are in place; otherwise released now.
excl_routes* retire(excl_routes* old) {
    if (old == nullptr || !old->added.empty())
        return old;
    excl_routes* keep = std::exchange(old->previous, nullptr);
    destroy_state(old);
    return keep;
}

// Host names of the deployment in order without repeats: controllers, then gateways.
std::vector<std::string> host_names(const deployment* dep) {
    std::vector<std::string> names;
    auto add = [&](const char* host) {
        if (!ip_is_localhost_form(host) &&
            std::find(names.begin(), names.end(), host) == names.end())
            names.emplace_back(host);
    };
    for (const std::string& controller : dep->controllers) {
        std::optional<controller_host> ch = deployment_controller_host_of(controller);
        if (!ch)
            continue;
        const char* host = ch->host.c_str();
        add(host);
    }
    for (const site* s : dep->sites)
        for (const gateway* gw : s->gateways)
            add(gw->host.c_str());
    return names;
}

// The sites' excluded networks in site order, each once. The deploy request checked every text,
// so none should fail to read as a route; one that does is passed over and named in `rejected`.
struct excluded_networks {
    std::vector<route_key> keys;
    std::vector<std::string> rejected;
};

excluded_networks excluded_networks_of(const deployment* dep) {
    excluded_networks nets;
    std::set<route_key> seen;
    for (const site* s : dep->sites)
        for (const std::string& text : s->excluded_routes) {
            route_key key{};
            if (!route_key_parse(text, &key)) {
                nets.rejected.push_back(text);
                continue;
            }
            // The back end takes networks only without host bits.
            for (unsigned bit = key.prefix; bit < full_width(key.family()); ++bit)
                key.addr[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
            if (seen.insert(key).second)
                nets.keys.push_back(key);
        }
    return nets;
}

void warn_rejected(const std::vector<std::string>& rejected) {
    for (const std::string& text : rejected)
        log_logf(LOG_LEVEL_WARN, "excl_routes_apply: found route with bad cidr: %s", text.c_str());
}

// The host's routes as the explicit routes see them, read afresh and logged, without the
// service's own explicit routes, which are no way out. A family of the tunnel device with two
// default routes is warned of.
std::vector<os_route> routes_outside(const excl_routes* excl) {
    struct loop* lp = excl->loop;
    std::vector<os_route> list = update_os_routes(lp);
    log_os_routes(list);
    unsigned defaults4 = 0, defaults6 = 0;
    for (const os_route& r : list) {
        if (r.prefix != 0 || !is_zero(r.dest, sizeof r.dest))
            continue;
        (r.family == AF_INET ? defaults4 : defaults6)++;
    }
    if ((lp->has_ip4 && defaults4 >= 2) || (lp->has_ip6 && defaults6 >= 2))
        log_logf(LOG_LEVEL_WARN, "Duplicate default routes found, connections might not be stable "
                                 "- disable one of the network interfaces.");
    std::erase_if(list, [&](const os_route& r) {
        return explicit_route_held(lp, explicit_route_key(ip_text(r.family, r.dest), r.prefix));
    });
    return list;
}

// The explicit route of one address of a host, through the host's route for it; none where the
// tunnel device lacks that family or the host already routes the address by itself.
void take_host_route(excl_routes* excl, const std::vector<os_route>& list, const excl_host* h,
                     const sockaddr_storage& ss) {
    struct loop* lp = excl->loop;
    int family = ss.ss_family;
    unsigned width = full_width(family);
    const uint8_t* a = address_bytes(ss);
    std::string text = ip_text(family, a);
    os_route via{};
    if (!find_matching_route(list, family, a, width, lp->ifname, &via)) {
        log_logf(LOG_LEVEL_WARN, "No matching route found for: %s/%s", h->name.c_str(),
                 text.c_str());
        return;
    }
    if ((via.family == AF_INET && !lp->has_ip4) || (via.family == AF_INET6 && !lp->has_ip6))
        return;
    if (via.prefix == width) {
        log_logf(LOG_LEVEL_INFO, "No explicit route needed for: %s/%s", h->name.c_str(),
                 text.c_str());
        return;
    }
    std::string gw = gateway_text(via);
    log_logf(LOG_LEVEL_INFO, "Adding explicit route: %s/%s --> %s (%s)", h->name.c_str(),
             text.c_str(), gw.empty() ? "interface" : gw.c_str(), via.ifname);
    take_route(excl, family, a, width, via);
}

// First pass: every address of every host is wanted; those of hosts not taken up yet get their
// route.
void take_host_routes(excl_routes* excl, const std::vector<os_route>& list,
                      std::set<std::string>& wanted) {
    for (excl_host* h : excl->hosts) {
        bool first = !h->applied;
        h->applied = 1;
        for (const sockaddr_storage& ss : h->addresses) {
            std::string key = explicit_route_key(ip_text(ss.ss_family, address_bytes(ss)),
                                                 full_width(ss.ss_family));
            wanted.insert(key);
            if (first && !holds(excl, key))
                take_host_route(excl, list, h, ss);
        }
    }
}

// The explicit route of one excluded network, through the host's route for it. The families of
// the tunnel device play no part here.
void take_network_route(excl_routes* excl, const std::vector<os_route>& list,
                        const route_key& net) {
    struct loop* lp = excl->loop;
    std::string text = route_key_text(net);
    os_route via{};
    if (!find_matching_route(list, net.family(), net.addr, net.prefix, lp->ifname, &via)) {
        log_logf(LOG_LEVEL_WARN, "No matching route found for: %s", text.c_str());
        return;
    }
    // The host routes exactly this network already: adding would fail, and removing it later
    // would take the host's own route.
    if (via.prefix == net.prefix) {
        log_logf(LOG_LEVEL_INFO, "No excluded route needed for: %s", text.c_str());
        return;
    }
    std::string gw = gateway_text(via);
    log_logf(LOG_LEVEL_INFO, "Excluding route for: %s --> %s (%s)", text.c_str(),
             gw.empty() ? "interface" : gw.c_str(), via.ifname);
    take_route(excl, net.family(), net.addr, net.prefix, via);
}

// Second pass: every excluded network is wanted, and each the state does not hold yet is taken.
void take_network_routes(excl_routes* excl, const std::vector<os_route>& list,
                         std::set<std::string>& wanted) {
    for (const route_key& net : excl->routes) {
        std::string key = explicit_route_key(ip_text(net.family(), net.addr), net.prefix);
        wanted.insert(key);
        if (!holds(excl, key))
            take_network_route(excl, list, net);
    }
}

// Last pass, once the new routes are in place: what is no longer wanted goes, and the state this
// one replaced gives up what it held (a route both hold stays, held by this one).
void release_unwanted(excl_routes* excl, const std::set<std::string>& wanted) {
    for (auto it = excl->added.begin(); it != excl->added.end();) {
        if (wanted.count(it->key) != 0) {
            ++it;
            continue;
        }
        explicit_route_release(excl->loop, excl, excl->deployment->conn, it->key);
        it = excl->added.erase(it);
    }
    if (excl_routes* prev = std::exchange(excl->previous, nullptr))
        destroy_state(prev);
}

} // namespace

void deployment_check_excl_routes(deployment* dep) {
    std::vector<std::string> names = host_names(dep);
    if (names.empty())
        return;
    excluded_networks nets = excluded_networks_of(dep);
    if (!excl_routes_hosts_equal(dep->excl, names)) {
        log_logf(LOG_LEVEL_INFO, "deployment has new excluded hosts, updating");
        excl_routes* old = retire(dep->excl);
        dep->excl = excl_routes_create(dep, std::move(names), std::move(nets.keys));
        dep->excl->previous = old;
        warn_rejected(nets.rejected);
        (void)excl_routes_lookup_ready(dep->excl);
    } else if (!excl_routes_equal(dep->excl, nets.keys)) {
        log_logf(LOG_LEVEL_INFO, "deployment has new excluded routes, updating");
        excl_routes_update(dep->excl, std::move(nets.keys));
        warn_rejected(nets.rejected);
    }
}

excl_routes* excl_routes_create(deployment* dep, std::vector<std::string> names,
                                std::vector<route_key> networks) {
    struct loop* lp = deployment_loop(dep);
    log_os_routes(update_os_routes(lp));
    auto* excl = util_record_new<excl_routes>();
    excl->loop = lp;
    excl->deployment = dep;
    excl->routes = std::move(networks);
    excl->applied = 1;
    auto named = [&](const std::string& name) {
        return std::any_of(excl->hosts.begin(), excl->hosts.end(),
                           [&](const excl_host* h) { return h->name == name; });
    };
    auto add_host = [&](const std::string& name, bool local_dns) {
        auto* h = util_record_new<excl_host>();
        h->name = name;
        h->local_dns = local_dns ? 1 : 0;
        h->owner = excl;
        excl->hosts.push_back(h);
    };
    if (!deployment_has_default_dns(dep)) {
        // Where get_dns may hang, the servers the last query found, or the answer of one on the
        // worker pool (excl_routes_update_dns then adds them), not a run on the loop thread.
        std::vector<std::string> servers;
        const std::vector<std::string>* known = firewall_set_known_host_dns(lp);
        if (!lp->api->runs_helpers)
            servers = lp->api->get_dns_servers(lp->ifname);
        else if (known != nullptr)
            servers = *known;
        else if (firewall_set_watch_dns(lp))
            excl->dns_pending = 1;
        else
            servers = lp->api->get_dns_servers(lp->ifname);
        for (const std::string& server : servers)
            if (!ip_is_localhost_form(server) && !named(server))
                add_host(server, true);
    }
    // A controller that is also one of the host's DNS servers stays the one local DNS host;
    // the names the state was made from are kept apart for the comparison of later checks.
    for (const std::string& name : names)
        if (!named(name))
            add_host(name, false);
    excl->names = std::move(names);
    for (excl_host* h : excl->hosts) {
        if (!ip_is_literal(h->name.c_str())) {
            start_lookup(excl, h);
            continue;
        }
        sockaddr_storage ss = literal_address(h->name.c_str());
        h->addresses.push_back(ss);
        std::string text = ip_sockaddr_text(ss);
        bool differs = text != h->name;
        log_logf(LOG_LEVEL_INFO, "Excluded host: %s%s%s (%s)", h->name.c_str(),
                 differs ? " / " : "", differs ? text.c_str() : "",
                 h->local_dns ? "Local DNS" : "Appliance");
    }
    return excl;
}

void excl_routes_destroy(excl_routes* excl) {
    if (excl == nullptr)
        return;
    struct loop* lp = excl->loop;
    destroy_state(excl);
    explicit_routes_save(lp);
}

bool excl_routes_lookup_ready(excl_routes* excl) {
    if (excl == nullptr || excl->ready)
        return true;
    if (excl->dns_pending)
        return false;
    uint64_t now = clock_now_seconds();
    for (excl_host* h : excl->hosts) {
        if (!h->addresses.empty() && !h->busy)
            continue;
        if (h->addresses.empty() && now - excl->last_lookup >= RETRY_AFTER_S) {
            for (excl_host* other : excl->hosts)
                if (other->addresses.empty() && !other->busy)
                    start_lookup(excl, other);
            // A name cache answer settles the host at once.
            if (!h->addresses.empty() && !h->busy)
                continue;
        }
        if (!h->failed && now - h->start < SETTLE_AFTER_S)
            return false;
    }
    excl->ready = 1;
    excl->applied = 0;
    return true;
}

void excl_routes_apply(excl_routes* excl) {
    if (excl == nullptr || excl->applied)
        return;
    struct loop* lp = excl->loop;
    if (lp->ifname[0] == '\0') {
        log_logf(LOG_LEVEL_DEBUG, "No TUN device set up, cannot apply explicit routes");
        return;
    }
    excl->applied = 1;
    std::vector<os_route> list = routes_outside(excl);
    // Everything the state wants to hold now; what it holds beyond this goes at the end.
    std::set<std::string> wanted;
    take_host_routes(excl, list, wanted);
    take_network_routes(excl, list, wanted);
    release_unwanted(excl, wanted);
    explicit_routes_save(lp);
}

void excl_routes_update(excl_routes* excl, std::vector<route_key> networks) {
    if (excl == nullptr)
        return;
    // Due at once when ready; otherwise readiness clears it.
    excl->applied = excl->ready ? 0 : 1;
    for (excl_host* h : excl->hosts)
        h->applied = 0;
    excl->routes = std::move(networks);
}

void excl_routes_update_host(excl_routes* excl, const char* host,
                             const std::vector<sockaddr_storage>& addrs) {
    if (excl == nullptr || host == nullptr)
        return;
    auto it = std::find_if(excl->hosts.begin(), excl->hosts.end(),
                           [&](const excl_host* h) { return h->name == host; });
    if (it == excl->hosts.end() || !(*it)->addresses.empty())
        return;
    excl_host* h = *it;
    for (const sockaddr_storage& ss : addrs) {
        if (!add_address(h, reinterpret_cast<const sockaddr*>(&ss), sizeof ss))
            continue;
        log_logf(LOG_LEVEL_INFO, "Updated excluded host: %s / %s", host,
                 ip_sockaddr_text(h->addresses.back()).c_str());
    }
    h->applied = 0;
    if (excl->ready) {
        excl->applied = 0;
        excl_routes_apply(excl);
    }
}

bool excl_routes_update_dns(excl_routes* excl, const std::vector<std::string>& servers) {
    if (excl == nullptr)
        return false;
    std::vector<std::string> wanted;
    for (const std::string& server : servers)
        if (!ip_is_localhost_form(server) &&
            std::find(wanted.begin(), wanted.end(), server) == wanted.end())
            wanted.push_back(server);
    std::vector<std::string> had;
    for (const excl_host* h : excl->hosts)
        if (h->local_dns)
            had.push_back(h->name);
    if (had == wanted)
        return false;
    // A state that waited for the servers takes its first ones: nothing changed for it.
    if (!excl->dns_pending)
        log_logf(LOG_LEVEL_INFO, "The host's DNS servers changed, updating excluded hosts");
    auto in = [](const std::vector<std::string>& list, const std::string& name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    // The servers first, in the host's order, then the named hosts as they were. A host that
    // stays keeps its routes; a server that is also a controller or gateway stays as that.
    std::vector<excl_host*> hosts;
    for (const std::string& name : wanted) {
        auto it = std::find_if(excl->hosts.begin(), excl->hosts.end(),
                               [&](const excl_host* h) { return h->name == name; });
        if (it != excl->hosts.end()) {
            (*it)->local_dns = 1;
            hosts.push_back(*it);
            continue;
        }
        auto* h = util_record_new<excl_host>();
        h->name = name;
        h->local_dns = 1;
        h->owner = excl;
        hosts.push_back(h);
        if (!ip_is_literal(name.c_str())) {
            start_lookup(excl, h);
            continue;
        }
        h->addresses.push_back(literal_address(name.c_str()));
        log_logf(LOG_LEVEL_INFO, "Excluded host: %s (Local DNS)", name.c_str());
    }
    for (excl_host* h : excl->hosts) {
        if (in(wanted, h->name))
            continue;
        if (in(excl->names, h->name)) {
            h->local_dns = 0;
            hosts.push_back(h);
            continue;
        }
        // Its routes go with the next apply, which no longer wants them.
        release_host(h);
    }
    excl->hosts = std::move(hosts);
    // Due at once when ready; otherwise readiness clears it.
    if (excl->ready)
        excl->applied = 0;
    return true;
}

void excl_routes_dns_answered(excl_routes* excl) {
    if (excl != nullptr)
        excl->dns_pending = 0;
}

void excl_routes_restore(excl_routes* excl) {
    if (excl == nullptr)
        return;
    release_held(excl);
    explicit_routes_save(excl->loop);
}

void excl_routes_clean(struct loop* lp) {
    std::string text;
    if (!explicit_routes_read_saved(lp, &text))
        return;
    log_logf(LOG_LEVEL_INFO, "Removing saved excluded routes");
    // At start the back end's own reset has already taken the service's routes off the host:
    // deleting them again would only fail once for each. A listing that did not complete, or
    // an empty one, tells nothing, so then every saved route is deleted.
    std::optional<std::vector<os_route>> listed4 = lp->api->get_os_routes(AF_INET);
    std::optional<std::vector<os_route>> listed6 = lp->api->get_os_routes(AF_INET6);
    std::vector<os_route> listed;
    if (listed4 && listed6) {
        listed = std::move(*listed4);
        listed.insert(listed.end(), listed6->begin(), listed6->end());
    }
    auto still_listed = [&](const saved_route& r) {
        if (listed.empty())
            return true;
        uint8_t addr[16] = {};
        int family = r.address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
        if (inet_pton(family, r.address.c_str(), addr) != 1)
            return true;
        size_t width = family == AF_INET6 ? 16 : 4;
        return std::any_of(listed.begin(), listed.end(), [&](const os_route& o) {
            return o.family == family && o.prefix == r.prefix &&
                   std::memcmp(o.dest, addr, width) == 0;
        });
    };
    for (const saved_route& r : explicit_routes_parse_saved(text)) {
        // A route a live state still holds stays; the copy is rewritten with it below.
        if (explicit_route_held(lp, explicit_route_key(r.address, r.prefix)) || !still_listed(r))
            continue;
        // A line of the copy may name a route that is no longer ours (the host's own, in a copy
        // tampered with): a refusal leaves nothing owed, and the copy goes.
        (void)lp->api->modify_route_gw(nullptr, r.address.c_str(), r.prefix, nullptr,
                                       r.ifname.empty() ? nullptr : r.ifname.c_str(), false);
    }
    explicit_routes_save(lp);
}

bool excl_routes_exists(const excl_routes* excl, const std::string& key) {
    int family = key.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    os_route want{};
    if (!os_route_parse(family, key.c_str(), &want)) {
        log_logf(LOG_LEVEL_WARN, "Failed to parse excluded route: %s", key.c_str());
        return false;
    }
    size_t n = family == AF_INET ? 4 : 16;
    for (; excl != nullptr; excl = excl->previous)
        for (const held_route& r : excl->added)
            if (r.route.family == family && r.route.prefix == want.prefix &&
                std::memcmp(r.route.dest, want.dest, n) == 0)
                return true;
    return false;
}

bool excl_routes_hosts_equal(const excl_routes* excl, const std::vector<std::string>& names) {
    return excl != nullptr && excl->names == names;
}

bool excl_routes_equal(const excl_routes* excl, const std::vector<route_key>& networks) {
    return excl != nullptr && excl->routes == networks;
}

std::vector<std::string> excl_routes_get_dns_ips(const excl_routes* excl) {
    std::vector<std::string> texts;
    if (excl == nullptr)
        return texts;
    for (const excl_host* h : excl->hosts)
        if (h->local_dns)
            for (const sockaddr_storage& ss : h->addresses)
                texts.push_back(ip_sockaddr_text(ss));
    return texts;
}

std::vector<std::string> excl_routes_get_host_ips(const excl_routes* excl, const char* name) {
    std::vector<std::string> texts;
    if (excl == nullptr || name == nullptr)
        return texts;
    for (const excl_host* h : excl->hosts) {
        if (h->name != name)
            continue;
        for (const sockaddr_storage& ss : h->addresses)
            texts.push_back(ip_sockaddr_text(ss));
        break;
    }
    return texts;
}

bool excl_routes_have_ipv6_host(const excl_routes* excl) {
    if (excl == nullptr)
        return false;
    for (const excl_host* h : excl->hosts)
        for (const sockaddr_storage& ss : h->addresses)
            if (ss.ss_family == AF_INET6)
                return true;
    return false;
}

bool find_matching_route(const std::vector<os_route>& routes, int family, const uint8_t* address,
                         unsigned prefix, const char* ifname, os_route* found) {
    if (is_unroutable(family, address))
        return false;
    const os_route* best = nullptr;
    for (const os_route& r : routes) {
        if (r.family != family || std::strcmp(r.ifname, ifname) == 0 || r.prefix > prefix ||
            !prefix_contains(r.dest, r.prefix, address))
            continue;
        if (best == nullptr || r.prefix > best->prefix ||
            (r.prefix == best->prefix && r.metric < best->metric))
            best = &r;
    }
    if (best == nullptr)
        return false;
    *found = *best;
    return true;
}

void excl_routes_set_resolver(excl_routes_resolve_fn resolve) {
    resolver = resolve;
}
