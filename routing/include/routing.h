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
 * Allocates nothing. */
uint32_t routing_table_lookup(RoutingTable* table, const uint8_t* packet,
                              uint32_t length) ROUTING_NOEXCEPT;

/* The routes of the comma-separated list active_routes that must be installed, given the host's
 * other routes (also a comma-separated list): canonical route texts in route order, joined by
 * ",", or "" when there is none. Invalid pieces are skipped. The result is a new string that the
 * caller must release with routing_minimize_free and nothing else. Safe on any thread. */
char* routing_minimize(const char* other_routes, const char* active_routes) ROUTING_NOEXCEPT;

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

#ifdef __cplusplus
}
#endif

#endif
