#include "firewall.h"

#include "util.h"

void firewall_rule_free(firewall_rule* rule) {
    secure_free(rule);
}

int firewall_rule_prio_cmp(const firewall_rule* a, const firewall_rule* b) {
    int pa = a->hosts.front().prefix, pb = b->hosts.front().prefix;
    if (pa != pb)
        return pb - pa;
    // Block rules come first among rules of equal reach.
    return static_cast<int>(a->action) - static_cast<int>(b->action);
}
