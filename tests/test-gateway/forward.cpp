// Forwarding mode: the IP packets of every session go to a tun device of the gateway's own, and
// what the device reads goes back to the session whose client sent from the destination
// address. Reads and writes are batched so that the gateway is not what limits a tunnel
// benchmark: many packets per wake-up, several packets per TLS record, one socket write or one
// sendmmsg per batch, no allocation per packet. The device carries TCP super-packets both ways
// when the kernel offers it: one read takes up to 64 KiB that are cut into packets here, and the
// packets of one flow that arrive in a row leave in one write. The plain mode does none of this
// packing: a device without offloads, and one packet per record.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gateway.h"
#include "gwlog.h"
#include "offload.h"

extern char** environ;

namespace gw {

namespace {

constexpr int tun_batch = 256;

bool run_ip(const std::vector<std::string>& args, std::string* error) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("ip"));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) {
        *error = "cannot run ip";
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string cmd = "ip";
        for (const std::string& a : args)
            cmd += " " + a;
        *error = "'" + cmd + "' failed";
        return false;
    }
    return true;
}

void tun_cb(uv_poll_t* p, int status, int) noexcept {
    if (status >= 0)
        static_cast<gateway*>(p->data)->tun_readable();
}

} // namespace

bool gateway::open_tun(std::string* error) {
    tun_fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tun_fd < 0) {
        *error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
        return false;
    }
    // The plain mode's device carries bare packets: no header, no offloads.
    const bool vnet = !opts.plain;
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    std::strncpy(ifr.ifr_name, opts.tun.c_str(), IFNAMSIZ - 1);
    if (ioctl(tun_fd, TUNSETIFF, &ifr) != 0) {
        *error = "TUNSETIFF " + opts.tun + ": " + std::strerror(errno);
        return false;
    }
    unsigned offloads = 0;
    if (vnet) {
        int hdr_size = static_cast<int>(vnet_len);
        if (ioctl(tun_fd, TUNSETVNETHDRSZ, &hdr_size) != 0) {
            *error = "TUNSETVNETHDRSZ " + opts.tun + ": " + std::strerror(errno);
            return false;
        }
        // Without them every read and write is one packet behind an empty header.
        offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
        if (ioctl(tun_fd, TUNSETOFFLOAD, offloads) != 0)
            offloads = 0;
    }
    tun_hdr_len = vnet ? vnet_len : 0;
    if (!run_ip({"link", "set", "dev", opts.tun, "up"}, error))
        return false;
    for (const std::string& r : opts.tun_routes)
        if (!run_ip({r.find(':') != std::string::npos ? "-6" : "-4", "route", "add", r, "dev",
                     opts.tun},
                    error))
            return false;
    coalescer = std::make_unique<tun_coalescer>();
    uv_poll_init(loop, &tun_poll, tun_fd);
    tun_poll.data = this;
    uv_poll_start(&tun_poll, UV_READABLE, tun_cb);
    log_line l("tun");
    l.kv("name", opts.tun)
        .kv("offloads", offloads != 0 ? 1u : 0u)
        .kv("plain", opts.plain ? 1u : 0u);
    std::string routes;
    for (const std::string& r : opts.tun_routes)
        routes += (routes.empty() ? "" : ",") + r;
    l.kv("routes", routes).emit();
    return true;
}

void gateway::tun_write(byte_view p) {
    if (tun_hdr_len == 0) {
        if (::write(tun_fd, p.data(), p.size()) < 0)
            ++tun_drops;
        return;
    }
    coalescer->add(p, [this](const uint8_t* d, size_t n) {
        if (::write(tun_fd, d, n) < 0)
            ++tun_drops;
    });
}

void gateway::tun_flush() {
    if (tun_fd < 0)
        return;
    coalescer->flush([this](const uint8_t* d, size_t n) {
        if (::write(tun_fd, d, n) < 0)
            ++tun_drops;
    });
}

void gateway::learn(session* s, byte_view p) {
    if (p[0] >> 4 == 4) {
        uint32_t a;
        std::memcpy(&a, &p[12], 4);
        auto [it, fresh] = by_v4.try_emplace(a, s);
        if (!fresh)
            it->second = s;
    } else if (p.size() >= 40) {
        std::array<uint8_t, 16> a;
        std::memcpy(a.data(), &p[8], 16);
        by_v6[a] = s;
    }
}

session* gateway::session_for(byte_view p, session** fallback) {
    session* s = nullptr;
    if (p[0] >> 4 == 4 && p.size() >= 20) {
        uint32_t a;
        std::memcpy(&a, &p[16], 4);
        auto it = by_v4.find(a);
        s = it != by_v4.end() ? it->second : nullptr;
    } else if (p[0] >> 4 == 6 && p.size() >= 40) {
        std::array<uint8_t, 16> a;
        std::memcpy(a.data(), &p[24], 16);
        auto it = by_v6.find(a);
        s = it != by_v6.end() ? it->second : nullptr;
    }
    if (s != nullptr)
        return s;
    // A destination no client has sent from yet: the newest session that carries data.
    if (*fallback == nullptr)
        for (auto it = sessions.rbegin(); it != sessions.rend() && !*fallback; ++it)
            if ((*it)->data_open())
                *fallback = *it;
    return *fallback;
}

void gateway::tun_readable() {
    std::vector<session*>& touched = tun_touched;
    touched.clear();
    session* fallback = nullptr;
    for (int i = 0; i < tun_batch && !tun_paused; ++i) {
        ssize_t n = ::read(tun_fd, tun_buf.data(), tun_buf.size());
        if (n <= static_cast<ssize_t>(tun_hdr_len))
            break;
        virtio_net_hdr hdr{};
        if (tun_hdr_len != 0)
            std::memcpy(&hdr, tun_buf.data(), sizeof hdr);
        uint8_t* pkt = tun_buf.data() + tun_hdr_len;
        size_t len = static_cast<size_t>(n) - tun_hdr_len;
        session* s = session_for(byte_view(pkt, len), &fallback);
        if (s == nullptr) {
            ++tun_drops;
            continue;
        }
        if (!s->touched)
            touched.push_back(s);
        if (!split_super_packet(hdr, pkt, len, segment_buf.data(),
                                [s](byte_view seg) { s->queue_packet(seg); }))
            ++tun_drops;
    }
    for (session* s : touched) {
        s->touched = false;
        s->flush_pack();
        s->flush();
    }
}

void gateway::pause_tun(bool pause) {
    if (tun_fd < 0 || pause == tun_paused)
        return;
    tun_paused = pause;
    if (pause)
        uv_poll_stop(&tun_poll);
    else
        uv_poll_start(&tun_poll, UV_READABLE, tun_cb);
}

} // namespace gw
