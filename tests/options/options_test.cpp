/*
 * Drives options_parse with argument lists that get a program name prepended. A parameterised
 * table maps each list to the loop flag word and debug level it must yield. One test checks the
 * listen endpoint, daemon switch and log file. A death-test table checks that each malformed list
 * prints exactly the usage line and exits with status 255.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "defs.h"
#include "options.h"

namespace {

// Prepends the program name as argv[0] and builds a null-terminated char* array pointing into the
// by-value args, which outlive the call. argc counts the program name but not the terminating
// null.
service_options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "corvaledriver");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return options_parse(static_cast<int>(args.size()), argv.data());
}

struct flag_case {
    std::vector<std::string> args;
    uint32_t flags;
    int level;
};

// Lets gtest name a failing case by its arguments instead of raw bytes.
void PrintTo(const flag_case& c, std::ostream* os) {
    for (const std::string& a : c.args)
        *os << a << ' ';
}

class OptionFlags : public ::testing::TestWithParam<flag_case> {};

TEST_P(OptionFlags, GiveTheFlagWordAndLevel) {
    const flag_case& c = GetParam();
    service_options o = parse(c.args);
    EXPECT_EQ(o.loop_flags, c.flags);
    EXPECT_EQ(o.debug_level, c.level);
}

// Defaults are syslog on and level 2. -d switches logging to stdout, and a 0 value clears a log
// flag. Any accepted nonzero number sets the flag, including 4294967295 and " +1". Seven -v give
// 9, and -v- lowers the level but never below 0, so a later -v gives 1. --express-connector yields
// the same word whether or not --advanced-connector is also given.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionFlags,
    ::testing::Values(
        flag_case{{}, LOOP_FLAG_SYSLOG, 2}, flag_case{{"-d"}, LOOP_FLAG_STDOUT, 2},
        flag_case{{"-d", "--stdout", "0"}, 0, 2}, flag_case{{"--syslog", "0"}, 0, 2},
        flag_case{{"-d", "--syslog", "2"}, LOOP_FLAG_SYSLOG | LOOP_FLAG_STDOUT, 2},
        flag_case{{"-d", "--syslog", "4294967295"}, LOOP_FLAG_SYSLOG | LOOP_FLAG_STDOUT, 2},
        flag_case{{"-d", "--stdout", " +1"}, LOOP_FLAG_STDOUT, 2},
        flag_case{{"-v", "-v", "-v", "-v", "-v", "-v", "-v"}, LOOP_FLAG_SYSLOG, 9},
        flag_case{{"-v-", "-v-"}, LOOP_FLAG_SYSLOG, 0},
        flag_case{{"-v-", "-v-", "-v-"}, LOOP_FLAG_SYSLOG, 0},
        flag_case{{"-v-", "-v-", "-v-", "-v"}, LOOP_FLAG_SYSLOG, 1},
        flag_case{{"--syslog", "0", "--express-connector"}, 0xa00, 2},
        flag_case{{"--syslog", "0", "--advanced-connector", "--express-connector"}, 0xa00, 2},
        flag_case{{"--syslog", "0", "--advanced-connector"}, LOOP_FLAG_CONNECTOR, 2},
        flag_case{{"--syslog", "0", "-x", "-t", "-T", "-n", "-q", "--background"},
                  LOOP_FLAG_SSL_DEBUG | LOOP_FLAG_PROGRESS_EVENTS | LOOP_FLAG_TEST_MODE |
                      LOOP_FLAG_DUMMY | LOOP_FLAG_QUIT_ON_CLIENT_EXIT | LOOP_FLAG_BACKGROUND,
                  2}));

// With no arguments the endpoint is DEFAULT_SOCKET_PATH and no log file is set. A repeated -p
// keeps the last value, and the log path is kept as given, relative.
TEST(Options, EndpointAndLogFile) {
    service_options o = parse({});
    EXPECT_EQ(o.listen_port, DEFAULT_SOCKET_PATH);
    EXPECT_FALSE(o.is_daemon);
    EXPECT_TRUE(o.to_log_file.empty());

    o = parse({"-p", "/tmp/a.sock", "-p", "4443", "-l", "rel/x.log", "-d"});
    EXPECT_EQ(o.listen_port, "4443");
    EXPECT_EQ(o.to_log_file, "rel/x.log");
    EXPECT_TRUE(o.is_daemon);
}

class OptionRefused : public ::testing::TestWithParam<std::vector<std::string>> {};

// The usage line is escaped for gtest's regex and anchored, so stderr must be that line and
// nothing else. Exit status 255 is -1 truncated to eight bits.
TEST_P(OptionRefused, PrintsUsageAndExitsWithMinusOne) {
    const std::string usage_line =
        "corvaledriver \\[-d\\] \\[-v\\[-\\]\\] \\[-p <port>\\] \\[-x\\] \\[-n\\] \\[-l file\\] "
        "\\[--stdout <0\\|1>\\] \\[-q\\] \\[-t\\] \\[-T\\] \\[--express-connector\\] "
        "\\[--advanced-connector\\] \\[--background\\] \\[--syslog <0\\|1>\\]\n";
    EXPECT_EXIT((void)parse(GetParam()), ::testing::ExitedWithCode(255), "^" + usage_line + "$");
}

// Refused inputs are an option missing its value, trailing junk, an empty number, 4294967296 (one
// past the accepted maximum), a negative value, bundled short flags, the name=value form, an
// unknown flag and a bare word.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionRefused,
    ::testing::Values(std::vector<std::string>{"-p"}, std::vector<std::string>{"-l"},
                      std::vector<std::string>{"--syslog"},
                      std::vector<std::string>{"-d", "--stdout"},
                      std::vector<std::string>{"--syslog", "1x"},
                      std::vector<std::string>{"--syslog", ""},
                      std::vector<std::string>{"--syslog", "4294967296"},
                      std::vector<std::string>{"--stdout", "-1"}, std::vector<std::string>{"-dv"},
                      std::vector<std::string>{"--syslog=1"}, std::vector<std::string>{"-V"},
                      std::vector<std::string>{"frobnicate"}));

} // namespace
