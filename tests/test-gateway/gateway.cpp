// Start-up and shut-down of the test gateway, its listeners (TLS, DTLS, knocks) and the SPA
// checks of extension 67 and the knocks.
#include "gateway.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "gwlog.h"
#include "offload.h"
#include "spa.h"

namespace gw {

namespace {

// Datagrams taken per readable event; their buffers are reused for every batch.
constexpr size_t dgram_batch = 64;
// Each slot holds 64 KiB, so a buffer that UDP_GRO merged from many datagrams still fits. The DNS
// knocks reuse slot 0. Data is handed on synchronously and must be used before the next read fills
// the slots again.
constexpr size_t dgram_size = 65536;
uint8_t g_dgram_buf[dgram_batch][dgram_size];

// Levels above 1 are dropped. Longer messages are cut to the 511 characters that fit in buf.
void spa_log_cb(int level, const char* format, va_list args) noexcept {
    if (level > 1)
        return; // the library's traces dump every message in hexadecimal
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, args);
    log_line("spa-log").kvi("level", level).text("text", buf).emit();
}

// Tries IPv6 first, then IPv4. A host name, or any other text inet_pton rejects, returns false.
// Zeroing first leaves the fields not set here (IPv6 flow info and scope id) at zero.
bool make_sockaddr(const std::string& address, uint16_t port, sockaddr_storage* ss,
                   socklen_t* len) {
    std::memset(ss, 0, sizeof *ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(ss);
    auto* v4 = reinterpret_cast<sockaddr_in*>(ss);
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *len = sizeof *v6;
        return true;
    }
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *len = sizeof *v4;
        return true;
    }
    return false;
}

// Any family other than AF_INET6 is read as IPv4.
uint16_t port_of(const sockaddr_storage& ss) {
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

peer_key addr_key(const sockaddr_storage& ss) {
    peer_key k{};
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        std::memcpy(k.data(), &a.sin6_addr, 16);
        std::memcpy(k.data() + 16, &a.sin6_port, 2);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        std::memcpy(k.data(), &a.sin_addr, 4);
        std::memcpy(k.data() + 16, &a.sin_port, 2);
        k[18] = 4; // keeps IPv4 keys apart from IPv6 ones
    }
    return k;
}

// --- TLS over TCP ----------------------------------------------------------------------------

void tcp_alloc(uv_handle_t* h, size_t, uv_buf_t* buf) noexcept {
    // Every read of a connection lands in the same buffer. This works because tcp_read hands the
    // bytes to receive before libuv reads again.
    auto* s = static_cast<session*>(h->data);
    *buf = uv_buf_init(reinterpret_cast<char*>(s->read_buf.data()),
                       static_cast<unsigned>(s->read_buf.size()));
}

