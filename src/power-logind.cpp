// Power notices from systemd-logind over the system bus: its PrepareForSleep signal says that
// the system will sleep (true) or has woken up (false), and a held "delay" inhibitor lock is the
// service's consent: the sleep waits until the lock is closed.
#include "power-source.h"

#include <cstdint>

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include "util.h"

struct power_source {
    power_callback_fn callback = nullptr;
    void* ref = nullptr;
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    unique_fd inhibitor; // held delay lock: sleep waits for us until it is closed
};

namespace {

bool take_inhibitor(power_source* src) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_call_method(src->bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                                "sleep", "corvaledriver", "Closing tunnels before sleep", "delay");
    sd_bus_error_free(&error);
    if (rc < 0)
        return false;
    int fd = -1;
    rc = sd_bus_message_read(reply, "h", &fd);
    if (rc >= 0 && fd >= 0)
        src->inhibitor.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    sd_bus_message_unref(reply);
    return src->inhibitor.get() >= 0;
}

int on_prepare_for_sleep(sd_bus_message* m, void* data, sd_bus_error*) noexcept {
    auto* src = static_cast<power_source*>(data);
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0)
        return 0;
    if (start) {
        src->callback(src->ref, POWER_MSG_SYSTEM_WILL_SLEEP, 0);
    } else {
        (void)take_inhibitor(src);
        src->callback(src->ref, POWER_MSG_SYSTEM_HAS_POWERED_ON, 0);
    }
    return 0;
}

} // namespace

power_source* power_source_open(power_callback_fn callback, void* ref) {
    auto* src = new power_source;
    src->callback = callback;
    src->ref = ref;
    if (sd_bus_open_system(&src->bus) < 0) {
        src->bus = nullptr;
        power_source_close(src);
        return nullptr;
    }
    if (sd_bus_match_signal(src->bus, &src->slot, "org.freedesktop.login1",
                            "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                            "PrepareForSleep", on_prepare_for_sleep, src) < 0 ||
        !take_inhibitor(src)) {
        power_source_close(src);
        return nullptr;
    }
    return src;
}

power_source_wait power_source_dispatch(power_source* src) {
    while (sd_bus_process(src->bus, nullptr) > 0) {
    }
    power_source_wait w;
    w.fd = sd_bus_get_fd(src->bus);
    w.events = static_cast<short>(sd_bus_get_events(src->bus));
    uint64_t usec = 0;
    // The bus's own deadline needs no precision: poll again within a second.
    if (sd_bus_get_timeout(src->bus, &usec) >= 0 && usec != UINT64_MAX)
        w.timeout_ms = 1000;
    return w;
}

void power_source_allow(power_source* src) {
    src->inhibitor.reset();
}

void power_source_close(power_source* src) {
    if (src == nullptr)
        return;
    sd_bus_slot_unref(src->slot);
    if (src->bus != nullptr)
        sd_bus_flush_close_unref(src->bus);
    delete src;
}
