// The handlers of the control methods.
#include <cstring>
#include <string>
#include <strings.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>

#include "control.h"
#include "deploy.h"
#include "heap.h"
#include "host-firewall.h"
#include "ip.h"
#include "json-stream.h"
#include "json-value.h"
#include "log.h"
#include "loop-packets.h"
#include "loop.h"
#include "native.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

// Only a request that carried a JSON id gets the true result; a notification (id null) gets no
// reply.
void reply_true(control_conn* conn, const char* id) {
    if (id != nullptr)
        control_send(conn, "\"result\": true, \"id\": %s", id);
}

// Whether a tunnel of another deployment than the one being replaced is still alive.
bool other_tunnels_alive(struct loop* lp) {
    // Tunnels already marked VPN_FLAG_CLOSING and tunnels without a site do not count, since they
    // are going down or belong to no deployment.
    for (vpn* v : lp->vpns)
        if (v->site != nullptr && !(v->flags & VPN_FLAG_CLOSING))
            return true;
    return false;
}

// Returns false only when the request check refuses; a failed creation still counts as handled. A
// deployment whose id is already known is either updated in place or undeployed and replaced.
bool handle_deployment(control_conn* conn, const cJSON* params, const char* id) {
    struct loop* lp = conn->loop;
    deployment_request req{};
    if (!deployment_check_request(conn, params, id, &req))
        return false;
    deployment* dep = deployment_create(conn, req, id);
    if (dep == nullptr)
        return true;
    if (deployment* old = deployment_lookup(conn, req.id)) {
        // On a successful update the old record keeps serving with the new settings, so the new
        // record is freed and the status and checks run on the old one.
        if (deployment_update(old, dep)) {
            log_logf(LOG_LEVEL_INFO, "Deployment update successful");
            deployment_free(dep);
            reply_true(conn, id);
            control_send_status(old, nullptr, false);
            deployment_check(old);
            return true;
        }
        log_logf(LOG_LEVEL_INFO, "Deployment update, replacing old");
        // The old deployment is undeployed before the device goes down, and the new one is added
        // only afterwards.
        deployment_undeploy(old);
        heap_release_free_pages();
        // Releasing the device under other deployments' live tunnels would leave them "up"
        // without a device: close them as every release of all tunnels does.
        if (other_tunnels_alive(lp))
            loop_device_down_all(lp, "Deployment replaced", false, false, ERROR_CODE_GENERAL);
        else
            loop_device_down(lp);
    }
    lp->deployments.push_back(dep);
    conn->last_status.clear();
    reply_true(conn, id);
    control_send_status(dep, nullptr, false);
    deployment_check(dep);
    // The client's background choice is read only in background mode while it is the sole client.
    // Only "background": true sets it; a missing, false or non-boolean member sets 0.
    if ((lp->flags & LOOP_FLAG_BACKGROUND) && lp->clients.size() == 1) {
        bool background = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(params, "background"));
        conn->background = background ? 1 : 0;
        if (background)
            log_logf(LOG_LEVEL_INFO, "Background mode requested");
    }
    return true;
}

// A missing or unknown id does nothing, and no reply is sent in any case.
bool handle_undeployment(control_conn* conn, const cJSON* params, const char*) {
    const char* dep_id = json_string_member(params, "id");
    if (deployment* dep = deployment_lookup(conn, dep_id)) {
        deployment_undeploy(dep);
        heap_release_free_pages();
    }
    return true;
}

// Both ids are required; an unknown site, or one without a tunnel, is silently accepted.
bool handle_disconnect(control_conn* conn, const cJSON* params, const char*) {
    const char* dep_id = json_nonempty_member(params, "id");
    if (dep_id == nullptr) {
        control_refuse(conn, ERROR_CODE_REQUEST, "Missing 'id' in request", nullptr);
        return false;
    }
    const char* site_id = json_nonempty_member(params, "site-id");
    if (site_id == nullptr) {
        control_refuse(conn, ERROR_CODE_REQUEST, "Missing 'site-id' in request", nullptr);
        return false;
    }
    site* s = site_lookup(conn, dep_id, site_id);
    if (s != nullptr && s->vpn != nullptr)
        vpn_close(s->vpn, "Closed by client", true, true, true);
    return true;
}

