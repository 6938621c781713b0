// Firewall rule assembly: a deployment's rules with the allowances the tunnels need, applied
// once every site is up.
#include "loop.h"
#include "site.h"

void deployment_apply_firewall(deployment*) {}
