// Entry point of the tunnel service: options, detaching, signals, the power-event thread, the
// event loop and the tear-down order.
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "defs.h"
#include "log.h"
#include "loop.h"
#include "options.h"
#include "power.h"
#include "service-notify.h"
#include "service-status.h"

// The one service record; the signal handler and the power callback reach it through this.
static std::atomic<struct loop*> loop{nullptr};

namespace {
// A stop asked for before the record exists (or while it is being torn down).
std::atomic<bool> stop_signalled{false};
// Signal handlers currently running: the record is not freed under one of them.
std::atomic<int> handlers_running{0};
// The power registration made by the power-event thread; null while none is in force.
std::atomic<power_registration*> power_io_port{nullptr};

// The handler of SIGINT, SIGTERM, SIGHUP and SIGQUIT. Takes no lock, allocates nothing and logs
// nothing: it only records the request and wakes the loop when there is one.
void handle_stop(int) {
    int saved = errno;
    handlers_running.fetch_add(1);
    stop_signalled.store(true);
    if (struct loop* lp = loop.load())
        loop_stop(lp);
    handlers_running.fetch_sub(1);
    errno = saved;
}

void power_callback(void*, uint32_t message_type, intptr_t message_argument) {
    log_logf(LOG_LEVEL_DEBUG, "power_callback: %x", message_type);
    struct loop* lp = loop.load();
    switch (message_type) {
    case POWER_MSG_SYSTEM_HAS_POWERED_ON:
        log_logf(LOG_LEVEL_DEBUG, "power_callback: powered on");
        if (lp != nullptr)
            loop_resume(lp);
        break;
    case POWER_MSG_SYSTEM_WILL_SLEEP:
        log_logf(LOG_LEVEL_DEBUG, "power_callback: willsleep");
        if (lp != nullptr)
            loop_suspend(lp);
        power_allow_change(power_io_port.load(), message_argument);
        break;
    case POWER_MSG_CAN_SYSTEM_SLEEP:
        log_logf(LOG_LEVEL_DEBUG, "power_callback: cansleep");
        power_allow_change(power_io_port.load(), message_argument);
        break;
    default:
        break;
    }
}

void detect_resume() {
    log_logf(LOG_LEVEL_INFO, "Trying to register for power events");
    power_registration* reg = power_register(power_callback, nullptr);
    if (reg == nullptr) {
        log_logf(LOG_LEVEL_WARN, "Failed to register for power event");
        return;
    }
    power_io_port.store(reg);
    log_logf(LOG_LEVEL_INFO, "Adding power event notification port to run loop");
    power_run(reg);
}

void install_signals() {
    struct sigaction sa {};
    sa.sa_handler = handle_stop;
    sigemptyset(&sa.sa_mask);
    // A hang-up or quit would otherwise end the process without its clean-up, leaving the
    // socket (and the host's routes and firewall rules) behind: both are stop requests too.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char** argv) {
    // An operator's questions, each the whole command line: they start no service.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("corvaledriver %s\n", CORVALE_VERSION);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--status") == 0)
        return service_status_print(service_status_path(DEFAULT_SOCKET_PATH), stdout);

    service_options opts = options_parse(argc, argv);
    const uint32_t loop_flags = opts.loop_flags;
    if (!opts.is_daemon && daemon(0, 0) != 0)
        std::fprintf(stderr, "Failed to daemonize (%s)\n", std::strerror(errno));
    install_signals();
    setenv("UV_THREADPOOL_SIZE", "16", 1);

    loop_init(opts.debug_level, opts.to_log_file.empty() ? nullptr : opts.to_log_file.c_str(),
              loop_flags);
    struct loop* lp = loop_create(opts.listen_port.c_str(), loop_flags);
    int status = 0;
    std::thread power_thread;
    if (lp != nullptr) {
        loop.store(lp);
        if (stop_signalled.load())
            loop_stop(lp);
        if (!(loop_flags & LOOP_FLAG_TEST_MODE))
            power_thread = std::thread(detect_resume);
        // The control channel listens: a client started after the manager's start finds it.
        service_status_start(lp, service_status_path(opts.listen_port.c_str()));
        service_notify_ready();
        loop_run(lp);
        service_status_end(lp);
    } else {
        std::printf("Failed to create tun device.\n");
        std::fflush(stdout);
        log_logf(LOG_LEVEL_ERROR, "Could not create the service record, exiting");
        status = 1;
    }

    if (power_thread.joinable()) {
        power_stop();
        power_thread.join();
        power_release(power_io_port.exchange(nullptr));
    }
    if (lp != nullptr) {
        loop.store(nullptr);
        while (handlers_running.load() != 0)
            std::this_thread::yield();
        loop_free(lp);
    }
    loop_destroy();
    return status;
}
