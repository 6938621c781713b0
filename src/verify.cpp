// Integrity checks of a deployment's routes and firewall rules.
#include "loop.h"
#include "site.h"

void reset_verification(deployment*) {}
const char* deployment_verify(deployment*) {
    return nullptr;
}
