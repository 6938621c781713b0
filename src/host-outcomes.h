// What the host facilities find that a deployment's client may have to hear of. The facilities
// sit below the sites and the control channel: they hand such an outcome up through these, and
// the site decides what the client is told (site.cpp, beside deployment_check). Set on the loop
// record at loop_create (loop_connect_layers); the table outlives every record it is set on.
#pragma once

struct deployment;

struct host_outcomes {
    // The name look-up of an excluded host could not even start.
    void (*lookup_not_started)(deployment* dep, const char* host);
    // A run of route application ended, and it changed the host's routes.
    void (*routes_applied)(deployment* dep);
};
