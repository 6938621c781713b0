// The tunnel record: creation, closing (with an optional graceful TLS close on TCP), the
// deferred free, and the periodic duties that can end a tunnel: the connection and READY
// deadlines, the heart-beat, and the switch away from a gateway with unhealthy applications.
#include "vpn-internal.h"

#include <algorithm>
#include <cstring>

#include <openssl/err.h>
#include <spa.h>

#include "clock.h"
#include "log.h"
#include "loop-device.h"
#include "site.h"
#include "util.h"

namespace {

// A graceful TLS close may take this long before its socket is closed anyway: a gateway that
// stops reading must not keep a closing tunnel alive.
constexpr uint64_t FLUSH_CLOSE_LIMIT_S = 3;
// Other gateways' application-health reports are forgotten once they are this old.
constexpr uint64_t APPHEALTH_MAX_AGE_S = 600;
// A gateway tried this recently is no candidate for the health switch.
constexpr uint64_t APPHEALTH_RETRY_S = 121;
// Heart-beat intervals for which a tunnel's output may stay past its high mark while the socket
// takes none of it.
constexpr uint64_t BACKLOG_LIMIT_INTERVALS = 3;

// A tunnel's timers and socket release nothing here: the record goes once every handle has
// finished closing (vpn_close_maybe).
void timer_closed(uv_handle_t* h) noexcept {
    auto* v = static_cast<vpn*>(h->data);
    if (v != nullptr && v->handles_open > 0)
        --v->handles_open;
}

void close_callback(uv_handle_t* h) noexcept {
    auto* v = static_cast<vpn*>(h->data);
    if (v == nullptr)
        return;
    v->flags |= VPN_FLAG_CLOSED;
    // The DTLS socket's watch has stopped: nothing polls the descriptor any more.
    v->udp_fd.reset();
    if (v->handles_open > 0)
        --v->handles_open;
}

void close_timer(uv_timer_t* t) {
    auto* h = reinterpret_cast<uv_handle_t*>(t);
    // A record that never had its timers set up (hand-made in tests) has nothing to close.
    if (h->loop != nullptr && !uv_is_closing(h))
        uv_close(h, timer_closed);
}

uint64_t age(uint64_t now, uint64_t then) {
    return now > then ? now - then : 0;
}

// Another gateway of the site is in the same group as gw.
bool shares_group(const site* s, const gateway* gw) {
    if (!s->grouped)
        return false;
    for (const gateway* other : s->gateways)
        if (other != gw && other->group == gw->group)
            return true;
    return false;
}

const char* gateway_id(const vpn* v) {
    return v->site != nullptr && v->site->gateway != nullptr ? v->site->gateway->id.c_str() : "";
}

} // namespace

void vpn_close_socket(vpn* v) {
    v->flags &= ~(VPN_FLAG_FLUSH_CLOSE | VPN_FLAG_CLOSE_AFTER_WRITE);
    if (v->sock_attached && !uv_is_closing(&v->sock.handle))
        uv_close(&v->sock.handle, close_callback);
}

vpn* vpn_create(struct loop* lp, const char* name, const char* host, const sockaddr_storage& addr,
                bool is_tcp, X509* client_cert, EVP_PKEY* client_key, X509* ca_cert, spa_ctx* spa,
                uint16_t tcp_timeout_s, uint16_t conn_timeout_s, uint16_t ready_timeout_s) {
    vpn* v = util_record_new<vpn>();
    v->serial = ++lp->tunnels_made;
    v->is_tcp = is_tcp ? 1 : 0;
    util_copy_text(v->name, name);
    util_copy_text(v->host, host);
    v->addr = addr;
    v->loop = lp;
    if (client_cert != nullptr && X509_up_ref(client_cert) == 1)
        v->client_cert.reset(client_cert);
    if (client_key != nullptr && EVP_PKEY_up_ref(client_key) == 1)
        v->client_key.reset(client_key);
    if (ca_cert != nullptr && X509_up_ref(ca_cert) == 1)
        v->ca_cert.reset(ca_cert);
    v->spa = spa;
    if (conn_timeout_s != 0)
        v->conn_deadline = clock_now_seconds() + conn_timeout_s;
    v->login_timeout = ready_timeout_s;
    v->ping_interval = 3;
    v->tcp_timeout_s = tcp_timeout_s;
    for (uv_timer_t* t : {&v->ping_timer, &v->connect_timer, &v->tcp_timer}) {
        uv_timer_init(lp->uv, t);
        t->data = v;
        ++v->handles_open;
    }
    return v;
}

