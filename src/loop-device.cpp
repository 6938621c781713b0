// The tunnel device: the choice of the platform operations table, the device's open and release,
// and the device side of the packet path: packets read from the device are checked, DNS
// queries pass the first deployment's DNS filter, consecutive packets to one destination are
// batched and each batch goes to the tunnel of the site its destination belongs to; the other
// way, the pool of write requests and the write of a packet to the device; and the start and
// stop of the reading. On a device with offloads a read may bring a super-packet: it is cut into
// packets (TCP to the device's MTU, UDP into its datagrams), and each of them takes the same path
// as a packet read alone; toward the device, segments of one TCP flow that follow each other are
// merged into one write.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <routing.h>
#include <unistd.h>

#include "byte-order.h"
#include "command.h"
#include "control-send.h"
#include "device-offload.h"
#include "device-tun.h"
#include "dns-rewrite.h"
#include "host-dns.h"
#include "host-excluded.h"
#include "host-firewall.h"
#include "host-routes.h"
#include "ip.h"
#include "log.h"
#include "loop-device.h"
#include "native.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

// Free write requests; the most recently released is taken first.
write_req* write_reqs = nullptr;

// One wake-up reads at most this many packets, and sends its batch once it holds more than
// BATCH_SEND_AT - TUN_HEADER_LEN bytes, so that one readiness event cannot hold the loop long.
constexpr int READS_PER_WAKEUP = 4;
constexpr size_t BATCH_SEND_AT = 14884;

// Room for what a super-packet brings beyond tun_buf, behind room to put the bytes read into
// tun_buf in front of it when the super-packet is cut.
constexpr size_t SPILL_FRONT = sizeof(device_state::tun_buf);
constexpr size_t SPILL_SIZE = SPILL_FRONT + OFFLOAD_PACKET_MAX + 1;

constexpr size_t IP4_HEADER = 20;
constexpr size_t IP6_HEADER = 40;

// The length of the IP packet at p (n bytes read) as its own header gives it, clamped to n.
size_t first_packet_length(const uint8_t* p, size_t n) {
    size_t len = n;
    if ((p[0] >> 4) == 4 && n >= IP4_HEADER)
        len = load_be16(p + 2);
    else if ((p[0] >> 4) == 6 && n >= IP6_HEADER)
        len = static_cast<size_t>(load_be16(p + 4)) + IP6_HEADER;
    return len < n ? len : n;
}

// What may enter a tunnel: the packet's length by its own header and its header family, or a
// length of 0 for a packet to drop. Too short for its header, not IPv4 or IPv6, a family the
// device has no address for, a source other than the device's own (unless the service relays
// for others), an unroutable destination, or a header claiming more bytes than were read (the
// device cut the packet, or it lies) are all dropped.
size_t admit(const struct loop* lp, const uint8_t* p, size_t n, uint32_t* family) {
    if (n < IP4_HEADER)
        return 0;
    const bool any_source = (lp->flags & (LOOP_FLAG_CONNECTOR | LOOP_FLAG_MULTI_USER)) != 0;
    size_t len;
    switch (p[0] >> 4) {
    case 4:
        if (!lp->has_ip4)
            return 0;
        if (!any_source && std::memcmp(p + 12, &lp->ip4, 4) != 0)
            return 0;
        if (ipv4_is_special(p + 16))
            return 0;
        len = load_be16(p + 2);
        if (len < IP4_HEADER)
            return 0;
        *family = TUN_FAMILY_INET;
        break;
    case 6:
        if (n < IP6_HEADER || !lp->has_ip6)
            return 0;
        if (!any_source && std::memcmp(p + 8, lp->ip6, 16) != 0)
            return 0;
        if (ipv6_is_special(p + 24))
            return 0;
        len = static_cast<size_t>(load_be16(p + 4)) + IP6_HEADER;
        *family = TUN_FAMILY_INET6;
        break;
    default:
        return 0;
    }
    // Bytes past the packet's own length would be taken for the next packet of a batch.
    return len <= n ? len : 0;
}

