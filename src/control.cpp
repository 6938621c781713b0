#include "control.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "clock.h"
#include "control-access.h"
#include "dns-cache.h"
#include "heap.h"
#include "host-route-holders.h"
#include "ip.h"
#include "json-stream.h"
#include "json-value.h"
#include "log.h"
#include "loop-packets.h"
#include "loop-tls.h"
#include "loop.h"
#include "native.h"
#include "site.h"
#include "stack-wipe.h"
#include "util.h"
#include "vpn.h"

namespace {

constexpr size_t CONTROL_READ_MIN = 1048576;
// Unparsed input of all clients together: two full buffers. With many clients (multi-user
// mode) each holding an unfinished request, memory would otherwise grow with their number.
constexpr size_t CONTROL_INPUT_TOTAL_MAX = 2 * CONTROL_BUF_MAX;
// After a request this large is handled, freed blocks are given back to the system.
constexpr size_t CONTROL_TRIM_AFTER = 1048576;
// A client that said "hello" is probed after this many silent seconds, and closed after as
// many more.
constexpr uint64_t HELLO_INTERVAL = 10;

// The TLS library has been set up by a request.
bool fips_set = false;

bool is_tcp_endpoint(const char* endpoint) {
    return endpoint[0] >= '0' && endpoint[0] <= '9';
}

uv_stream_t* new_stream(struct loop* lp, bool pipe) {
    if (pipe) {
        auto* p = new uv_pipe_t{};
        uv_pipe_init(lp->uv, p, 0);
        return reinterpret_cast<uv_stream_t*>(p);
    }
    auto* t = new uv_tcp_t{};
    uv_tcp_init(lp->uv, t);
    return reinterpret_cast<uv_stream_t*>(t);
}

// Close callback of a client stream: releases the stream and its record.
void free_handle_data(uv_handle_t* h) noexcept {
    auto* conn = static_cast<control_conn*>(h->data);
    control_stream_free(h);
    if (conn == nullptr)
        return;
    for (auto& [id, state] : conn->states)
        util_secure_free(state);
    conn->states.clear();
    util_secure_clear(conn->in_buf);
    util_secure_clear(conn->out_buf);
    util_secure_clear(conn->wr_buf);
    if (conn->read_buf)
        OPENSSL_cleanse(conn->read_buf.get(), conn->read_cap);
    util_secure_free(conn);
}

void control_buf_alloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf) noexcept {
    auto* conn = static_cast<control_conn*>(h->data);
    size_t size = suggested < CONTROL_READ_MIN ? CONTROL_READ_MIN : suggested;
    // Not zero-filled: pages the reads never reach cost no memory.
    if (conn->read_cap < size) {
        conn->read_buf.reset(new char[size]);
        conn->read_cap = size;
    }
    *buf = uv_buf_init(conn->read_buf.get(), static_cast<unsigned>(size));
}

// With -q the end of a client ends the service. It goes through the ordinary stop, not an exit
// from inside this callback: the power and network-monitor threads are joined, the deployments
// freed, the log flushed, and the exit status is 0 as after a signal.
void quit_on_client_exit(struct loop* lp) {
    if (lp->socket_path[0] != '\0')
        unlink(lp->socket_path);
    loop_device_down(lp);
    loop_stop(lp);
}

void connection_failed(control_conn* conn, int err) {
    struct loop* lp = conn->loop;
    if (err == UV_EOF)
        log_logf(LOG_LEVEL_INFO, "Client closed control connection%s%s", "", "");
    else
        log_logf(LOG_LEVEL_INFO, "Client closed control connection%s%s", " - ",
                 util_error_text(err));
    control_close(conn);
    if (lp->flags & LOOP_FLAG_QUIT_ON_CLIENT_EXIT)
        quit_on_client_exit(lp);
}

// A value that can never parse: answered once, and its line dropped.
void reject_malformed(control_conn* conn, size_t bytes) {
    if (conn->paused)
        return;
    log_logf(LOG_LEVEL_WARN, "Invalid request <malformed JSON, %zu bytes dropped>", bytes);
    control_refuse(conn, ERROR_CODE_INVALID_REQUEST, "Invalid request", nullptr);
}

bool conn_closing(const control_conn* conn) {
    return uv_is_closing(reinterpret_cast<const uv_handle_t*>(conn->stream)) != 0;
}

