// The test gateway's state: listeners, sessions (one per client connection, TLS over TCP or
// DTLS over UDP), the knock receivers and the tun device of the forwarding mode. Everything runs
// on one libuv loop.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <uv.h>

#include "options.h"
#include "tls.h"
#include "wire.h"

struct spa_ctx;

namespace gw {

class tun_coalescer;

struct gateway;
struct dtls_listener;

std::string address_text(const sockaddr* sa);

// What the client sent and what the gateway did, counted per session for the close line (and the
// counts command).
struct counters {
    uint64_t packets_in = 0, bytes_in = 0, packets_out = 0, bytes_out = 0, ctrl_in = 0;
};

struct session final : tls_hooks {
    session(gateway& g, uint64_t id, bool dtls);
    ~session() override;
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    gateway& gw;
    const uint64_t id;
    const bool dtls;
    std::string peer;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr; // memory buffer the received bytes are put in
    BIO* wbio = nullptr; // TCP: memory buffer drained to the socket; DTLS: the datagram sender
    bool handshake_done = false;
    bool ready_sent = false, rules_sent = false;
    bool closing = false;  // no more input is processed
    bool dropped = false;  // refused at the ClientHello: closed without a word
    bool finished = false; // handles closing; freed when they are
    bool reset = false;    // end the TCP connection with RST
    bool fragments_rebuilding = false;
    counters count;
    record_counter out_records;
    record_reader reader;
    fragment_collector fragments;
    uv_timer_t ready_timer{}, rules_timer{}, dtls_timer{}, flood_timer{}, read_timer{};
    int open_handles = 0;

    // TCP transport.
    uv_tcp_t* tcp = nullptr;
    std::vector<uint8_t> out_next, out_busy;
    uv_write_t write_req{};
    uv_shutdown_t shutdown_req{};
    bool writing = false;
    bool fin_after_flush = false; // after the pending output, half-close the socket
    bool fin_sent = false;
    std::array<uint8_t, 65536> read_buf{};

    // DTLS transport.
    dtls_listener* listener = nullptr;
    sockaddr_storage peer_addr{};
    socklen_t peer_len = 0;

    // Packets from the tun device waiting to go out in one record (TLS).
    std::vector<uint8_t> pack;
    bool touched = false;

    // A flood of one control message: copies still to send, and their pace (0: as fast as the
    // socket takes them, else one every so many milliseconds).
    uint64_t flood_left = 0;
    bytes flood_message;
    uint64_t flood_every_ms = 0;
    // TCP, once paced (pace_reading): bytes read a second, on read_timer; 0 reads no more.
    uint64_t read_rate = 0;

    bool on_client_hello(const client_hello& hello) override;
    long client_cert_refusal() const override;
    void on_client_certificate() override;

    // Received bytes (TCP) or one datagram (DTLS).
    void receive(const uint8_t* data, size_t len);
    // Continues the handshake, reads every record ready, sends pending output.
    void drive();
    // Writes one record's plaintext; false when the engine refused it.
    bool write_record(byte_view plain);
    // A control message in records by the size rule; false when a record was refused.
    bool send_message(byte_view message, const char* what);
    // Bytes outside TLS (a garbage record, a crafted alert), after the pending output.
    void send_raw(byte_view data);
    // The plaintext alert of gw.hello_alert, ahead of the answer to the ClientHello.
    void send_hello_alert();
    // Forged plaintext records of a handshake that gw.hello_forge or gw.cert_alert still
    // counts: ServerHello records of an unsupported version ahead of the answer to the
    // ClientHello, fatal alerts ahead of the answer to the client's certificate.
    void send_forged_hellos();
    void send_forged_alerts();
    bool forged_hellos = false, forged_alerts = false; // sent in this handshake
    void flush();
    // Queues one IP packet from the tun device (forwarding) or an echo reply.
    void queue_packet(byte_view packet);
    void flush_pack();
    [[nodiscard]] bool data_open() const { return rules_sent && !closing; }

    // Close variants.
    void close_notify();                   // close_notify, then FIN
    void close_fin();                      // FIN alone (DTLS: forget the peer)
    void close_reset();                    // RST (DTLS: forget the peer)
    bool close_alert(uint8_t description); // encrypted fatal alert, then FIN
    void close_garbage(); // a record that cannot be decrypted; the connection stays
    // Stops reading the socket for good, then sends count PINGs with a payload of len bytes as
    // fast as the socket takes them. False for DTLS or before the handshake.
    bool ping_flood(uint64_t count, size_t len);
    // Sends count copies of a control message while reading goes on: as fast as the client
    // reads them (TCP), or one every every_ms milliseconds. A count of 0 ends a flood under way.
    // False before the handshake, or for DTLS without a pace.
    bool message_flood(bytes message, uint64_t count, uint64_t every_ms);
    void flood_more();
    void flood_tick();
    // From now on reads the socket at most bytes_per_second, in steps of a tenth of a second;
    // 0 stops reading for good. False for DTLS or before the handshake.
    bool pace_reading(uint64_t bytes_per_second);
    void read_paced();
    // Asks the client for a new handshake (HelloRequest). False before the handshake.
    bool renegotiate();
    // Ends the session now: handles closed, the record freed once they are.
    void finish(const char* reason);

