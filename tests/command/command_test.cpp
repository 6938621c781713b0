/*
 * Runs real programs through the spawning runner and checks exit status, separate outputs,
 * argument passing without a shell, the child's environment, descriptors and signals, time-outs,
 * output bounds and refusals. It also checks the quoting of command_text_of and that an installed
 * recording runner takes command_run calls.
 */
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "command.h"
#include "recording_runner.h"

using namespace std::chrono_literals;

namespace {

command_result run(std::vector<std::string> argv, int timeout_s = COMMAND_TIMEOUT_S) {
    host_command cmd;
    // The text is taken before argv is moved into the command.
    cmd.text = command_text_of(argv);
    cmd.argv = std::move(argv);
    cmd.timeout_s = timeout_s;
    return command_runner_spawning().run(cmd);
}

command_result sh(const std::string& script, int timeout_s = COMMAND_TIMEOUT_S) {
    return run({"/bin/sh", "-c", script}, timeout_s);
}

// True once the process is gone or only a zombie waiting for its reaper.
bool gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return true;
    // The state letter follows the ") " that ends the command name, and rfind copes with a name
    // holding ")": "123 (sleep) Z" gives 'Z'.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool wait_gone(pid_t pid) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
        if (gone(pid))
            return true;
    return false;
}

TEST(CommandRunner, ExitStatusAndBothOutputsApart) {
    struct {
        const char* script;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"exit 0", 0, "", ""},
        {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"printf 'a\\nb'; exit 255", 255, "a\nb", ""},
        {"kill -TERM $$", -1, "", ""},
    };
    // A shell ended by SIGTERM has no exit status, so the runner reports -1 while timed_out stays
    // false.
    for (const auto& c : cases) {
        command_result r = sh(c.script);
        EXPECT_EQ(r.status, c.status) << c.script;
        EXPECT_FALSE(r.timed_out) << c.script;
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_EQ(r.err, c.err) << c.script;
    }
}

TEST(CommandRunner, EachArgumentArrivesWholeAndUninterpreted) {
    // printf repeats its format for each argument, so any splitting, expansion or dropped empty
    // argument would change the bracketed output.
    std::vector<std::string> args = {"a b", "x;reboot", "$(id)", "`id`", "'q'", "l1\nl2", "", "*"};
    std::vector<std::string> argv = {"/usr/bin/printf", "[%s]"};
    argv.insert(argv.end(), args.begin(), args.end());
    command_result r = run(argv);
    ASSERT_EQ(r.status, 0);
    std::string want;
    for (const std::string& a : args)
        want += "[" + a + "]";
    EXPECT_EQ(r.out, want);
}

TEST(CommandRunner, CleanEnvironmentNoInheritedDescriptorsDefaultSignals) {
    setenv("CORVALE_LEAK_TEST", "1", 1);
    command_result env = run({"/usr/bin/env"});
    EXPECT_EQ(env.out, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");

    // A descriptor opened without close-on-exec stays with the service.
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 leaves descriptor 57 without close-on-exec, so it stays out of the child only if the
    // runner closes it.
    int high = dup2(fd, 57);
    ASSERT_EQ(high, 57);
    // $$ is the shell, so this lists the shell's descriptors and not the one ls opens to read the
    // directory.
    command_result fds = sh("ls /proc/$$/fd");
    EXPECT_EQ(fds.out, "0\n1\n2\n") << "the child has more than its standard descriptors";
    close(high);
    close(fd);

    // The service ignores SIGPIPE; the child must not inherit that.
    signal(SIGPIPE, SIG_IGN);
    command_result sig = run({"/bin/grep", "^SigIgn", "/proc/self/status"});
    signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(sig.out.rfind("SigIgn:\t", 0), 0u) << sig.out;
    // SigIgn is a hexadecimal mask in which bit n-1 stands for signal n; the 8 skips "SigIgn:\t".
    unsigned long long ignored = std::stoull(sig.out.substr(8), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << sig.out;
    // Standard input is empty, not the service's.
    EXPECT_EQ(run({"/bin/cat"}).out, "");
}

TEST(CommandRunner, TimeOutKillsTheWholeGroup) {
    // The background sleep's pid is echoed before the foreground sleep, so the output read at the
    // one-second kill names the process that must also be gone.
    command_result r = sh("sleep 600 & echo $!; sleep 600", 1);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, -1);
    pid_t child = static_cast<pid_t>(std::stol(r.out));
    EXPECT_TRUE(wait_gone(child)) << "the background sleep survived the time-out";
}

TEST(CommandRunner, NothingStartedOutlivesTheCommand) {
    // The command ends at once but leaves a child holding its output open.
    command_result r = sh("sleep 600 & echo $!");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(wait_gone(static_cast<pid_t>(std::stol(r.out))));
}

TEST(CommandRunner, LargeOutputIsBoundedAndNeverBlocks) {
    // A million bytes of standard error, more than a pipe buffer holds, must not stall the child;
    // err is cut to COMMAND_ERR_MAX and "done" still arrives.
    command_result r = sh("head -c 1000000 /dev/zero >&2; echo done");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(r.err.size(), COMMAND_ERR_MAX);
}

TEST(CommandRunner, RefusesWhatItCannotStart) {
    EXPECT_EQ(run({"sh", "-c", "exit 0"}).status, -1) << "a relative program is never looked up";
    EXPECT_EQ(run({"/nonexistent/program"}).status, -1);
    EXPECT_EQ(run({}).status, -1);
}

TEST(CommandText, QuotesWhatAShellWouldReadOtherwise) {
    struct {
        std::vector<std::string> argv;
        const char* text;
    } cases[] = {
        {{"/x/osx/reset_dns"}, "\"/x/osx/reset_dns\""},
        {{"/x/osx/set_dns", "--servers", "10.0.0.53", "fd00::53", "--domains", "corp.example"},
         "\"/x/osx/set_dns\" --servers 10.0.0.53 fd00::53 --domains corp.example"},
        {{"/p", "a b", "it's", ""}, "\"/p\" 'a b' 'it'\\''s' ''"},
        {{"/p", "x\ny;$(id)"}, "\"/p\" 'x\\x0ay;$(id)'"},
    };
    // The program is always double-quoted; other arguments stay bare unless a shell would read
    // them otherwise, then go in single quotes with ' as '\'' and a newline as \x0a.
    for (const auto& c : cases)
        EXPECT_EQ(command_text_of(c.argv), c.text);
}

TEST(CommandSeam, AnInstalledRunnerTakesEveryCommandUntilItGoes) {
    {
        test::recording_runner rec;
        // Answering 7 for a one-element argv and 0 otherwise shows the runner saw each argv;
        // texts() keeps the text fields in order.
        rec.respond([](const host_command& c) { return test::result(c.argv.size() == 1 ? 7 : 0); });
        EXPECT_EQ(command_run({{"/bin/false"}, "false"}).status, 7);
        EXPECT_EQ(command_run({{"/bin/false", "x"}, "false x"}).status, 0);
        EXPECT_EQ(rec.texts(), (std::vector<std::string>{"false", "false x"}));
    }
    EXPECT_EQ(command_run({{"/bin/false"}, "false"}).status, 1) << "the real runner is back";
}

} // namespace