bool batching_allowed(const struct loop* lp) {
    if (lp->flags & LOOP_FLAG_MULTI_USER)
        return false;
    for (const deployment* dep : lp->deployments)
        if (!deployment_has_batch_support(dep))
            return false;
    return true;
}

// The first deployment's filter answered a query itself: its reply goes to the device.
void write_dns_reply(struct loop* lp, dns_rewrite* filter) {
    const uint8_t* reply = nullptr;
    uint16_t len = 0;
    dns_rewrite_get_reply_packet(filter, &reply, &len);
    if (reply == nullptr || len == 0)
        return;
    write_req* req = write_req_new(lp);
    store_be32(req->buf, tun_family_of_version(reply[0] >> 4));
    std::memcpy(req->buf + TUN_HEADER_LEN, reply, len);
    req->len = TUN_HEADER_LEN + len;
    loop_write_packet(lp, req);
}

// The packets of one wake-up that may go out together: they lie back to back from
// tun_buf + TUN_HEADER_LEN to tun_buf + end.
struct device_batch {
    struct loop* lp;
    size_t end = TUN_HEADER_LEN;
    uint32_t family = 0;

    [[nodiscard]] bool empty() const { return end == TUN_HEADER_LEN; }
    [[nodiscard]] const uint8_t* first() const { return lp->device->tun_buf + TUN_HEADER_LEN; }
    [[nodiscard]] bool same_destination(uint32_t f, const uint8_t* p) const {
        if (f != family)
            return false;
        return f == TUN_FAMILY_INET ? std::memcmp(first() + 16, p + 16, 4) == 0
                                    : std::memcmp(first() + 24, p + 24, 16) == 0;
    }
    void send() {
        if (empty())
            return;
        loop_device_send_packets(lp, family, first(), static_cast<uint16_t>(end - TUN_HEADER_LEN));
        end = TUN_HEADER_LEN;
        family = 0;
    }
};

// A control connection whose tunnel address is the packet's source (multi-user mode).
const control_conn* client_of_source(const struct loop* lp, uint32_t family, const uint8_t* packet,
                                     size_t length) {
    for (const control_conn* c : lp->clients) {
        if (family == TUN_FAMILY_INET && length >= IP4_HEADER &&
            std::memcmp(packet + 12, &c->client_ip4, 4) == 0)
            return c;
        if (family == TUN_FAMILY_INET6 && length >= IP6_HEADER &&
            std::memcmp(packet + 8, c->client_ip6, 16) == 0)
            return c;
    }
    return nullptr;
}

// What became of one packet of a wake-up.
enum class taken { next, end, closed };

// One packet at the end of the batch (packet = tun_buf + batch end, or a packet sent alone from
// there): the checks, the DNS filter, then the batch or its own send.
taken take_packet(struct loop* lp, device_batch& batch, bool batching, uint8_t* packet, size_t n) {
    uint32_t family = 0;
    size_t len = admit(lp, packet, n, &family);
    if (len != 0 && !(lp->flags & LOOP_FLAG_MULTI_USER) && !lp->deployments.empty()) {
        dns_rewrite* filter = lp->deployments.front()->dns_rewrite;
        if (dns_rewrite_request(filter, packet, static_cast<uint16_t>(len)) == 1) {
            write_dns_reply(lp, filter);
            len = 0;
        }
    }
    if (len == 0)
        return taken::next;
    if (batching && (batch.empty() || batch.same_destination(family, packet))) {
        batch.end += len;
        batch.family = family;
        if (batch.end > BATCH_SEND_AT) {
            batch.send();
            return lp->device->device_open ? taken::end : taken::closed;
        }
        return taken::next;
    }
    batch.send();
    if (!lp->device->device_open)
        return taken::closed;
    loop_device_send_packets(lp, family, packet, static_cast<uint16_t>(len));
    return lp->device->device_open ? taken::next : taken::closed;
}