    void send_ready();
    void send_rules();

private:
    void on_handshake();
    void on_record(std::span<uint8_t> record);
    void on_control(byte_view message);
    void on_packet(std::span<uint8_t> packet);
    void arm_dtls_timer();
};

// A peer's address and port, the key of a DTLS listener's sessions (no allocation per datagram).
using peer_key = std::array<uint8_t, 19>;

struct dtls_listener {
    gateway* gw = nullptr;
    int fd = -1;
    uv_poll_t poll{};
    bool knock_only = false; // port 443 for knocks only: no DTLS sessions
    std::string address;
    uint16_t port = 0;
    std::map<peer_key, session*> peers;
    // Datagrams waiting for one sendmmsg.
    struct out_dgram {
        sockaddr_storage to;
        socklen_t to_len;
        size_t offset, length;
    };
    std::vector<out_dgram> out;
    std::vector<uint8_t> out_data;
    bool gso_refused = false; // the socket took no UDP segmentation: one datagram per message
    void queue(const sockaddr_storage& to, socklen_t len, const uint8_t* data, size_t n);
    void send_queued();
};

struct tcp_listener {
    gateway* gw = nullptr;
    uv_tcp_t handle{};
    std::string address;
    uint16_t port = 0;
};

struct knock_listener {
    gateway* gw = nullptr;
    uv_udp_t handle{};
    std::string address;
    uint16_t port = 0;
};

struct gateway {
    explicit gateway(options o);
    ~gateway();

    options opts;
    uv_loop_t* loop = nullptr;
    ssl_ctx_ptr tls_ctx, dtls_ctx;
    spa_ctx* spa = nullptr; // a bare context: the name and log callback of the decrypting calls
    uint64_t next_id = 1;
    std::list<session*> sessions;
    std::list<std::unique_ptr<tcp_listener>> tcp_listeners;
    std::list<std::unique_ptr<dtls_listener>> dtls_listeners;
    std::list<std::unique_ptr<knock_listener>> knock_listeners;
    uv_signal_t sigterm{}, sigint{};
    uv_pipe_t input{};
    bool input_open = false;
    std::string input_line;
    uint64_t command_count = 0;
    // Handshakes from now on refuse the client certificate with this verification error (0:
    // they judge it as it is).
    long refuse_cert = 0;
    // Handshakes from now on answer the ClientHello first with a plaintext alert of this level
    // (bits 8-15) and description (bits 0-7), then go on as if it had not been sent (0: none).
    uint16_t hello_alert = 0;
    // Forgers that stop: the next hello_forge handshakes get forged ServerHello records right
    // after their ClientHello, the next cert_alert_left handshakes forged fatal alerts of
    // description cert_alert right after the client's certificate.
    uint64_t hello_forge = 0;
    uint64_t cert_alert_left = 0;
    uint8_t cert_alert = 0;

    // Forwarding mode.
    int tun_fd = -1;
    size_t tun_hdr_len = 0; // the virtio-net header before each packet; 0: bare packets (plain)
    uv_poll_t tun_poll{};
    bool tun_paused = false;
    // Client tunnel addresses learned from the sources of their packets.
    std::unordered_map<uint32_t, session*> by_v4;
    std::map<std::array<uint8_t, 16>, session*> by_v6;
    std::array<uint8_t, 65536 + 16> tun_buf{}; // a read: virtio-net header and packet
    std::array<uint8_t, 65536> segment_buf{};  // one packet cut from a super-packet
    std::unique_ptr<tun_coalescer> coalescer;  // packets on their way to the device
    std::vector<session*> tun_touched;         // sessions given packets in this batch
    uint64_t tun_drops = 0;

    [[nodiscard]] bool start(std::string* error);
    void stop();
    // The session a command talks to: the given id, or the newest with a completed handshake.
    [[nodiscard]] session* find(uint64_t id) const;
    void forget(session* s);
    void run_command(const std::string& line);
    // SPA message check (extension 67 or a knock) and its log line; true when the message
    // decrypts with the configured key and has the protocol version.
    bool log_spa(const char* kind, uint64_t conn, const std::string& from, byte_view message);

    // Forwarding.
    [[nodiscard]] bool open_tun(std::string* error);
    // Takes a packet for the device; what is held goes out at tun_flush, at the end of a batch.
    void tun_write(byte_view packet);
    void tun_flush();
    session* session_for(byte_view packet, session** fallback);
    void learn(session* s, byte_view packet);
    void tun_readable();
    void pause_tun(bool pause);
};

} // namespace gw