// The front of a client's input is done with: it is wiped and dropped, and the service-wide
// count of unparsed input goes down with it. A buffer left far larger than what it holds goes
// back (wiped by its allocator) rather than staying resident for the client's life.
void drop_input(control_conn* conn, size_t n) {
    wiped_string& in = conn->in_buf;
    if (n > 0) {
        // The rest moves to the front; the bytes it leaves behind at the end would hold a
        // second copy of it (a later request's secrets among them) for as long as the buffer
        // lives, so they are wiped before the size shrinks.
        const size_t rest = in.size() - n;
        std::memmove(in.data(), in.data() + n, rest);
        OPENSSL_cleanse(in.data() + rest, n);
        in.resize(rest);
        conn->scanner.drop_front(n);
        conn->loop->control_input_bytes -= n;
    }
    if (in.capacity() > CONTROL_READ_MIN && in.size() < in.capacity() / 4) {
        in.shrink_to_fit();
        heap_release_free_pages();
    }
}

// Handles one complete value, parsed where it lies in the input buffer.
void take_value(control_conn* conn, std::string_view text) {
    const char* parse_end = nullptr;
    cJSON* value = cJSON_ParseWithLengthOpts(text.data(), text.size(), &parse_end, false);
    if (value == nullptr || parse_end != text.data() + text.size()) {
        json_wipe_delete(value);
        reject_malformed(conn, text.size());
        return;
    }
    control_handle_value(conn, value, text);
    json_wipe_delete(value);
    // What the handling left on the stack (the request's texts as its steps copied them) goes
    // with the request.
    stack_wipe_below();
    // The blocks of a large request (and of a deployment it may have replaced) go back to the
    // system instead of staying resident.
    if (text.size() >= CONTROL_TRIM_AFTER)
        heap_release_free_pages();
}

// Takes every complete JSON value off the front of the client's input. The scanner goes on
// from where the last read left it, so each byte is scanned once however the value is cut.
void split_values(control_conn* conn) {
    wiped_string& in = conn->in_buf;
    json_scanner& scanner = conn->scanner;
    for (;;) {
        if (conn->discarding) {
            size_t from = scanner.droppable();
            size_t nl = in.find('\n', from);
            if (nl == wiped_string::npos) {
                scanner.restart(in.size());
                break;
            }
            conn->discarding = 0;
            scanner.restart(nl + 1);
            continue;
        }
        size_t start = 0, end = 0;
        json_scan_result r = scanner.scan(std::string_view(in.data(), in.size()), &start, &end);
        if (r == json_scan_result::empty || r == json_scan_result::incomplete)
            break;
        if (r == json_scan_result::invalid) {
            size_t nl = in.find('\n', end);
            reject_malformed(conn, (nl == wiped_string::npos ? in.size() : nl + 1) - start);
            if (nl == wiped_string::npos) {
                conn->discarding = 1;
                scanner.restart(in.size());
                break;
            }
            scanner.restart(nl + 1);
            continue;
        }
        scanner.restart(end);
        take_value(conn, std::string_view(in.data() + start, end - start));
        // The request may have closed the connection.
        if (conn_closing(conn))
            return;
    }
    drop_input(conn, scanner.droppable());
}

// The client holding the most unparsed input.
control_conn* largest_input(struct loop* lp) {
    control_conn* largest = nullptr;
    for (control_conn* c : lp->clients)
        if (largest == nullptr || c->in_buf.size() > largest->in_buf.size())
            largest = c;
    return largest;
}

void handle_control_read(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf) noexcept {
    auto* conn = static_cast<control_conn*>(stream->data);
    if (conn == nullptr)
        return;
    if (count < 0) {
        connection_failed(conn, static_cast<int>(count));
        return;
    }
    log_logf(LOG_LEVEL_DUMP, "control_read: %ld bytes", static_cast<long>(count));
    if (count == 0)
        return;
    const auto n = static_cast<size_t>(count);
    // The read buffer is lent again for the next read: what it held is not kept there.
    scope_guard wipe([&] { OPENSSL_cleanse(buf->base, n); });
    if (conn->in_buf.size() + n > CONTROL_BUF_MAX - 1) {
        log_logf(LOG_LEVEL_WARN, "control_read: buffer overflow, closing control connection");
        connection_failed(conn, UV_ENOBUFS);
        return;
    }
    // Unfinished input of every client together stays within a bound: beyond it the client
    // holding the most is closed, this one or another.
    struct loop* lp = conn->loop;
    while (lp->control_input_bytes + n > CONTROL_INPUT_TOTAL_MAX) {
        control_conn* largest = largest_input(lp);
        if (largest == nullptr || largest->in_buf.size() <= conn->in_buf.size() + n)
            largest = conn;
        log_logf(LOG_LEVEL_WARN,
                 "control_read: unparsed input of all clients over %zu bytes, closing the "
                 "control connection holding %zu",
                 CONTROL_INPUT_TOTAL_MAX,
                 largest == conn ? conn->in_buf.size() + n : largest->in_buf.size());
        connection_failed(largest, UV_ENOBUFS);
        if (largest == conn)
            return;
    }
    control_feed(conn, buf->base, n);
}

