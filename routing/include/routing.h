/* Route table library: maps IPv4 and IPv6 prefixes to 32-bit values (site routing ids), answers
 * which value the longest matching prefix of a packet's destination holds, and reduces an active
 * route list to the routes that must really be installed next to the host's other routes.
 *
 * Route texts are "address/prefix-length". Invalid texts are ignored, nothing is logged and no
 * error is reported. One table must be used by one thread at a time: a lookup updates the table's
 * lookup cache. Different tables are independent. */
#ifndef CORVALE_ROUTING_H
#define CORVALE_ROUTING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>
#include <cstring>
#define ROUTING_NOEXCEPT noexcept
extern "C" {
#else
#define ROUTING_NOEXCEPT
#endif

typedef struct RoutingTable RoutingTable;

/* A new empty table; never NULL. Owned by the caller until routing_table_free. */
RoutingTable* routing_table_create(void) ROUTING_NOEXCEPT;

/* Destroys the table and everything it holds. NULL is ignored. */
void routing_table_free(RoutingTable* table) ROUTING_NOEXCEPT;

/* Removes every route of both families. NULL is ignored. */
void routing_table_clear(RoutingTable* table) ROUTING_NOEXCEPT;

/* Appends value to the value list of the route (kept in insertion order, each value once).
 * Nothing happens for a NULL table, a route text that is not valid UTF-8 or no valid route, or a
 * prefix length above the family's width. Store nonzero values only: 0 means "no match". */
void routing_table_insert(RoutingTable* table, const char* route, uint32_t value) ROUTING_NOEXCEPT;

/* Takes value out of the route's list; the route goes away with its last value. Invalid input
 * as for routing_table_insert is ignored, and so is a value or route that is not stored. */
void routing_table_remove(RoutingTable* table, const char* route, uint32_t value) ROUTING_NOEXCEPT;

/* The first value of the longest prefix that covers the destination of the IP packet (IPv4:
 * bytes 16..19 of at least 20; IPv6: bytes 24..39 of at least 40), or 0 when nothing matches,
 * the table is NULL, or the packet is empty, too short or of another IP version.
 * Allocates nothing. C++ callers get the definition at the end of this header, which their
 * compiler can inline; C callers call the library's copy of the same function. */
#ifndef __cplusplus
uint32_t routing_table_lookup(RoutingTable* table, const uint8_t* packet, uint32_t length);
#endif

/* The routes of the comma-separated list active_routes that must be installed, given the host's
 * other routes (also a comma-separated list): canonical route texts in route order, joined by
 * ",", or "" when there is none. Invalid pieces are skipped. The result is a new string that the
 * caller must release with routing_minimize_free and nothing else. Safe on any thread. */
char* routing_minimize(const char* other_routes, const char* active_routes) ROUTING_NOEXCEPT;

/* The same minimisation in steps, for a caller that must not be held up by a long list: create
 * takes copies of both lists (as routing_minimize reads them), each routing_minimizer_step reads,
 * weighs or writes out at most max_routes routes (the two sorts take a step of their own each)
 * and returns 1 once the result is ready, 0 before. routing_minimizer_result then returns
 * what routing_minimize would have returned for the same lists, as a new string to release with
 * routing_minimize_free; NULL before the result is ready or when already taken. Create never
 * returns NULL; free ignores NULL. One minimiser must be used by one thread at a time. */
typedef struct RoutingMinimizer RoutingMinimizer;
RoutingMinimizer* routing_minimizer_create(const char* other_routes,
                                           const char* active_routes) ROUTING_NOEXCEPT;
int routing_minimizer_step(RoutingMinimizer* minimizer, size_t max_routes) ROUTING_NOEXCEPT;
char* routing_minimizer_result(RoutingMinimizer* minimizer) ROUTING_NOEXCEPT;
void routing_minimizer_free(RoutingMinimizer* minimizer) ROUTING_NOEXCEPT;

/* The canonical text of a route, the form in which routing_minimize returns routes: the
 * canonical address (dotted decimal for IPv4; for IPv6 lower-case groups with the first longest
 * run of zero groups as "::", IPv4-compatible and IPv4-mapped addresses ending in dotted
 * decimal), "/", the prefix length in decimal. Writes it with its terminating NUL into out (size
 * bytes; ROUTING_ROUTE_TEXT_MAX always suffice) and returns its length. Returns 0 and writes
 * nothing for a NULL text, one that is no valid route or has a prefix length above the family's
 * width, or an out too small. Allocates nothing the caller must release; safe on any thread. */
#define ROUTING_ROUTE_TEXT_MAX 64
size_t routing_route_canon(const char* route, char* out, size_t size) ROUTING_NOEXCEPT;

/* Releases a string returned by routing_minimize. NULL is ignored. */
void routing_minimize_free(char* routes) ROUTING_NOEXCEPT;

/* ---- Inside the lookup ---------------------------------------------------------------------
 * A packet loop calls the lookup once per packet or batch; as a call into the library an IPv4
 * lookup would cost more in the call than in its work (one to three reads of the table). So C++
 * callers compile the IPv4 path themselves from the definition below. It reads the start of the
 * table, laid out here: nothing but this function may use it, and its layout changes with the
 * library as any internal does. Everything else (IPv6, other packets, bringing the lookup cache
 * up to date) stays in the library behind the two functions declared here for it. */

#define ROUTING_IP4_LOG 256u
#define ROUTING_CHILD 0x80000000u
#define ROUTING_ESCAPE 0x40000000u

struct RoutingTableIp4Path {
    /* The first level: 65536 entries, indexed by the destination's first two bytes read as one
     * 16-bit word in the host's byte order, each the offset in ip4_nodes of a node of 256
     * entries, indexed by the destination's next byte. A node entry is 0 for "no route"; the
     * answer, for an answer from 1 to 2^31 - 1; ROUTING_CHILD plus the offset of a node of the
     * same kind, indexed by the next byte, whose entries are never children; or an escape,
     * ROUTING_CHILD plus ROUTING_ESCAPE plus the index in ip4_values of the answer (any other
     * answer: 0 or from 2^31). So an entry is 0 exactly when nothing matches. */
    const uint32_t* ip4_root;
    const uint32_t* ip4_nodes;
    const uint32_t* ip4_values;
    /* The destinations of IPv4 lookups that found a route are noted here (as loaded from the
     * packet) instead of updating the lookup cache one by one; when the log is full the library
     * folds it into the cache. */
    uint32_t ip4_logged;
    uint32_t ip4_log[ROUTING_IP4_LOG];
};

/* For routing_table_lookup only: a lookup of a packet that is not IPv4 (length already checked
 * to be at least 20), and the folding of a full IPv4 log into the lookup cache. */
uint32_t routing_table_lookup_other(RoutingTable* table, const uint8_t* packet,
                                    uint32_t length) ROUTING_NOEXCEPT;
void routing_table_fold_ip4_log(RoutingTable* table) ROUTING_NOEXCEPT;

#ifdef __cplusplus
inline uint32_t routing_table_lookup(RoutingTable* table, const uint8_t* packet,
                                     uint32_t length) noexcept {
    /* Shorter than an IPv4 header: no destination in either family. */
    if (table == nullptr || packet == nullptr || length < 20)
        return 0;
    if ((packet[0] >> 4) != 4)
        return routing_table_lookup_other(table, packet, length);
    RoutingTableIp4Path* t = reinterpret_cast<RoutingTableIp4Path*>(table);
    const uint32_t* nodes = t->ip4_nodes;
    uint16_t top;
    std::memcpy(&top, packet + 16, 2);
    uint32_t e = nodes[std::size_t(t->ip4_root[top]) + packet[18]];
    uint32_t value = e;
    if (e & ROUTING_CHILD) [[unlikely]] {
        if (!(e & ROUTING_ESCAPE))
            e = nodes[std::size_t(e) - ROUTING_CHILD + packet[19]];
        value = e & ROUTING_CHILD ? t->ip4_values[e - ROUTING_CHILD - ROUTING_ESCAPE] : e;
    }
    if (e == 0)
        return 0; /* leaves no entry in the cache */
    uint32_t dst;
    std::memcpy(&dst, packet + 16, 4);
    const uint32_t n = t->ip4_logged;
    t->ip4_log[n] = dst;
    t->ip4_logged = n + 1;
    if (n + 1 == ROUTING_IP4_LOG) [[unlikely]]
        routing_table_fold_ip4_log(table);
    return value;
}
#endif

#ifdef __cplusplus
}
#endif

#endif
