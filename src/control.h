// The control channel: a Unix-socket or 127.0.0.1 TCP listener for the client programs, the
// per-client input, the reads and the dispatch through the method table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <uv.h>

#include "control-send.h"

struct loop;
struct control_conn;
struct deployment;
struct cJSON;

// Opens the listener; false (logged) when it cannot be set up.
[[nodiscard]] bool control_listen(struct loop* lp, const char* endpoint);

// Per-iteration output step of one client: liveness probe, then one write of the queue.
void control_flush_out(control_conn* conn);

// Closes a client and undoes what it owned (tunnels, deployments).
void control_close(control_conn* conn);

// Closes every client at shut-down; their records are released by the streams' close callbacks.
void control_close_all(struct loop* lp);

// Close callback of a listener or client stream (a uv_pipe_t or uv_tcp_t made with new).
void control_stream_free(uv_handle_t* h) noexcept;

// Called for every client on every timer tick; nothing to do.
void control_check_validity(control_conn* conn);

// Appends received bytes to the client's input and handles every complete JSON value in it.
void control_feed(control_conn* conn, const char* data, size_t len);

// Handles one JSON value taken from a client's stream.
void control_handle_value(control_conn* conn, const cJSON* value, std::string_view text);

// The method table: handler(conn, params or null, id text or null) -> false after a refusal.
using control_handler_fn = bool (*)(control_conn* conn, const cJSON* params, const char* id);
// How the dispatch treats a method, beside calling its handler.
enum control_method_flags : uint32_t {
    // Its request line is logged at debug level only.
    CONTROL_METHOD_QUIET = 1,
    // Handled before the TLS library is set up; any other method sets it up first.
    CONTROL_METHOD_BEFORE_TLS = 2,
    // Sets the TLS library up with the FIPS provider. Carried out by the dispatch itself (the
    // handler is null): no reply, no timing line.
    CONTROL_METHOD_ENABLE_FIPS = 4,
};
struct control_handler {
    const char* method;
    control_handler_fn handler;
    uint32_t flags;
};
[[nodiscard]] const control_handler* control_find_handler(const char* method);
