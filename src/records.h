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
#include <vector>

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <uv.h>

#include "defs.h"
#include "json-stream.h"
#include "ossl.h"
#include "route-key.h"
#include "util.h"

struct native_api;
struct host_outcomes;
struct vpn;
struct firewall_rule;
struct excl_routes;
struct dns_rewrite;
struct RoutingTable;

// A facility's part of a record. Its type is defined in the facility's source file alone: no
// other file reads or writes its fields, it goes through what the facility's header offers, and
// a change to its fields rebuilds the facility only. The record shows no more of it than who
// holds it. Each is made zero-filled with its record and released with it, wiped as the record
// is: each part type has its record_part_new and record_part_free, declared below and defined
// beside the facility's code.
template <class T> struct record_part_of {};
template <class T> class record_part {
public:
    record_part() : part_(record_part_new(record_part_of<T>{})) {}
    record_part(const record_part&) = delete;
    record_part& operator=(const record_part&) = delete;
    ~record_part() { record_part_free(part_); }
    [[nodiscard]] T* operator->() noexcept { return part_; }
    [[nodiscard]] const T* operator->() const noexcept { return part_; }
    [[nodiscard]] T& operator*() noexcept { return *part_; }
    [[nodiscard]] const T& operator*() const noexcept { return *part_; }

private:
    T* part_;
};

// The parts, by facility.
struct deployment_routes; // host-routes.h: the shared routes and their application
deployment_routes* record_part_new(record_part_of<deployment_routes>);
void record_part_free(deployment_routes* part) noexcept;
struct deployment_firewall; // host-firewall.h: the deployment's part of the firewall set
deployment_firewall* record_part_new(record_part_of<deployment_firewall>);
void record_part_free(deployment_firewall* part) noexcept;
struct verify_state; // host-verify.h: the integrity checks
verify_state* record_part_new(record_part_of<verify_state>);
void record_part_free(verify_state* part) noexcept;
struct host_route_holders; // host-route-holders.h: host routes counted service-wide
host_route_holders* record_part_new(record_part_of<host_route_holders>);
void record_part_free(host_route_holders* part) noexcept;
struct dns_settings; // host-dns.h: the host's DNS settings and their owner
dns_settings* record_part_new(record_part_of<dns_settings>);
void record_part_free(dns_settings* part) noexcept;
struct firewall_set; // host-firewall.h: the firewall set in force
firewall_set* record_part_new(record_part_of<firewall_set>);
void record_part_free(firewall_set* part) noexcept;
struct os_route_listings; // os-route.h: the last complete route listings of the host
os_route_listings* record_part_new(record_part_of<os_route_listings>);
void record_part_free(os_route_listings* part) noexcept;
struct device_state; // loop-device.h: the tunnel device and its packet path
device_state* record_part_new(record_part_of<device_state>);
void record_part_free(device_state* part) noexcept;
struct explicit_route_set; // host-explicit-routes.h: explicit routes outside the tunnel
explicit_route_set* record_part_new(record_part_of<explicit_route_set>);
void record_part_free(explicit_route_set* part) noexcept;
struct service_status; // service-status.h: the status file an operator reads
service_status* record_part_new(record_part_of<service_status>);
void record_part_free(service_status* part) noexcept;

// A set of route texts in canonical form.
using route_set = std::set<std::string>;

// One stored IP_STATES message: its head word (the first four data bytes) and the message as it
// came (header, compression byte and data, still compressed if it was). Empty while msg is.
struct ip_state_slot {
    uint32_t head;
    std::vector<uint8_t> msg;
};

// The gateway state stored for one site on its client's connection, handed back to the site's
// next tunnel at its first RULES_IN_PLACE. Released only with util_secure_free, whose destructor
// call wipes both copies.
struct ip_state {
    std::string site_id;
    ip_state_slot slot1;
    ip_state_slot slot2;
    ~ip_state();
};

// Bytes of gateway messages in one part of a client's output, in all and by site. A site is
// named by its routing id, not its record, and not by its tunnel: the bytes of a tunnel that is
// gone still wait, and count toward what its site's next tunnel may add.
struct gateway_bytes {
    size_t total;
    std::map<uint32_t, size_t> by_site;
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
    gateway_bytes gateway_queued;
    gateway_bytes gateway_writing;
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
    // Dynamic routes that the site gives up (left out of a later ROUTES message), from
    // intake_drop_at on; let go in the same batches, before the intake, each only if neither
    // set holds it by then.
    route_key_list intake_drops;
    size_t intake_drop_at;
    uint8_t entitlement_based_routing;
    std::string spa_mode; // empty: no SPA
    std::string spa_name;
    std::string spa_key; // secret: wiped when the site is freed
    uint8_t grouped;
    uint32_t routing_id;
    uint8_t status;
    uint64_t status_since; // wall-clock seconds of the last change of status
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
    uint8_t freeing; // deployment_free runs: nothing is scheduled any more
    // What the host facilities keep for the deployment.
    record_part<deployment_routes> routes;
    record_part<deployment_firewall> fw;
    record_part<verify_state> verify;
    excl_routes* excl;
};
// The loop a deployment lives on: its client's, or its own once the client has gone.
inline struct loop* deployment_loop(const deployment* dep) {
    return dep->conn != nullptr ? dep->conn->loop : dep->loop;
}
// The single service record.
struct loop {
    uint32_t flags;
    uv_loop_t* uv;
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
    uint8_t skip_ticks;
    std::list<struct vpn*> vpns; // new tunnels at the head
    std::list<deployment*> deployments;
    std::atomic<uint64_t> suspend_time;
    std::atomic<uint8_t> suspend_requested;
    std::atomic<uint8_t> resume_requested;
    uint8_t suspended;
    std::atomic<uint8_t> stop_requested;
    // The tunnel device and its packet path.
    record_part<device_state> device;
    // What the host facilities keep service-wide.
    record_part<host_route_holders> route_holders;
    record_part<dns_settings> dns;
    record_part<firewall_set> fw_set;
    record_part<explicit_route_set> explicit_routes;
    // The last complete route listings, which stand in for one that failed.
    record_part<os_route_listings> os_routes_last;
    // What an operator reads of the service's state.
    record_part<service_status> status;
    // What the host facilities tell the sites (host-outcomes.h), set at loop_create.
    const host_outcomes* outcomes;
    std::atomic<uint8_t> network_changed;
    uint8_t change_ticks;
    uint64_t last_scan;
    uint64_t tunnels_made; // the serial of the newest tunnel
};