// A positive n is data. A negative n ends the session.
void tcp_read(uv_stream_t* h, ssize_t n, const uv_buf_t*) noexcept {
    auto* s = static_cast<session*>(h->data);
    if (n > 0) {
        // In silent mode the bytes are only logged and never reach TLS.
        if (s->gw.opts.silent) {
            log_line("silent-data").kv("conn", s->id).kvi("len", n).emit();
            return;
        }
        s->receive(reinterpret_cast<const uint8_t*>(s->read_buf.data()), static_cast<size_t>(n));
        return;
    }
    // libuv reports n == 0 when a read found nothing yet. It is not a close, so the session stays.
    if (n == 0)
        return;
    // Records whether the client sent a TLS close_notify before the TCP close, which tells a clean
    // shutdown from a cut one.
    bool notify = s->ssl != nullptr && (SSL_get_shutdown(s->ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
    log_line("peer-closed")
        .kv("conn", s->id)
        .kv("error", n == UV_EOF ? "eof" : uv_err_name(static_cast<int>(n)))
        .kv("close_notify", notify ? 1u : 0u)
        .emit();
    s->finish(n == UV_EOF ? "peer closed" : "peer error");
}

void tcp_connection(uv_stream_t* server, int status) noexcept {
    auto* l = static_cast<tcp_listener*>(server->data);
    if (status < 0)
        return;
    gateway& g = *l->gw;
    // The handle is on the heap. When accept fails it may only be deleted in the close callback,
    // after libuv has let go of it.
    auto* h = new uv_tcp_t;
    uv_tcp_init(g.loop, h);
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(h)) != 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(h),
                 [](uv_handle_t* x) { delete reinterpret_cast<uv_tcp_t*>(x); });
        return;
    }
    uv_tcp_nodelay(h, 1);
    auto* s = new session(g, g.next_id++, false);
    s->tcp = h;
    h->data = s;
    // The TCP handle counts as one handle the session owns.
    ++s->open_handles;
    sockaddr_storage peer{};
    int len = sizeof peer;
    // If getpeername fails, peer stays zeroed and address_text gives "?:0".
    uv_tcp_getpeername(h, reinterpret_cast<sockaddr*>(&peer), &len);
    s->peer = address_text(reinterpret_cast<sockaddr*>(&peer));
    // New sessions go to the back. find and session_for search from the back, so the newest
    // session wins.
    g.sessions.push_back(s);
    log_line("accept").kv("conn", s->id).kv("proto", "tls").kv("peer", s->peer).emit();
    uv_read_start(reinterpret_cast<uv_stream_t*>(h), tcp_alloc, tcp_read);
}

// --- DTLS over UDP, and the DTLS knock -------------------------------------------------------

// One datagram from a peer: to its session, a knock, a new session, or dropped.
void take_datagram(dtls_listener* l, const sockaddr_storage& from, socklen_t from_len,
                   const uint8_t* d, size_t len) {
    // Cases by key: a peer still in its handshake gets every datagram. A peer past its handshake
    // gets everything except a new ClientHello. A ClientHello with extension 67 is only a knock
    // and leaves any session alone. Otherwise an unknown peer's ClientHello opens a session, and
    // anything else is stray.
    gateway& g = *l->gw;
    peer_key key = addr_key(from);
    auto it = l->peers.find(key);
    std::optional<client_hello> hello;
    // The datagram is parsed as a ClientHello only when it could start something new.
    // Mid-handshake datagrams skip the parse.
    if (it == l->peers.end() || it->second->handshake_done)
        hello = parse_dtls_client_hello(byte_view(d, len));
    if (it != l->peers.end() && !(hello && it->second->handshake_done)) {
        it->second->receive(d, len);
        return;
    }
    std::string who = address_text(reinterpret_cast<const sockaddr*>(&from));
    if (hello && hello->ext67) {
        log_line("knock").kv("kind", "dtls").kv("from", who).kv("len", len).emit();
        g.log_spa("dtls", 0, who, *hello->ext67);
        return;
    }
    // A knock-only listener never opens sessions, even for a valid ClientHello.
    if (!hello || l->knock_only) {
        log_line("stray-datagram").kv("port", l->port).kv("from", who).kv("len", len).emit();
        return;
    }
    // The old session ends before the new one takes the same key in peers. forget removes the old
    // entry only while it still points at the old session.
    if (it != l->peers.end())
        it->second->finish("new ClientHello from the peer");
    // In silent mode the old session has already ended here, and no new one replaces it.
    if (g.opts.silent) {
        log_line("silent-data").kv("from", who).kv("len", len).emit();
        return;
    }
    auto* s = new session(g, g.next_id++, true);
    s->listener = l;
    s->peer_addr = from;
    s->peer_len = from_len;
    s->peer = who;
    l->peers[key] = s;
    g.sessions.push_back(s);
    log_line("accept").kv("conn", s->id).kv("proto", "dtls").kv("peer", who).emit();
    s->receive(d, len);
}