// Only logs. The params must be an array [switch, seconds] with seconds above zero; anything else
// is ignored without an error. [1, 30] logs "every 30s"; [1, 2.5] logs 2 through valueint; a
// switch other than 0 or 1 logs nothing.
bool handle_togglestats(control_conn*, const cJSON* params, const char*) {
    if (!cJSON_IsArray(params) || cJSON_GetArraySize(params) < 2)
        return true;
    const cJSON* sw = cJSON_GetArrayItem(params, 0);
    const cJSON* secs = cJSON_GetArrayItem(params, 1);
    if (!cJSON_IsNumber(sw) || !cJSON_IsNumber(secs) || secs->valuedouble <= 0)
        return true;
    if (sw->valuedouble == 1)
        log_logf(LOG_LEVEL_INFO, "Enabling periodic stats every %ds", secs->valueint);
    else if (sw->valuedouble == 0)
        log_logf(LOG_LEVEL_INFO, "Disabling periodic stats");
    return true;
}

// Checks run in a fixed order: deployment id, JSON id, site id, address, length. The JSON id is
// required because the ping's result is sent back under it.
bool handle_ping(control_conn* conn, const cJSON* params, const char* id) {
    const char* dep_id = json_nonempty_member(params, "id");
    if (dep_id == nullptr) {
        control_send_error(conn, ERROR_CODE_REQUEST, "Missing 'id' in request", id);
        return false;
    }
    if (id == nullptr) {
        control_send_error(conn, ERROR_CODE_REQUEST, "Missing json 'id' in request", nullptr);
        return false;
    }
    const char* site_id = json_nonempty_member(params, "site-id");
    if (site_id == nullptr) {
        control_send_error(conn, ERROR_CODE_REQUEST, "Missing 'site-id' in request", id);
        return false;
    }
    const char* ip = json_string_member(params, "ip");
    // The address is tested after ip_strip_brackets, so the literal check sees the stripped text.
    std::string address = ip != nullptr ? ip_strip_brackets(ip) : "";
    if (ip == nullptr || !ip_is_literal(address.c_str())) {
        control_send_error(conn, ERROR_CODE_REQUEST, "Illegal IP address in request", id);
        return false;
    }
    const cJSON* len = cJSON_GetObjectItemCaseSensitive(params, "length");
    double length = cJSON_IsNumber(len) ? len->valuedouble : -1;
    // A missing or non-number length becomes -1 and is refused. 65535 passes and 65536 fails; a
    // fraction is truncated by the cast, so 10.7 pings with 10.
    if (length < 0 || length >= 65536) {
        control_send_error(conn, ERROR_CODE_REQUEST, "Illegal 'length' in request", id);
        return false;
    }
    site* s = site_lookup(conn, dep_id, site_id);
    // An unknown site is answered with ERROR_CODE_NO_SUCH_TUNNEL, yet the request counts as
    // handled.
    if (s == nullptr || s->vpn == nullptr) {
        control_send(conn,
                     "\"error\": { \"code\": %d, \"message\": \"No such VPN name found\" }, "
                     "\"id\": %s",
                     ERROR_CODE_NO_SUCH_TUNNEL, id);
        return true;
    }
    if (!vpn_inject_ping(s->vpn, id, address.c_str(), static_cast<int>(length)))
        control_send(conn,
                     "\"error\": { \"code\": %d, \"message\": \"Failed to send ping\" }, "
                     "\"id\": %s",
                     ERROR_CODE_REQUEST, id);
    return true;
}

// One accepted log level name and the level it sets.
struct level_name {
    const char* name;
    int level;
};

// Names are matched case-insensitively and the first match wins. Levels are as listed here:
// "debug" sets 3, "dbg1" sets 4.
constexpr level_name levelnames[] = {
    {"Dump", 6}, {"DBG3", 6}, {"Trace", 5}, {"DBG2", 5},  {"Debug", 3}, {"DBG1", 4},  {"Info", 2},
    {"DBG0", 3}, {"Warn", 1}, {"INF", 2},   {"Error", 0}, {"WAR", 1},   {"Fatal", 0}, {"ERR", 0},
};