void pause_background_head(struct loop* lp) {
    control_conn* head = lp->clients.front();
    log_logf(LOG_LEVEL_INFO, "Pausing background client...");
    control_send(head, "\"method\": \"pause\"");
    head->last_activity = clock_now_seconds();
    head->awaiting_hello = 0;
    head->paused = 1;
    if (!lp->deployments.empty() && lp->deployments.front()->conn == head)
        deployment_undeploy(lp->deployments.front());
}

void control_new_connection(uv_stream_t* listener, int status) noexcept {
    auto* lp = static_cast<struct loop*>(listener->data);
    if (lp == nullptr)
        return;
    if (status < 0) {
        log_logf(LOG_LEVEL_WARN, "New control connection error %s", util_error_text(status));
        return;
    }
    bool pipe = listener->type == UV_NAMED_PIPE;
    uv_stream_t* stream = new_stream(lp, pipe);
    bool admitted = (lp->flags & LOOP_FLAG_MULTI_USER) ||
                    ((lp->flags & LOOP_FLAG_BACKGROUND) && lp->clients.size() < 2) ||
                    lp->clients.empty();
    if (!admitted) {
        (void)uv_accept(listener, stream);
        uv_close(reinterpret_cast<uv_handle_t*>(stream), control_stream_free);
        return;
    }
    auto* conn = util_record_new<control_conn>();
    stream->data = conn;
    int rc = uv_accept(listener, stream);
    if (rc != 0) {
        log_logf(LOG_LEVEL_WARN, "New control connection denied, accept failed, %s",
                 util_error_text(rc));
        uv_close(reinterpret_cast<uv_handle_t*>(stream), free_handle_data);
        return;
    }
    // The same rule for both kinds of endpoint: a TCP port on 127.0.0.1 is open to every local
    // user, so its peers are checked by the owner of their socket.
    uv_os_fd_t fd = -1;
    uid_t uid = static_cast<uid_t>(-1);
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(stream), &fd) != 0 ||
        !control_peer_allowed(fd, !pipe, &uid)) {
        if (uid == static_cast<uid_t>(-1))
            log_logf_limited(LOG_LEVEL_WARN,
                             "Refused control connection: the peer's user could not be found");
        else
            log_logf_limited(LOG_LEVEL_WARN,
                             "Refused control connection from uid %u: neither root nor in the "
                             "control group",
                             static_cast<unsigned>(uid));
        uv_close(reinterpret_cast<uv_handle_t*>(stream), free_handle_data);
        return;
    }
    int size = 1048576;
    (void)uv_send_buffer_size(reinterpret_cast<uv_handle_t*>(stream), &size);
    size = 1048576;
    (void)uv_recv_buffer_size(reinterpret_cast<uv_handle_t*>(stream), &size);
    rc = uv_read_start(stream, control_buf_alloc, handle_control_read);
    if (rc != 0) {
        log_logf(LOG_LEVEL_WARN, "New control connection denied, failed to start read, %s",
                 util_error_text(rc));
        uv_close(reinterpret_cast<uv_handle_t*>(stream), free_handle_data);
        return;
    }
    log_logf(LOG_LEVEL_INFO, "Got control connection");
    conn->loop = lp;
    conn->stream = stream;
    conn->last_activity = clock_now_seconds();
    conn->wr_req.data = conn;
    if ((lp->flags & LOOP_FLAG_BACKGROUND) && !lp->clients.empty() &&
        !lp->clients.front()->background) {
        conn->background = 1;
        lp->clients.push_front(conn);
    } else {
        lp->clients.push_back(conn);
    }
    if ((lp->flags & LOOP_FLAG_BACKGROUND) && lp->clients.size() >= 2)
        pause_background_head(lp);
}

// The id text handed to handlers: the number as a signed 32-bit integer, fraction dropped,
// values beyond the range held at the nearest bound.
std::string id_text(const cJSON* id) {
    double d = id->valuedouble;
    long long v;
    if (d >= 2147483647.0)
        v = 2147483647;
    else if (d <= -2147483648.0)
        v = -2147483648LL;
    else
        v = static_cast<long long>(d);
    return std::to_string(v);
}

} // namespace

