#include "log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spa.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

#include "defs.h"
#include "util.h"

namespace {

constexpr size_t LOG_SINK_BUFFER = 65536;
constexpr size_t DEFLATE_CHUNK = 16384;        // read size when a rotated file is compressed
constexpr time_t OLD_LOG_AGE = 31 * 24 * 3600; // "more than 30 days", counted in whole days

struct level_name {
    const char* long_name;
    const char* short_name;
    int priority;
};

constexpr level_name LEVELS[] = {
    {"Error", "ERR", LOG_ERR},    {"Warn", "WAR", LOG_WARNING},  {"Info", "INF", LOG_INFO},
    {"Debug", "DBG0", LOG_DEBUG}, {"Debug1", "DBG1", LOG_DEBUG}, {"Trace", "DBG2", LOG_DEBUG},
    {"Dump", "DBG3", LOG_DEBUG},
};

std::atomic<uint8_t> log_level{LOG_LEVEL_INFO};
std::atomic<bool> log_ready{false};
bool log_syslog = false;
bool log_stdout = false;
FILE* log_file = nullptr;
std::string log_file_name;
time_t log_last = 0;
std::atomic<bool> need_flush{false};
std::mutex log_mutex;

// Lines held back by log_logf_limited, per format (the format's address names it).
struct repeat_state {
    uint64_t window_start_ms = 0;
    unsigned held = 0;
    int level = 0;
    std::string last;    // the last line held back
    unsigned passed = 0; // lines logged in the window
};
// By format and owner (null for the service's own lines).
using repeat_key = std::pair<const char*, const void*>;
std::mutex repeat_mutex;
std::map<repeat_key, repeat_state> repeats;
std::atomic<bool> repeats_held{false};
// Windows that are over are dropped from the table this often, so that it holds only the
// formats and owners of the last few seconds.
constexpr uint64_t REPEAT_PRUNE_MS = 1000;
uint64_t repeats_pruned_ms = 0;

uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void log_held_back(unsigned held, int level, const std::string& last) {
    log_logf(level, "Suppressed %u more like: %s", held, last.c_str());
}

char stdout_buffer[LOG_SINK_BUFFER];
char file_buffer[LOG_SINK_BUFFER];
unsigned char deflate_in[DEFLATE_CHUNK];

// Splits a path into directory (with its trailing '/'), stem and extension. Only a '.' in the
// file's own name counts, so "/var/log.d/driver" has no extension.
struct log_path_parts {
    std::string dir;  // "" when the path has no '/'
    std::string stem; // base name up to its last '.', or the whole base name
    std::string ext;  // text after that '.', "" when there is none
    bool has_ext = false;
};

log_path_parts split_log_path(const std::string& path) {
    log_path_parts p;
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    p.dir = path.substr(0, base);
    std::string name = path.substr(base);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
        p.has_ext = true;
        p.stem = name.substr(0, dot);
        p.ext = name.substr(dot + 1);
    } else {
        p.stem = name;
    }
    return p;
}

bool path_exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Creates the log's directory when it is missing and opens the log for appending, readable by
// its owner and group only.
FILE* log_fopen(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        (void)mkdir(path.substr(0, slash).c_str(), 0755);
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "a+b");
    if (f == nullptr) {
        close(fd);
        return nullptr;
    }
    setvbuf(f, file_buffer, _IOFBF, sizeof file_buffer);
    return f;
}

void reopen_failed(const std::string& path) {
    std::fprintf(stderr, "Failed to open log file '%s': %s\n", path.c_str(), std::strerror(errno));
}

// gzip-compresses src into dst, which must not exist yet, with zlib's gzip writer (level 9).
bool deflate_file(const std::string& src, const std::string& dst) {
    FILE* in = std::fopen(src.c_str(), "rb");
    if (in == nullptr)
        return false;
    int out_fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    gzFile out = out_fd >= 0 ? gzdopen(out_fd, "wb9") : nullptr;
    if (out == nullptr) {
        if (out_fd >= 0)
            close(out_fd);
        std::fclose(in);
        return false;
    }
    bool ok = true;
    for (;;) {
        size_t got = std::fread(deflate_in, 1, sizeof deflate_in, in);
        if (got > 0 &&
            gzwrite(out, deflate_in, static_cast<unsigned>(got)) != static_cast<int>(got)) {
            ok = false;
            break;
        }
        if (got < sizeof deflate_in) {
            ok = std::ferror(in) == 0;
            break;
        }
    }
    std::fclose(in);
    if (gzclose(out) != Z_OK)
        ok = false;
    return ok;
}