void vpn_close(vpn* v, const char* reason, bool graceful, bool dead, bool notify) {
    log_logf(LOG_LEVEL_INFO, "[%s] [%s] Closing (%s)", v->name, gateway_id(v),
             reason != nullptr ? reason : "");
    if (v->flags & VPN_FLAG_CLOSING) {
        // Only a pending graceful flush can still be cut short by a later close.
        if ((graceful && v->is_tcp) || !(v->flags & VPN_FLAG_FLUSH_CLOSE))
            return;
        vpn_close_socket(v);
        return;
    }
    if (v->spa_running) {
        spa_udp_stop(v->spa);
        v->spa_running = 0;
    }
    v->flags |= VPN_FLAG_CLOSING;
    vpn_ping_abandon(v);
    close_timer(&v->ping_timer);
    close_timer(&v->connect_timer);
    close_timer(&v->tcp_timer);
    if (v->site != nullptr) {
        dead_mark mark = !dead                ? dead_mark::none
                         : v->dead_entry_only ? dead_mark::entry
                                              : dead_mark::address;
        site_mark_down(v->site, reason, mark, notify);
    }

    bool shutdown_failed = true;
    if (v->ssl && SSL_is_init_finished(v->ssl.get())) {
        ERR_clear_error();
        // Writes the close alert; on DTLS it leaves at once through the datagram filter.
        shutdown_failed = SSL_shutdown(v->ssl.get()) < 0;
        ERR_clear_error();
    }
    if (!v->sock_attached) {
        v->flags |= VPN_FLAG_CLOSED;
        return;
    }
    if (v->is_tcp && graceful && !shutdown_failed) {
        v->flags |= VPN_FLAG_FLUSH_CLOSE;
        v->flush_deadline = clock_now_seconds() + FLUSH_CLOSE_LIMIT_S;
        ssl_flush_bio(v);
    } else {
        vpn_close_socket(v);
    }
}

bool vpn_close_maybe(vpn* v) {
    if (!(v->flags & VPN_FLAG_CLOSED) || v->handles_open != 0)
        return false;
    struct loop* lp = v->loop;
    log_logf(LOG_LEVEL_DEBUG, "[%s] vpn_close_final", v->name);
    // The connection owns both BIOs (and the DTLS filter's chain).
    v->ssl.reset();
    v->ssl_ctx.reset();
    v->bio_in = v->bio_out = nullptr;
    if (v->rx_buf)
        OPENSSL_cleanse(v->rx_buf.get(), v->rx_cap);
    v->rx_buf.reset();
    if (v->send_buf)
        OPENSSL_cleanse(v->send_buf.get(), v->send_cap);
    v->send_buf.reset();
    v->send_cap = 0;
    if (v->rx_req != nullptr) {
        write_req_release(v->rx_req);
        v->rx_req = nullptr;
    }
    destroy_fragments_info(v->frag);
    spa_destroy_ctx(v->spa);
    v->spa = nullptr;
    // A site whose link was cleared without its own link being dropped must not keep the record.
    for (deployment* dep : lp->deployments)
        for (site* s : dep->sites)
            if (s->vpn == v)
                s->vpn = nullptr;
    lp->vpns.remove(v);
    log_repeats_forget(v);
    util_secure_free(v);
    return true;
}

void vpn_flush_maybe(vpn* v) {
    if ((v->flags & VPN_FLAG_STARTED) && !(v->flags & VPN_FLAG_CLOSED))
        ssl_flush(v);
}

void vpn_check_for_timeout(vpn* v) {
    if (v->flags & VPN_FLAG_CLOSED)
        return;
    uint64_t now = clock_now_seconds();
    if ((v->flags & VPN_FLAG_FLUSH_CLOSE) && v->flush_deadline <= now) {
        vpn_close(v, "Timeout - graceful close", false, true, true);
        return;
    }
    const char* reason = nullptr;
    if (v->conn_deadline != 0 && !(v->flags & VPN_FLAG_CONNECTED) && v->conn_deadline <= now) {
        reason = (v->flags & VPN_FLAG_STARTED) ? "Timeout - TLS handshake failed"
                                               : "Timeout - connection establishment";
        v->conn_deadline = 0;
    } else if (v->login_timeout != 0 && (v->flags & VPN_FLAG_CONNECTED) &&
               !(v->flags & VPN_FLAG_READY) && v->login_timeout <= now) {
        reason = "Timeout - server didn't send READY";
        v->login_timeout = 0;
    }
    if (reason == nullptr)
        return;
    vpn_set_site_code(v, ERROR_CODE_TIMEOUT);
    vpn_close(v, reason, false, true, true);
}

