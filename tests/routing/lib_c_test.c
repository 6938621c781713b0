/* The route table library used from C, as the service's C-callable interface promises. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "routing.h"

/* Count of failed checks. CHECK reports each failure and keeps going, and main turns a nonzero
   count into EXIT_FAILURE. */
static int failures;

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);               \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

/* Builds a minimal 20-byte IPv4 header: 0x45 is version 4 with a five-word header, and bytes 16 to
   19 hold the destination address. */
static uint32_t lookup4(RoutingTable* t, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t packet[20] = {0x45};
    packet[16] = a;
    packet[17] = b;
    packet[18] = c;
    packet[19] = d;
    return routing_table_lookup(t, packet, sizeof packet);
}

/* Builds a 40-byte IPv6 header with version 6 and destination bytes 24 to 39 set to fd00:: plus
   last as the final byte, so a last of 1 asks for fd00::1. */
static uint32_t lookup6_fd00(RoutingTable* t, uint8_t last) {
    uint8_t packet[40] = {0x60};
    packet[24] = 0xfd;
    packet[39] = last;
    return routing_table_lookup(t, packet, sizeof packet);
}

/* Compares the minimized text with want and hands the result to routing_minimize_free whether or
   not it matched. */
static void check_minimize(const char* other, const char* active, const char* want) {
    char* got = routing_minimize(other, active);
    CHECK(got != NULL);
    if (got != NULL && strcmp(got, want) != 0) {
        fprintf(stderr, "minimize(\"%s\", \"%s\") = \"%s\", want \"%s\"\n", other, active, got,
                want);
        ++failures;
    }
    routing_minimize_free(got);
}

int main(void) {
    RoutingTable* t = routing_table_create();
    CHECK(t != NULL);

    routing_table_insert(t, "10.0.0.0/8", 5);
    routing_table_insert(t, "10.0.0.0/8", 7);
    routing_table_insert(t, "10.1.0.0/16", 6);
    routing_table_insert(t, "fd00::/8", 9);
    routing_table_insert(t, "10.0.0.0/33", 1);
    CHECK(lookup4(t, 10, 1, 2, 3) == 6);
    CHECK(lookup4(t, 10, 2, 0, 1) == 5);
    CHECK(lookup4(t, 10, 0, 0, 0) == 5);
    CHECK(lookup4(t, 11, 0, 0, 1) == 0);
    CHECK(lookup6_fd00(t, 1) == 9);

    routing_table_remove(t, "10.1.0.0/16", 6);
    CHECK(lookup4(t, 10, 1, 2, 3) == 5);
    routing_table_remove(t, "10.0.0.0/8", 5);
    CHECK(lookup4(t, 10, 1, 2, 3) == 7);

    routing_table_clear(t);
    CHECK(lookup4(t, 10, 1, 2, 3) == 0);
    CHECK(lookup6_fd00(t, 1) == 0);
    routing_table_free(t);
    /* Freeing NULL must be accepted. */
    routing_table_free(NULL);

    check_minimize("10.1.0.0/16", "10.0.0.0/8,10.1.2.0/24,10.2.0.0/16,192.168.0.0/16",
                   "10.0.0.0/8,192.168.0.0/16,10.1.2.0/24");
    check_minimize("", "", "");
    routing_minimize_free(NULL);

    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return EXIT_FAILURE;
    }
    puts("routing C interface: all checks passed");
    return EXIT_SUCCESS;
}
