/*
 * Builds the service's ownership tree by hand and tears it down: make_loop gives the service
 * record; add_conn, add_deployment, add_site, add_gateway and add_vpn each make a zero-filled
 * record, point it at its owner and list it there; free_loop releases what is listed, deployments
 * before clients. The completers pop the oldest queued resolver request and call its callback with
 * an address chain or a failure status.
 */
#include "record_builder.h"

#include <cstring>
#include <list>
#include <utility>

#include <netdb.h>
#include <sys/socket.h>

#include "device_part.h"
#include "loop-device.h"
#include "loop.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace test {

namespace {

// Routing ids count through the process, as the deploy request's do.
uint32_t last_routing_id = 0;

} // namespace

struct loop* make_loop(const loop_options& opts) {
    struct loop* lp = util_record_new<struct loop>();
    lp->uv = uv_default_loop();
    lp->flags = opts.flags;
    lp->api = opts.api;
    loop_connect_layers(lp);
    if (opts.device != nullptr) {
        test::device_set_open(lp, true);
        util_copy_text(lp->ifname, opts.device);
    }
    return lp;
}

void open_device(struct loop* lp, int fd, uint32_t mtu) {
    // The buffer is cleared first, so a device reopened on the same record shows nothing a former
    // read left behind.
    device_clear_buffer(lp);
    device_set_fd(lp, fd);
    device_set_mtu(lp, mtu);
    device_set_open(lp, true);
}

bool device_is_open(const struct loop* lp) {
    return loop_device_is_open(lp);
}

void free_deployments(struct loop* lp) {
    std::list<deployment*> deps;
    // The list is swapped into a local one first, so the record's list is already empty and the
    // walk is over a list deployment_free cannot reach.
    deps.swap(lp->deployments);
    for (deployment* dep : deps)
        deployment_free(dep);
}

void free_loop(struct loop* lp) {
    if (lp == nullptr)
        return;
    free_deployments(lp);
    std::list<control_conn*> clients;
    clients.swap(lp->clients);
    for (control_conn* c : clients) {
        for (auto& [id, st] : c->states)
            util_secure_free(st);
        util_secure_free(c);
    }
    util_secure_free(lp);
}

control_conn* add_conn(struct loop* lp) {
    control_conn* c = util_record_new<control_conn>();
    c->loop = lp;
    lp->clients.push_back(c);
    return c;
}

deployment* add_deployment(control_conn* conn, const char* id) {
    deployment* dep = util_record_new<deployment>();
    dep->id = id;
    dep->conn = conn;
    dep->loop = conn->loop;
    conn->loop->deployments.push_back(dep);
    return dep;
}

site* add_site(deployment* dep, const char* id) {
    site* s = util_record_new<site>();
    s->id = id;
    // The counter wraps back to 1, skipping 0: after 4294967295 the next site gets routing id 1.
    if (++last_routing_id == 0)
        last_routing_id = 1;
    s->routing_id = last_routing_id;
    s->deployment = dep;
    dep->sites.push_back(s);
    dep->sites_by_id[s->routing_id] = s;
    return s;
}

gateway* add_gateway(site* s, const char* id, const char* host, uint16_t port, uint8_t protocol) {
    gateway* gw = util_record_new<gateway>();
    gw->id = id;
    gw->host = host;
    gw->port = port;
    gw->protocol = protocol;
    gw->site = s;
    s->gateways.push_back(gw);
    return gw;
}

vpn* add_vpn(site* s, uint32_t flags) {
    vpn* v = util_record_new<vpn>();
    v->loop = s->deployment->loop;
    v->flags = flags;
    v->site = s;
    s->vpn = v;
    v->loop->vpns.push_front(v);
    return v;
}

std::string complete_lookup(std::vector<pending_lookup>& lookups,
                            const std::vector<std::string>& addresses) {
    if (lookups.empty())
        return "no look-up pending";
    std::string error;
    // One getaddrinfo chain of stream sockets, as the resolver gives it; the callback takes it.
    addrinfo* head = nullptr;
    // tail always points at the next link to fill, and the inner walk moves it past every entry
    // getaddrinfo returned, so each literal's results are appended in order.
    addrinfo** tail = &head;
    for (const std::string& a : addresses) {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* one = nullptr;
        if (getaddrinfo(a.c_str(), nullptr, &hints, &one) != 0) {
            error = "not an address literal: " + a;
            continue;
        }
        *tail = one;
        while (*tail != nullptr)
            tail = &(*tail)->ai_next;
    }
    // The look-up is off the queue before its callback runs, so a callback that starts another
    // look-up appends to a queue that no longer holds this one.
    pending_lookup l = std::move(lookups.front());
    lookups.erase(lookups.begin());
    l.cb(l.req, 0, head);
    return error;
}

std::string fail_lookup(std::vector<pending_lookup>& lookups, int status) {
    if (lookups.empty())
        return "no look-up pending";
    pending_lookup l = std::move(lookups.front());
    lookups.erase(lookups.begin());
    l.cb(l.req, status, nullptr);
    return "";
}

} // namespace test
