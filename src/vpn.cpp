#include "vpn.h"

#include <arpa/inet.h>
#include <cstdio>

#include "loop.h"

namespace {
// The service's own version block, kept in wire order; protocol 1 from the start.
magic_ext client_version = {1, 0, 0, 0, 0};
} // namespace

void vpn_flush_maybe(vpn*) {}
bool vpn_close_maybe(vpn*) {
    return false;
}
void vpn_check_for_timeout(vpn*) {}
void vpn_check_status(vpn*) {}
void vpn_close(vpn* v, const char*, bool, bool, bool) {
    v->flags |= VPN_FLAG_CLOSING;
}

void vpn_set_client_version(const char* version) {
    unsigned short major = 0, minor = 0, patch = 0;
    unsigned build = 0;
    (void)std::sscanf(version, "%hu.%hu.%hu-%u", &major, &minor, &patch, &build);
    client_version.major = htons(major);
    client_version.minor = htons(minor);
    client_version.patch = htons(patch);
    client_version.build = htonl(build);
}

const magic_ext& vpn_client_version() {
    return client_version;
}

bool vpn_inject_ping(vpn*, const char*, const char*, int) {
    return false;
}
bool vpn_send_to(vpn*, const char*) {
    return false;
}
