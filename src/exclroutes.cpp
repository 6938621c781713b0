#include "exclroutes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loop.h"
#include "native.h"

void excl_routes_clean(struct loop*) {}
void excl_routes_destroy(excl_routes*) {}
bool excl_routes_have_ipv6_host(const excl_routes*) { return false; }

bool excl_routes_parse_route(int family, const char* text, os_route* route) {
    (void)family;
    (void)text;
    (void)route;
    return false;
}