// Up to 4 rounds of 64 datagrams, so at most 256 per wake-up. It stops early when a round comes
// back short, since the socket is then drained.
void dtls_readable(uv_poll_t* p, int status, int) noexcept {
    auto* l = static_cast<dtls_listener*>(p->data);
    if (status < 0)
        return;
    gateway& g = *l->gw;
    mmsghdr msgs[dgram_batch];
    iovec iov[dgram_batch];
    sockaddr_storage from[dgram_batch];
    // The size of the datagrams the kernel coalesced into one buffer (UDP_GRO), when it did.
    alignas(cmsghdr) uint8_t control[dgram_batch][CMSG_SPACE(sizeof(int))];
    for (int round = 0; round < 4; ++round) {
        // The headers are rebuilt every round because recvmmsg overwrites msg_namelen and
        // msg_controllen with the lengths it used.
        for (size_t i = 0; i < dgram_batch; ++i) {
            iov[i] = {g_dgram_buf[i], dgram_size};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_control = control[i];
            msgs[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        int n = recvmmsg(l->fd, msgs, dgram_batch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            break;
        for (int i = 0; i < n; ++i) {
            const uint8_t* d = g_dgram_buf[i];
            size_t len = msgs[i].msg_len;
            // Without a UDP_GRO message the buffer is one datagram.
            size_t segment = len;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
                 c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                int size = 0;
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    std::memcpy(&size, CMSG_DATA(c), sizeof size);
                    if (size > 0)
                        segment = static_cast<size_t>(size);
                }
            }
            // A merged buffer is split at the GRO size, with a shorter last piece. Example: len
            // 3000 and segment 1200 give pieces of 1200, 1200 and 600, each from the same sender.
            for (size_t at = 0; at < len; at += segment)
                take_datagram(l, from[i], msgs[i].msg_hdr.msg_namelen, d + at,
                              std::min(segment, len - at));
        }
        // Replies from this round go out before the next round reuses the buffers.
        l->send_queued();
        if (static_cast<size_t>(n) < dgram_batch)
            break;
    }
    // tun_flush writes the packets the tun coalescer held across all rounds. A last send_queued
    // then sends anything still queued.
    g.tun_flush();
    l->send_queued();
}

// --- DNS knocks ------------------------------------------------------------------------------

void knock_alloc(uv_handle_t*, size_t, uv_buf_t* buf) noexcept {
    *buf = uv_buf_init(reinterpret_cast<char*>(g_dgram_buf[0]), dgram_size);
}

void knock_recv(uv_udp_t* h, ssize_t n, const uv_buf_t* buf, const sockaddr* from,
                unsigned) noexcept {
    // libuv signals an empty read with n == 0 and from null. Both are ignored.
    auto* l = static_cast<knock_listener*>(h->data);
    if (n <= 0 || from == nullptr)
        return;
    std::string who = address_text(from);
    uint8_t* msg = nullptr;
    // r is 1 for a knock, 0 for another DNS message, and anything else for malformed. Only on 1
    // does msg hold a message of spa_message_size bytes, which must be freed.
    int r = spa_over_dns_decapsulate(l->gw->spa, reinterpret_cast<const uint8_t*>(buf->base),
                                     static_cast<size_t>(n), &msg);
    log_line("knock")
        .kv("kind", "dns")
        .kv("from", who)
        .kvi("len", n)
        .kv("result", r == 1   ? "knock"
                      : r == 0 ? "other"
                               : "malformed")
        .emit();
    if (r == 1) {
        l->gw->log_spa("dns", 0, who, byte_view(msg, spa_message_size()));
        free(msg);
    }
}

void signal_cb(uv_signal_t* s, int) noexcept {
    // SIGTERM and SIGINT both lead here. stop itself ignores any call after the first.
    static_cast<gateway*>(s->data)->stop();
}

} // namespace

std::string address_text(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = "?";
    uint16_t port = 0;
    if (sa->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
        return "[" + std::string(text) + "]:" + std::to_string(port);
    }
    if (sa->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
    }
    return std::string(text) + ":" + std::to_string(port);
}

