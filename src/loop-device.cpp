// The tunnel device: its open and close, and the device side of the packet path: packets read
// from the device are checked, DNS queries pass the first deployment's DNS filter, consecutive
// packets to one destination are batched and each batch goes up to the handlers set at
// loop_create; the other way, the pool of write requests and the write of a packet to the
// device; and the start and stop of the reading. On a device with offloads a read may bring a
// super-packet: it is cut into packets (TCP to the device's MTU, UDP into its datagrams), and
// each of them takes the same path as a packet read alone; toward the device, segments of one
// TCP flow that follow each other are merged into one write.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "byte-order.h"
#include "clock.h"
#include "command.h"
#include "device-offload.h"
#include "device-tun.h"
#include "dns-rewrite.h"
#include "ip.h"
#include "log.h"
#include "loop-device.h"
#include "native.h"
#include "records.h"
#include "util.h"

// The service's part for its tunnel device (the loop record holds it).
struct device_state {
    uint8_t tun_buf[16384];
    uint8_t device_open;
    int tun_fd;
    uint32_t tun_mtu; // the device's MTU when it was opened
    // The offloads the device took (TUN_F_* bits; 0: a plain device, every packet read and
    // written as it is). With offloads, a read's bytes beyond tun_buf go to tun_spill (a
    // super-packet, which is cut into packets at the end of the batch in tun_buf), and packets
    // toward the device are merged in tun_merge until the next prepare step writes them.
    uint32_t tun_offloads;
    std::unique_ptr<uint8_t[]> tun_spill;
    std::unique_ptr<offload_merge> tun_merge;
    uv_poll_t* tun_poll; // owned while the device is open
    uint32_t device_flags;
    uint64_t last_tun_activity;
    const device_handlers* handlers; // set at loop_create
};

namespace {

enum : uint32_t {
    DEVICE_FLAG_READING = 0x1,
};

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
        if (ip_v4_is_special(p + 16))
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
        if (ip_v6_is_special(p + 24))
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
        lp->device->handlers->packets(lp, family, first(),
                                      static_cast<uint16_t>(end - TUN_HEADER_LEN));
        end = TUN_HEADER_LEN;
        family = 0;
    }
};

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
            loop_device_send_dns_packet(lp, filter);
            if (!lp->device->device_open)
                return taken::closed;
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
    lp->device->handlers->packets(lp, family, packet, static_cast<uint16_t>(len));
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
        lp->device->handlers->failed(lp, "TUN device read failed");
        return taken::closed;
    }
    lp->device->last_tun_activity = clock_now_seconds();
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

void loop_device_close(struct loop* lp) {
    if (!lp->device->device_open)
        return;
    release_tun_poll(lp);
    ::close(lp->device->tun_fd);
    lp->device->tun_fd = -1;
    lp->device->device_open = 0;
}

void loop_device_release(struct loop* lp) {
    loop_device_close(lp);
    lp->device->tun_offloads = 0;
    if (lp->device->tun_merge)
        lp->device->tun_merge->len = 0;
}

void loop_device_adopt(struct loop* lp, int fd, uint32_t mtu, uint32_t offloads) {
    lp->device->tun_fd = fd;
    lp->device->tun_mtu = mtu;
    lp->device->tun_offloads = offloads;
}

bool loop_device_is_open(const struct loop* lp) {
    return lp->device->device_open != 0;
}

bool loop_device_has_offloads(const struct loop* lp) {
    return lp->device->tun_offloads != 0;
}

uint64_t loop_device_last_activity(const struct loop* lp) {
    return lp->device->last_tun_activity;
}

void loop_device_mark_active(struct loop* lp, uint64_t now) {
    lp->device->last_tun_activity = now;
}

void loop_device_set_handlers(struct loop* lp, const device_handlers* handlers) {
    lp->device->handlers = handlers;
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
    device_state* part = util_record_new<device_state>();
    part->tun_fd = -1; // no device yet
    return part;
}

void record_part_free(device_state* part) noexcept {
    if (part != nullptr)
        wipe_buffers(part);
    util_secure_free(part);
}

void loop_device_free_buffers(struct loop* lp) {
    wipe_buffers(&*lp->device);
}

