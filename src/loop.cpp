#include "loop.h"

#include <list>

#include <sys/utsname.h>
#include <zlib.h>

#include "clock.h"
#include "command.h"
#include "control-access.h"
#include "control.h"
#include "dns-cache.h"
#include "host-dns.h"
#include "host-excluded.h"
#include "host-explicit-routes.h"
#include "host-firewall.h"
#include "host-route-holders.h"
#include "host-verify.h"
#include "ip.h"
#include "log.h"
#include "loop-device.h"
#include "loop-packets.h"
#include "loop-tls.h"
#include "native.h"
#include "service-notify.h"
#include "service-status.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

// Seconds without activity on the device before its interface is checked.
constexpr uint64_t DEVICE_CHECK_INTERVAL = 11;

void loop_prepare(uv_prepare_t* handle) noexcept;
void loop_timer(uv_timer_t* handle) noexcept;
// A stop is carried out by the timer; bringing its next tick forward keeps the stop prompt.
void loop_async(uv_async_t* handle) noexcept {
    auto* lp = static_cast<struct loop*>(handle->data);
    if (lp != nullptr && lp->stop_requested.load())
        uv_timer_start(&lp->timer, loop_timer, 0, 1000);
}

void loop_prepare(uv_prepare_t* handle) noexcept {
    auto* lp = static_cast<struct loop*>(handle->data);
    if (lp == nullptr)
        return;
    for (auto it = lp->vpns.begin(); it != lp->vpns.end();) {
        vpn* v = *it++;
        vpn_flush_maybe(v);
        vpn_send_datagrams(v);
    }
    // The packets the tunnels gave the device in this turn of the loop.
    loop_device_flush(lp);
    (void)vpn_free_closed(lp);
    for (auto it = lp->vpns.begin(); it != lp->vpns.end();) {
        vpn* v = *it++;
        vpn_check_for_timeout(v);
    }

    loop_act_on_power_requests(lp, loop_take_power_requests(lp));

    if (loop_device_is_open(lp) && (lp->clients.empty() || lp->vpns.empty())) {
        loop_device_down(lp);
        loop_forget_excluded_routes(lp);
    }
    host_route_deletions_resume(lp);

    // Before the clients' output: whoever hears of a change finds it in the status file.
    service_status_flush(lp);
    for (auto it = lp->clients.begin(); it != lp->clients.end();) {
        control_conn* conn = *it++;
        control_flush_out(conn);
    }

    if (lp->network_changed.exchange(0) != 0) {
        if (lp->change_ticks == 0)
            log_logf(LOG_LEVEL_DEBUG, "Network change detected");
        lp->change_ticks = 1;
        lp->last_scan = uv_now(lp->uv);
    }
    log_flush();
}

void loop_timer(uv_timer_t* handle) noexcept {
    auto* lp = static_cast<struct loop*>(handle->data);
    if (lp == nullptr)
        return;
    if (lp->stop_requested.load()) {
        log_logf(LOG_LEVEL_INFO, "tun_stop");
        service_notify_stopping();
        loop_device_down_all(lp, "Service stopped", false, false, ERROR_CODE_GENERAL);
        std::list<deployment*> deps;
        deps.swap(lp->deployments);
        for (deployment* dep : deps)
            deployment_free(dep);
        // An explicit route leads past the tunnel: one whose deletion is still owed gets one
        // more attempt before the service ends (the saved copy keeps what is left for the next
        // start).
        explicit_routes_retry_owed(lp, true);
        uv_stop(lp->uv);
        return;
    }
    if (lp->suspend_requested.load() || lp->suspended)
        return;
    if (lp->skip_ticks > 0) {
        --lp->skip_ticks;
        return;
    }

    vpn* up = nullptr;
    for (auto it = lp->vpns.begin(); it != lp->vpns.end();) {
        vpn* v = *it++;
        vpn_check_status(v);
        if (up == nullptr && (v->flags & VPN_FLAG_READY) && !(v->flags & VPN_FLAG_CLOSING))
            up = v;
    }

    // The device's interface can be taken down behind the service's back; only an open
    // device is checked, so the do-nothing back end never trips this.
    uint64_t now = clock_now_seconds();
    if (now - loop_device_last_activity(lp) >= DEVICE_CHECK_INTERVAL) {
        loop_device_mark_active(lp, now);
        if (up != nullptr && loop_device_is_open(lp) && !lp->api->device_is_up(lp->ifname)) {
            loop_device_down_all(lp, "TUN device down", true, false, ERROR_CODE_GENERAL);
            return;
        }
    }

    if (!loop_check_address_change(lp))
        return;

    if (loop_device_is_open(lp) && !(lp->flags & LOOP_FLAG_MULTI_USER)) {
        for (deployment* dep : lp->deployments) {
            if (const char* text = deployment_verify(dep)) {
                std::string reason = text;
                loop_device_down_all(lp, reason.c_str(), false, false, ERROR_CODE_INTEGRITY);
                return;
            }
        }
    }

    loop_check_deployments(lp);
    for (control_conn* conn : lp->clients)
        control_check_validity(conn);
}

