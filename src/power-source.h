// The system's own source of power notices, behind the shared part in power.cpp (the thread's
// wait, the test FIFO, the stop). One file per kind of source; the build picks one:
// power-logind.cpp (systemd-logind over the system bus) or power-none.cpp (no system bus support
// built in, so the FIFO is the only source).
#pragma once

#include "power.h"

struct power_source;

// Connects to the system's notices; each is later delivered as callback(ref, message type, 0)
// from power_source_dispatch. Null when no source is reachable (or none is built in).
[[nodiscard]] power_source* power_source_open(power_callback_fn callback, void* ref);

// What the power thread's poll waits on for the source, besides its own wake-up.
struct power_source_wait {
    int fd = -1;
    short events = 0;
    int timeout_ms = -1; // -1: no time-out
};
// Delivers every notice that has arrived, then says what to wait on before the next call.
// Power thread only.
[[nodiscard]] power_source_wait power_source_dispatch(power_source* src);

// Consents to the announced sleep. Power thread only.
void power_source_allow(power_source* src);

// Drops the connection. A null source is ignored.
void power_source_close(power_source* src);