void dtls_listener::queue(const sockaddr_storage& to, socklen_t len, const uint8_t* data,
                          size_t n) {
    // Payloads are appended to one buffer, and each entry keeps its offset. send_queued can then
    // cover a run of datagrams with a single iovec.
    out.push_back({to, len, out_data.size(), n});
    out_data.insert(out_data.end(), data, data + n);
    // The queue never holds more than one batch before sending.
    if (out.size() >= dgram_batch)
        send_queued();
}

// Example: five datagrams to one peer of 1200, 1200, 1200, 800 and 1200 bytes. The first four
// leave as one 4400-byte message with UDP_SEGMENT 1200. The fifth follows the short one, so it
// starts a message of its own.
void dtls_listener::send_queued() {
    // Runs of datagrams of one size to one peer (the last may be shorter) leave as one message
    // with UDP segmentation, as many as the kernel takes at once; the plain mode sends every
    // datagram as a message of its own.
    constexpr size_t gso_segments_max = 64;
    constexpr size_t gso_bytes_max = 65000;
    // Once a send with segmentation has failed, gso_refused keeps every later call on one datagram
    // per message.
    const bool segment = !gw->opts.plain && !gso_refused;
    size_t done = 0;
    while (done < out.size()) {
        mmsghdr msgs[dgram_batch];
        iovec iov[dgram_batch];
        alignas(cmsghdr) uint8_t control[dgram_batch][CMSG_SPACE(sizeof(uint16_t))];
        size_t first[dgram_batch];
        size_t k = 0, i = done;
        for (; k < dgram_batch && i < out.size(); ++k) {
            const out_dgram& d = out[i];
            size_t j = i + 1, bytes = d.length;
            // A run goes on while each next datagram goes to the same address, is no longer than
            // the first, follows a full-size one and lies right after it in out_data. It also
            // stays within 64 segments and 65000 bytes.
            while (segment && j < out.size() && j - i < gso_segments_max &&
                   out[j].length <= d.length && out[j - 1].length == d.length &&
                   bytes + out[j].length <= gso_bytes_max && out[j].to_len == d.to_len &&
                   std::memcmp(&out[j].to, &d.to, d.to_len) == 0 &&
                   out[j].offset == out[j - 1].offset + out[j - 1].length) {
                bytes += out[j].length;
                ++j;
            }
            // first[k] is the index in out of the datagram that starts message k. It is used to
            // resume after a partial send.
            first[k] = i;
            iov[k] = {out_data.data() + d.offset, bytes};
            msgs[k] = {};
            msgs[k].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&d.to);
            msgs[k].msg_hdr.msg_namelen = d.to_len;
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
            // Only a message with more than one datagram carries the segment size, so
            // msg_controllen stays 0 for single datagrams.
            if (j - i > 1) {
                msgs[k].msg_hdr.msg_control = control[k];
                msgs[k].msg_hdr.msg_controllen = sizeof control[k];
                cmsghdr* c = CMSG_FIRSTHDR(&msgs[k].msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                auto size = static_cast<uint16_t>(d.length);
                std::memcpy(CMSG_DATA(c), &size, sizeof size);
            }
            i = j;
        }
        int n = sendmmsg(fd, msgs, static_cast<unsigned>(k), MSG_DONTWAIT);
        if (n > 0) {
            // sendmmsg may send only the first n messages. Example: k = 5 and n = 3 resume at
            // first[3]. A full send resumes at i.
            done = static_cast<size_t>(n) < k ? first[n] : i;
            continue;
        }
        // A kernel or a path that takes no segmentation: this run one datagram at a time, and no
        // runs from now on.
        if (msgs[0].msg_hdr.msg_controllen != 0 && errno != EAGAIN && errno != ENOBUFS) {
            gso_refused = true;
            // end is where the first message's run stops: first[1], or i when only one message was
            // built.
            size_t end = k > 1 ? first[1] : i;
            for (size_t m = done; m < end; ++m)
                (void)sendto(fd, out_data.data() + out[m].offset, out[m].length, MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&out[m].to), out[m].to_len);
            done = end;
            continue;
        }
        // Any other failure drops everything not yet sent. It is counted in tun_drops.
        gw->tun_drops += out.size() - done; // a full socket buffer loses the rest
        break;
    }
    // The queue is cleared on every path, so nothing is ever retried on a later call.
    out.clear();
    out_data.clear();
}

