#include "command.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock.h"
#include "defs.h"
#include "log.h"
#include "util.h"

namespace {

// Commands see a fixed environment: a root service must not hand its own PATH (or anything
// else a caller's shell put there) to the tools it runs.
char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char env_lc[] = "LC_ALL=C";
char* const command_env[] = {env_path, env_lc, nullptr};

// Seconds a killed process group gets to disappear before the wait gives up on it.
constexpr int KILL_GRACE_MS = 5000;

std::atomic<command_runner*> installed{nullptr};

uint64_t now_ms() {
    return clock_now_nanos() / 1000000u;
}

// A pipe whose ends are close-on-exec and above the standard descriptors (a service started
// with 0-2 closed must not have the pipe taken for them).
bool make_pipe(unique_fd* rd, unique_fd* wr) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    rd->reset(p[0]);
    wr->reset(p[1]);
    for (unique_fd* end : {rd, wr}) {
        if (end->get() < 3) {
            int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0)
                return false;
            end->reset(moved);
        }
    }
    return true;
}

// Appends what one read gives (*cut set when some of it found no room); false at end of file or
// on an error.
bool drain(int fd, std::string* into, size_t max, bool* cut) {
    char buf[16384];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    size_t room = max > into->size() ? max - into->size() : 0;
    into->append(buf, std::min(room, static_cast<size_t>(n)));
    if (room < static_cast<size_t>(n))
        *cut = true;
    return true;
}

bool has_exited(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the zombie: its process id keeps the group id from being reused until the
    // group has been killed.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// The child's descriptors: standard input from /dev/null, output and errors into the pipes,
// nothing else.
void set_child_descriptors(posix_spawn_file_actions_t* fa, int out_fd, int err_fd) {
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(fa, err_fd, 2);
    // Whatever another part of the process opened without close-on-exec stays behind too.
    posix_spawn_file_actions_addclosefrom_np(fa, 3);
}

// The child's signals as a new process has them, in a process group of its own.
void set_child_signals(posix_spawnattr_t* attr) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // The service ignores SIGPIPE; an ignored signal would stay ignored across exec.
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2,
                    SIGTSTP, SIGTTIN, SIGTTOU})
        sigaddset(&defaults, sig);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                       POSIX_SPAWN_SETSIGDEF);
    // A group of its own, so that a time-out kills whatever the command started as well.
    posix_spawnattr_setpgroup(attr, 0);
    posix_spawnattr_setsigmask(attr, &none);
    posix_spawnattr_setsigdefault(attr, &defaults);
}

// Starts the command with the fixed environment; posix_spawn's result.
int spawn_command(const host_command& cmd, int out_fd, int err_fd, pid_t* pid) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    set_child_descriptors(&fa, out_fd, err_fd);
    set_child_signals(&attr);
    std::vector<char*> argv;
    argv.reserve(cmd.argv.size() + 1);
    for (const std::string& a : cmd.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int rc = posix_spawn(pid, argv[0], &fa, &attr, argv.data(), command_env);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc;
}