// One read of a device with offloads. A packet read whole into tun_buf is taken where it lies; a
// super-packet is cut into packets at the end of the batch, each taken in turn (a full batch
// goes out on the way; the wake-up ends after the last piece when one did).
taken read_offload(struct loop* lp, device_batch& batch, bool batching, size_t mtu, bool* stop) {
    if (!lp->device->tun_spill)
        lp->device->tun_spill.reset(new uint8_t[SPILL_SIZE]);
    uint8_t* spill = lp->device->tun_spill.get() + SPILL_FRONT;
    uint8_t* at = lp->device->tun_buf + batch.end;
    size_t room = sizeof lp->device->tun_buf - batch.end;
    offload_header hdr{};
    ssize_t n =
        tun_read_offload(lp->device->tun_fd, &hdr, at, room, spill, SPILL_SIZE - SPILL_FRONT);
    int err = errno;
    if (n < 0 && (err == EINTR || err == EAGAIN)) {
        *stop = true;
        return taken::next;
    }
    if (n <= 0) {
        loop_device_down_all(lp, "TUN device read failed", true, false, ERROR_CODE_GENERAL);
        return taken::closed;
    }
    lp->device->last_tun_activity = now_seconds();
    auto len = static_cast<size_t>(n);
    if (hdr.gso_type == OFFLOAD_GSO_NONE) {
        // Longer than the room left: longer than the device's MTU, as no packet may be.
        if (len > room)
            return taken::next;
        offload_split none;
        if (offload_split_begin(&none, hdr, at, len, mtu) < 0)
            return taken::next;
        return take_packet(lp, batch, batching, at, len);
    }
    // The pieces are cut into tun_buf, so the bytes read there move in front of the rest first.
    size_t head = len < room ? len : room;
    uint8_t* super = spill - head;
    std::memcpy(super, at, head);
    offload_split split;
    if (offload_split_begin(&split, hdr, super, len, mtu) <= 0) {
        // Every super-packet comes from the kernel: one that cannot be cut is worth a line, not
        // a silent loss.
        log_logf_limited(LOG_LEVEL_WARN, "Dropped a super-packet from the device (%zu bytes): %s",
                         len, split.refused != nullptr ? split.refused : "no segmentation type");
        return taken::next;
    }
    // UDP datagrams keep their size, above the MTU too (as one read alone would come); only
    // what the read buffer cannot hold is lost.
    if (split.largest > sizeof lp->device->tun_buf - TUN_HEADER_LEN) {
        log_logf_limited(LOG_LEVEL_WARN,
                         "Dropped UDP datagrams of %zu bytes from the device: larger than the "
                         "read buffer",
                         split.largest);
        return taken::next;
    }
    bool end = false;
    for (;;) {
        if (sizeof lp->device->tun_buf - batch.end < split.largest) {
            batch.send();
            if (!lp->device->device_open)
                return taken::closed;
        }
        uint8_t* piece = lp->device->tun_buf + batch.end;
        size_t piece_len = offload_split_next(&split, piece);
        if (piece_len == 0)
            break;
        taken t = take_packet(lp, batch, batching, piece, piece_len);
        if (t == taken::closed)
            return t;
        end = end || t == taken::end;
    }
    return end ? taken::end : taken::next;
}

// Closing stops the watch at once, so the descriptor may be closed right after; the handle's
// memory goes in its close callback.
void release_tun_poll(struct loop* lp) {
    if (lp->device->tun_poll == nullptr)
        return;
    lp->device->tun_poll->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(lp->device->tun_poll),
             [](uv_handle_t* h) noexcept { delete reinterpret_cast<uv_poll_t*>(h); });
    lp->device->tun_poll = nullptr;
}

} // namespace