// With two or more clients, a request carrying an id is answered 0 and the level is left
// unchanged. Otherwise the params must be an array holding exactly one string, and an id is
// needed.
bool handle_setloglevel(control_conn* conn, const cJSON* params, const char* id) {
    if (id != nullptr && conn->loop->clients.size() >= 2) {
        control_send(conn, "\"result\": 0, \"id\": %s", id);
        return true;
    }
    if (!cJSON_IsArray(params) || cJSON_GetArraySize(params) != 1 ||
        !cJSON_IsString(cJSON_GetArrayItem(params, 0)) || id == nullptr) {
        control_send_error(conn, ERROR_CODE_REQUEST, "Illegal parameter", id);
        return false;
    }
    const char* name = cJSON_GetArrayItem(params, 0)->valuestring;
    for (const level_name& ln : levelnames) {
        if (strcasecmp(ln.name, name) == 0) {
            log_set_level(ln.level);
            log_logf(LOG_LEVEL_INFO, "Setting loglevel to %s",
                     log_level_to_string(ln.level, false));
            control_send(conn, "\"result\": 0, \"id\": %s", id);
            return true;
        }
    }
    // An unknown name gets an error reply but still returns true, so no "Command failed" line is
    // logged.
    control_send_error(conn, ERROR_CODE_REQUEST, "Illegal loglevel", id);
    return true;
}

// Any params, or a missing id, makes this fail with no reply at all.
bool handle_version(control_conn* conn, const cJSON* params, const char* id) {
    if (params != nullptr || id == nullptr)
        return false;
    control_send(conn, "\"result\": [ 3, \"%s\" ], \"id\": %s", CORVALE_VERSION, id);
    return true;
}

// A notification, not a reply: it carries no JSON id, and both ids are escaped into it.
void send_to_error(control_conn* conn, const char* dep_id, const char* site_id) {
    control_send(
        conn, "\"method\": \"send-to-error\", \"params\": { \"id\": \"%s\", \"site-id\": \"%s\" }",
        json_escape(dep_id).c_str(), json_escape(site_id).c_str());
}

// "update-tokens" reaches the members as "login", and is kept as the parent's login message.
wiped_string login_text(const cJSON* message, const char* method) {
    // Any other method, or none, is printed unchanged.
    if (method == nullptr || std::strcmp(method, "update-tokens") != 0)
        return json_print_wiped(message);
    cJSON* msg = cJSON_Duplicate(message, true);
    // If the copy cannot be made, the original is printed with its method unchanged.
    if (msg == nullptr)
        return json_print_wiped(message);
    cJSON_ReplaceItemInObjectCaseSensitive(msg, "method", cJSON_CreateString("login"));
    wiped_string text = json_print_wiped(msg);
    // The copy carries the client's tokens.
    json_wipe_delete(msg);
    return text;
}

// Refusals here are only logged; the client gets no error reply. A site without a master forwards
// the message as printed to its own tunnel, while a master's message goes to every member site
// whose parent it is.
bool handle_send_to(control_conn* conn, const cJSON* params, const char*) {
    const char* dep_id = json_nonempty_member(params, "id");
    const char* site_id = json_nonempty_member(params, "site-id");
    const cJSON* message = json_member(params, "message");
    if (dep_id == nullptr) {
        control_log_refusal(ERROR_CODE_REQUEST, "Missing 'id' in request");
        return false;
    }
    if (site_id == nullptr) {
        control_log_refusal(ERROR_CODE_REQUEST, "Missing 'site-id' in request");
        return false;
    }
    if (message == nullptr) {
        control_log_refusal(ERROR_CODE_REQUEST, "Missing 'message' in request");
        return false;
    }
    // The message's text is a copy of the client's tokens: it is made only for a site that
    // takes it.
    site* s = site_lookup(conn, dep_id, site_id);
    // A site that has neither a master nor a tunnel cannot take the message, so send-to-error is
    // sent.
    if (s == nullptr || (s->master == nullptr && s->vpn == nullptr)) {
        send_to_error(conn, dep_id, site_id);
        return true;
    }
    if (s->master == nullptr) {
        wiped_string printed = json_print_wiped(message);
        if (!vpn_send_to(s->vpn, printed.c_str()))
            send_to_error(conn, dep_id, site_id);
        util_secure_clear(printed);
        return true;
    }
    const char* method = json_string_member(message, "method");
    wiped_string text = login_text(message, method);
    // Only "login" and "update-tokens" are kept as the site's login message; the previous copy is
    // wiped before it is replaced.
    if (method != nullptr &&
        (std::strcmp(method, "login") == 0 || std::strcmp(method, "update-tokens") == 0)) {
        util_secure_clear(s->login_msg);
        s->login_msg.assign(text.data(), text.size());
    }
    bool accepted = false;
    // Members without a tunnel are skipped. Each member that takes the message is marked
    // login_sent and may elect a master, whatever the method was.
    for (site* member : s->deployment->sites) {
        if (member->parent != s || member->vpn == nullptr)
            continue;
        if (vpn_send_to(member->vpn, text.c_str())) {
            accepted = true;
            member->login_sent = 1;
            site_send_master_elect_maybe(member);
        }
    }
    util_secure_clear(text);
    // send-to-error is sent only when no member took the message.
    if (!accepted)
        send_to_error(conn, dep_id, site_id);
    return true;
}