void control_feed(control_conn* conn, const char* data, size_t len) {
    conn->in_buf.append(data, len);
    conn->loop->control_input_bytes += len;
    split_values(conn);
}

bool control_listen(struct loop* lp, const char* endpoint) {
    bool tcp = is_tcp_endpoint(endpoint);
    int rc = 0;
    if (tcp) {
        uint16_t port = 0;
        if (!ip_parse_port(endpoint, &port)) {
            log_logf(LOG_LEVEL_ERROR, "Illegal port: %s", endpoint);
            return false;
        }
        auto* t = new uv_tcp_t{};
        uv_tcp_init(lp->uv, t);
        lp->listener = reinterpret_cast<uv_stream_t*>(t);
        sockaddr_in sin{};
        uv_ip4_addr("127.0.0.1", port, &sin);
        rc = uv_tcp_bind(t, reinterpret_cast<const sockaddr*>(&sin), 0);
    } else {
        // A longer path would be cut short by the socket address and bound elsewhere.
        if (std::strlen(endpoint) >= sizeof(sockaddr_un::sun_path)) {
            log_logf(LOG_LEVEL_WARN, "Failed to bind pipe: %s", util_error_text(UV_ENAMETOOLONG));
            return false;
        }
        auto* p = new uv_pipe_t{};
        rc = uv_pipe_init(lp->uv, p, 0);
        if (rc != 0) {
            delete p;
            log_logf(LOG_LEVEL_WARN, "Failed to init pipe: %s", util_error_text(rc));
            return false;
        }
        lp->listener = reinterpret_cast<uv_stream_t*>(p);
        // Only a stale socket is replaced: a live service's socket was refused earlier, and a
        // file of another kind is not ours to remove (the bind then fails).
        struct stat st {};
        if (lstat(endpoint, &st) == 0 && S_ISSOCK(st.st_mode) &&
            !control_socket_listening(endpoint))
            unlink(endpoint);
        // Created without access for others: only root and the control group may connect.
        mode_t old = umask(0117);
        rc = uv_pipe_bind(p, endpoint);
        umask(old);
        if (rc != 0) {
            log_logf(LOG_LEVEL_WARN, "Failed to bind pipe: %s", util_error_text(rc));
            return false;
        }
        gid_t group = control_group();
        if (chown(endpoint, static_cast<uid_t>(-1), group) != 0 || chmod(endpoint, 0660) != 0)
            log_logf(LOG_LEVEL_WARN, "Failed to set access of %s: %s", endpoint,
                     std::strerror(errno));
        util_copy_text(lp->socket_path, endpoint);
    }
    lp->listener->data = lp;
    rc = uv_listen(lp->listener, 1, control_new_connection);
    if (rc != 0) {
        log_logf(LOG_LEVEL_ERROR, "Failed to start client control channel listener on %s%s: %s",
                 tcp ? "127.0.0.1:" : "", endpoint, util_error_text(rc));
        if (!tcp)
            unlink(endpoint);
        lp->socket_path[0] = '\0';
        return false;
    }
    log_logf(LOG_LEVEL_INFO, "Starting client control channel on %s%s", tcp ? "127.0.0.1:" : "",
             endpoint);
    return true;
}

void control_flush_out(control_conn* conn) {
    if (conn->hello && !conn->paused &&
        clock_now_seconds() - conn->last_activity > HELLO_INTERVAL) {
        if (conn->awaiting_hello) {
            log_logf(LOG_LEVEL_ERROR, "Client did not respond, closing control connection");
            control_close(conn);
            return;
        }
        conn->last_activity = clock_now_seconds();
        conn->awaiting_hello = 1;
        control_send(conn, "\"method\": \"hello\"");
    }
    control_write_queued(conn);
}

