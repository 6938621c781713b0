// DNS settings application: the servers and search domains of one deployment become the host's
// DNS configuration, and each server the host does not use already gets a host route into the
// tunnel. The host has one DNS configuration: the deployment that applied it owns it until it is
// released or has no site up any more, and then the next deployment's settings are applied.
//
// What the DNS settings owe (host-retry.h): a reset that failed (at a release, at the start, or
// when the device went) until it succeeded or other settings replaced the released ones; until
// then the released servers keep their host routes. And settings in force that another program
// rewrote (a DHCP renew): they go in again, and while that fails it is owed.
//
// Where the back end's helpers may hang (runs_helpers), get_dns, set_dns and reset_dns run on the
// worker pool, one at a time in the order asked for, and the loop goes on meanwhile: an
// application asks for the host's servers, adds the host routes when they are known, then runs
// set_dns; each completion does what its caller would have done with the result. While one runs,
// no other change of the settings starts and the check waits; a release or the device's release
// meanwhile leaves the reset owed after it.
#pragma once

struct deployment;
struct loop;

// set_dns counts servers and domains in 16 bits: no deployment may have more.
inline constexpr int DNS_LIST_MAX = 65535;

// Applies the deployment's DNS settings when they are due; releases them when this deployment
// owns them but has no site up any more; retries a failed application.
void deployment_apply_dns(deployment* dep);

// The host's DNS settings go back to its own when this deployment owns them: reset, then the DNS
// servers' host routes removed. A reset that fails keeps the routes and stays owed. The next
// deployment check of another deployment applies its own settings, which replace these.
void dns_settings_release(deployment* dep);

// The once-a-second check: a reset still owed is tried again (with the back-off of set_dns) while
// no deployment's settings have taken over; settings in force that the host's resolver no longer
// holds are applied again.
void dns_settings_check(struct loop* lp);

// The start's reset of what an earlier run left (a killed service) is owed until a reset
// succeeded: the check asks for it, and a back end whose reset went through answers at once.
void dns_settings_owe_start_reset(struct loop* lp);

// Adds one DNS server's host route through the tunnel device (logged and skipped when the text
// is no address).
void apply_host_route(deployment* dep, const char* text);

// The tunnel device went away and took the settings' host routes along. Settings that were in
// force (or being applied, or owed a reset) may still be: their reset is tried at once and owed
// until it succeeded (a back end whose device release reset them answers at once).
void dns_settings_device_released(struct loop* lp);