// The name a rotated file gets: the stem, the date of the last line written, the extension.
// A name already taken (by an earlier rotation of the same day) is never reused.
std::string rotated_name(const std::string& path, time_t when) {
    log_path_parts p = split_log_path(path);
    tm lt{};
    localtime_r(&when, &lt);
    char date[32];
    std::snprintf(date, sizeof date, "-%d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    std::string tail = p.has_ext ? "." + p.ext : "";
    std::string name = p.dir + p.stem + date + tail;
    for (int n = 1; path_exists(name) || path_exists(name + ".gz"); ++n)
        name = p.dir + p.stem + date + "-" + std::to_string(n) + tail;
    if (name.size() > 1020)
        name.resize(1020);
    return name;
}

// Under log_mutex.
void rotate_log() {
    std::fclose(log_file);
    log_file = nullptr;
    std::string rotated = rotated_name(log_file_name, log_last);
    // link + unlink instead of rename: a rename would silently replace an existing file.
    if (link(log_file_name.c_str(), rotated.c_str()) != 0 || unlink(log_file_name.c_str()) != 0) {
        std::fprintf(stderr, "Failed to rename log file '%s' --> %s: %s\n", log_file_name.c_str(),
                     rotated.c_str(), std::strerror(errno));
    } else {
        std::string gz = rotated + ".gz";
        if (deflate_file(rotated, gz)) {
            unlink(rotated.c_str());
        } else {
            std::fprintf(stderr, "Failed to compress log file\n");
            if (path_exists(gz))
                unlink(gz.c_str());
        }
    }
    log_file = log_fopen(log_file_name);
    if (log_file == nullptr)
        reopen_failed(log_file_name);
    log_remove_old_files();
}

bool same_local_day(time_t a, time_t b) {
    tm ta{}, tb{};
    localtime_r(&a, &ta);
    localtime_r(&b, &tb);
    return ta.tm_yday == tb.tm_yday && ta.tm_year == tb.tm_year;
}

// True when name is "<stem>-YYYY-MM-DD[-N].<ext>[.gz]": a rotated copy of this log.
bool is_rotated_name(const std::string& name, const log_path_parts& p) {
    std::string prefix = p.stem + "-";
    if (name.compare(0, prefix.size(), prefix) != 0)
        return false;
    size_t i = prefix.size();
    auto digits = [&](size_t n) {
        for (size_t k = 0; k < n; ++k, ++i)
            if (i >= name.size() || name[i] < '0' || name[i] > '9')
                return false;
        return true;
    };
    auto lit = [&](char c) {
        if (i >= name.size() || name[i] != c)
            return false;
        ++i;
        return true;
    };
    if (!digits(4) || !lit('-') || !digits(2) || !lit('-') || !digits(2))
        return false;
    if (i < name.size() && name[i] == '-') {
        ++i;
        size_t start = i;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9')
            ++i;
        if (i == start)
            return false;
    }
    std::string rest = name.substr(i);
    std::string ext = "." + p.ext;
    return rest == ext || rest == ext + ".gz";
}

void write_line(FILE* f, const char* when, unsigned ms, int level, const char* msg) {
    std::fprintf(f, "[%s.%03uZ] %s : %s\n", when, ms, log_level_to_string(level, true), msg);
}

} // namespace

