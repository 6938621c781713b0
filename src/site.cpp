#include "site.h"

#include "loop.h"
#include "util.h"

deployment* deployment_lookup(control_conn*, const char*) { return nullptr; }
site* site_lookup(control_conn*, const char*, const char*) { return nullptr; }
void deployment_check(deployment*) {}
void deployment_undeploy(deployment*) {}
void deployment_free(deployment* dep) { secure_free(dep); }
void site_free(site* s) { secure_free(s); }
void gateway_free(gateway* gw) { secure_free(gw); }
bool deployment_has_batch_support(const deployment*) { return true; }
void site_reset_dead_gateways(site* s) {
    for (gateway* gw : s->gateways)
        gw->last_tried = 0;
}
const char* deployment_verify(deployment*) { return nullptr; }
void site_send_master_elect_maybe(site*) {}
