// The multi-user back end: several client programs share one tunnel device.
#include "native.h"

// Until per-client address sharing exists the wrapper forwards every operation unchanged.
const native_api* multi_create(const native_api* inner) {
    return inner;
}

void multi_cleanup() {}