gateway::gateway(options o) : opts(std::move(o)) {
    // All listeners, sessions, signals and standard input share this one loop.
    loop = uv_default_loop();
}

gateway::~gateway() {
    // After stop has closed every handle, this run lets their close callbacks finish. The raw
    // descriptors are closed only afterwards, because a uv_poll handle does not close its fd
    // itself.
    uv_run(loop, UV_RUN_DEFAULT); // let every close callback run
    for (auto& l : dtls_listeners)
        if (l->fd >= 0)
            close(l->fd);
    if (tun_fd >= 0)
        close(tun_fd);
    spa_destroy_ctx(spa);
    uv_loop_close(loop);
}

// In silent mode no SSL contexts are made. tcp_read and take_datagram then drop data before it
// reaches a session.
bool gateway::start(std::string* error) {
    spa = spa_setup(false, nullptr, spa_log_cb, "gateway", 0, nullptr, nullptr, nullptr);
    if (!opts.silent) {
        if (!opts.tls.empty() && !(tls_ctx = make_server_ctx(opts, false, error)))
            return false;
        if (!opts.dtls.empty() && !(dtls_ctx = make_server_ctx(opts, true, error)))
            return false;
    }
    for (const endpoint& e : opts.tls) {
        auto l = std::make_unique<tcp_listener>();
        l->gw = this;
        l->address = e.address;
        sockaddr_storage ss;
        socklen_t len;
        if (!make_sockaddr(e.address, e.port, &ss, &len)) {
            *error = "bad address " + e.address;
            return false;
        }
        uv_tcp_init(loop, &l->handle);
        l->handle.data = l.get();
        tcp_listener* raw = l.get();
        // The listener is owned by tcp_listeners before binding, so an initialised handle is still
        // closed by stop even if start fails here.
        tcp_listeners.push_back(std::move(l));
        int rc = uv_tcp_bind(&raw->handle, reinterpret_cast<sockaddr*>(&ss), 0);
        if (rc == 0)
            rc = uv_listen(reinterpret_cast<uv_stream_t*>(&raw->handle), 128, tcp_connection);
        if (rc != 0) {
            *error = "cannot listen on " + e.address + ":" + std::to_string(e.port) + ": " +
                     uv_strerror(rc);
            return false;
        }
        // Port 0 lets the kernel choose. getsockname reads back the chosen port so that the log
        // line shows it.
        int n = sizeof ss;
        uv_tcp_getsockname(&raw->handle, reinterpret_cast<sockaddr*>(&ss), &n);
        raw->port = port_of(ss);
        log_line("listening").kv("proto", "tls").kv("addr", e.address).kv("port", raw->port).emit();
    }
    auto open_udp = [&](const std::string& address, uint16_t port, bool knock_only) -> bool {
        sockaddr_storage ss;
        socklen_t len;
        if (!make_sockaddr(address, port, &ss, &len)) {
            *error = "bad address " + address;
            return false;
        }
        int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        // 4 MiB buffers in each direction, for the bursts of up to 256 datagrams a wake-up takes.
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        // Runs of equal datagrams that a sender's UDP segmentation made, or the network's
        // receive offload merged, come as one buffer; the plain mode takes them one by one.
        int on = 1;
        // If UDP_GRO is refused, reads carry no GRO message and each buffer is treated as one
        // datagram.
        if (!opts.plain)
            (void)setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
            *error = "cannot bind UDP " + address + ":" + std::to_string(port) + ": " +
                     std::strerror(errno);
            if (fd >= 0)
                close(fd);
            return false;
        }
        socklen_t n = sizeof ss;
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &n);
        auto l = std::make_unique<dtls_listener>();
        l->gw = this;
        l->fd = fd;
        l->knock_only = knock_only;
        l->address = address;
        l->port = port_of(ss);
        uv_poll_init_socket(loop, &l->poll, fd);
        l->poll.data = l.get();
        uv_poll_start(&l->poll, UV_READABLE, dtls_readable);
        log_line("listening")
            .kv("proto", knock_only ? "knock-dtls" : "dtls")
            .kv("addr", address)
            .kv("port", l->port)
            .emit();
        dtls_listeners.push_back(std::move(l));
        return true;
    };
    for (const endpoint& e : opts.dtls)
        if (!open_udp(e.address, e.port, false))
            return false;
    // Each knock address gets a DNS listener on port 53 and a DTLS knock listener on 443. No
    // second one is opened when a DTLS listener on that address and port 443 already exists, since
    // its take_datagram handles knocks too.
    for (const std::string& a : opts.knock) {
        auto l = std::make_unique<knock_listener>();
        l->gw = this;
        l->address = a;
        l->port = 53;
        sockaddr_storage ss;
        socklen_t len;
        if (!make_sockaddr(a, 53, &ss, &len)) {
            *error = "bad address " + a;
            return false;
        }
        uv_udp_init(loop, &l->handle);
        l->handle.data = l.get();
        knock_listener* raw = l.get();
        knock_listeners.push_back(std::move(l));
        int rc = uv_udp_bind(&raw->handle, reinterpret_cast<sockaddr*>(&ss), 0);
        if (rc == 0)
            rc = uv_udp_recv_start(&raw->handle, knock_alloc, knock_recv);
        if (rc != 0) {
            *error = "cannot bind UDP " + a + ":53: " + uv_strerror(rc);
            return false;
        }
        log_line("listening").kv("proto", "knock-dns").kv("addr", a).kv("port", 53u).emit();
        bool dtls_there = false;
        for (const auto& d : dtls_listeners)
            dtls_there = dtls_there || (d->address == a && d->port == 443);
        if (!dtls_there && !open_udp(a, 443, true))
            return false;
    }
    if (!opts.tun.empty() && !open_tun(error))
        return false;
    for (auto [sig, h] : {std::pair{SIGTERM, &sigterm}, std::pair{SIGINT, &sigint}}) {
        uv_signal_init(loop, h);
        h->data = this;
        uv_signal_start(h, signal_cb, sig);
    }
    // Commands are read only from a pipe or a terminal. A file or another kind of input is not
    // read.
    uv_handle_type t = uv_guess_handle(STDIN_FILENO);
    if (t == UV_NAMED_PIPE || t == UV_TTY) {
        uv_pipe_init(loop, &input, 0);
        input.data = this;
        if (uv_pipe_open(&input, STDIN_FILENO) == 0) {
            input_open = true;
            uv_read_start(
                reinterpret_cast<uv_stream_t*>(&input),
                [](uv_handle_t*, size_t, uv_buf_t* buf) noexcept {
                    // One static buffer for all stdin reads. Each read is copied into input_line
                    // before the next one.
                    static char b[65536];
                    *buf = uv_buf_init(b, sizeof b);
                },
                [](uv_stream_t* st, ssize_t n, const uv_buf_t* buf) noexcept {
                    auto* g = static_cast<gateway*>(st->data);
                    if (n < 0) {
                        uv_read_stop(st); // standard input closed: commands end, serving goes on
                        return;
                    }
                    // A partial line waits in input_line until its newline arrives. A last line
                    // with no newline never runs.
                    g->input_line.append(buf->base, static_cast<size_t>(n));
                    size_t nl;
                    while ((nl = g->input_line.find('\n')) != std::string::npos) {
                        std::string line = g->input_line.substr(0, nl);
                        g->input_line.erase(0, nl + 1);
                        g->run_command(line);
                    }
                });
        } else {
            uv_close(reinterpret_cast<uv_handle_t*>(&input), nullptr);
        }
    }
    log_line("started").kv("pid", static_cast<uint64_t>(getpid())).emit();
    return true;
}

