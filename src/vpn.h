// One tunnel connection to one gateway of a site: the record and its lifecycle (vpn.cpp), the
// TCP/UDP transports with their TLS/DTLS set-up (vpn-transport.cpp), the record stream between
// socket, TLS engine and the rest of the service (vpn-stream.cpp), the control messages from the
// gateway (vpn-control.cpp), and what the service itself sends to the gateway (vpn-send.cpp).
// Everything runs on the event-loop thread.
//
// Until the gateway's Finished has been verified, nothing that arrives on the tunnel's socket is
// authenticated: anyone who knows the tunnel's port can send a datagram from the gateway's
// address, and anyone on the path can write into its stream. Such input may at most be dropped;
// it never ends a handshake with a reason of its own, sets a close code or marks the gateway
// dead. A handshake that fails before then is tried afresh with the same gateway address, on a
// new socket (site_handshake_again); only a failure that repeats on consecutive fresh handshakes,
// or the attempt's own time-out, ends the attempt with its reason and code.
//
// This header is what the rest of the service uses of a tunnel; what the family's files share
// among themselves is in vpn-internal.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <uv.h>

#include "ossl.h"
#include "util.h"
#include "vpn-statistics.h"

struct loop;
struct site;
struct spa_ctx;
struct write_req;

// The version block carried in TLS extension 66: 11 bytes on the wire, big-endian, written and
// read field by field (this struct is padded).
struct magic_ext {
    uint8_t protocol;
    uint16_t major;
    uint16_t minor;
    uint16_t patch;
    uint32_t build;
};

enum : uint32_t {
    VPN_FLAG_STARTED = 0x01,
    VPN_FLAG_CONNECTED = 0x02,
    VPN_FLAG_CLOSING = 0x04,
    VPN_FLAG_CLOSED = 0x08,
    VPN_FLAG_FLUSH_CLOSE = 0x10,
    VPN_FLAG_CLOSE_AFTER_WRITE = 0x20,
    VPN_FLAG_READY = 0x40,
    VPN_FLAG_RULES_IN_PLACE = 0x80,
};

// Heap buffers for wire messages (FRAGMENT pieces, inflated payloads).
using byte_buf = std::unique_ptr<uint8_t[]>;

// A message being collected from FRAGMENT pieces: 5 bytes of header room, then the data.
struct fragments_info {
    uint8_t subtype;
    uint8_t compression;
    uint64_t total;  // data bytes of the whole message
    byte_buf buf;    // 5 + total bytes
    uint64_t filled; // bytes of buf in use; 0: nothing is being collected
};

