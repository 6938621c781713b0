// What the files of the tunnel family (vpn.cpp, vpn-transport.cpp, vpn-stream.cpp,
// vpn-control.cpp, vpn-send.cpp) share among themselves, beside the interface in vpn.h: the wire
// constants, the TLS set-up and the record stream's steps, the socket callbacks and the control
// messages. Everything runs on the event-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/ssl.h>
#include <uv.h>

#include "vpn.h"

// The length and type of TLS extension 66, which carries the version block (magic_ext).
inline constexpr size_t MAGIC_EXT_SIZE = 11;
inline constexpr unsigned MAGIC_EXT_TYPE = 66;

// Control-message subtypes.
enum : uint8_t {
    VPN_SUBTYPE_READY = 0,
    VPN_SUBTYPE_STATISTICS = 1,
    VPN_SUBTYPE_PING = 2,
    VPN_SUBTYPE_PONG = 3,
    VPN_SUBTYPE_RULES_IN_PLACE = 4,
    VPN_SUBTYPE_ROUTES = 5,
    VPN_SUBTYPE_IP_STATES = 6,
    VPN_SUBTYPE_JSONRPC = 7,
    VPN_SUBTYPE_FRAGMENT = 8,
    VPN_SUBTYPE_APPHEALTH = 9,
    VPN_SUBTYPE_STATE_REQUEST = 10,
};

inline constexpr uint8_t VPN_CTRL_MARKER = 0xFA;
inline constexpr size_t VPN_CTRL_HEADER = 4;
// A control message's compression byte: none, or zlib (the one compression both sides know).
inline constexpr uint8_t VPN_COMPRESSION_NONE = 0;
inline constexpr uint8_t VPN_COMPRESSION_ZLIB = 2;
// Plaintext of one TLS or DTLS record, and the largest control message (header included).
inline constexpr size_t VPN_RECORD_MAX = 16384;
inline constexpr size_t VPN_CTRL_MAX = 65539;

// --- Record and lifecycle (vpn.cpp) ---------------------------------------------------------

// Closes the socket handle (its close callback marks the tunnel closed), ending a graceful
// flush.
void vpn_close_socket(vpn* v);
// Frees a closed tunnel whose handles have closed: true when it was freed and unlinked.
[[nodiscard]] bool vpn_close_maybe(vpn* v);
// Moves away from the current gateway when another reports fewer unhealthy applications.
void vpn_check_apphealth(vpn* v);
// The site on which this tunnel may still store a close reason and code: its site while it is
// the site's current tunnel, or afterwards while the site is down with no newer tunnel. Null
// otherwise (a late report must not overwrite the next attempt's state).
[[nodiscard]] struct site* vpn_report_site(const vpn* v);

// --- Transports and TLS set-up (vpn-transport.cpp) --------------------------------------------

// The service's own version block (vpn_set_client_version).
[[nodiscard]] const magic_ext& vpn_client_version();
// The TLS context and connection of a tunnel; null or a constant error text, after the TLS
// library's reasons for it went to the log.
[[nodiscard]] const char* vpn_ssl_setup(vpn* v, bool dtls);
// Logs the gateway certificate of a tunnel that is not connected yet.
void log_server_cert_info(vpn* v);
// The subject (issuer false) or issuer of a certificate in one line, or empty.
[[nodiscard]] std::string cert_extract_name(X509* cert, bool issuer);
// SHA-256 of the DER form as colon-separated lower-case hex pairs; "*ERROR*" on failure.
[[nodiscard]] std::string get_certificate_fingerprint(X509* cert);
// The reason ("Disconnected by gateway%s%s") and site code of a gateway-side close, from the
// last alert.
[[nodiscard]] int vpn_gateway_close_reason(const vpn* v, char (&reason)[256]);
// The gateway ended the connection (end of stream, socket error, close_notify, fatal TLS error):
// reason and code from the last alert, then the close. what is the cause's text for the log.
void vpn_gateway_closed(vpn* v, const char* what);
// True when the last alert is one by which the gateway refused the client certificate (the
// descriptions with a close text and code of their own in the gateway-side close).
[[nodiscard]] bool vpn_client_cert_refused(const vpn* v);
// The datagram filter's method table (one per process).
[[nodiscard]] const BIO_METHOD* vpn_dtls_bio_filter_methods();
// The datagram source's method table (one per process): a BIO whose app data is a tunnel reads
// the datagram the tunnel holds in dgram_in (taken whole by one read, then gone).
[[nodiscard]] const BIO_METHOD* vpn_dtls_bio_source_methods();