// The process's descriptor, opened by a system call and closed by one as well. Commands also run
// on worker threads: a thread sanitizer that saw the close but not the opening would take the
// number for a descriptor that another thread used before, and report the close as a race.
class pid_fd {
public:
    pid_fd() = default;
    pid_fd(const pid_fd&) = delete;
    pid_fd& operator=(const pid_fd&) = delete;
    ~pid_fd() { reset(); }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            (void)syscall(SYS_close, fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A started command while its output is read: its process, the read ends of its pipes and the
// time by which it must be gone.
struct running_command {
    const host_command& cmd;
    pid_t pid;
    int out_fd, err_fd;
    pid_fd pidfd;
    uint64_t deadline = 0;
    bool exited = false, killed = false;
    bool out_open = true, err_open = true;
    bool err_cut = false;
};

// At the deadline the command's group is killed and given a grace period; false once that has
// passed as well (killed and still there, or a descendant that left the group still holds a
// pipe): the wait stops.
bool kill_at_deadline(running_command& run, uint64_t now, command_result& res) {
    if (!run.exited && !run.killed && now >= run.deadline) {
        kill(-run.pid, SIGKILL);
        run.killed = true;
        res.timed_out = true;
        run.deadline = now + KILL_GRACE_MS;
        log_logf(run.cmd.quiet ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN,
                 "'%s' timed out after %d s and was killed", run.cmd.text.c_str(),
                 run.cmd.timeout_s);
        return true;
    }
    return now < run.deadline;
}

// Waits until a pipe has something or the process exited (or the deadline), and takes what
// came; false when the wait itself failed.
bool wait_once(running_command& run, uint64_t now, command_result& res) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (run.out_open) {
        out_i = static_cast<int>(n);
        fds[n++] = {run.out_fd, POLLIN, 0};
    }
    if (run.err_open) {
        err_i = static_cast<int>(n);
        fds[n++] = {run.err_fd, POLLIN, 0};
    }
    if (!run.exited && run.pidfd) {
        pid_i = static_cast<int>(n);
        fds[n++] = {run.pidfd.get(), POLLIN, 0};
    }
    int wait_ms = static_cast<int>(run.deadline - now);
    // Without a process descriptor the exit is noticed by looking now and then.
    if (!run.exited && !run.pidfd)
        wait_ms = std::min(wait_ms, 20);
    int pr = poll(fds, n, wait_ms);
    if (pr < 0 && errno != EINTR)
        return false;
    if (pr <= 0 && (run.exited || run.pidfd))
        return true;
    if (out_i >= 0 && fds[out_i].revents)
        run.out_open = drain(run.out_fd, &res.out, COMMAND_OUT_MAX, &res.out_cut);
    if (err_i >= 0 && fds[err_i].revents)
        run.err_open = drain(run.err_fd, &res.err, COMMAND_ERR_MAX, &run.err_cut);
    if (!run.exited &&
        ((pid_i >= 0 && fds[pid_i].revents) || (!run.pidfd && has_exited(run.pid)))) {
        run.exited = true;
        // Nothing the command left running outlives it.
        kill(-run.pid, SIGKILL);
    }
    return true;
}

// Reads the command's output until both pipes closed and it exited, or its time ran out; then
// takes its exit status.
void collect_command(running_command& run, command_result& res) {
    while (run.out_open || run.err_open || !run.exited) {
        uint64_t now = now_ms();
        if (!kill_at_deadline(run, now, res) || !wait_once(run, now, res))
            break;
    }
    int st = 0;
    pid_t w = waitpid(run.pid, &st, run.exited ? 0 : WNOHANG);
    if (w == run.pid && !res.timed_out && WIFEXITED(st))
        res.status = WEXITSTATUS(st);
}

class spawning_runner final : public command_runner {
public:
    command_result run(const host_command& cmd) override;
};

command_result spawning_runner::run(const host_command& cmd) {
    command_result res;
    if (cmd.argv.empty() || cmd.argv[0].empty() || cmd.argv[0][0] != '/') {
        log_logf(LOG_LEVEL_ERROR, "Failed to run '%s': %s", cmd.text.c_str(),
                 "not an absolute path");
        return res;
    }
    unique_fd out_r, out_w, err_r, err_w;
    if (!make_pipe(&out_r, &out_w) || !make_pipe(&err_r, &err_w)) {
        log_logf(LOG_LEVEL_ERROR, "Failed to run '%s': %s", cmd.text.c_str(), strerror(errno));
        return res;
    }
    pid_t pid = -1;
    int rc = spawn_command(cmd, out_w.get(), err_w.get(), &pid);
    out_w.reset();
    err_w.reset();
    if (rc != 0) {
        log_logf(LOG_LEVEL_ERROR, "Failed to run '%s': %s", cmd.text.c_str(), strerror(rc));
        return res;
    }
    running_command running{cmd, pid, out_r.get(), err_r.get()};
    running.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    running.deadline = now_ms() + static_cast<uint64_t>(cmd.timeout_s) * 1000u;
    collect_command(running, res);
    return res;
}

bool plain_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("_./:=@%+,-", c) != nullptr;
}

} // namespace

command_result command_run(const host_command& cmd) {
    command_runner* r = installed.load(std::memory_order_acquire);
    return r != nullptr ? r->run(cmd) : command_runner_spawning().run(cmd);
}

command_runner* command_runner_install(command_runner* runner) {
    return installed.exchange(runner, std::memory_order_acq_rel);
}

command_runner& command_runner_spawning() {
    static spawning_runner runner;
    return runner;
}

std::string command_text_of(const std::vector<std::string>& argv) {
    std::string text;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (i == 0) {
            text += '"' + a + '"';
            continue;
        }
        text += ' ';
        bool plain = !a.empty();
        for (unsigned char c : a)
            plain = plain && plain_char(c);
        if (plain) {
            text += a;
            continue;
        }
        text += '\'';
        for (unsigned char c : a) {
            if (c == '\'') {
                text += "'\\''";
            } else if (c < 0x20 || c == 0x7f) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                text += hex;
            } else {
                text += static_cast<char>(c);
            }
        }
        text += '\'';
    }
    return text;
}

void log_command(int level, const char* command) {
    // The words of the text become an argument vector; the program is taken from the system's
    // own directories, never through PATH or a shell, and the runner's time-out bounds the wait.
    std::vector<std::string> argv;
    for (const char* p = command; *p != '\0';) {
        while (*p == ' ')
            ++p;
        const char* start = p;
        while (*p != '\0' && *p != ' ')
            ++p;
        if (p != start)
            argv.emplace_back(start, p);
    }
    if (argv.empty() || argv[0].find('/') != std::string::npos)
        return;
    static constexpr const char* const dirs[] = {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"};
    std::string program;
    for (const char* dir : dirs) {
        std::string path = std::string(dir) + argv[0];
        if (access(path.c_str(), X_OK) == 0) {
            program = std::move(path);
            break;
        }
    }
    if (program.empty())
        return;
    argv[0] = std::move(program);
    host_command cmd{std::move(argv), command, LOG_COMMAND_TIMEOUT_S};
    command_result res = command_run(cmd);
    size_t pos = 0;
    // Long lines are logged in pieces of at most 255 characters.
    constexpr size_t piece = 255;
    while (pos < res.out.size()) {
        size_t nl = res.out.find('\n', pos);
        if (nl == std::string::npos)
            nl = res.out.size();
        size_t len = std::min(nl - pos, piece);
        log_logf(level, "[%s] %.*s", command, static_cast<int>(len), res.out.data() + pos);
        pos = len == piece && pos + len < nl ? pos + len : nl + 1;
    }
}
