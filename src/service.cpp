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
#include "power.h"

// The one service record; the signal handler and the power callback reach it through this.
static std::atomic<struct loop*> loop{nullptr};

namespace {
// A stop asked for before the record exists (or while it is being torn down).
std::atomic<bool> stop_signalled{false};
// Signal handlers currently running: the record is not freed under one of them.
std::atomic<int> handlers_running{0};
// The power registration made by the power-event thread; null while none is in force.
std::atomic<power_registration*> power_io_port{nullptr};

uint32_t loop_flags = 0;
int debug_level = LOG_LEVEL_INFO;
bool is_daemon = false;
std::string listen_port;
std::string to_log_file;
bool have_log_file = false;

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr,
                 "%s [-d] [-v[-]] [-p <port>] [-x] [-n] [-l file] [--stdout <0|1>] [-q] [-t] [-T] "
                 "[--express-connector] [--advanced-connector] [--background] [--syslog <0|1>]\n",
                 program);
    std::exit(-1);
}

// A decimal number that fits in 32 bits, as the system's unsigned conversion reads it.
bool parse_u32(const char* text, uint32_t* out) {
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

void parse_options(int argc, char** argv) {
    bool syslog_given = false;
    bool stdout_given = false;
    bool port_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage(argv[0]);
            return argv[++i];
        };
        if (arg == "-d") {
            is_daemon = true;
        } else if (arg == "-v") {
            ++debug_level;
        } else if (arg == "-v-") {
            if (debug_level > 0)
                --debug_level;
        } else if (arg == "-x") {
            loop_flags |= LOOP_FLAG_SSL_DEBUG;
        } else if (arg == "-t") {
            loop_flags |= LOOP_FLAG_PROGRESS_EVENTS;
        } else if (arg == "-T") {
            loop_flags |= LOOP_FLAG_TEST_MODE;
        } else if (arg == "-n") {
            loop_flags |= LOOP_FLAG_DUMMY;
        } else if (arg == "--express-connector") {
            loop_flags |= LOOP_FLAG_CONNECTOR | LOOP_FLAG_EXPRESS_CONNECTOR;
        } else if (arg == "--advanced-connector") {
            loop_flags |= LOOP_FLAG_CONNECTOR;
        } else if (arg == "--background") {
            loop_flags |= LOOP_FLAG_BACKGROUND;
        } else if (arg == "-q") {
            loop_flags |= LOOP_FLAG_QUIT_ON_CLIENT_EXIT;
        } else if (arg == "--syslog" || arg == "--stdout") {
            uint32_t n = 0;
            if (!parse_u32(value(), &n))
                usage(argv[0]);
            uint32_t bit = arg == "--syslog" ? LOOP_FLAG_SYSLOG : LOOP_FLAG_STDOUT;
            (arg == "--syslog" ? syslog_given : stdout_given) = true;
            if (n != 0)
                loop_flags |= bit;
        } else if (arg == "-p") {
            listen_port = value();
            port_given = true;
        } else if (arg == "-l") {
            to_log_file = value();
            have_log_file = true;
        } else {
            usage(argv[0]);
        }
    }
    if (!syslog_given && !is_daemon)
        loop_flags |= LOOP_FLAG_SYSLOG;
    if (!stdout_given && is_daemon)
        loop_flags |= LOOP_FLAG_STDOUT;
    if (!port_given)
        listen_port = DEFAULT_SOCKET_PATH;
}

// Takes no lock, allocates nothing and logs nothing: it only records the request and wakes the
// loop when there is one.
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
    struct sigaction sa{};
    sa.sa_handler = handle_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char** argv) {
    parse_options(argc, argv);
    if (!is_daemon && daemon(0, 0) != 0)
        std::fprintf(stderr, "Failed to daemonize (%s)\n", std::strerror(errno));
    install_signals();
    setenv("UV_THREADPOOL_SIZE", "16", 1);

    loop_init(debug_level, have_log_file ? to_log_file.c_str() : nullptr, loop_flags);
    struct loop* lp = loop_create(listen_port.c_str(), loop_flags);
    int status = 0;
    std::thread power_thread;
    if (lp != nullptr) {
        loop.store(lp);
        if (stop_signalled.load())
            loop_stop(lp);
        if (!(loop_flags & LOOP_FLAG_TEST_MODE))
            power_thread = std::thread(detect_resume);
        loop_run(lp);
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
