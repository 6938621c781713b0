// A service record and one client record in-process, without a socket: what the client is sent
// stays in its output queue. For tests and benchmarks of request handling.
#pragma once

#include <cstdint>
#include <string>

#include <uv.h>

#include "native.h"
#include "record_builder.h"
#include "records.h"
#include "util.h"

namespace test {

struct client_env {
    struct loop* lp;
    control_conn* conn;
    uv_pipe_t pipe{};

    explicit client_env(uint32_t flags = LOOP_FLAG_DUMMY,
                        const native_api* api = native_dummy_create())
        : lp(make_loop({.flags = flags, .api = api})), conn(add_conn(lp)) {
        uv_pipe_init(lp->uv, &pipe, 0);
        conn->stream = reinterpret_cast<uv_stream_t*>(&pipe);
    }
    ~client_env() {
        uv_close(reinterpret_cast<uv_handle_t*>(&pipe), nullptr);
        uv_run(lp->uv, UV_RUN_DEFAULT);
        free_loop(lp);
    }
    client_env(const client_env&) = delete;
    client_env& operator=(const client_env&) = delete;

    // What the client was sent since the last call.
    std::string take_output() {
        std::string out(conn->out_buf.begin(), conn->out_buf.end());
        util_secure_clear(conn->out_buf);
        return out;
    }
};

} // namespace test