struct vpn {
    uint64_t serial; // one for each tunnel of the service, never reused
    uint8_t is_tcp;
    uint32_t flags;
    char name[256]; // the site id: every log line about the tunnel begins with it
    char host[256]; // gateway host name for SNI and the name check; empty for an address literal
    sockaddr_storage addr;
    char addr_text[46];
    gateway_stats server_stats; // decoded from the gateway's last STATISTICS message
    // Record bytes the engine gave and took since the tunnel was made (the operator's status).
    uint64_t bytes_in;
    uint64_t bytes_out;
    uint8_t ping_pending;
    uint16_t ping_random;
    uint16_t ping_counter;    // network order
    char ping_request_id[16]; // the request's id text (a 32-bit number)
    uint64_t ping_sent_at;    // ns
    uv_timer_t ping_timer;
    uv_timer_t connect_timer;
    // References of the tunnel's own on its deployment's certificates and key.
    x509_ptr client_cert;
    pkey_ptr client_key;
    x509_ptr ca_cert;
    uv_connect_t connect_req;
    uint64_t conn_deadline; // s; 0: none
    uint64_t login_timeout; // seconds until the handshake is checked, then a deadline; 0: none
    uv_timer_t tcp_timer;
    uint16_t tcp_timeout_s;
    uint32_t tcp_connect_ms;
    // TCP: the stream handle. DTLS: a readiness watch of udp_fd, which the service reads and
    // writes itself (the event library would not pass on the size of coalesced datagrams).
    union {
        uv_handle_t handle;
        uv_stream_t stream;
        uv_tcp_t tcp;
        uv_poll_t poll;
    } sock;
    uint8_t sock_attached; // the socket handle was initialised and names the tunnel
    unique_fd udp_fd;      // DTLS: the socket, closed once its watch is
    uint8_t udp_gro;       // DTLS: the socket takes runs of coalesced datagrams (UDP_GRO)
    uint8_t spa_running;
    spa_ctx* spa; // owned
    uint8_t writing;
    uv_write_t wr_req;
    // TCP: the TLS output of the write in flight, all that was pending when it was issued. It
    // grows to the largest such write and is reused.
    byte_buf send_buf;
    size_t send_cap;
    byte_buf rx_buf;
    size_t rx_cap;
    uint8_t reasm_buf[65540];
    uint32_t reasm_len;
    uint8_t reassembling;
    fragments_info frag;
    // Bytes inflated that the gateway's control messages have not paid for yet (vpn-control.cpp).
    uint64_t inflate_debt;
    struct loop* loop;
    struct site* site; // cleared by whoever releases the site
    ssl_ptr ssl;
    ssl_ctx_ptr ssl_ctx;
    BIO* bio_in; // owned by ssl once attached; for DTLS the datagram source
    // DTLS: the datagram the source gives the engine while ssl_read_callback runs.
    const uint8_t* dgram_in;
    size_t dgram_in_len;
    BIO* bio_out; // owned by ssl once attached; for DTLS the datagram filter
    // TCP: the output passed its high mark and has not drained to its low mark since. While it
    // is past the high mark (the output handed back in one go left out, backlog_exempt) the
    // tunnel's packets are dropped, counted in backlog_drops; a tunnel that stays paused must
    // show that its gateway still reads (vpn_check_status).
    uint8_t tun_paused;
    int last_alert;          // level in bits 8-15, description in bits 0-7
    uint8_t last_alert_read; // last_alert came from the gateway
    // The client's certificate flight has gone out (its Certificate, or the key exchange where
    // none was asked for). Before it no alert can be the gateway's verdict on the certificate.
    uint8_t cert_flight_sent;
    // Handshakes of this connection attempt that failed before the gateway was authenticated,
    // each of them followed by a fresh one in a tunnel of its own; this tunnel's is the next.
    uint8_t handshake_failures;
    uint64_t last_activity;
    uint16_t unacked;
    uint16_t ping_interval;
    uint8_t is_endpoint;
    magic_ext server_version; // host order
    uint64_t connect_start;   // ns
    uint64_t milestone;       // ns
    write_req* rx_req;
    uint8_t record_buf[65539];
    // Handles of the tunnel (timers, socket) whose close callback has not run yet: the record
    // is freed only once this is 0.
    uint8_t handles_open;
    // A "TCP connect timeout" marks only the queue entry tried, not every entry of its address.
    uint8_t dead_entry_only;
    uint64_t flush_deadline; // s: a graceful flush is cut short then
    uint64_t paused_since;   // s: the output passed its high mark
    uint64_t backlog_drops;  // packets dropped while the output was past its high mark
    // TCP: bytes handed to the socket's writes in all, and of them those the gateway had
    // acknowledged at the last look; bytes of the write in flight that the socket had not taken
    // then; and when the gateway last acknowledged output while more of it waited. A gateway
    // acknowledges only as it reads: however slowly it reads, that shows it alive.
    uint64_t write_handed;
    uint64_t write_acked;
    size_t write_unsent;
    uint64_t write_moved_at; // s
    // TCP: output that the service queued itself in one go (the stored states handed back),
    // which the bound of what a gateway may leave unread leaves out until it has left.
    size_t backlog_exempt;
    // Refused renegotiations that the gateway asked for, counted since renegotiations_since (s).
    uint8_t renegotiations_refused;
    uint64_t renegotiations_since;
    // DTLS: the datagrams of one turn of the loop, back to back in dgram_out, until
    // vpn_send_datagrams sends them in one call.
    std::unique_ptr<uint8_t[]> dgram_out;
    uint16_t dgram_len[64];
    uint8_t dgram_count;
    size_t dgram_bytes;
    uint8_t udp_gso_refused; // the socket took no UDP segmentation: datagrams go one by one
    uint16_t udp_gso_limit;  // segments of this size or more did not fit the path (0: none yet)
    // The limit holds until udp_gso_retry_at (s), when it is lifted to try larger segments again.
    // udp_gso_wait is the wait set at the last refusal (s; 0 once the path took a retry), and
    // udp_gso_tried the limit the last retry lifted, until segments that large have gone.
    uint64_t udp_gso_retry_at;
    uint8_t udp_gso_wait;
    uint16_t udp_gso_tried;
};

