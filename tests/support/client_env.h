// A service record and one client record in-process, without a socket: what the client is sent
// stays in its output queue. For tests and benchmarks of request handling.
#pragma once

#include <cstdint>
#include <string>

#include <uv.h>

#include "native.h"
#include "records.h"
#include "util.h"

namespace test {

struct client_env {
    struct loop* lp = record_new<struct loop>();
    control_conn* conn = record_new<control_conn>();
    uv_pipe_t pipe{};

    explicit client_env(uint32_t flags = LOOP_FLAG_DUMMY,
                        const native_api* api = native_dummy_create()) {
        lp->uv = uv_default_loop();
        lp->flags = flags;
        lp->tun_fd = -1;
        lp->api = api;
        uv_pipe_init(lp->uv, &pipe, 0);
        conn->loop = lp;
        conn->stream = reinterpret_cast<uv_stream_t*>(&pipe);
        lp->clients.push_back(conn);
    }
    ~client_env() {
        uv_close(reinterpret_cast<uv_handle_t*>(&pipe), nullptr);
        uv_run(lp->uv, UV_RUN_DEFAULT);
        lp->clients.clear();
        secure_free(conn);
        secure_free(lp);
    }
    client_env(const client_env&) = delete;
    client_env& operator=(const client_env&) = delete;

    // What the client was sent since the last call.
    std::string take_output() {
        std::string out(conn->out_buf.begin(), conn->out_buf.end());
        secure_clear(conn->out_buf);
        return out;
    }
};

} // namespace test