// Refused with a warning unless the loop runs in test mode. For each member, only "on" and "off"
// change a flag; other strings leave it as it was.
bool handle_test_mode(control_conn* conn, const cJSON* params, const char*) {
    struct loop* lp = conn->loop;
    if (!(lp->flags & LOOP_FLAG_TEST_MODE)) {
        log_logf(LOG_LEVEL_WARN, "Not running in test mode");
        return true;
    }
    if (const char* multi = json_string_member(params, "multi")) {
        const uint32_t was_multi = lp->flags & LOOP_FLAG_MULTI_USER;
        if (std::strcmp(multi, "on") == 0) {
            log_logf(LOG_LEVEL_INFO, "Multi-user mode enabled");
            lp->flags |= LOOP_FLAG_MULTI_USER;
        } else if (std::strcmp(multi, "off") == 0) {
            log_logf(LOG_LEVEL_INFO, "Multi-user mode disabled");
            lp->flags &= ~LOOP_FLAG_MULTI_USER;
            multi_cleanup();
        }
        // The native API is set up again whenever "multi" is a string, even when the flag stays
        // the same.
        loop_setup_native_api(lp);
        // Compares the flag with its value before the change, so "on" while multi-user is already
        // on forgets nothing.
        if ((lp->flags & LOOP_FLAG_MULTI_USER) != was_multi) {
            // What one back end put in force (the multi-user one puts nothing) says nothing of
            // the other: every deployment's rules go through the new one at its next check.
            firewall_set_forget(lp);
        }
    }
    if (const char* bg = json_string_member(params, "background")) {
        if (std::strcmp(bg, "on") == 0) {
            log_logf(LOG_LEVEL_INFO, "Background mode enabled");
            lp->flags |= LOOP_FLAG_BACKGROUND;
        } else if (std::strcmp(bg, "off") == 0) {
            log_logf(LOG_LEVEL_INFO, "Background mode disabled");
            lp->flags &= ~LOOP_FLAG_BACKGROUND;
        }
    }
    if (const char* ec = json_string_member(params, "express-connector")) {
        if (std::strcmp(ec, "on") == 0) {
            log_logf(LOG_LEVEL_INFO, "Express connector mode enabled");
            // Express connector mode sets, and clears, both connector flags together.
            lp->flags |= LOOP_FLAG_CONNECTOR | LOOP_FLAG_EXPRESS_CONNECTOR;
        } else if (std::strcmp(ec, "off") == 0) {
            log_logf(LOG_LEVEL_INFO, "Express connector mode disabled");
            lp->flags &= ~(LOOP_FLAG_CONNECTOR | LOOP_FLAG_EXPRESS_CONNECTOR);
        }
    }
    return true;
}

// Marks the client for the silence probes in control_flush_out: a "hello" after HELLO_INTERVAL
// quiet seconds, then closure if it stays silent.
bool handle_hello(control_conn* conn, const cJSON*, const char*) {
    conn->hello = 1;
    return true;
}

// CONTROL_METHOD_BEFORE_TLS methods run without starting the TLS library, and CONTROL_METHOD_QUIET
// drops the info-level request line. "enable-fips" has no handler because control_handle_value
// acts on its flag and returns before any handler is called.
constexpr control_handler control_handlers[] = {
    {"deploy", handle_deployment, 0},
    {"undeploy", handle_undeployment, 0},
    {"disconnect", handle_disconnect, 0},
    {"togglestats", handle_togglestats, 0},
    {"ping", handle_ping, 0},
    {"setloglevel", handle_setloglevel, CONTROL_METHOD_BEFORE_TLS},
    {"version", handle_version, CONTROL_METHOD_BEFORE_TLS},
    {"send-to", handle_send_to, 0},
    {"test-mode", handle_test_mode, 0},
    {"hello", handle_hello, CONTROL_METHOD_BEFORE_TLS | CONTROL_METHOD_QUIET},
    {"enable-fips", nullptr, CONTROL_METHOD_ENABLE_FIPS},
};

} // namespace

// An exact, case-sensitive linear search: it returns null for an unknown method, and method must
// not be null.
const control_handler* control_find_handler(const char* method) {
    for (const control_handler& h : control_handlers)
        if (std::strcmp(h.method, method) == 0)
            return &h;
    return nullptr;
}
