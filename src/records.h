// The service record and the records it owns: control connections, deployments, sites and
// gateways, with the small look-ups every module makes on them. Everything here is touched on
// the event-loop thread only, except the single-byte request flags of the service record, which
// other threads set before waking the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <uv.h>

#include "defs.h"
#include "deploy-text.h"
#include "device-offload.h"
#include "firewall.h"
#include "json-stream.h"
#include "native.h"
#include "ossl.h"
#include "route-key.h"
#include "util.h"

struct native_api;
struct vpn;
struct firewall_rule;
struct route_entry;
struct excl_routes;
struct dns_rewrite;
struct RoutingTable;
struct RoutingMinimizer;

// Owns a route entry (host-routes.h: route_free).
struct route_entry_deleter {
    void operator()(route_entry* entry) const noexcept;
};
using route_entry_ptr = std::unique_ptr<route_entry, route_entry_deleter>;

// A set of route texts in canonical form.
using route_set = std::set<std::string>;

// One route of a deployment, shared by the sites that hold it, and the one host route through the
// device that stands for it. The deployment keeps them in a set by key; every field but the key
// changes in place. 32 bytes: a ROUTES message of the largest size keeps 100,000 of them.
struct shared_route {
    route_key key;
    mutable uint8_t applied; // taken up by a batch since it was last (re)added
    mutable uint8_t on_host; // this deployment holds the host route (the service asks its holders)
    mutable uint32_t label;  // its creator's site id: an index into deployment.route_labels
    // The routing id of one site that holds it (0: none); any others are in
    // deployment.route_holders.
    mutable uint32_t holder;
    // The sites that hold it. 0 only while its host route waits for the next batch's deletion.
    mutable uint32_t refcount;
};
struct shared_route_hash {
    using is_transparent = void;
    size_t operator()(const route_key& k) const noexcept { return route_key_hash{}(k); }
    size_t operator()(const shared_route& r) const noexcept { return route_key_hash{}(r.key); }
};
struct shared_route_eq {
    using is_transparent = void;
    static const route_key& key(const route_key& k) { return k; }
    static const route_key& key(const shared_route& r) { return r.key; }
    template <class A, class B> bool operator()(const A& a, const B& b) const noexcept {
        return key(a) == key(b);
    }
};
using shared_routes = std::unordered_set<shared_route, shared_route_hash, shared_route_eq>;

// A host route through the device as the service counts it: by client in multi-user mode (where
// the back end counts the clients), else by route alone (a null client).
struct host_route_id {
    const control_conn* conn;
    route_key key;
    bool operator==(const host_route_id&) const = default;
};
struct host_route_id_hash {
    size_t operator()(const host_route_id& id) const noexcept {
        return route_key_hash{}(id.key) ^ std::hash<const void*>{}(id.conn);
    }
};

// One stored IP_STATES message: its head word (the first four data bytes) and the message as it
// came (header, compression byte and data, still compressed if it was). Empty while msg is.
struct ip_state_slot {
    uint32_t head;
    std::vector<uint8_t> msg;
};

// The gateway state stored for one site on its client's connection, handed back to the site's
// next tunnel at its first RULES_IN_PLACE. Released only with secure_free, whose destructor call
// wipes both copies.
struct ip_state {
    std::string site_id;
    ip_state_slot slot1;
    ip_state_slot slot2;
    ~ip_state();
};

struct control_conn {
    uint32_t client_ip4; // network order; the client's tunnel address in multi-user mode
    uint8_t client_ip6[16];
    struct loop* loop;
    uv_stream_t* stream; // owned; a uv_pipe_t or uv_tcp_t like the listener
    uint8_t hello;
    uint8_t background;
    uint8_t paused;
    uint64_t last_activity; // monotonic seconds
    uint8_t awaiting_hello;
    std::string last_status; // empty: none sent yet
    std::map<std::string, ip_state*> states;
    wiped_string in_buf;  // received bytes not yet taken as JSON values
    json_scanner scanner; // where the values in in_buf end, kept between reads
    wiped_string out_buf; // framed messages waiting to be written
    wiped_string wr_buf;  // the bytes of the write in flight
    // Bytes of gateway messages (forwarded messages, statistics, progress events) in out_buf
    // and in wr_buf: their own bound keeps them from delaying the client's replies.
    size_t gateway_queued;
    size_t gateway_writing;
    uint8_t writing;
    uint8_t discarding; // dropping the rest of a malformed line
    uv_write_t wr_req;
    std::unique_ptr<char[]> read_buf; // lent to the event library for reads; only grows
    size_t read_cap;
};

struct gateway_address {
    sockaddr_storage addr;
    uint16_t tcp_timeout_s;
};

