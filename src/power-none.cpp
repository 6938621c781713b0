// No system bus support is built in: the system's notices never arrive, and power_register
// finds a source only in the test FIFO.
#include "power-source.h"

power_source* power_source_open(power_callback_fn, void*) {
    return nullptr;
}

power_source_wait power_source_dispatch(power_source*) {
    return {};
}

void power_source_allow(power_source*) {}

void power_source_close(power_source*) {}