void vpn_check_status(vpn* v) {
    if (!(v->flags & VPN_FLAG_READY) || (v->flags & VPN_FLAG_CLOSING))
        return;
    uint64_t now = clock_now_seconds();
    // A pause lasts as long as the gateway takes to read the write in flight, which on a slow
    // path is long: a paused tunnel is dead only once its socket takes nothing more.
    vpn_check_write_progress(v);
    if (v->tun_paused && age(now, std::max(v->paused_since, v->write_moved_at)) >=
                             BACKLOG_LIMIT_INTERVALS * v->ping_interval) {
        vpn_close(v, "Dead connection detected", false, true, true);
        return;
    }
    if (age(now, v->last_activity) < v->ping_interval)
        return;
    if (v->unacked >= 2) {
        vpn_close(v, "Dead connection detected", false, true, true);
    } else {
        v->last_activity = now;
        static const uint8_t ping[4] = {VPN_CTRL_MARKER, VPN_SUBTYPE_PING, 0, 0};
        if (vpn_write(v, ping, sizeof ping, "SSL_write(ping)")) {
            ++v->unacked;
            log_logf(LOG_LEVEL_DEBUG1, "Sent PING, unacked=%u", static_cast<unsigned>(v->unacked));
        }
    }
    site* s = v->site;
    if (s == nullptr || s->gateways.empty())
        return;
    bool reset = false;
    for (gateway* gw : s->gateways) {
        if (gw == s->gateway || gw->apphealth_time == 0)
            continue;
        if (gw->apphealth_time > now || now - gw->apphealth_time > APPHEALTH_MAX_AGE_S) {
            log_logf(LOG_LEVEL_INFO, "[%s] [%s] Resetting apphealth", v->name, gw->id.c_str());
            gw->apps_total = gw->apps_unhealthy = 0;
            gw->apphealth_time = 0;
            reset = true;
        }
    }
    if (reset)
        vpn_check_apphealth(v);
}

void vpn_check_apphealth(vpn* v) {
    // A tunnel that this tick already closed keeps its close and its gateway's dead mark.
    if (v->flags & VPN_FLAG_CLOSING)
        return;
    site* s = v->site;
    if (s == nullptr || s->gateway == nullptr || s->gateways.size() < 2)
        return;
    gateway* current = s->gateway;
    uint32_t unhealthy = current->apps_unhealthy;
    if (unhealthy == 0)
        return;
    uint64_t now = clock_now_seconds();
    for (gateway* gw : s->gateways) {
        if (age(now, gw->last_tried) >= APPHEALTH_RETRY_S && gw->apps_unhealthy < unhealthy) {
            vpn_close(v, "Unhealthy gateway detected", true, true, true);
            // Alone in its group, the gateway left is kept from the next choice by its own
            // unhealthy count and stays a fallback for when the others fail. A group's figures
            // are those of its second member, which hide that count: there the time of this
            // close (set by the dead mark) keeps it behind every member not tried since.
            if (!shares_group(s, current))
                current->last_tried = 0;
            // Move on to another gateway rather than to this one's next address.
            current->queue.clear();
            return;
        }
    }
}

site* vpn_report_site(const vpn* v) {
    site* s = v->site;
    if (s == nullptr)
        return nullptr;
    if (s->vpn == v || (s->vpn == nullptr && s->status == SITE_STATUS_DOWN))
        return s;
    return nullptr;
}

void vpn_set_site_code(const vpn* v, int code) {
    if (site* s = vpn_report_site(v))
        s->code = static_cast<uint8_t>(code);
}

void vpn_close_all(struct loop* lp) {
    for (auto it = lp->vpns.begin(); it != lp->vpns.end();) {
        vpn* v = *it++;
        v->site = nullptr;
        vpn_close(v, "Service stopped", false, false, false);
    }
}

size_t vpn_free_closed(struct loop* lp) {
    bool freed = true;
    while (freed) {
        freed = false;
        for (vpn* v : lp->vpns) {
            if (vpn_close_maybe(v)) {
                freed = true;
                break;
            }
        }
    }
    return lp->vpns.size();
}
