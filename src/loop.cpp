// The rdrand engine has no non-deprecated interface in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/engine.h>

#include "control-access.h"
#include "control.h"
#include "dns-cache.h"
#include "host-excluded.h"
#include "host-explicit-routes.h"
#include "host-firewall.h"
#include "host-routes.h"
#include "host-verify.h"
#include "ip.h"
#include "log.h"
#include "native.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

// Seconds without activity on the device before its interface is checked.
constexpr uint64_t DEVICE_CHECK_INTERVAL = 11;
// Milliseconds between two interface-address scans.
constexpr uint64_t SCAN_INTERVAL_MS = 10000;

std::vector<std::string> last_if_list;
bool last_if_list_empty = false;
bool ssl_init = false;
bool ssl_fips = false;
ENGINE* rdrand_engine = nullptr;
bool ssl_debug = false;
BIO* bio_err = nullptr;
BIO* bio_s_out = nullptr;

void loop_prepare(uv_prepare_t* handle) noexcept;
void loop_timer(uv_timer_t* handle) noexcept;
// A stop is carried out by the timer; bringing its next tick forward keeps the stop prompt.
void loop_async(uv_async_t* handle) noexcept {
    auto* lp = static_cast<struct loop*>(handle->data);
    if (lp != nullptr && lp->stop_requested.load())
        uv_timer_start(&lp->timer, loop_timer, 0, 1000);
}

