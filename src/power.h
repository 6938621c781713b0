// System power notices: the service hears that the system will sleep (and consents), may sleep
// (consents) and has powered on. On Linux they come from systemd-logind's PrepareForSleep
// signal, holding a delay inhibitor lock as the consent; the environment setting
// CORVALE_POWER_NOTICES may name a FIFO from which notices are read instead, one word per line
// ("willsleep", "cansleep", "poweredon"), so that tests can deliver them.
#pragma once

#include <cstdint>

enum : uint32_t {
    POWER_MSG_CAN_SYSTEM_SLEEP = 0xE0000270,
    POWER_MSG_SYSTEM_WILL_SLEEP = 0xE0000280,
    POWER_MSG_SYSTEM_HAS_POWERED_ON = 0xE0000300,
};

using power_callback_fn = void (*)(void* ref, uint32_t message_type, intptr_t message_argument);

struct power_registration;

// Registers for notices; null when no notice source is reachable.
[[nodiscard]] power_registration* power_register(power_callback_fn callback, void* ref);
// Delivers notices on the calling thread until power_stop is called.
void power_run(power_registration* reg);
// Lets the announced change go ahead.
void power_allow_change(power_registration* reg, intptr_t message_argument);
// Makes power_run return (now or, when it has not started yet, as soon as it does); safe from
// any thread, before or after the registration exists.
void power_stop();
// Drops the registration once power_run has returned.
void power_release(power_registration* reg);
