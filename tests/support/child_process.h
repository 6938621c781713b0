// Runs a program as a child process of a test: in a network namespace when asked, its standard
// output and error in one file that the test reads back, its standard input a pipe that the test
// writes when asked. The daemon's and the test gateway's runners are built on it. A process still
// running when the object goes is killed and reaped.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace test {

struct child_options {
    // argv[0] is the path of the executable.
    std::vector<std::string> argv;
    // Settings "NAME=value" added to the test's environment; a later one wins over an earlier
    // one of the same name.
    std::vector<std::string> env;
    // ip-netns name of the namespace to run in; empty: the test's.
    std::string netns;
    // The file that takes standard output and error, emptied first.
    std::string output;
    // Standard input is a pipe written with write_input; else the test's own.
    bool input_pipe = false;
};

class child_process {
public:
    // Exit statuses of a child that could not start the program.
    static constexpr int NO_NAMESPACE = 120; // the network namespace could not be entered
    static constexpr int NO_PROGRAM = 127;   // the program could not be executed

    // Starts the program; throws std::runtime_error when no process could be made.
    explicit child_process(child_options opts);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    // Everything in the output file so far.
    [[nodiscard]] std::string output() const;

    // Writes bytes to standard input; false without an input pipe or when not all were taken.
    bool write_input(const std::string& bytes);
    // Closes standard input: the program reads its end.
    void close_input();

    void signal(int sig) const;
    // True until the process has ended; reaps it then.
    [[nodiscard]] bool running();
    // Waits up to the time-out for the end: the exit status, 128 + the signal that ended it, or
    // -1 when it still runs.
    int wait_exit(std::chrono::milliseconds timeout);
    // SIGKILL unless it has ended, and reaps it.
    void kill();

private:
    std::string output_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int status_ = -1; // once ended: as wait_exit tells it
    int input_fd_ = -1;
};

} // namespace test