// --- Record and lifecycle (vpn.cpp) ---------------------------------------------------------

// A new tunnel (cannot fail). name and host are copied (255 characters at most), addr is copied
// whole, the certificates and key get references of the tunnel's own, spa (may be null) becomes
// the tunnel's. The caller links tunnel and site, puts the tunnel into the service record's
// list and starts the transport.
[[nodiscard]] vpn* vpn_create(struct loop* lp, const char* name, const char* host,
                              const sockaddr_storage& addr, bool is_tcp, X509* client_cert,
                              EVP_PKEY* client_key, X509* ca_cert, spa_ctx* spa,
                              uint16_t tcp_timeout_s, uint16_t conn_timeout_s,
                              uint16_t ready_timeout_s);

// Closes with a reason; callable any number of times. graceful asks for the TLS close alert to
// be written before a TCP socket closes; dead and notify go to site_mark_down.
void vpn_close(vpn* v, const char* reason, bool graceful, bool dead, bool notify);
// Prepare-step duties: continue the TLS work; the connection and READY deadlines.
void vpn_flush_maybe(vpn* v);
void vpn_check_for_timeout(vpn* v);
// Once a second: the heart-beat and the ageing of other gateways' application health.
void vpn_check_status(vpn* v);
// Stores a close code on vpn_report_site, when there is one.
void vpn_set_site_code(const vpn* v, int code);
// Closes every tunnel for the service's exit and frees those whose handles have closed.
void vpn_close_all(struct loop* lp);
// Frees every closed tunnel whose handles have closed; returns how many tunnels are left.
size_t vpn_free_closed(struct loop* lp);

// --- Transports and TLS set-up (vpn-transport.cpp) --------------------------------------------

// Prepares the service's own version block from the build's version text.
void vpn_set_client_version(const char* version);
// Start the transport: null on success, else a constant error text for "Failed to connect: %s".
[[nodiscard]] const char* vpn_tcp(vpn* v);
[[nodiscard]] const char* vpn_udp(vpn* v);
// DTLS: sends the datagrams the filter has queued, in one system call: UDP segmentation for runs
// of one size, one message each for the rest. Called in every prepare step and when the queue is
// full. A datagram the socket does not take is lost, as the network may lose it.
void vpn_send_datagrams(vpn* v);

// --- Record stream (vpn-stream.cpp) -------------------------------------------------------------

// Sends one IP packet or a batch with one destination (dropped unless data may flow, and over
// TCP while the output is past its high mark); over DTLS in as few records as fit one datagram
// of the path each.
void vpn_send_packet(vpn* v, const uint8_t* data, uint16_t length);

// --- Messages to the gateway (vpn-send.cpp) ---------------------------------------------------

// Sends an ICMP or ICMPv6 echo request through the tunnel for a "ping" request: true when it
// was sent and the answer follows (with the reply, after a second without one, or at the
// close); false when none was sent (one is pending, no source address, payload too long).
[[nodiscard]] bool vpn_inject_ping(vpn* v, const char* request_id, const char* address, int length);
// The tunnel closes: a pending ping is answered with "time" -1 (its timer goes with the close).
void vpn_ping_abandon(vpn* v);
// Sends a client message to the gateway as JSON-RPC, zlib-compressed above 100 characters when
// that is shorter; false when the tunnel is not connected, the message is too large for DTLS or
// the write failed.
[[nodiscard]] bool vpn_send_to(vpn* v, const char* text);