void loop_device_poll_read(uv_poll_t* poll, int status, int) noexcept {
    auto* lp = static_cast<struct loop*>(poll->data);
    if (lp == nullptr)
        return;
    if (status < 0) {
        log_logf(LOG_LEVEL_INFO, "tun_poll_read failed: %d %s", status, util_error_text(status));
        lp->device->handlers->failed(lp, "TUN device poll failed");
        return;
    }
    const bool batching = lp->device->handlers->batching(lp);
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
            lp->device->handlers->failed(lp, "TUN device read failed");
            return;
        }
        lp->device->last_tun_activity = clock_now_seconds();
        uint8_t* packet = at + TUN_HEADER_LEN;
        uint32_t family = 0;
        size_t len = admit(lp, packet, static_cast<size_t>(n) - TUN_HEADER_LEN, &family);
        if (len != 0 && !(lp->flags & LOOP_FLAG_MULTI_USER) && !lp->deployments.empty()) {
            dns_rewrite* filter = lp->deployments.front()->dns_rewrite;
            if (dns_rewrite_request(filter, packet, static_cast<uint16_t>(len)) == 1) {
                write_dns_reply(lp, filter);
                loop_device_send_dns_packet(lp, filter);
                len = 0;
            }
        }
        std::memcpy(at, saved, sizeof saved);
        if (!lp->device->device_open)
            return;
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
        lp->device->handlers->packets(lp, family, packet, static_cast<uint16_t>(len));
        if (!lp->device->device_open)
            return;
    }
    batch.send();
}

write_req* write_req_new(struct loop*) {
    write_req* req = write_reqs;
    if (req != nullptr) {
        write_reqs = req->next;
    } else {
        req = util_record_new<write_req>();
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

void loop_device_write_req_pool_free() {
    while (write_reqs != nullptr) {
        write_req* next = write_reqs->next;
        util_secure_free(write_reqs);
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

void loop_device_write_merged(struct loop* lp, const uint8_t* packet, size_t length,
                              dns_rewrite* filter) {
    if (!lp->device->tun_merge)
        lp->device->tun_merge = std::make_unique<offload_merge>();
    offload_merge* m = lp->device->tun_merge.get();
    // Only TCP segments join or replace what is held; those of the DNS connections that the
    // filter splices pass it first, alone. A run of acknowledgements that the gateway sent one per
    // record goes to the device as its last one: each written alone would cost a write and the
    // stack's work on it.
    bool dns_tcp = dns_rewrite_takes_tcp(filter, packet, static_cast<uint16_t>(length));
    if (lp->device->device_open && !dns_tcp &&
        (offload_merge_add(m, packet, length) || offload_merge_supersede(m, packet, length)))
        return;
    loop_device_flush(lp);
    uint8_t* at = m->buf + OFFLOAD_HEADER_LEN;
    std::memcpy(at, packet, length);
    if (filter != nullptr && dns_rewrite_reply(filter, at, static_cast<uint16_t>(length)) == 1) {
        loop_device_send_dns_packet(lp, filter);
        return;
    }
    if (lp->device->device_open)
        offload_merge_start(m, length);
}

void loop_device_send_dns_packet(struct loop* lp, dns_rewrite* filter) {
    const uint8_t* packet = nullptr;
    uint16_t len = 0;
    dns_rewrite_get_tunnel_packet(filter, &packet, &len);
    if (packet == nullptr || len == 0 || !lp->device->device_open)
        return;
    lp->device->handlers->packets(lp, tun_family_of_version(packet[0] >> 4), packet, len);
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
    lp->device->last_tun_activity = clock_now_seconds();
    return true;
}

// --- The tests' hands on the device state (tests/support/records/device_part.h) ---------------
// Only this file sees the device state: a test that sets a device up by hand, or looks at what the
// packet path did to it, goes through these.

namespace test {

int device_fd(const struct loop* lp) {
    return lp->device->tun_fd;
}

void device_set_fd(struct loop* lp, int fd) {
    lp->device->tun_fd = fd;
}

void device_set_open(struct loop* lp, bool open) {
    lp->device->device_open = open ? 1 : 0;
}

void device_clear_buffer(struct loop* lp) {
    std::memset(lp->device->tun_buf, 0, sizeof lp->device->tun_buf);
}

uint32_t device_mtu(const struct loop* lp) {
    return lp->device->tun_mtu;
}

void device_set_mtu(struct loop* lp, uint32_t mtu) {
    lp->device->tun_mtu = mtu;
}

void device_set_offloads(struct loop* lp, uint32_t offloads) {
    lp->device->tun_offloads = offloads;
}

uv_poll_t* device_poll(const struct loop* lp) {
    return lp->device->tun_poll;
}

void device_set_poll(struct loop* lp, uv_poll_t* poll) {
    lp->device->tun_poll = poll;
}

bool device_reading(const struct loop* lp) {
    return (lp->device->device_flags & DEVICE_FLAG_READING) != 0;
}

bool device_has_spill(const struct loop* lp) {
    return lp->device->tun_spill != nullptr;
}

bool device_has_merge(const struct loop* lp) {
    return lp->device->tun_merge != nullptr;
}

} // namespace test