bool is_service_device(const char* name) {
    if (std::strncmp(name, "utun", 4) != 0 || name[4] == '\0')
        return false;
    for (const char* p = name + 4; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// The host's own addresses as sorted "name=address" texts: every interface but loopback and
// the service's tunnel devices.
std::vector<std::string> scan_interfaces() {
    std::vector<std::string> list;
    uv_interface_address_t* addrs = nullptr;
    int count = 0;
    if (uv_interface_addresses(&addrs, &count) != 0)
        return list;
    for (int i = 0; i < count; ++i) {
        const uv_interface_address_t& ia = addrs[i];
        if (ia.is_internal || is_service_device(ia.name))
            continue;
        char text[INET6_ADDRSTRLEN] = "";
        if (ia.address.address4.sin_family == AF_INET) {
            const auto* a = reinterpret_cast<const uint8_t*>(&ia.address.address4.sin_addr);
            if (ipv4_is_special(a))
                continue;
            inet_ntop(AF_INET, a, text, sizeof text);
        } else if (ia.address.address6.sin6_family == AF_INET6) {
            const auto* a = reinterpret_cast<const uint8_t*>(&ia.address.address6.sin6_addr);
            if (ipv6_is_special(a))
                continue;
            inet_ntop(AF_INET6, a, text, sizeof text);
        } else {
            continue;
        }
        list.push_back(std::string(ia.name) + "=" + text);
    }
    uv_free_interface_addresses(addrs, count);
    std::sort(list.begin(), list.end());
    return list;
}

std::vector<std::string> ipv4_only(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const std::string& e : list)
        if (e.substr(e.rfind('=') + 1).find(':') == std::string::npos)
            out.push_back(e);
    return out;
}

void log_if_list(const std::vector<std::string>& list) {
    for (size_t i = 0; i < list.size(); ++i)
        log_logf(LOG_LEVEL_INFO, "NIC[%d]: %s", static_cast<int>(i), list[i].c_str());
}

bool any_ipv6_excluded_host(struct loop* lp) {
    for (deployment* dep : lp->deployments)
        if (excl_routes_have_ipv6_host(dep->excl))
            return true;
    return false;
}

// Step 5 of the timer. Returns false when the rest of the tick is to be skipped.
bool check_for_ip_address_change(struct loop* lp) {
    if (lp->change_ticks != 0) {
        ++lp->change_ticks;
        if (lp->change_ticks < 3)
            return false;
    } else if (uv_now(lp->uv) - lp->last_scan < SCAN_INTERVAL_MS) {
        return !last_if_list_empty;
    }
    lp->last_scan = uv_now(lp->uv);
    lp->change_ticks = 0;
    std::vector<std::string> list = scan_interfaces();
    if (list.empty()) {
        last_if_list_empty = true;
        return false;
    }
    last_if_list_empty = false;
    if (lp->device_open) {
        if (last_if_list.empty()) {
            last_if_list = std::move(list);
            return true;
        }
        bool equal;
        if (any_ipv6_excluded_host(lp))
            equal = list == last_if_list;
        else
            equal = ipv4_only(list) == ipv4_only(last_if_list);
        if (equal)
            return true;
        log_logf(LOG_LEVEL_INFO, "IP address change detected");
        log_if_list(list);
        last_if_list.clear();
        loop_device_down_all(lp, "IP address change", false, false, ERROR_CODE_IP_CHANGE);
        lp->skip_ticks = 2;
        dns_cache_clear();
        return false;
    }
    if (list != last_if_list) {
        last_if_list = std::move(list);
        log_if_list(last_if_list);
    }
    return true;
}

void forget_excluded_routes(struct loop* lp) {
    for (deployment* dep : lp->deployments) {
        excl_routes_destroy(dep->excl);
        dep->excl = nullptr;
    }
    excl_routes_clean(lp);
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

    if (lp->device_open && (lp->clients.empty() || lp->vpns.empty())) {
        loop_device_down(lp);
        forget_excluded_routes(lp);
    }
    route_deletions_resume(lp);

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
        loop_device_down_all(lp, "Service stopped", false, false, ERROR_CODE_GENERAL);
        std::list<deployment*> deps;
        deps.swap(lp->deployments);
        for (deployment* dep : deps)
            deployment_free(dep);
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
    uint64_t now = now_seconds();
    if (now - lp->last_tun_activity >= DEVICE_CHECK_INTERVAL) {
        lp->last_tun_activity = now;
        if (up != nullptr && lp->device_open && !lp->api->device_is_up(lp->ifname)) {
            loop_device_down_all(lp, "TUN device down", true, false, ERROR_CODE_GENERAL);
            return;
        }
    }

    if (!check_for_ip_address_change(lp))
        return;

    if (lp->device_open && !(lp->flags & LOOP_FLAG_MULTI_USER)) {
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

// Closing stops the watch at once, so the descriptor may be closed right after; the handle's
// memory goes in its close callback.
void release_tun_poll(struct loop* lp) {
    if (lp->tun_poll == nullptr)
        return;
    lp->tun_poll->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(lp->tun_poll),
             [](uv_handle_t* h) noexcept { delete reinterpret_cast<uv_poll_t*>(h); });
    lp->tun_poll = nullptr;
}

void close_leftover(uv_handle_t* h, void*) noexcept {
    if (!uv_is_closing(h))
        uv_close(h, nullptr);
}

} // namespace

void loop_init(int level, const char* log_file, uint32_t flags) {
    ssl_debug = (flags & LOOP_FLAG_SSL_DEBUG) != 0;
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

struct loop* loop_create(const char* endpoint, uint32_t flags) {
    // Another service on the same endpoint owns the host's firewall, DNS and explicit routes:
    // resetting them or taking its socket would break it.
    if (control_endpoint_in_use(endpoint)) {
        log_logf(LOG_LEVEL_ERROR, "Another service is already running on %s", endpoint);
        return nullptr;
    }
    struct loop* lp = record_new<struct loop>();
    (void)native_init(flags);
    lp->flags = flags;
    lp->uv = uv_default_loop();
    lp->tun_fd = -1;
    loop_setup_native_api(lp);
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
    lp->suspend_time = now_seconds() == 0 ? 1 : now_seconds();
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

void loop_setup_native_api(struct loop* lp) {
    lp->api = (lp->flags & LOOP_FLAG_DUMMY) ? native_dummy_create() : native_get_api();
    if (lp->flags & LOOP_FLAG_MULTI_USER)
        lp->api = multi_create(lp->api);
}

void loop_ssl_init(bool fips) {
    if (ssl_init)
        return;
    ssl_init = true;
    if (fips) {
        // The FIPS provider replaces the default one; without it nothing is switched.
        OSSL_PROVIDER* prov = OSSL_PROVIDER_load(nullptr, "fips");
        if (prov != nullptr && EVP_default_properties_enable_fips(nullptr, 1) == 1) {
            ssl_fips = true;
            log_logf(LOG_LEVEL_INFO, "FIPS mode enabled, self test passed");
        } else {
            if (prov != nullptr)
                OSSL_PROVIDER_unload(prov);
            ERR_clear_error();
            log_logf(LOG_LEVEL_INFO, "Failed to enable FIPS mode");
        }
    }
    // OpenSSL 3 locks internally: the per-slot mutexes of older releases are not needed.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                         OPENSSL_INIT_NO_LOAD_CONFIG,
                     nullptr);
    log_logf(LOG_LEVEL_INFO, "This product includes software developed by the OpenSSL Project "
                             "for use in the OpenSSL Toolkit (http://www.openssl.org/)");
    log_logf(LOG_LEVEL_INFO, "Using %s (0x%lx) FIPS enabled: %s", OpenSSL_version(OPENSSL_VERSION),
             static_cast<unsigned long>(OpenSSL_version_num()), ssl_fips ? "yes" : "no");
    if (std::getenv("USE_VALGRIND") == nullptr) {
        ENGINE_load_rdrand();
        ENGINE* e = ENGINE_by_id("rdrand");
        if (e != nullptr) {
            if (ENGINE_init(e) == 1) {
                if (ENGINE_set_default(e, ENGINE_METHOD_RAND) == 1) {
                    rdrand_engine = e;
                    log_logf(LOG_LEVEL_INFO, "Using 'rdrand' RNG");
                } else {
                    ENGINE_finish(e);
                    ENGINE_free(e);
                }
            } else {
                ENGINE_free(e);
            }
        }
        ERR_clear_error();
    }
    unsigned char scratch[64];
    (void)RAND_bytes(scratch, sizeof scratch);
    OPENSSL_cleanse(scratch, sizeof scratch);
    if (ssl_debug) {
        bio_err = BIO_new_fp(stderr, BIO_NOCLOSE);
        bio_s_out = BIO_new_fp(stdout, BIO_NOCLOSE);
    }
}

bool loop_fips_enabled() {
    return ssl_fips;
}

bool loop_device_init(struct loop* lp) {
    if (lp->flags & LOOP_FLAG_DUMMY)
        return true;
    if (!lp->api->device_init(lp)) {
        log_logf(LOG_LEVEL_WARN, "Failed to allocate device");
        return false;
    }
    auto* poll = new uv_poll_t{};
    int rc = uv_poll_init(lp->uv, poll, lp->tun_fd);
    if (rc != 0) {
        delete poll;
        log_logf(LOG_LEVEL_WARN, "uv_poll_init(tun) failed: %d %s", rc, uv_error_text(rc));
        ::close(lp->tun_fd);
        lp->tun_fd = -1;
        return false;
    }
    poll->data = lp;
    lp->tun_poll = poll;
    lp->device_open = 1;
    log_logf(LOG_LEVEL_INFO, "Allocated device: %s", lp->ifname);
    log_logf(LOG_LEVEL_INFO, "Device offloads: 0x%x", lp->tun_offloads);
    log_command(LOG_LEVEL_INFO, "ip addr");
    log_command(LOG_LEVEL_INFO, "ip route");
    return true;
}

void loop_device_down(struct loop* lp) {
    lp->has_ip4 = 0;
    lp->has_ip6 = 0;
    lp->ip4 = 0;
    std::memset(lp->ip6, 0, sizeof lp->ip6);
    if (!lp->device_open)
        return;
    if (lp->device_flags & DEVICE_FLAG_READING) {
        lp->device_flags &= ~DEVICE_FLAG_READING;
        uv_poll_stop(lp->tun_poll);
    }
    log_logf(LOG_LEVEL_INFO, "Releasing: %s", lp->ifname);
    for (control_conn* conn : lp->clients)
        lp->api->device_down(conn);
    for (deployment* dep : lp->deployments)
        dep->fw_applied = 0;
    // device_down reset the host's firewall: no part of the set is in force any more.
    firewall_set_forget(lp);
    release_tun_poll(lp);
    ::close(lp->tun_fd);
    lp->tun_fd = -1;
    lp->device_open = 0;
    lp->tun_offloads = 0;
    if (lp->tun_merge)
        lp->tun_merge->len = 0;
    lp->ifname[0] = '\0';
    lp->dns_applied = 0;
    routes_device_released(lp);
    if ((lp->clients.empty() || lp->deployments.empty()) && lp->api->device_clear != nullptr)
        lp->api->device_clear();
}

void loop_device_down_all(struct loop* lp, const char* reason, bool graceful, bool dead, int code) {
    log_logf(LOG_LEVEL_INFO, "Closing VPNs: %s", reason);
    loop_device_down(lp);
    for (auto it = lp->vpns.begin(); it != lp->vpns.end();) {
        vpn* v = *it++;
        if (v->site != nullptr)
            v->site->code = static_cast<uint8_t>(code);
        vpn_close(v, reason, graceful, dead, false);
    }
    for (vpn* v : lp->vpns) {
        if (v->site != nullptr) {
            control_send_status(v->site->deployment, nullptr, false);
            break;
        }
    }
    forget_excluded_routes(lp);
}

void loop_check_deployments(struct loop* lp) {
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
    route_deletions_drop(lp);
    close_handle(reinterpret_cast<uv_handle_t*>(&lp->prepare));
    close_handle(reinterpret_cast<uv_handle_t*>(&lp->timer));
    close_handle(reinterpret_cast<uv_handle_t*>(&lp->async));
    if (lp->device_open) {
        release_tun_poll(lp);
        ::close(lp->tun_fd);
        lp->tun_fd = -1;
        lp->device_open = 0;
    }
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
    write_req_pool_free();
    if (uv_loop_close(lp->uv) == UV_EBUSY) {
        uv_walk(lp->uv, close_leftover, nullptr);
        uv_run(lp->uv, UV_RUN_DEFAULT);
        if (uv_loop_close(lp->uv) != 0)
            log_logf(LOG_LEVEL_WARN, "Event loop still busy at exit");
    }
    secure_free(lp);
}

void loop_destroy() {
    log_logf(LOG_LEVEL_INFO, "loop_destroy");
    last_if_list.clear();
    dns_cache_destroy();
    native_destroy();
    if (ssl_init) {
        BIO_free(bio_err);
        BIO_free(bio_s_out);
        bio_err = bio_s_out = nullptr;
        OPENSSL_thread_stop();
        if (rdrand_engine != nullptr) {
            ENGINE_finish(rdrand_engine);
            ENGINE_free(rdrand_engine);
            rdrand_engine = nullptr;
        }
        OPENSSL_cleanup();
    }
    log_destroy();
}
