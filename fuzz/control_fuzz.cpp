// Arbitrary bytes from a client: the request splitter, the form check, the masking of the log
// copy and every method handler, with the do-nothing back end.
#include <cstddef>
#include <cstdint>

#include <uv.h>

#include "control.h"
#include "native.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "util.h"
#include "vpn.h"

namespace {

// Deployments choose gateways and start tunnels: no name is resolved and no socket is opened
// here, so every attempt fails at once and its tunnel is released after the input.
int no_resolver(uv_loop_t*, uv_getaddrinfo_t*, uv_getaddrinfo_cb, const char*, const addrinfo*) {
    return UV_EAI_FAIL;
}
const char* no_transport(vpn*) {
    return "no transport in fuzzing";
}
constexpr site_connect_seams seams = {nullptr, no_resolver, no_transport};

struct fixture {
    struct loop* lp = test::make_loop({.flags = LOOP_FLAG_DUMMY, .api = native_dummy_create()});
    control_conn* conn = test::add_conn(lp);
    uv_pipe_t pipe{};

    fixture() {
        uv_pipe_init(lp->uv, &pipe, 0);
        conn->stream = reinterpret_cast<uv_stream_t*>(&pipe);
        site_connect_set_seams(&seams);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fixture f;
    control_conn* conn = f.conn;
    conn->in_buf.clear();
    conn->scanner.restart(0);
    f.lp->control_input_bytes = 0;
    conn->discarding = 0;
    conn->paused = 0;
    conn->last_status.clear();
    // Feed the input in two pieces so that values split across reads are exercised too.
    size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    control_feed(conn, reinterpret_cast<const char*>(data), cut);
    control_feed(conn, reinterpret_cast<const char*>(data) + cut, size - cut);
    test::free_deployments(f.lp);
    vpn_close_all(f.lp);
    uv_run(f.lp->uv, UV_RUN_NOWAIT);
    (void)vpn_free_closed(f.lp);
    conn->out_buf.clear();
    return 0;
}