void log_init(int level, const char* path, uint32_t flags) {
    int open_error = 0;
    {
        std::lock_guard<std::mutex> guard(log_mutex);
        log_syslog = (flags & LOOP_FLAG_SYSLOG) != 0;
        log_stdout = (flags & LOOP_FLAG_STDOUT) != 0;
        if (log_syslog)
            openlog("corvaledriver", LOG_PID | LOG_NDELAY, LOG_DAEMON);
        if (log_stdout)
            setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
        log_last = time(nullptr);
        if (path != nullptr) {
            log_file_name = path;
            struct stat st {};
            if (stat(path, &st) == 0)
                log_last = st.st_mtime;
            log_file = log_fopen(log_file_name);
            if (log_file == nullptr)
                open_error = errno != 0 ? errno : EIO;
        }
        log_level = static_cast<uint8_t>(level > LOG_LEVEL_DUMP ? LOG_LEVEL_DUMP : level);
        log_ready = true;
        log_remove_old_files();
    }
    // A file that cannot be opened at start is left out without a word. Under a service
    // manager (systemd gives every run an INVOCATION_ID) the operator asked for it in the
    // unit's options and sees no terminal: the journal says once why it is missing.
    if (open_error != 0 && std::getenv("INVOCATION_ID") != nullptr)
        log_logf(LOG_LEVEL_WARN, "Failed to open log file '%s': %s", path,
                 std::strerror(open_error));
}

void log_vlogf(int level, const char* format, va_list args) {
    if (!log_ready.load(std::memory_order_acquire))
        return;
    if (static_cast<uint8_t>(level) > log_level.load(std::memory_order_relaxed))
        return;
    char msg[LOG_LINE_MAX];
    std::vsnprintf(msg, sizeof msg, format, args);
    if (log_syslog) {
        int prio = level >= 0 && level <= LOG_LEVEL_DUMP ? LEVELS[level].priority : LOG_DEBUG;
        syslog(prio, "%s", msg);
    }
    std::lock_guard<std::mutex> guard(log_mutex);
    if (!log_stdout && log_file == nullptr)
        return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm utc{};
    gmtime_r(&ts.tv_sec, &utc);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
    unsigned ms = static_cast<unsigned>(ts.tv_nsec / 1000000);
    if (log_file != nullptr) {
        if (!path_exists(log_file_name)) {
            std::fclose(log_file);
            log_file = log_fopen(log_file_name);
            if (log_file == nullptr)
                reopen_failed(log_file_name);
        }
        if (log_file != nullptr && !same_local_day(ts.tv_sec, log_last))
            rotate_log();
        log_last = ts.tv_sec;
        if (log_file != nullptr) {
            write_line(log_file, when, ms, level, msg);
            need_flush = true;
        }
    }
    if (log_stdout) {
        write_line(stdout, when, ms, level, msg);
        need_flush = true;
    }
}

void log_logf(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vlogf(level, format, args);
    va_end(args);
}

namespace {

// Logs the line unless burst lines of its format and owner were logged in the current window.
void log_vlogf_limited(const void* owner, unsigned burst, int level, const char* format,
                       va_list args) {
    if (!log_ready.load(std::memory_order_acquire) ||
        static_cast<uint8_t>(level) > log_level.load(std::memory_order_relaxed))
        return;
    uint64_t now = monotonic_ms();
    unsigned held = 0;
    std::string last;
    {
        std::lock_guard<std::mutex> guard(repeat_mutex);
        repeat_state& r = repeats[repeat_key{format, owner}];
        bool open = r.window_start_ms != 0 && now - r.window_start_ms < LOG_REPEAT_WINDOW_S * 1000;
        if (open && r.passed >= burst) {
            ++r.held;
            r.level = level;
            // Each line held back replaces the one before it: only the last is ever shown.
            r.last = util_vformat(format, args);
            repeats_held = true;
            return;
        }
        if (!open) {
            held = r.held;
            last = std::move(r.last);
            r = repeat_state{now, 0, level, {}, 0};
        }
        ++r.passed;
    }
    if (held > 0)
        log_held_back(held, level, last);
    log_vlogf(level, format, args);
}

} // namespace

void log_logf_limited(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vlogf_limited(nullptr, 1, level, format, args);
    va_end(args);
}

void log_logf_limited_for(const void* owner, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vlogf_limited(owner, 1, level, format, args);
    va_end(args);
}

void log_logf_burst_for(const void* owner, unsigned burst, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vlogf_limited(owner, burst, level, format, args);
    va_end(args);
}

