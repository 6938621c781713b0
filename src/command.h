// Host commands: every command that the back end runs (the ifconfig and route shims, the helper
// scripts) is an argument vector started without a command interpreter, with a clean
// environment, no inherited descriptors and a time-out after which its whole process group is
// killed. A hung tool therefore costs the loop a bounded wait, never the service. The diagnostic
// commands whose output goes to the log run the same way.
#pragma once

#include <string>
#include <vector>

// Seconds a host command may take before it is killed and counted as failed.
inline constexpr int COMMAND_TIMEOUT_S = 10;

struct host_command {
    // argv[0] is an absolute path: nothing is looked up in PATH.
    std::vector<std::string> argv;
    // The text that log lines show for the command (it may differ from argv, e.g. "2>&1").
    std::string text;
    int timeout_s = COMMAND_TIMEOUT_S;
    // A time-out is logged at debug level only (the caller reports the failure itself).
    bool quiet = false;
};

struct command_result {
    // Exit status; -1 when the command could not be started, died of a signal or timed out.
    int status = -1;
    bool timed_out = false;
    // Standard output went past its bound: out holds only its beginning.
    bool out_cut = false;
    // Standard output and standard error, each cut at a size bound (the rest is read and
    // dropped, so the command never blocks on a full pipe).
    std::string out;
    std::string err;
};

// The seam between the back end and the host: tests install a recording runner.
class command_runner {
public:
    virtual ~command_runner() = default;
    // Runs the command and waits for it; may be called from several threads at once.
    virtual command_result run(const host_command& cmd) = 0;
};

// Runs cmd through the runner in use.
[[nodiscard]] command_result command_run(const host_command& cmd);

// Installs a runner (null: the spawning one again) and returns the one it replaces.
command_runner* command_runner_install(command_runner* runner);

// The runner that really starts processes.
[[nodiscard]] command_runner& command_runner_spawning();

// Bounds on what is kept of a command's output.
inline constexpr size_t COMMAND_OUT_MAX = 64u << 20;
inline constexpr size_t COMMAND_ERR_MAX = 64u << 10;

// Text of an argument vector for a log line: the program in double quotes, then each argument,
// single-quoted when it holds anything but plain characters; control bytes shown as \xNN.
[[nodiscard]] std::string command_text_of(const std::vector<std::string>& argv);

// Seconds a diagnostic command may take: it runs on the loop thread.
inline constexpr int LOG_COMMAND_TIMEOUT_S = 3;

// Runs a fixed diagnostic command ("uname -a", "ip route": words split at spaces, the program
// found in the system directories) and logs each line of its output as "[command] line".
void log_command(int level, const char* command);
