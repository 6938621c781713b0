// The tunnel device side of the packet path: the pool of write requests, writing a packet from a
// gateway to the device, and starting and stopping the reading of the device.
#include <cerrno>

#include "device-tun.h"
#include "log.h"
#include "loop.h"
#include "util.h"

namespace {

// Free write requests; the most recently released is taken first.
write_req* write_reqs = nullptr;

// Reads the device while it is watched. Packets read here are not sent on yet: the routing of
// device packets into the tunnels is a step of its own.
void tun_poll_read(uv_poll_t* poll, int status, int) noexcept {
    auto* lp = static_cast<struct loop*>(poll->data);
    if (lp == nullptr)
        return;
    if (status < 0) {
        log_logf(LOG_LEVEL_INFO, "tun_poll_read failed: %d %s", status, uv_error_text(status));
        loop_device_down_all(lp, "TUN device poll failed", true, false, ERROR_CODE_GENERAL);
        return;
    }
    ssize_t n = tun_read(lp->tun_fd, lp->tun_buf, sizeof lp->tun_buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        loop_device_down_all(lp, "TUN device read failed", true, false, ERROR_CODE_GENERAL);
        return;
    }
    lp->last_tun_activity = now_seconds();
}

} // namespace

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
    if (lp->device_open)
        (void)tun_write(lp->tun_fd, req->data, req->len);
    write_req_release(req);
}

void loop_device_read_stop(struct loop* lp) {
    if (!(lp->device_flags & DEVICE_FLAG_READING))
        return;
    lp->device_flags &= ~DEVICE_FLAG_READING;
    uv_poll_stop(lp->tun_poll);
}

bool loop_device_read_start(struct loop* lp) {
    if ((lp->device_flags & DEVICE_FLAG_READING) || (lp->flags & LOOP_FLAG_DUMMY) ||
        !lp->device_open)
        return true;
    int rc = uv_poll_start(lp->tun_poll, UV_READABLE, tun_poll_read);
    if (rc != 0) {
        log_logf(LOG_LEVEL_WARN, "device_read_start failed: %d %s", rc, uv_error_text(rc));
        return false;
    }
    lp->device_flags |= DEVICE_FLAG_READING;
    lp->last_tun_activity = now_seconds();
    return true;
}
