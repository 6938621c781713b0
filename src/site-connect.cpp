// Gateway choice and connection start of idle or down sites.
#include <uv.h>

#include "loop.h"
#include "site.h"

void site_check(site*) {}

void lookup_done(uv_getaddrinfo_t* req, int status, addrinfo* result) noexcept {
    auto* gw = static_cast<gateway*>(req->data);
    (void)status;
    if (result != nullptr)
        uv_freeaddrinfo(result);
    if (gw == nullptr)
        return;
    gw->dns_busy = 0;
    // The gateway was released while its look-up ran: only now may its record go.
    if (gw->free_pending) {
        gateway_free(gw);
        return;
    }
}