void log_repeats_forget(const void* owner) {
    std::vector<repeat_state> held;
    {
        std::lock_guard<std::mutex> guard(repeat_mutex);
        for (auto it = repeats.begin(); it != repeats.end();) {
            if (it->first.second != owner) {
                ++it;
                continue;
            }
            if (it->second.held > 0)
                held.push_back(std::move(it->second));
            it = repeats.erase(it);
        }
    }
    for (const repeat_state& r : held)
        log_held_back(r.held, r.level, r.last);
}

void log_flush() {
    uint64_t now = monotonic_ms();
    bool prune = false;
    {
        std::lock_guard<std::mutex> guard(repeat_mutex);
        if (!repeats.empty() && now - repeats_pruned_ms >= REPEAT_PRUNE_MS) {
            prune = true;
            repeats_pruned_ms = now;
        }
    }
    if (repeats_held.load() || prune) {
        std::vector<repeat_state> over;
        {
            std::lock_guard<std::mutex> guard(repeat_mutex);
            bool still_held = false;
            for (auto it = repeats.begin(); it != repeats.end();) {
                repeat_state& r = it->second;
                if (now - r.window_start_ms < LOG_REPEAT_WINDOW_S * 1000) {
                    still_held = still_held || r.held > 0;
                    ++it;
                    continue;
                }
                if (r.held > 0)
                    over.push_back(std::move(r));
                // The next line of this format starts a new window and is logged at once.
                it = repeats.erase(it);
            }
            repeats_held = still_held;
        }
        for (const repeat_state& r : over)
            log_held_back(r.held, r.level, r.last);
    }
    if (!need_flush.exchange(false))
        return;
    std::lock_guard<std::mutex> guard(log_mutex);
    if (log_file != nullptr)
        std::fflush(log_file);
    if (log_stdout)
        std::fflush(stdout);
}

void log_set_level(int level) {
    uint8_t expected = LOG_LEVEL_INFO;
    log_level.compare_exchange_strong(expected, static_cast<uint8_t>(level));
}

int log_get_level() {
    return log_level.load();
}

const char* log_level_to_string(int level, bool long_form) {
    if (level < 0 || level > LOG_LEVEL_DUMP)
        return "UNKNOWN";
    return long_form ? LEVELS[level].long_name : LEVELS[level].short_name;
}

void log_destroy() {
    // Counts of held-back lines whose window is not over yet are not lost at the end.
    std::vector<repeat_state> held;
    {
        std::lock_guard<std::mutex> guard(repeat_mutex);
        for (auto& [key, r] : repeats)
            if (r.held > 0)
                held.push_back(std::move(r));
        repeats.clear();
        repeats_held = false;
    }
    for (const repeat_state& r : held)
        log_held_back(r.held, r.level, r.last);
    std::lock_guard<std::mutex> guard(log_mutex);
    log_ready = false;
    if (log_syslog)
        closelog();
    if (log_file != nullptr)
        std::fclose(log_file);
    log_file = nullptr;
    log_file_name.clear();
    if (log_stdout)
        std::fflush(stdout);
}

void log_remove_old_files() {
    if (log_file_name.empty())
        return;
    log_path_parts p = split_log_path(log_file_name);
    if (!p.has_ext)
        return;
    std::string dir = p.dir.empty() ? "." : p.dir;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    time_t now = time(nullptr);
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (!is_rotated_name(name, p))
            continue;
        struct stat st {};
        if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (now - st.st_mtime >= OLD_LOG_AGE)
            (void)unlinkat(dirfd(d), name.c_str(), 0);
    }
    closedir(d);
}

extern "C" void spa_log_func(int level, const char* format, va_list args) {
    char text[1024];
    if (std::vsnprintf(text, sizeof text, format, args) < 0)
        std::snprintf(text, sizeof text, "snprintf failed");
    int mapped = LOG_LEVEL_DEBUG;
    if (level == 0)
        mapped = LOG_LEVEL_ERROR;
    else if (level == 1)
        mapped = LOG_LEVEL_WARN;
    else if (level == 3)
        mapped = LOG_LEVEL_DEBUG1;
    log_logf(mapped, "%s", text);
}
