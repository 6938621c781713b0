#include "firewall.h"

#include "util.h"

void firewall_rule_free(firewall_rule* rule) { secure_free(rule); }
