#include "power.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#ifdef CORVALE_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

#include "util.h"

struct power_registration {
    power_callback_fn callback = nullptr;
    void* ref = nullptr;
    unique_fd fifo;
    std::string fifo_pending;
#ifdef CORVALE_HAVE_SDBUS
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    unique_fd inhibitor; // held delay lock: sleep waits for us until it is closed
#endif
};

namespace {

std::atomic<bool> stopping{false};
std::once_flag wake_once;
int wake_fd = -1;

int wake_descriptor() {
    std::call_once(wake_once, [] { wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
    return wake_fd;
}

void deliver_word(power_registration* reg, const std::string& word) {
    if (word == "willsleep")
        reg->callback(reg->ref, POWER_MSG_SYSTEM_WILL_SLEEP, 0);
    else if (word == "cansleep")
        reg->callback(reg->ref, POWER_MSG_CAN_SYSTEM_SLEEP, 0);
    else if (word == "poweredon")
        reg->callback(reg->ref, POWER_MSG_SYSTEM_HAS_POWERED_ON, 0);
}

void read_fifo(power_registration* reg) {
    char buf[256];
    for (;;) {
        ssize_t n = read(reg->fifo.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        reg->fifo_pending.append(buf, static_cast<size_t>(n));
    }
    size_t nl;
    while ((nl = reg->fifo_pending.find('\n')) != std::string::npos) {
        std::string word = reg->fifo_pending.substr(0, nl);
        reg->fifo_pending.erase(0, nl + 1);
        deliver_word(reg, word);
    }
    if (reg->fifo_pending.size() > 4096)
        reg->fifo_pending.clear();
}

#ifdef CORVALE_HAVE_SDBUS
bool take_inhibitor(power_registration* reg) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int rc = sd_bus_call_method(reg->bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                                "sleep", "corvaledriver", "Closing tunnels before sleep", "delay");
    sd_bus_error_free(&error);
    if (rc < 0)
        return false;
    int fd = -1;
    rc = sd_bus_message_read(reply, "h", &fd);
    if (rc >= 0 && fd >= 0)
        reg->inhibitor.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    sd_bus_message_unref(reply);
    return reg->inhibitor.get() >= 0;
}

int on_prepare_for_sleep(sd_bus_message* m, void* data, sd_bus_error*) noexcept {
    auto* reg = static_cast<power_registration*>(data);
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0)
        return 0;
    if (start) {
        reg->callback(reg->ref, POWER_MSG_SYSTEM_WILL_SLEEP, 0);
    } else {
        (void)take_inhibitor(reg);
        reg->callback(reg->ref, POWER_MSG_SYSTEM_HAS_POWERED_ON, 0);
    }
    return 0;
}

bool register_logind(power_registration* reg) {
    if (sd_bus_open_system(&reg->bus) < 0) {
        reg->bus = nullptr;
        return false;
    }
    if (sd_bus_match_signal(reg->bus, &reg->slot, "org.freedesktop.login1",
                            "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                            "PrepareForSleep", on_prepare_for_sleep, reg) < 0)
        return false;
    return take_inhibitor(reg);
}
#endif

} // namespace

power_registration* power_register(power_callback_fn callback, void* ref) {
    auto* reg = new power_registration;
    reg->callback = callback;
    reg->ref = ref;
    if (const char* path = std::getenv("CORVALE_POWER_NOTICES")) {
        // Read-write so that the FIFO never reports end of file when a writer goes away.
        reg->fifo.reset(open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!reg->fifo) {
            delete reg;
            return nullptr;
        }
        return reg;
    }
#ifdef CORVALE_HAVE_SDBUS
    if (register_logind(reg))
        return reg;
#endif
    power_release(reg);
    return nullptr;
}

void power_run(power_registration* reg) {
    int wake = wake_descriptor();
    while (!stopping.load()) {
        pollfd fds[2] = {{wake, POLLIN, 0}, {-1, POLLIN, 0}};
        int timeout = -1;
        if (reg->fifo) {
            fds[1].fd = reg->fifo.get();
        }
#ifdef CORVALE_HAVE_SDBUS
        else if (reg->bus != nullptr) {
            while (sd_bus_process(reg->bus, nullptr) > 0) {
            }
            fds[1].fd = sd_bus_get_fd(reg->bus);
            fds[1].events = static_cast<short>(sd_bus_get_events(reg->bus));
            uint64_t usec = 0;
            if (sd_bus_get_timeout(reg->bus, &usec) >= 0 && usec != UINT64_MAX)
                timeout = 1000;
        }
#endif
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (stopping.load())
            break;
        if (reg->fifo && (fds[1].revents & POLLIN))
            read_fifo(reg);
    }
}

void power_allow_change(power_registration* reg, intptr_t) {
#ifdef CORVALE_HAVE_SDBUS
    reg->inhibitor.reset();
#else
    (void)reg;
#endif
}

void power_stop() {
    stopping = true;
    uint64_t one = 1;
    int fd = wake_descriptor();
    if (fd >= 0)
        (void)!write(fd, &one, sizeof one);
}

void power_release(power_registration* reg) {
    if (reg == nullptr)
        return;
#ifdef CORVALE_HAVE_SDBUS
    sd_bus_slot_unref(reg->slot);
    if (reg->bus != nullptr)
        sd_bus_flush_close_unref(reg->bus);
#endif
    delete reg;
}