struct gateway {
    std::string id;
    std::string host;
    uint16_t port;
    uint8_t protocol; // GATEWAY_PROTO_ bits
    uint32_t weight;
    uint32_t group;
    struct site* site;
    uint32_t apps_total;
    uint32_t apps_unhealthy;
    uint64_t apphealth_time;
    sockaddr_storage addr;
    uv_getaddrinfo_t dns_req;
    std::list<gateway_address> queue;
    uint8_t dns_busy;
    uint8_t free_pending;
    uint8_t from_cache;
    uint64_t last_lookup;
    uint64_t last_tried;
    uint64_t lookup_start;
    uint64_t lookup_end;
};

enum : uint8_t {
    GATEWAY_PROTO_TLS = 1,
    GATEWAY_PROTO_DTLS = 2,
};

struct site {
    std::string id;
    std::string ip4;                       // empty: none
    std::string ip6;                       // empty: none
    std::vector<struct gateway*> gateways; // owned, request order
    route_set routes;
    route_set excluded_routes;
    route_key_list dynamic_routes; // the last ROUTES message's, sorted
    // Keys of the site's sets not yet taken into the deployment: a large set is taken in
    // batches, the configured set (1) from intake_from on before the dynamic one (2) from
    // intake_at on; 0: none.
    uint8_t intake;
    std::string intake_from;
    size_t intake_at;
    uint8_t entitlement_based_routing;
    std::string spa_mode; // empty: no SPA
    std::string spa_name;
    std::string spa_key; // secret: wiped when the site is freed
    uint8_t grouped;
    uint32_t routing_id;
    uint8_t status;
    uint8_t code;
    std::string reason;      // empty: none
    struct gateway* gateway; // current gateway, not owned
    struct vpn* vpn;         // current tunnel, not owned
    site* parent;
    site* master;
    std::string master_gw_id;
    std::string login_msg; // secret (carries tokens): wiped when the site is freed
    uint8_t login_sent;
    uint8_t master_elected_sent;
    std::list<std::string> recent_ids;
    struct deployment* deployment;
};

struct deployment {
    std::string id;
    control_conn* conn;
    struct loop* loop;
    x509_ptr ca_cert;
    x509_ptr client_cert;
    pkey_ptr client_key;
    std::vector<site*> sites; // owned, request order
    std::unordered_map<uint32_t, site*> sites_by_id;
    std::vector<std::string> dns_servers;
    std::vector<std::string> dns_domains;
    std::vector<std::string> controllers;
    struct dns_rewrite* dns_rewrite;
    std::vector<firewall_rule*> fw_rules; // owned, priority order
    uint8_t verify_firewall;
    uint8_t verify_routes;
    uint8_t block_local_dns;
    RoutingTable* route_table;
    shared_routes routes;
    // The holders of shared routes beyond each route's own holder (routes that sites share).
    std::set<std::pair<route_key, uint32_t>> route_holders;
    // The site ids that shared routes name as their creators; only grows.
    std::vector<std::shared_ptr<const std::string>> route_labels;
    std::vector<route_key> minimized; // keys, so a released entry is never named
    uint8_t routes_pending;
    uint8_t routes_dirty;     // changed since the last minimisation; batches do not clear it
    uint32_t routes_modified; // host routes changed by the batches of the current run
    // Released routes whose host routes the next batch deletes (each a shared route with a count
    // of 0 until then; one taken up again meanwhile is passed over).
    std::vector<route_key> pending_deletes;
    uv_idle_t* apply_idle;
    // The minimisation under way, stepped by the batches (null when none runs): routes changed
    // since its start are minimised again after it.
    RoutingMinimizer* minimizer;
    uint8_t apply_yield; // the next iteration of the continuation runs no batch
    uint8_t freeing;     // deployment_free runs: nothing is scheduled any more
    uint8_t fw_applied;
    // This deployment's part of the firewall set in force: its allowances as applied (its own
    // rules are fw_rules) and its flag word.
    uint8_t fw_in_set;
    firewall_rule_list fw_allowances;
    uint32_t fw_flags;
    // An update may have changed the hosts or sites behind the deployment's allowances in force.
    uint8_t fw_stale;
    uint8_t routes_failed;
    // Keys of shared entries created or dropped while the route check runs: that check does not
    // judge them.
    std::set<route_key> routes_changed;
    uint8_t fw_failed;
    char verify_msg[256];
    uint64_t verify_time;     // monotonic seconds: base of the next verification pass
    uint64_t verify_deadline; // route changes never move verify_time past this
    struct verify_job* fw_verify_work;
    struct verify_job* routes_verify_work;
    excl_routes* excl;
};
// The loop a deployment lives on: its client's, or its own once the client has gone.
inline struct loop* deployment_loop(const deployment* dep) {
    return dep->conn != nullptr ? dep->conn->loop : dep->loop;
}
// True when some search-domain entry of the deployment names the default DNS server
// ("dns.server.<address>.default").
[[nodiscard]] inline bool deployment_has_default_dns(const deployment* dep) {
    for (const std::string& d : dep->dns_domains)
        if (d.starts_with(DNS_SERVER_PREFIX) && d.ends_with(".default"))
            return true;
    return false;
}