// --- Record stream (vpn-stream.cpp) -------------------------------------------------------------

// Continues the handshake, checks the gateway once, reads every ready record, writes output.
void ssl_flush(vpn* v);
// TCP: writes the next chunk of pending TLS output unless a write is in flight.
void ssl_flush_bio(vpn* v);
// TCP: looks whether the gateway has acknowledged more of the output since the last look while
// a write waited for room in the socket. Such progress counts as life of the connection, as
// bytes that arrive do (the heart-beat starts again), and sets write_moved_at. Acknowledgements
// while the socket takes every write at once prove nothing: a stopped gateway's host still
// acknowledges what fits its buffers.
void vpn_check_write_progress(vpn* v);
// TCP: the TLS output waiting for the socket (0 for DTLS).
[[nodiscard]] size_t vpn_output_pending(const vpn* v);
// What was queued since the output pending was before (vpn_output_pending) is the service's own
// and counts toward no bound of the gateway's reading until it has left.
void vpn_output_exempt(vpn* v, size_t before);
// Empties the TLS library's error queue into the log, one line each.
void vpn_log_ssl_errors(const vpn* v);
// Acts on a negative TLS result; returns the TLS library's error code for it.
int vpn_handle_ssl_error(vpn* v, int result);
// The TLS engine refused a renegotiation that the gateway asked for (from its alert callback):
// logged, and counted for the close that ends a gateway asking again and again.
void vpn_renegotiation_refused(vpn* v);
// Writes one message through the TLS connection in one write; false (logged) when it was not
// taken whole, and an established TCP connection whose write failed is closed, since its stream
// can no longer be trusted (a DTLS record that could not be sent is only lost). A TCP tunnel
// whose unsent output (less what vpn_output_exempt left out) is already past its bound is closed
// instead ("Gateway stopped reading"); continues marks a later piece of one message, which goes
// whole once its first piece went.
bool vpn_write(vpn* v, const uint8_t* data, size_t length, const char* what = "SSL_write",
               bool continues = false);
// Splits one decrypted record of n bytes into IP packets and control messages.
void vpn_parse_record(vpn* v, const uint8_t* data, size_t n);
// Socket callbacks.
void vpn_buf_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) noexcept;
void tcp_read_callback(uv_stream_t* stream, ssize_t count, const uv_buf_t* buf) noexcept;
// DTLS: the socket is readable; its datagrams go to ssl_read_callback one by one.
void udp_read_callback(uv_poll_t* poll, int status, int events) noexcept;
void ssl_read_callback(vpn* v, ssize_t count, const uint8_t* data);

// --- Control messages (vpn-control.cpp) ----------------------------------------------------------

// One control message from the gateway (msg at the 0xFA byte); check_length compares the
// header's length with len (false for a message rebuilt from FRAGMENT pieces).
void vpn_handle_control_msg(vpn* v, const uint8_t* msg, size_t len, bool check_length);
// Inflates a zlib-format payload (type 2) into a new buffer of at most max bytes; false on any
// failure (out stays null, out_len the bytes inflated before it stopped).
[[nodiscard]] bool decompress_data(uint8_t type, const uint8_t* data, size_t data_len,
                                   byte_buf& out, size_t& out_len, size_t max);
void destroy_fragments_info(fragments_info& frag);

// --- Messages to the gateway (vpn-send.cpp) ---------------------------------------------------

// The record stream saw the reply to the pending ping: answer the client.
void vpn_ping_answered(vpn* v);
// Sends one message of a subtype that carries a compression byte (ROUTES, IP_STATES, JSONRPC):
// one message when it fits 65539 bytes, else FRAGMENT pieces on TLS; a DTLS tunnel takes only
// what fits one record. False when not all of it was taken.
[[nodiscard]] bool vpn_send_payload(vpn* v, uint8_t subtype, uint8_t compression,
                                    const uint8_t* data, size_t length);
