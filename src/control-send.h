// The sending side of the control channel: framing and queueing of messages to a client, the
// error replies, and the "status" notification. Everything that sends to a client uses this.
#pragma once

#include <cstddef>

struct control_conn;
struct deployment;

// Received bytes and queued output of one client are each capped at 32 MiB.
inline constexpr size_t CONTROL_BUF_MAX = 33554432;

// Frames one message ({ "jsonrpc": "2.0", <body>}\n) and queues it for the client.
void control_send(control_conn* conn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Starts one write of the client's queue, unless a write is under way or nothing is queued.
void control_write_queued(control_conn* conn);

// Builds and sends the "status" notification of a deployment to the client that owns it.
void control_send_status(deployment* dep, const char* error, bool brief);

// Error reply body: "error": { "code": %d, "message": "%s" }, "id": %s, the message escaped.
// control_refuse also logs "Error when handling request: %s (%d)" at warning level.
void control_send_error(control_conn* conn, int code, const char* message, const char* id);
void control_log_refusal(int code, const char* message);
void control_refuse(control_conn* conn, int code, const char* message, const char* id);