void gateway::stop() {
    // The flag makes a second signal, or a stop command after a signal, do nothing.
    static bool stopping = false;
    if (stopping)
        return;
    stopping = true;
    log_line("stopping").emit();
    // This loop ends only because each finish takes its session out of sessions.
    while (!sessions.empty())
        sessions.front()->finish("gateway stopped");
    for (auto& l : tcp_listeners)
        uv_close(reinterpret_cast<uv_handle_t*>(&l->handle), nullptr);
    for (auto& l : dtls_listeners)
        uv_close(reinterpret_cast<uv_handle_t*>(&l->poll), nullptr);
    for (auto& l : knock_listeners)
        uv_close(reinterpret_cast<uv_handle_t*>(&l->handle), nullptr);
    // tun_poll was started only when a tun was opened, so it is closed only then.
    if (tun_fd >= 0)
        uv_close(reinterpret_cast<uv_handle_t*>(&tun_poll), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&sigterm), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&sigint), nullptr);
    if (input_open)
        uv_close(reinterpret_cast<uv_handle_t*>(&input), nullptr);
}

// An id of 0 picks the newest session that has finished its handshake and is not closing. Any
// other id must match exactly, whatever the session's state. A miss returns nullptr.
session* gateway::find(uint64_t id) const {
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
        if (id != 0 ? (*it)->id == id : (*it)->handshake_done && !(*it)->closing)
            return *it;
    return nullptr;
}