// An explicit route outside the tunnel that the service added for excluded hosts and networks,
// as it was handed to the back end, with the excluded-routes states that hold it.
struct explicit_route {
    std::string address; // destination address text, host bits zero
    uint8_t prefix;
    std::string gateway; // empty: straight to the interface
    std::string ifname;
    std::vector<const void*> holders;
};

// The single service record.
struct loop {
    uint32_t flags;
    uv_loop_t* uv;
    uint8_t tun_buf[16384];
    uint8_t device_open;
    int tun_fd;
    uint32_t tun_mtu; // the device's MTU when it was opened
    // The offloads the device took (TUN_F_* bits; 0: a plain device, every packet read and
    // written as it is). With offloads, a read's bytes beyond tun_buf go to tun_spill (a
    // super-packet, which is cut into packets at the end of the batch in tun_buf), and packets
    // toward the device are merged in tun_merge until the next prepare step writes them.
    uint32_t tun_offloads;
    std::unique_ptr<uint8_t[]> tun_spill;
    std::unique_ptr<offload_merge> tun_merge;
    uv_poll_t* tun_poll; // owned while the device is open
    const native_api* api;
    uv_async_t async;
    uv_prepare_t prepare;
    uv_timer_t timer;
    uv_stream_t* listener; // owned; a uv_pipe_t or uv_tcp_t
    char socket_path[256];
    std::list<control_conn*> clients;
    size_t control_input_bytes; // unparsed input of all clients together
    char ifname[16];
    uint8_t has_ip4;
    uint8_t has_ip6;
    uint32_t ip4;
    uint8_t ip6[16];
    uint32_t device_flags;
    // Tunnels whose TCP output is past its high mark: while any is, the device is not read,
    // whatever else would start the reading (loop_device_pause, loop_device_resume).
    uint32_t tun_paused_count;
    uint64_t last_tun_activity;
    uint8_t skip_ticks;
    std::list<struct vpn*> vpns; // new tunnels at the head
    std::list<deployment*> deployments;
    std::atomic<uint64_t> suspend_time;
    std::atomic<uint8_t> suspend_requested;
    std::atomic<uint8_t> resume_requested;
    uint8_t suspended;
    std::atomic<uint8_t> stop_requested;
    uint8_t dns_applied;
    // What the service put on the host through the tunnel device is known service-wide from its
    // holders, which host-routes.h asks: each deployment marks the shared routes it holds there,
    // and the DNS settings in force (dns_owner's) hold the host routes of their servers
    // (dns_routes, owned). Host routes whose last holder was released with its deployment, with
    // their labels, wait here: deleted in batches by route_deletions_idle, or gone with the
    // device.
    std::unordered_map<host_route_id, std::shared_ptr<const std::string>, host_route_id_hash>
        route_deletions;
    uv_idle_t* route_deletions_idle;
    deployment* dns_owner;
    // After a failed set_dns or reset_dns: the next attempt is not due before dns_retry_at
    // (monotonic seconds), and the wait doubles with each failure up to a bound.
    uint64_t dns_retry_at;
    uint32_t dns_retry_s;
    std::vector<route_entry*> dns_routes;
    // A reset of released settings failed: they may still be in force, so the host routes of
    // their servers (the first dns_routes_left entries of dns_routes) stay until a reset, or a
    // later owner's set_dns, has replaced them.
    uint8_t dns_reset_pending;
    size_t dns_routes_left;
    // The firewall set in force, as the last application handed it to apply_firewall.
    uint8_t fw_set_applied;
    firewall_rule_list fw_set;
    uint32_t fw_set_flags;
    // Explicit routes outside the tunnel, service-wide by client (null unless in multi-user mode,
    // where the back end counts the clients) and "address/prefix": one deployment's release
    // never removes what another still holds.
    std::map<std::pair<control_conn*, std::string>, explicit_route> explicit_routes;
    // The last complete route listing of each family (IPv4, IPv6), without unroutable routes and
    // without the tunnel device's routes: it stands in for a listing that failed or was cut
    // short, and is forgotten with the device.
    std::vector<os_route> os_routes_last[2];
    std::atomic<uint8_t> network_changed;
    uint8_t change_ticks;
    uint64_t last_scan;
};

enum : uint32_t {
    DEVICE_FLAG_READING = 0x1,
};
