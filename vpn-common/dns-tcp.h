// DNS over TCP to the deployment's servers, for the DNS filter. A TCP connection carries no
// question until its handshake is over, so the filter completes the client's handshake itself,
// reads the question of the stream's first segment and only then connects to the server that a
// UDP query for that name would go to, from the client's own address and port. From there on
// every segment has its server address and its sequence numbers shifted in place, both ways, so
// that the client speaks to the server it asked and the server to the client as it is. A
// truncated answer's retry over TCP and a resolver that asks over TCP from the start reach the
// same server as the UDP query for the name. Neither end is told anything it could not see from
// a plain connection: the client's segments leave with its own address, and only toward the
// server it would have reached through the tunnel anyway. Loop thread only; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Where the DNS message of a stream's first segment (message: the bytes of it that the segment
// holds, after its 2-byte length), asked of server asked (4 or 16 bytes of family), is to go:
// the callee writes the server into server, which holds asked already, and leaves it so when the
// message has no server of its own or cannot be read.
using dns_tcp_route = void (*)(const void* context, int family, const uint8_t* asked,
                               const uint8_t* message, size_t length, uint8_t* server);

class dns_tcp_flows {
public:
    // What became of a segment: passed on (possibly rewritten in place), or taken by the flows
    // (the segment goes no further; device_out and tunnel_out may hold segments to write).
    enum class verdict { pass, taken };

    // At most this many connections are spliced at once; a new one pushes out the one idle
    // longest.
    static constexpr size_t MAX_FLOWS = 64;

    // A segment read from the tunnel device towards TCP port 53 of one of the deployment's
    // servers (the caller has checked the destination). device_out gets a segment for the
    // device (device_room bytes of room; *device_len 0 when none), tunnel_out() one for the
    // tunnel.
    verdict from_client(uint8_t* packet, size_t length, uint64_t now, dns_tcp_route route,
                        const void* context, uint8_t* device_out, size_t device_room,
                        uint16_t* device_len);
    // A segment from a gateway from TCP port 53: a spliced connection's segments get back the
    // address the client asked and its sequence numbers; the server's handshake is taken.
    verdict from_server(uint8_t* packet, size_t length, uint64_t now);

    // The segment waiting for the tunnel (null and 0 when none), marked taken.
    void take_tunnel_packet(const uint8_t** packet, uint16_t* length);

    // Drops connections closed for some seconds or idle for long.
    void purge(uint64_t now);

    [[nodiscard]] bool empty() const { return flows_.empty(); }
    [[nodiscard]] size_t size() const { return flows_.size(); }

private:
    enum class state : uint8_t { answered, connecting, spliced };
    struct flow {
        int family;
        uint8_t client[16];
        uint8_t asked[16];  // the deployment's server the client connected to
        uint8_t server[16]; // the server the connection goes to
        uint16_t client_port;
        state st;
        bool closed; // a reset went through, or both ends sent their FIN
        uint8_t fins;
        uint32_t client_isn;
        uint32_t our_isn;    // the first sequence number the filter gave the client
        uint32_t server_isn; // the server's, once it answered
        uint16_t mss;
        uint16_t window;
        uint8_t held_flags;
        std::vector<uint8_t> held; // the first segment's data, until the server answers
        uint64_t last_seen;
    };

    flow* find_client_side(int family, const uint8_t* client, uint16_t port, const uint8_t* asked);
    flow* find_server_side(int family, const uint8_t* client, uint16_t port, const uint8_t* server);
    flow& add(uint64_t now);
    void erase(const flow* f);
    void send_to_server(const flow& f, uint32_t seq, uint32_t ack, uint8_t flags,
                        const std::vector<uint8_t>& payload);

    std::vector<flow> flows_;
    uint8_t tunnel_out_[2048] = {};
    uint16_t tunnel_len_ = 0;
};
