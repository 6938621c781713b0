// The command line of the service.
#pragma once

#include <cstdint>
#include <string>

struct service_options {
    uint32_t loop_flags = 0; // the service flag word
    int debug_level = 2;     // start-up log level
    bool is_daemon = false;  // -d: stay in the foreground
    std::string listen_port; // TCP port digits or a Unix socket path
    std::string to_log_file; // empty: no log file
};

// Reads the options and applies the defaults; an unknown option, a missing value or a bad
// number writes the usage line to standard error and ends the process with status -1.
[[nodiscard]] service_options options_parse(int argc, char** argv);

[[noreturn]] void usage(const char* program);
