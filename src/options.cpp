/*
 * Reads the command line into service_options: flag options set a bit of the loop flag word or
 * step the debug level, while -p, -l, --syslog and --stdout consume the next argument. Anything
 * unknown, or a missing or bad value, ends the process through usage. After the loop the defaults
 * depend on what was given: syslog is on for a run without -d and stdout for one with it, unless
 * the option said otherwise, and the listen port falls back to DEFAULT_SOCKET_PATH.
 */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "defs.h"

namespace {

// A decimal number that fits in 32 bits, as the system's unsigned conversion reads it.
bool parse_u32(const char* text, uint32_t* out) {
    // errno is cleared so an earlier ERANGE is not taken as this call's. strtoull negates a minus
    // sign, so "-1" becomes ULLONG_MAX, over UINT32_MAX, and is refused; an empty text fails on
    // end == text.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr,
                 "%s [-d] [-v[-]] [-p <port>] [-x] [-n] [-l file] [--stdout <0|1>] [-q] [-t] [-T] "
                 "[--express-connector] [--advanced-connector] [--background] [--syslog <0|1>]\n",
                 program);
    std::exit(-1);
}

service_options options_parse(int argc, char** argv) {
    service_options o;
    bool syslog_given = false;
    bool stdout_given = false;
    bool port_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Advances i past the value, so the loop does not read it as an option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                usage(argv[0]);
            return argv[++i];
        };
        if (arg == "-d") {
            o.is_daemon = true;
        } else if (arg == "-v") {
            ++o.debug_level;
        } else if (arg == "-v-") {
            // Never below 0; from the default 2, "-v -v-" leaves 2.
            if (o.debug_level > 0)
                --o.debug_level;
        } else if (arg == "-x") {
            o.loop_flags |= LOOP_FLAG_SSL_DEBUG;
        } else if (arg == "-t") {
            o.loop_flags |= LOOP_FLAG_PROGRESS_EVENTS;
        } else if (arg == "-T") {
            o.loop_flags |= LOOP_FLAG_TEST_MODE;
        } else if (arg == "-n") {
            o.loop_flags |= LOOP_FLAG_DUMMY;
        } else if (arg == "--express-connector") {
            o.loop_flags |= LOOP_FLAG_CONNECTOR | LOOP_FLAG_EXPRESS_CONNECTOR;
        } else if (arg == "--advanced-connector") {
            o.loop_flags |= LOOP_FLAG_CONNECTOR;
        } else if (arg == "--background") {
            o.loop_flags |= LOOP_FLAG_BACKGROUND;
        } else if (arg == "-q") {
            o.loop_flags |= LOOP_FLAG_QUIT_ON_CLIENT_EXIT;
        } else if (arg == "--syslog" || arg == "--stdout") {
            uint32_t n = 0;
            if (!parse_u32(value(), &n))
                usage(argv[0]);
            uint32_t bit = arg == "--syslog" ? LOOP_FLAG_SYSLOG : LOOP_FLAG_STDOUT;
            (arg == "--syslog" ? syslog_given : stdout_given) = true;
            // Any nonzero number turns the bit on, "--stdout 7" as well as "--stdout 1".
            if (n != 0)
                o.loop_flags |= bit;
        } else if (arg == "-p") {
            o.listen_port = value();
            port_given = true;
        } else if (arg == "-l") {
            o.to_log_file = value();
        } else {
            usage(argv[0]);
        }
    }
    // Defaults are applied only after every option is read, so the order of -d and --syslog does
    // not matter.
    if (!syslog_given && !o.is_daemon)
        o.loop_flags |= LOOP_FLAG_SYSLOG;
    if (!stdout_given && o.is_daemon)
        o.loop_flags |= LOOP_FLAG_STDOUT;
    // With several -p options the last value stays.
    if (!port_given)
        o.listen_port = DEFAULT_SOCKET_PATH;
    return o;
}