void control_close(control_conn* conn) {
    struct loop* lp = conn->loop;
    auto* handle = reinterpret_cast<uv_handle_t*>(conn->stream);
    if (uv_is_closing(handle))
        return;
    if (!((lp->flags & LOOP_FLAG_BACKGROUND) && lp->clients.size() >= 2 && conn->paused))
        lp->api->device_down(conn);
    for (auto it = lp->vpns.begin(); it != lp->vpns.end();) {
        vpn* v = *it++;
        if (v->site != nullptr && v->site->deployment != nullptr &&
            v->site->deployment->conn == conn) {
            v->site = nullptr;
            vpn_close(v, "Client closed control connection", true, true, true);
        }
    }
    uv_close(handle, free_handle_data);
    // Its input is released with the record; it no longer counts against the service's bound.
    lp->control_input_bytes -= conn->in_buf.size();
    bool freed = false;
    for (auto it = lp->deployments.begin(); it != lp->deployments.end();) {
        deployment* dep = *it;
        if (dep->conn == conn) {
            it = lp->deployments.erase(it);
            deployment_free(dep);
            freed = true;
        } else {
            ++it;
        }
    }
    host_route_conn_released(lp, conn);
    if (freed)
        heap_release_free_pages();
    lp->clients.remove(conn);
    if (lp->clients.empty())
        dns_cache_clear();
    if ((lp->flags & LOOP_FLAG_BACKGROUND) && !lp->clients.empty() &&
        lp->clients.front()->background) {
        control_conn* head = lp->clients.front();
        control_send(head, "\"method\": \"resume\"");
        head->last_activity = clock_now_seconds();
        head->awaiting_hello = 0;
        head->paused = 0;
    }
}

void control_close_all(struct loop* lp) {
    while (!lp->clients.empty())
        control_close(lp->clients.front());
}

void control_stream_free(uv_handle_t* h) noexcept {
    if (h->type == UV_NAMED_PIPE)
        delete reinterpret_cast<uv_pipe_t*>(h);
    else
        delete reinterpret_cast<uv_tcp_t*>(h);
}

void control_check_validity(control_conn*) {}

void control_handle_value(control_conn* conn, const cJSON* value, std::string_view text) {
    if (conn->paused)
        return;
    const char* jsonrpc = json_string_member(value, "jsonrpc");
    const char* method = json_string_member(value, "method");
    const cJSON* params = json_member(value, "params");
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(value, "id");
    conn->last_activity = clock_now_seconds();
    conn->awaiting_hello = 0;

    json_masked logged = json_mask_request(text);
    // The log copy still holds everything of the request but its secrets (a "login" message
    // of "send-to" among them): wiped when it goes, like the request itself.
    scope_guard wipe_logged([&] { util_secure_clear(logged.text); });
    const std::string& masked = logged.text;
    // A NUL in a member name or in the method makes the parser read a shorter text than the
    // one written ("version\u0000junk" is "version"): such a request is refused before anything
    // of it is logged.
    if (logged.nul_in_name) {
        log_logf(LOG_LEVEL_WARN, "Invalid request <NUL in a member name or method, %zu bytes>",
                 text.size());
        control_refuse(conn, ERROR_CODE_INVALID_REQUEST, "Invalid request", nullptr);
        return;
    }
    const control_handler* h = method != nullptr ? control_find_handler(method) : nullptr;
    const uint32_t flags = h != nullptr ? h->flags : 0;
    log_logf(LOG_LEVEL_DEBUG, "Got request from client <%s>", masked.c_str());
    if (!(flags & CONTROL_METHOD_QUIET))
        log_logf(LOG_LEVEL_INFO, "Got request from client <%s>", masked.c_str());

    if (jsonrpc == nullptr || std::strcmp(jsonrpc, "2.0") != 0 || method == nullptr ||
        (id != nullptr && !cJSON_IsNumber(id))) {
        log_logf(LOG_LEVEL_WARN, "Invalid request <%s>", masked.c_str());
        control_refuse(conn, ERROR_CODE_INVALID_REQUEST, "Invalid request", nullptr);
        return;
    }
    if (flags & CONTROL_METHOD_ENABLE_FIPS) {
        if (!fips_set) {
            loop_ssl_init(true);
            fips_set = true;
        } else if (!loop_fips_enabled()) {
            log_logf(LOG_LEVEL_WARN, "enable-fips must be first command sent");
        }
        return;
    }
    if (!fips_set && !(flags & CONTROL_METHOD_BEFORE_TLS)) {
        loop_ssl_init(false);
        fips_set = true;
    }
    if (h == nullptr) {
        log_logf(LOG_LEVEL_WARN, "No such method <%s>", method);
        control_refuse(conn, ERROR_CODE_NO_SUCH_METHOD, "No such method", nullptr);
        return;
    }
    std::string idt = id != nullptr ? id_text(id) : "";
    uint64_t started = clock_now_nanos();
    bool ok = h->handler(conn, params, id != nullptr ? idt.c_str() : nullptr);
    log_logf(LOG_LEVEL_DEBUG, "Command took %ums",
             static_cast<unsigned>((clock_now_nanos() - started) / 1000000));
    if (!ok)
        log_logf(LOG_LEVEL_WARN, "Command failed <%s>", masked.c_str());
}