void close_handle(uv_handle_t* h) {
    if (h->type != UV_UNKNOWN_HANDLE && !uv_is_closing(h))
        uv_close(h, nullptr);
}

void close_leftover(uv_handle_t* h, void*) noexcept {
    if (!uv_is_closing(h))
        uv_close(h, nullptr);
}

} // namespace

void loop_init(int level, const char* log_file, uint32_t flags) {
    loop_ssl_set_debug((flags & LOOP_FLAG_SSL_DEBUG) != 0);
    log_init(level, log_file, flags);
    log_logf(LOG_LEVEL_INFO, "loop_init, version %s, %s, %s", CORVALE_VERSION, __DATE__, __TIME__);
    log_logf(LOG_LEVEL_INFO, "Using C++ standard library %ld", static_cast<long>(__cplusplus));
    log_logf(LOG_LEVEL_INFO, "Using zlib %s", zlibVersion());
    log_logf(LOG_LEVEL_INFO, "Using libuv %s", uv_version_string());
    utsname un{};
    if (uname(&un) == 0)
        log_logf(LOG_LEVEL_INFO, "Running on: %s %s (%s)%s%s", un.sysname, un.release, un.version,
                 "", "");
    log_command(LOG_LEVEL_INFO, "uname -a");
    dns_cache_init();
    vpn_set_client_version(CORVALE_VERSION);
}

void loop_setup_native_api(struct loop* lp) {
    lp->api = (lp->flags & LOOP_FLAG_DUMMY) ? native_dummy_create() : native_get_api();
    if (lp->flags & LOOP_FLAG_MULTI_USER)
        lp->api = multi_create(lp->api);
}

void loop_connect_layers(struct loop* lp) {
    loop_device_set_handlers(lp, loop_packets_handlers());
    lp->outcomes = site_host_outcomes();
}

struct loop* loop_create(const char* endpoint, uint32_t flags) {
    // Another service on the same endpoint owns the host's firewall, DNS and explicit routes:
    // resetting them or taking its socket would break it.
    if (control_endpoint_in_use(endpoint)) {
        log_logf(LOG_LEVEL_ERROR, "Another service is already running on %s", endpoint);
        return nullptr;
    }
    struct loop* lp = util_record_new<struct loop>();
    (void)native_init(flags);
    lp->flags = flags;
    lp->uv = uv_default_loop();
    loop_setup_native_api(lp);
    loop_connect_layers(lp);
    // The start resets what an earlier run may have left; a reset that failed there stays owed
    // (a back end whose reset went through answers the check at once).
    if (!(flags & (LOOP_FLAG_DUMMY | LOOP_FLAG_TEST_MODE))) {
        firewall_set_owe_start_reset(lp);
        dns_settings_owe_start_reset(lp);
    }
    excl_routes_clean(lp);

    uv_prepare_init(lp->uv, &lp->prepare);
    lp->prepare.data = lp;
    uv_prepare_start(&lp->prepare, loop_prepare);
    uv_timer_init(lp->uv, &lp->timer);
    lp->timer.data = lp;
    uv_timer_start(&lp->timer, loop_timer, 1000, 1000);
    uv_async_init(lp->uv, &lp->async, loop_async);
    lp->async.data = lp;

    if (!control_listen(lp, endpoint)) {
        loop_free(lp);
        return nullptr;
    }
    lp->api->set_network_change_monitor(network_change_detected, lp);
    lp->network_changed = 1;
    return lp;
}

