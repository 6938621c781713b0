// The sending side of the control channel: framing and queueing of messages to a client, and
// the error replies. Everything that sends to a client uses this.
#pragma once

#include <cstddef>

struct control_conn;
struct vpn;

// Received bytes and queued output of one client are each capped at 32 MiB. The service's own
// replies and notifications are held to it without the gateway messages among them, so that
// gateway messages never take their room.
inline constexpr size_t CONTROL_BUF_MAX = 33554432;
// What a gateway's messages may take of a client's output, queued and in the write in flight
// together: a reply or a status notification never waits behind more of them, however fast
// the gateways send and however slowly the client reads.
inline constexpr size_t CONTROL_GATEWAY_MAX = 4194304;
// What each site's gateway messages may take of it even past CONTROL_GATEWAY_MAX, so that one
// gateway's flood drops no other site's messages (a login reply, say). The share is the site's,
// whichever of its tunnels sent them: a gateway that reconnects gets no new one. A client's
// gateway output stays within CONTROL_GATEWAY_MAX and this much for each of its sites with
// messages waiting.
inline constexpr size_t CONTROL_GATEWAY_TUNNEL_MIN = 262144;
// The frame around every message's body, { "jsonrpc": "2.0", <body>}\n, takes this many bytes.
inline constexpr size_t CONTROL_FRAME_LEN = 22;

// Frames one message ({ "jsonrpc": "2.0", <body>}\n) and queues it for the client. Its length is
// known before anything is formatted: a message without room in the queue is dropped (logged)
// without the cost of its text.
void control_send(control_conn* conn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The same for a message that a gateway's message makes (a forwarded message, statistics,
// progress events) on tunnel v: queued only while the client's gateway output stays within
// CONTROL_GATEWAY_MAX or the site's own within CONTROL_GATEWAY_TUNNEL_MIN, and the whole queue
// within CONTROL_BUF_MAX, else dropped with a line counted per tunnel; its "Sending reply to
// client" line is limited per tunnel beyond LOG_GATEWAY_BURST lines.
void control_send_gateway(control_conn* conn, const vpn* v, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// False (logged as a drop) when a gateway message whose body takes at least body_len bytes
// would pass the client's bound: a caller checks this before it prepares a large message.
[[nodiscard]] bool control_gateway_room(control_conn* conn, const vpn* v, size_t body_len);

// Starts one write of the client's queue, unless a write is under way or nothing is queued.
void control_write_queued(control_conn* conn);

// Error reply body: "error": { "code": %d, "message": "%s" }, "id": %s, the message escaped.
// control_refuse also logs "Error when handling request: %s (%d)" at warning level.
void control_send_error(control_conn* conn, int code, const char* message, const char* id);
void control_log_refusal(int code, const char* message);
void control_refuse(control_conn* conn, int code, const char* message, const char* id);
