/*
 * Applying DNS and host routes does nothing here; only the test for a default DNS-server entry
 * among a deployment's domains does work.
 */
#include "dns-settings.h"

#include "host-spec.h"
#include "loop.h"

void deployment_apply_dns(deployment*) {}
void deployment_release_dns(deployment*) {}
void apply_host_route(deployment*, const char*) {}

bool deployment_has_default_dns(const deployment* dep) {
    for (const std::string& d : dep->dns_domains)
        if (d.starts_with(DNS_SERVER_PREFIX) && d.ends_with(".default"))
            return true;
    return false;
}