void loop_run(struct loop* lp) {
    log_logf(LOG_LEVEL_INFO, "Starting event loop");
    log_flush();
    uv_run(lp->uv, UV_RUN_DEFAULT);
    log_logf(LOG_LEVEL_INFO, "Exiting event loop");
}

void loop_stop(struct loop* lp) noexcept {
    lp->stop_requested = 1;
    uv_async_send(&lp->async);
}

void loop_suspend(struct loop* lp) noexcept {
    lp->suspend_requested = 1;
    lp->suspend_time = clock_now_seconds() == 0 ? 1 : clock_now_seconds();
    uv_async_send(&lp->async);
}

void loop_resume(struct loop* lp) noexcept {
    if (lp->suspend_time.exchange(0) == 0)
        return;
    lp->resume_requested = 1;
    uv_async_send(&lp->async);
}

power_requests loop_take_power_requests(struct loop* lp, void (*between)(struct loop*)) {
    // The power thread sets the suspend request before the resume request of the same sleep.
    // Taking the resume first means that a resume seen here always comes with its suspend
    // (now or earlier), and a suspend seen without its resume leaves that resume set for the
    // next pass: neither can be wiped, which would leave the service suspended for good.
    power_requests taken{};
    taken.resume = lp->resume_requested.exchange(0) != 0;
    if (between != nullptr)
        between(lp);
    taken.suspend = lp->suspend_requested.exchange(0) != 0;
    return taken;
}

void loop_act_on_power_requests(struct loop* lp, power_requests taken) {
    if (taken.resume) {
        lp->suspended = 0;
        lp->skip_ticks = 2;
        loop_device_down_all(lp, "Resumed", false, false, ERROR_CODE_SUSPEND);
    } else if (taken.suspend) {
        lp->suspended = 1;
        loop_device_down_all(lp, "Suspended", false, false, ERROR_CODE_SUSPEND);
    }
}

void network_change_detected(void* arg) noexcept {
    auto* lp = static_cast<struct loop*>(arg);
    if (lp->network_changed.exchange(1) == 0)
        uv_async_send(&lp->async);
}

void loop_check_deployments(struct loop* lp) {
    // A failed DNS or firewall reset is owed also when no deployment is left to check.
    dns_settings_check(lp);
    // An owed firewall set goes in with its parts as they stand, before a deployment adds to it.
    firewall_set_check(lp);
    // Owed deletions of routes, also with no deployment left.
    explicit_routes_retry_owed(lp, false);
    host_route_retry_owed(lp);
    for (auto it = lp->deployments.begin(); it != lp->deployments.end();) {
        deployment* dep = *it++;
        deployment_check(dep);
    }
}

void loop_free(struct loop* lp) {
    if (lp == nullptr)
        return;
    // The monitor's thread calls back with this record: it must be gone before the record.
    lp->api->set_network_change_monitor(nullptr, nullptr);
    control_close_all(lp);
    vpn_close_all(lp);
    host_route_deletions_drop(lp);
    close_handle(reinterpret_cast<uv_handle_t*>(&lp->prepare));
    close_handle(reinterpret_cast<uv_handle_t*>(&lp->timer));
    close_handle(reinterpret_cast<uv_handle_t*>(&lp->async));
    loop_device_close(lp);
    if (lp->listener != nullptr) {
        lp->listener->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(lp->listener), control_stream_free);
        lp->listener = nullptr;
    }
    // Let every close callback run (client records are released in theirs) before the loop
    // is closed; a handle nobody closed is closed here rather than left dangling.
    uv_run(lp->uv, UV_RUN_DEFAULT);
    if (size_t left = vpn_free_closed(lp))
        log_logf(LOG_LEVEL_WARN, "%zu tunnels still closing at exit", left);
    loop_device_write_req_pool_free();
    if (uv_loop_close(lp->uv) == UV_EBUSY) {
        uv_walk(lp->uv, close_leftover, nullptr);
        uv_run(lp->uv, UV_RUN_DEFAULT);
        if (uv_loop_close(lp->uv) != 0)
            log_logf(LOG_LEVEL_WARN, "Event loop still busy at exit");
    }
    loop_device_free_buffers(lp);
    util_secure_free(lp);
}

void loop_destroy() {
    log_logf(LOG_LEVEL_INFO, "loop_destroy");
    loop_forget_addresses();
    dns_cache_destroy();
    native_destroy();
    loop_ssl_destroy();
    log_destroy();
}