void loop_setup_native_api(struct loop* lp) {
    lp->api = (lp->flags & LOOP_FLAG_DUMMY) ? native_dummy_create() : native_get_api();
    if (lp->flags & LOOP_FLAG_MULTI_USER)
        lp->api = multi_create(lp->api);
}

bool loop_device_init(struct loop* lp) {
    if (lp->flags & LOOP_FLAG_DUMMY)
        return true;
    if (!lp->api->device_init(lp)) {
        log_logf(LOG_LEVEL_WARN, "Failed to allocate device");
        return false;
    }
    auto* poll = new uv_poll_t{};
    int rc = uv_poll_init(lp->uv, poll, lp->device->tun_fd);
    if (rc != 0) {
        delete poll;
        log_logf(LOG_LEVEL_WARN, "uv_poll_init(tun) failed: %d %s", rc, util_error_text(rc));
        ::close(lp->device->tun_fd);
        lp->device->tun_fd = -1;
        return false;
    }
    poll->data = lp;
    lp->device->tun_poll = poll;
    lp->device->device_open = 1;
    log_logf(LOG_LEVEL_INFO, "Allocated device: %s", lp->ifname);
    log_logf(LOG_LEVEL_INFO, "Device offloads: 0x%x", lp->device->tun_offloads);
    log_command(LOG_LEVEL_INFO, "ip addr");
    log_command(LOG_LEVEL_INFO, "ip route");
    return true;
}

void loop_device_down(struct loop* lp) {
    lp->has_ip4 = 0;
    lp->has_ip6 = 0;
    lp->ip4 = 0;
    std::memset(lp->ip6, 0, sizeof lp->ip6);
    if (!lp->device->device_open)
        return;
    if (lp->device->device_flags & DEVICE_FLAG_READING) {
        lp->device->device_flags &= ~DEVICE_FLAG_READING;
        uv_poll_stop(lp->device->tun_poll);
    }
    log_logf(LOG_LEVEL_INFO, "Releasing: %s", lp->ifname);
    for (control_conn* conn : lp->clients)
        lp->api->device_down(conn);
    // device_down resets the host's firewall, but may have failed: no part of the set counts as
    // in force any more, and the reset is owed until it went through.
    firewall_set_device_released(lp);
    loop_device_close(lp);
    lp->device->tun_offloads = 0;
    if (lp->device->tun_merge)
        lp->device->tun_merge->len = 0;
    lp->ifname[0] = '\0';
    // The routes through the device went with it, and so did the DNS settings that the host's
    // queries reached through it.
    routes_device_released(lp);
    dns_settings_device_released(lp);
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
    loop_forget_excluded_routes(lp);
}

void loop_device_close(struct loop* lp) {
    if (!lp->device->device_open)
        return;
    release_tun_poll(lp);
    ::close(lp->device->tun_fd);
    lp->device->tun_fd = -1;
    lp->device->device_open = 0;
}

namespace {

// The offload path's buffers hold packets that passed, of both directions.
void wipe_buffers(device_state* d) {
    if (d->tun_spill)
        OPENSSL_cleanse(d->tun_spill.get(), SPILL_SIZE);
    d->tun_spill.reset();
    if (d->tun_merge)
        OPENSSL_cleanse(d->tun_merge.get(), sizeof(offload_merge));
    d->tun_merge.reset();
}

} // namespace

device_state* record_part_new(record_part_of<device_state>) {
    return record_new<device_state>();
}

void record_part_free(device_state* part) noexcept {
    if (part != nullptr)
        wipe_buffers(part);
    secure_free(part);
}

void loop_device_free_buffers(struct loop* lp) {
    wipe_buffers(&*lp->device);
}

void loop_forget_excluded_routes(struct loop* lp) {
    for (deployment* dep : lp->deployments) {
        excl_routes_destroy(dep->excl);
        dep->excl = nullptr;
    }
    excl_routes_clean(lp);
}