void gateway::forget(session* s) {
    sessions.remove(s);
    if (s->listener != nullptr) {
        // A newer session for the same peer may already hold this key, so the entry is erased only
        // if it still names s.
        auto it = s->listener->peers.find(addr_key(s->peer_addr));
        if (it != s->listener->peers.end() && it->second == s)
            s->listener->peers.erase(it);
        s->listener = nullptr;
    }
    // Drops every learned route to s, so tun_readable never hands packets to a freed session.
    std::erase_if(by_v4, [s](const auto& kv) { return kv.second == s; });
    std::erase_if(by_v6, [s](const auto& kv) { return kv.second == s; });
}

bool gateway::log_spa(const char* kind, uint64_t conn, const std::string& from, byte_view message) {
    log_line l("spa");
    l.kv("kind", kind);
    if (conn != 0)
        l.kv("conn", conn);
    l.kv("from", from).kv("len", message.size());
    // A message of the wrong size is never parsed further.
    if (message.size() != spa_message_size()) {
        l.kv("valid", 0u).kv("why", "length").emit();
        return false;
    }
    const char* psk = spa_psk_name(message.data());
    char* tag = spa_tag_to_hexstr(message.data());
    l.kv("version", message[0]).text("psk", psk != nullptr ? psk : "").kv("tag", tag);
    free(tag);
    // Without a key the tag and PSK name are still logged, but validity stays "unknown".
    if (!opts.spa_key) {
        l.kv("valid", "unknown").emit();
        return false;
    }
    uint8_t* data = spa_decrypt(spa, opts.spa_key->data(), message.data());
    if (data == nullptr) {
        l.kv("valid", 0u).kv("why", "decrypt").emit();
        return false;
    }
    uint64_t t = be64toh(spa_data_timestamp(data));
    uint8_t access = spa_data_access_service(data);
    // Wipes the decrypted data before freeing it.
    OPENSSL_cleanse(data, 25);
    free(data);
    auto now = static_cast<int64_t>(std::time(nullptr));
    bool version_ok = spa_protocol_version(message.data());
    // age is now minus the message timestamp, so positive means sent in the past. Example: now
    // 1000 and t 990 give age 10.
    l.kv("valid", version_ok ? 1u : 0u).kv("time", t).kvi("age", now - static_cast<int64_t>(t));
    l.kv("access", access).emit();
    return version_ok;
}

} // namespace gw
