#include "control-access.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "defs.h"
#include "ip.h"
#include "log.h"
#include "util.h"

namespace {

constexpr uid_t NO_UID = static_cast<uid_t>(-1);

// A netlink socket of the kernel's socket diagnostics.
unique_fd sock_diag_socket() {
    unique_fd fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd) {
        timeval tv{2, 0}; // the kernel answers at once; never hang the loop on it
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd;
}

// Sends one diagnostics request (an inet_diag_req_v2 or unix_diag_req) to the kernel.
template <class Request> bool send_request(int fd, const Request& req, uint16_t flags) {
    struct {
        nlmsghdr nlh;
        Request req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    msg.req = req;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(sizeof msg);
}

// Calls `each` for every diagnostics message of the answer until it ends (or `each` returns
// false); false when the answer cannot be read.
template <class F> bool read_answer(int fd, F each) {
    std::vector<char> buf(32768);
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            return false;
        size_t left = static_cast<size_t>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR)
                return false;
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && !each(h))
                return true;
        }
    }
}

// The owner of the TCP socket at the other end of an accepted connection: the socket whose
// local address is our peer's and whose remote address is ours.
uid_t tcp_peer_owner(int fd) {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET)
        return NO_UID;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET)
        return NO_UID;
    unique_fd diag = sock_diag_socket();
    if (!diag)
        return NO_UID;
    inet_diag_req_v2 req{};
    req.sdiag_family = AF_INET;
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = ~0u;
    req.id.idiag_sport = peer.sin_port;
    req.id.idiag_dport = local.sin_port;
    req.id.idiag_src[0] = peer.sin_addr.s_addr;
    req.id.idiag_dst[0] = local.sin_addr.s_addr;
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!send_request(diag.get(), req, 0))
        return NO_UID;
    uid_t owner = NO_UID;
    (void)read_answer(diag.get(), [&](const nlmsghdr* h) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return true;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport == peer.sin_port && m->id.idiag_dport == local.sin_port &&
            m->id.idiag_src[0] == peer.sin_addr.s_addr)
            owner = m->idiag_uid;
        return false;
    });
    return owner;
}

// The supplementary groups of the process at the other end of a Unix socket, as it connected.
std::vector<gid_t> unix_peer_groups(int fd) {
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            return groups;
        }
        if (errno != ERANGE)
            break;
        groups.resize(len / sizeof(gid_t) + 1);
    }
    return {};
}

// Runs a reentrant user-database look-up with a buffer that grows while it is too small.
template <class F> int with_buffer(std::vector<char>& buf, F lookup) {
    buf.resize(16384);
    int rc = lookup();
    while (rc == ERANGE && buf.size() < (1u << 22)) {
        buf.resize(buf.size() * 2);
        rc = lookup();
    }
    return rc;
}

// A user's groups from the user database: the primary group and every group that lists them.
bool user_in_group(uid_t uid, gid_t group) {
    std::vector<char> buf;
    passwd pw{};
    passwd* found = nullptr;
    if (with_buffer(buf, [&] { return getpwuid_r(uid, &pw, buf.data(), buf.size(), &found); }) !=
            0 ||
        found == nullptr)
        return false;
    if (pw.pw_gid == group)
        return true;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0)
            return false;
    }
    for (int k = 0; k < n; ++k)
        if (groups[static_cast<size_t>(k)] == group)
            return true;
    return false;
}

} // namespace

gid_t control_group() {
    const char* name = std::getenv("CORVALE_CONTROL_GROUP");
    if (name == nullptr || *name == '\0')
        return 0;
    std::vector<char> buf;
    group gr{};
    group* found = nullptr;
    if (with_buffer(buf, [&] { return getgrnam_r(name, &gr, buf.data(), buf.size(), &found); }) ==
            0 &&
        found != nullptr)
        return gr.gr_gid;
    uint32_t v = 0;
    if (ip_parse_decimal(name, UINT32_MAX - 1, &v))
        return static_cast<gid_t>(v);
    // Read again for every connection: said once in a while, not on each of them.
    log_logf_limited(LOG_LEVEL_WARN, "Unknown control group '%s', only root may connect", name);
    return 0;
}

bool control_peer_allowed(int fd, bool tcp, uid_t* uid) {
    *uid = NO_UID;
    gid_t group = control_group();
    if (tcp) {
        *uid = tcp_peer_owner(fd);
        return *uid == 0 || (*uid != NO_UID && user_in_group(*uid, group));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    *uid = cred.uid;
    if (cred.uid == 0 || cred.gid == group)
        return true;
    for (gid_t g : unix_peer_groups(fd))
        if (g == group)
            return true;
    return false;
}

bool control_socket_listening(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    unique_fd diag = sock_diag_socket();
    if (!diag)
        return false;
    unix_diag_req req{};
    req.sdiag_family = AF_UNIX;
    req.udiag_states = 1u << TCP_LISTEN;
    req.udiag_show = UDIAG_SHOW_VFS;
    if (!send_request(diag.get(), req, NLM_F_DUMP))
        return false;
    bool listening = false;
    (void)read_answer(diag.get(), [&](const nlmsghdr* h) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
            return true;
        const auto* m = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
        auto left = static_cast<unsigned>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
        for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, left);
             a = RTA_NEXT(a, left)) {
            if (a->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(a) < sizeof(unix_diag_vfs))
                continue;
            const auto* vfs = static_cast<const unix_diag_vfs*>(RTA_DATA(a));
            // The kernel reports its own device number: major in the top 12 bits.
            if (vfs->udiag_vfs_ino == st.st_ino &&
                makedev(vfs->udiag_vfs_dev >> 20, vfs->udiag_vfs_dev & 0xfffff) == st.st_dev)
                listening = true;
        }
        return !listening;
    });
    return listening;
}

bool control_endpoint_in_use(const char* endpoint) {
    if (endpoint[0] >= '0' && endpoint[0] <= '9') {
        uint16_t port = 0;
        if (!ip_parse_port(endpoint, &port))
            return false;
        unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd)
            return false;
        int one = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // With SO_REUSEADDR the bind only fails while someone listens on the port.
        return bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 &&
               errno == EADDRINUSE;
    }
    return control_socket_listening(endpoint);
}