void loop_device_poll_read(uv_poll_t* poll, int status, int) noexcept {
    auto* lp = static_cast<struct loop*>(poll->data);
    if (lp == nullptr)
        return;
    if (status < 0) {
        log_logf(LOG_LEVEL_INFO, "tun_poll_read failed: %d %s", status, util_error_text(status));
        loop_device_down_all(lp, "TUN device poll failed", true, false, ERROR_CODE_GENERAL);
        return;
    }
    const bool batching = batching_allowed(lp);
    // An MTU that could not be read is taken as the whole buffer: every read then gets all
    // the room there is.
    const size_t mtu = lp->device->tun_mtu != 0 ? lp->device->tun_mtu : sizeof lp->device->tun_buf;
    // TCP pieces of a super-packet are cut to the MTU, and to what the buffer can take.
    const size_t piece_mtu = std::min(mtu, sizeof lp->device->tun_buf - TUN_HEADER_LEN);
    device_batch batch{lp};
    for (int i = 0; i < READS_PER_WAKEUP; ++i) {
        // The device cuts a packet to the room it is read into without a word: a batch that
        // leaves less room than the largest packet goes first.
        if (sizeof lp->device->tun_buf - batch.end < mtu) {
            batch.send();
            if (!lp->device->device_open)
                return;
        }
        if (lp->device->tun_offloads != 0) {
            bool stop = false;
            taken t = read_offload(lp, batch, batching, piece_mtu, &stop);
            if (t == taken::closed)
                return;
            // The pieces after the batch that ended the wake-up still go.
            if (t == taken::end) {
                batch.send();
                return;
            }
            if (stop)
                break;
            continue;
        }
        // The header lands over the last 4 bytes of the batch; they are put back below, on
        // every path, so the batch's packets lie back to back without a copy.
        uint8_t* at = lp->device->tun_buf + batch.end - TUN_HEADER_LEN;
        uint8_t saved[TUN_HEADER_LEN];
        std::memcpy(saved, at, sizeof saved);
        ssize_t n = tun_read(lp->device->tun_fd, at,
                             sizeof lp->device->tun_buf - (batch.end - TUN_HEADER_LEN));
        int err = errno;
        if (n <= 0) {
            std::memcpy(at, saved, sizeof saved);
            if (n < 0 && (err == EINTR || err == EAGAIN))
                break;
            loop_device_down_all(lp, "TUN device read failed", true, false, ERROR_CODE_GENERAL);
            return;
        }
        lp->device->last_tun_activity = now_seconds();
        uint8_t* packet = at + TUN_HEADER_LEN;
        uint32_t family = 0;
        size_t len = admit(lp, packet, static_cast<size_t>(n) - TUN_HEADER_LEN, &family);
        if (len != 0 && !(lp->flags & LOOP_FLAG_MULTI_USER) && !lp->deployments.empty()) {
            dns_rewrite* filter = lp->deployments.front()->dns_rewrite;
            if (dns_rewrite_request(filter, packet, static_cast<uint16_t>(len)) == 1) {
                write_dns_reply(lp, filter);
                len = 0;
            }
        }
        std::memcpy(at, saved, sizeof saved);
        if (len == 0)
            continue;
        if (batching && (batch.empty() || batch.same_destination(family, packet))) {
            batch.end += len;
            batch.family = family;
            if (batch.end > BATCH_SEND_AT) {
                batch.send();
                return;
            }
            continue;
        }
        batch.send();
        if (!lp->device->device_open)
            return;
        loop_device_send_packets(lp, family, packet, static_cast<uint16_t>(len));
        if (!lp->device->device_open)
            return;
    }
    batch.send();
}

