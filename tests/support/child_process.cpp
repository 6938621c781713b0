/*
 * Starts a program with fork and execve and keeps what the test needs to watch it: the pid, a
 * pidfd that turns readable when the process ends, and the write end of an optional standard-input
 * pipe. Every string and pointer array is built before fork, so the child only opens files, enters
 * a namespace, duplicates descriptors and calls execve. running reaps with WNOHANG and stores the
 * status in status_, which wait_exit and kill also rely on. Once status_ is set, later calls
 * report the stored status and make no new waitpid call.
 */
#include "child_process.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test {

namespace {

// The test's environment with the settings added, each replacing one of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& added) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    for (const std::string& setting : added) {
        // The name keeps its '=': for "PATH=/x" it is "PATH=", so "PATHEXT=..." survives. A
        // setting without '=' gives npos + 1 == 0, an empty name that every entry starts with, so
        // all earlier entries are erased before it is added.
        std::string name = setting.substr(0, setting.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(setting);
    }
    return env;
}

// The pointers point into texts, so texts must stay alive and unchanged until execve; the closing
// null is the end marker execve expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Example: exit(3) gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int status_of(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

} // namespace

child_process::child_process(child_options opts) : output_(std::move(opts.output)) {
    // Everything the child needs is made here: between fork and exec it only makes system calls,
    // as a child of a process with threads must.
    std::vector<std::string> env = environment_with(opts.env);
    std::vector<char*> argv = pointers(opts.argv);
    std::vector<char*> envp = pointers(env);
    const std::string ns_path = opts.netns.empty() ? "" : "/var/run/netns/" + opts.netns;
    int in[2] = {-1, -1};
    // With O_CLOEXEC on both ends, only the copy that dup2 puts on descriptor 0 survives execve in
    // the child.
    if (opts.input_pipe && pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) {
        if (opts.input_pipe) {
            close(in[0]);
            close(in[1]);
        }
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        if (!ns_path.empty()) {
            int fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                _exit(NO_NAMESPACE);
        }
        // O_TRUNC empties the file left by an earlier run, and O_APPEND puts each write at the
        // end.
        int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        if (opts.input_pipe)
            dup2(in[0], STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        close(out);
        execve(argv[0], argv.data(), envp.data());
        _exit(NO_PROGRAM);
    }
    // The parent drops the read end, so the child sees end of input once close_input closes the
    // write end.
    if (opts.input_pipe) {
        close(in[0]);
        input_fd_ = in[1];
    }
    // The end of the process is waited for on this descriptor, which turns readable then.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // kill does not use the pidfd: it waits with waitpid, so it still reaps the child here.
    if (pidfd_ < 0) {
        kill();
        close_input();
        throw std::runtime_error("pidfd_open failed");
    }
}

// Closing standard input first, then kill reaps the process, after which the pidfd can be closed;
// the constructor has thrown unless pidfd_ is valid.
child_process::~child_process() {
    close_input();
    kill();
    close(pidfd_);
}

std::string child_process::output() const {
    std::ifstream in(output_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One write call with no retry: a partial write returns false and the rest is not sent.
bool child_process::write_input(const std::string& bytes) {
    if (input_fd_ < 0)
        return false;
    return write(input_fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void child_process::close_input() {
    if (input_fd_ >= 0) {
        close(input_fd_);
        input_fd_ = -1;
    }
}

void child_process::signal(int sig) const {
    ::kill(pid_, sig);
}

bool child_process::running() {
    if (status_ != -1)
        return false;
    int st;
    // An error from waitpid also returns false but leaves status_ at -1, and wait_exit then
    // returns -1.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == 0)
        return true;
    if (r == pid_)
        status_ = status_of(st);
    return false;
}

int child_process::wait_exit(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + timeout;
    while (running()) {
        // Rounding up means 0.4 ms left becomes 1 ms, so poll still waits instead of returning at
        // once with 0. Each poll is capped at 60 s, and the loop polls again while time remains.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return -1;
        pollfd p{pidfd_, POLLIN, 0};
        (void)poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
    }
    return status_;
}

void child_process::kill() {
    if (!running())
        return;
    ::kill(pid_, SIGKILL);
    int st;
    if (waitpid(pid_, &st, 0) == pid_)
        status_ = status_of(st);
}

} // namespace test
