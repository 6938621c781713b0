/*
 * Power notices reach the callback from one of two sources: a FIFO named by CORVALE_POWER_NOTICES,
 * or else the system source in power-source.h. power_register picks the source; power_run then
 * polls the shared wake-up eventfd together with the FIFO or the source's descriptor. FIFO lines
 * are turned into message types, while the system source delivers its own notices during dispatch.
 * power_stop sets the shared stop flag and then writes to the eventfd, so a blocked poll returns.
 */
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

#include "power-source.h"
#include "util.h"

struct power_registration {
    power_callback_fn callback = nullptr;
    void* ref = nullptr;
    unique_fd fifo;
    std::string fifo_pending;
    power_source* source = nullptr; // the system's notices, when no FIFO is named
};

namespace {

// Never reset, so once power_stop has run, any later power_run returns at once.
std::atomic<bool> stopping{false};
std::once_flag wake_once;
int wake_fd = -1;

int wake_descriptor() {
    // Made by whichever of power_run or power_stop comes first. On failure it stays -1: poll skips
    // a negative descriptor, and power_stop writes nothing.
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
        // Zero or an error, including EAGAIN once the non-blocking FIFO is empty, ends the
        // draining.
        if (n <= 0)
            break;
        reg->fifo_pending.append(buf, static_cast<size_t>(n));
    }
    size_t nl;
    // Each complete line is one word, and unknown words are dropped. For example, "willsleep\ncan"
    // delivers willsleep and keeps "can" until the rest of its line arrives.
    while ((nl = reg->fifo_pending.find('\n')) != std::string::npos) {
        std::string word = reg->fifo_pending.substr(0, nl);
        reg->fifo_pending.erase(0, nl + 1);
        deliver_word(reg, word);
    }
    // A partial line that grows past 4096 bytes is thrown away.
    if (reg->fifo_pending.size() > 4096)
        reg->fifo_pending.clear();
}

} // namespace

power_registration* power_register(power_callback_fn callback, void* ref) {
    auto* reg = new power_registration;
    reg->callback = callback;
    reg->ref = ref;
    if (const char* path = std::getenv("CORVALE_POWER_NOTICES")) {
        // Read-write so that the FIFO never reports end of file when a writer goes away.
        reg->fifo.reset(open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC));
        // A named FIFO that fails to open gives no registration; there is no fall-back to the
        // system source.
        if (!reg->fifo) {
            delete reg;
            return nullptr;
        }
        return reg;
    }
    reg->source = power_source_open(callback, ref);
    if (reg->source != nullptr)
        return reg;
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
        } else if (reg->source != nullptr) {
            // The source's waiting notices are delivered here, before each poll, so they reach the
            // callback one loop turn after their bytes arrive.
            power_source_wait w = power_source_dispatch(reg->source);
            fds[1].fd = w.fd;
            fds[1].events = w.events;
            timeout = w.timeout_ms;
        }
        // An interrupted poll just loops; any other poll failure ends power_run.
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (stopping.load())
            break;
        if (reg->fifo && (fds[1].revents & POLLIN))
            read_fifo(reg);
    }
}

// FIFO registrations have no source, so nothing is done for them; the argument is ignored.
void power_allow_change(power_registration* reg, intptr_t) {
    if (reg != nullptr && reg->source != nullptr)
        power_source_allow(reg->source);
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
    power_source_close(reg->source);
    delete reg;
}