void loop_device_send_packets(struct loop* lp, uint32_t family, const uint8_t* packets,
                              uint16_t length) {
    if (length == 0)
        return;
    const control_conn* owner = nullptr;
    if (lp->flags & LOOP_FLAG_MULTI_USER) {
        owner = client_of_source(lp, family, packets, length);
        if (owner == nullptr)
            return;
    }
    const auto first_len = static_cast<uint32_t>(first_packet_length(packets, length));
    site* s = nullptr;
    for (deployment* dep : lp->deployments) {
        if (owner != nullptr && dep->conn != owner)
            continue;
        uint32_t id = routing_table_lookup(dep->route_table, packets, first_len);
        if (id == 0)
            continue;
        auto it = dep->sites_by_id.find(id);
        if (it == dep->sites_by_id.end())
            continue;
        s = it->second;
        break;
    }
    if (s == nullptr)
        return;
    vpn* v =
        (s->parent != nullptr && s->parent->master != nullptr) ? s->parent->master->vpn : s->vpn;
    if (v != nullptr)
        vpn_send_packet(v, packets, length);
}

write_req* write_req_new(struct loop*) {
    write_req* req = write_reqs;
    if (req != nullptr) {
        write_reqs = req->next;
    } else {
        req = record_new<write_req>();
        req->data = req->buf;
    }
    req->next = nullptr;
    req->len = 0;
    return req;
}

void write_req_release(write_req* req) {
    req->next = write_reqs;
    write_reqs = req;
}

void write_req_pool_free() {
    while (write_reqs != nullptr) {
        write_req* next = write_reqs->next;
        secure_free(write_reqs);
        write_reqs = next;
    }
}

void loop_write_packet(struct loop* lp, write_req* req) {
    // A packet the device does not take is lost, as on any interface.
    if (lp->device->device_open && lp->device->tun_offloads != 0) {
        // What is held came first.
        loop_device_flush(lp);
        (void)tun_write_offload(lp->device->tun_fd, req->data, req->len);
    } else if (lp->device->device_open) {
        (void)tun_write(lp->device->tun_fd, req->data, req->len);
    }
    write_req_release(req);
}

void loop_write_merged(struct loop* lp, const uint8_t* packet, size_t length, dns_rewrite* filter) {
    if (!lp->device->tun_merge)
        lp->device->tun_merge = std::make_unique<offload_merge>();
    offload_merge* m = lp->device->tun_merge.get();
    // Only TCP segments join, and the DNS filter looks at UDP alone.
    if (lp->device->device_open && offload_merge_add(m, packet, length))
        return;
    loop_device_flush(lp);
    uint8_t* at = m->buf + OFFLOAD_HEADER_LEN;
    std::memcpy(at, packet, length);
    if (filter != nullptr)
        dns_rewrite_reply(filter, at, static_cast<uint16_t>(length));
    if (lp->device->device_open)
        offload_merge_start(m, length);
}

void loop_device_flush(struct loop* lp) {
    offload_merge* m = lp->device->tun_merge.get();
    if (m == nullptr || m->len == 0)
        return;
    size_t n = offload_merge_finish(m);
    if (lp->device->device_open && lp->device->tun_offloads != 0)
        (void)tun_write_super(lp->device->tun_fd, m->buf, n);
}

void loop_device_read_stop(struct loop* lp) {
    if (!(lp->device->device_flags & DEVICE_FLAG_READING))
        return;
    lp->device->device_flags &= ~DEVICE_FLAG_READING;
    uv_poll_stop(lp->device->tun_poll);
}

bool loop_device_read_start(struct loop* lp) {
    if ((lp->device->device_flags & DEVICE_FLAG_READING) || (lp->flags & LOOP_FLAG_DUMMY) ||
        !lp->device->device_open)
        return true;
    int rc = uv_poll_start(lp->device->tun_poll, UV_READABLE, loop_device_poll_read);
    if (rc != 0) {
        log_logf(LOG_LEVEL_WARN, "device_read_start failed: %d %s", rc, util_error_text(rc));
        return false;
    }
    lp->device->device_flags |= DEVICE_FLAG_READING;
    lp->device->last_tun_activity = now_seconds();
    return true;
}
