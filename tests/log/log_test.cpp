/*
 * Tests the service's log module: level filtering and line format, repeat counting, level names,
 * the mapping of library levels, logging of command output, re-creating a removed file, and daily
 * rotation with gzip compression and removal of old rotated copies. In-process cases use the Log
 * fixture, which gives each case a temporary directory and log path and tears the module down
 * afterwards. LogDaemon cases run the service as a separate process with chosen arguments and
 * environment, stop it, then inspect its standard output and log files. The small helpers read
 * plain and gzip files, set modification times and format local dates, so the names a rotation
 * should produce can be built.
 */
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spa.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include "command.h"
#include "daemon.h"
#include "defs.h"
#include "log.h"

namespace {

// A file that cannot be opened leaves nothing to copy and yields an empty string, so the polling
// loops below just try again.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads in 4 KiB pieces until gzread returns 0 or an error; an unopenable file gives a marker text
// that no expected content equals, so the comparing test fails and shows it.
std::string gunzip(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr)
        return "<cannot open>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return out;
}

// lstat rather than stat, so a dangling symlink still counts as present.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A zero mtime keeps the time the write gave; otherwise both access and modification times are
// set, which makes rotation treat the file as last written then.
void write_file(const std::string& path, const std::string& text, time_t mtime = 0) {
    std::ofstream(path, std::ios::binary) << text;
    if (mtime != 0) {
        timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        utimes(path.c_str(), tv);
    }
}

// Follows the current TZ, which is why the midnight test sets TZ in this process before calling
// it.
std::string local_date(time_t t) {
    tm lt{};
    localtime_r(&t, &lt);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    return buf;
}

// A UTC timestamp with milliseconds in brackets, the long level name, " : ", then the text.
const std::regex LINE(
    R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] (Error|Warn|Info|Debug|Debug1|Trace|Dump) : .*)");

// In-process tests own the log module for the life of their process (CTest runs each case in
// a process of its own).
class Log : public ::testing::Test {
protected:
    test::temp_dir dir;
    std::string path = dir.file("driver.log");
    // Each case calls log_init itself, so the module must be destroyed for the next init to start
    // fresh.
    void TearDown() override { log_destroy(); }
    std::string contents() {
        // Lines may still be buffered; flushing first makes the file hold everything logged so
        // far.
        log_flush();
        return slurp(path);
    }
};

TEST_F(Log, LevelsAndLineFormat) {
    // At Info, the Debug line and the negative level are both dropped, leaving exactly two lines.
    log_init(LOG_LEVEL_INFO, path.c_str(), 0);
    log_logf(LOG_LEVEL_DEBUG, "hidden %d", 3);
    log_logf(LOG_LEVEL_INFO, "shown %s", "info");
    log_logf(LOG_LEVEL_WARN, "shown %s", "warn");
    log_logf(-1, "a negative level is never written");
    std::string text = contents();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        EXPECT_TRUE(std::regex_match(line, LINE)) << line;
    }
    EXPECT_EQ(n, 2);
    EXPECT_NE(text.find("] Info : shown info\n"), std::string::npos);
    EXPECT_NE(text.find("] Warn : shown warn\n"), std::string::npos);
}

// Lines a peer can repeat: the first of a window (or the first few, for a gateway's ordinary
// lines) are written as they come, the rest counted per format and owner, and the count comes
// with the last line held back when the owner is forgotten.
TEST_F(Log, RepeatedLinesPastTheirBurstAreCounted) {
    log_init(LOG_LEVEL_INFO, path.c_str(), 0);
    int a = 0, b = 0;
    for (int i = 0; i < 10; ++i) {
        log_logf_burst_for(&a, 3, LOG_LEVEL_INFO, "a line %d", i);
        log_logf_burst_for(&b, 3, LOG_LEVEL_INFO, "a line %d", i);
        log_logf_limited_for(&a, LOG_LEVEL_WARN, "a warning %d", i);
    }
    log_repeats_forget(&a);
    std::string text = contents();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
            ++n;
        return n;
    };
    // Three of each owner's lines, one warning.
    EXPECT_EQ(count("Info : a line "), 6u) << text;
    // Once per owner, since each owner has its own burst.
    EXPECT_EQ(count("Info : a line 2\n"), 2u) << text;
    EXPECT_EQ(count("Info : a line 3\n"), 0u) << text;
    EXPECT_EQ(count("Warn : a warning "), 1u) << text;
    // Only the forgotten owner's counts are out yet.
    EXPECT_EQ(count("Suppressed 7 more like: a line 9\n"), 1u) << text;
    EXPECT_EQ(count("Suppressed 9 more like: a warning 9\n"), 1u) << text;
    // Forgetting b now releases its own count of seven, so the summary appears a second time.
    log_repeats_forget(&b);
    text = contents();
    EXPECT_EQ(count("Suppressed 7 more like: a line 9\n"), 2u) << text;
}

TEST_F(Log, LevelNames) {
    // Arrays are indexed by level number, 0 to 6; 7 is past the end and gives "UNKNOWN".
    const char* shorts[] = {"ERR", "WAR", "INF", "DBG0", "DBG1", "DBG2", "DBG3"};
    const char* longs[] = {"Error", "Warn", "Info", "Debug", "Debug1", "Trace", "Dump"};
    for (int l = 0; l <= 6; ++l) {
        EXPECT_STREQ(log_level_to_string(l, false), shorts[l]);
        EXPECT_STREQ(log_level_to_string(l, true), longs[l]);
    }
    EXPECT_STREQ(log_level_to_string(7, false), "UNKNOWN");
    EXPECT_STREQ(log_level_to_string(7, true), "UNKNOWN");
}

TEST_F(Log, LevelIsCappedAndChangesOnlyFromInfo) {
    // 9 is above the highest level and is stored as LOG_LEVEL_DUMP.
    log_init(9, path.c_str(), 0);
    EXPECT_EQ(log_get_level(), LOG_LEVEL_DUMP);
    log_destroy();

    log_init(LOG_LEVEL_INFO, path.c_str(), 0);
    log_set_level(LOG_LEVEL_DEBUG);
    EXPECT_EQ(log_get_level(), LOG_LEVEL_DEBUG);
    // Per the test name, the level changes only while it is Info, so going back from Debug is
    // ignored.
    log_set_level(LOG_LEVEL_INFO);
    EXPECT_EQ(log_get_level(), LOG_LEVEL_DEBUG);
}

// Turns varargs into the va_list form that spa_log_func takes, the same shape as the library's log
// callback.
void spa_log(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    spa_log_func(level, fmt, ap);
    va_end(ap);
}

// Library levels 0 to 3 map to Error, Warn, Debug and Debug1; an unknown level such as 7 also
// becomes Debug.
TEST_F(Log, SpaLevelsMapToServiceLevels) {
    log_init(LOG_LEVEL_DUMP, path.c_str(), 0);
    spa_log(0, "spa %s", "failure");
    spa_log(1, "spa %s", "warning");
    spa_log(2, "spa %s", "knocking");
    spa_log(3, "spa %s", "trace");
    spa_log(7, "spa %s", "odd");
    std::string text = contents();
    EXPECT_NE(text.find("] Error : spa failure\n"), std::string::npos);
    EXPECT_NE(text.find("] Warn : spa warning\n"), std::string::npos);
    EXPECT_NE(text.find("] Debug : spa knocking\n"), std::string::npos);
    EXPECT_NE(text.find("] Debug1 : spa trace\n"), std::string::npos);
    EXPECT_NE(text.find("] Debug : spa odd\n"), std::string::npos);
}

TEST_F(Log, CommandOutputIsLoggedInPiecesOf255) {
    log_init(LOG_LEVEL_INFO, path.c_str(), 0);
    // The C++ "\\n" reaches printf as a backslash escape, so the output is 600 zeros, a newline
    // and "second"; 600 splits into pieces of 255, 255 and 90.
    const char* cmd = "printf %0600d\\nsecond\\n 0";
    log_command(LOG_LEVEL_INFO, cmd);
    std::string text = contents();
    std::string prefix = std::string("] Info : [") + cmd + "] ";
    EXPECT_NE(text.find(prefix + std::string(255, '0') + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(prefix + std::string(90, '0') + "\n"), std::string::npos);
    EXPECT_NE(text.find(prefix + "second\n"), std::string::npos);
    size_t n = 0;
    for (size_t p = text.find(prefix); p != std::string::npos; p = text.find(prefix, p + 1))
        ++n;
    EXPECT_EQ(n, 4u); // 255 + 255 + 90 characters, then "second"
}

// The text is never handed to a shell, and a program is never looked up through PATH.
TEST_F(Log, CommandTextIsNotInterpreted) {
    log_init(LOG_LEVEL_INFO, path.c_str(), 0);
    std::string marker = dir.file("made-by-shell");
    // If the text went through a shell, ";" would run touch and create the marker; the expected
    // line shows the whole rest echoed as one argument.
    std::string cmd = "echo a;touch " + marker;
    log_command(LOG_LEVEL_INFO, cmd.c_str());
    log_command(LOG_LEVEL_INFO, ("/usr/bin/touch " + marker).c_str());
    std::string text = contents();
    EXPECT_NE(text.find("[" + cmd + "] a;touch " + marker + "\n"), std::string::npos) << text;
    // Neither call may leave the marker behind.
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST_F(Log, RemovedFileAndDirectoryAreCreatedAgain) {
    std::string sub = dir.file("logs");
    std::string p = sub + "/driver.log";
    log_init(LOG_LEVEL_INFO, p.c_str(), 0);
    log_logf(LOG_LEVEL_INFO, "first");
    log_flush();
    // Both the file and its directory are gone before the next line, so writing it must create the
    // directory again as well as the file.
    unlink(p.c_str());
    rmdir(sub.c_str());
    log_logf(LOG_LEVEL_INFO, "second");
    log_flush();
    EXPECT_NE(slurp(p).find("second"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    // The test expects exact modes: 0755 for the directory and 0640 for the file.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A log whose last line was written on an earlier local day rotates with the next line.
TEST_F(Log, RotatesToTheDateOfTheLastLineAndCompresses) {
    time_t two_days_ago = time(nullptr) - 2 * 86400;
    // The mtime stands for the day of the last line: two days back, so the next line starts a new
    // file.
    write_file(path, "old contents\n", two_days_ago);
    log_init(LOG_LEVEL_INFO, path.c_str(), 0);
    log_logf(LOG_LEVEL_INFO, "new day");
    std::string rotated = dir.file("driver-" + local_date(two_days_ago) + ".log");
    // Only the compressed copy stays; the uncompressed rotated file is removed.
    EXPECT_FALSE(exists(rotated));
    ASSERT_TRUE(exists(rotated + ".gz"));
    EXPECT_EQ(gunzip(rotated + ".gz"), "old contents\n");
    std::string now = contents();
    EXPECT_NE(now.find("new day"), std::string::npos);
    EXPECT_EQ(now.find("old contents"), std::string::npos);
}

TEST_F(Log, RotationNeverOverwritesAnEarlierRotatedFile) {
    time_t two_days_ago = time(nullptr) - 2 * 86400;
    std::string taken = dir.file("driver-" + local_date(two_days_ago) + ".log.gz");
    write_file(taken, "earlier rotation");
    write_file(path, "second file of that day\n", two_days_ago);
    log_init(LOG_LEVEL_INFO, path.c_str(), 0);
    log_logf(LOG_LEVEL_INFO, "line");
    EXPECT_EQ(slurp(taken), "earlier rotation");
    // With the plain name taken, "-1" goes before the extension rather than replacing the earlier
    // file.
    std::string second = dir.file("driver-" + local_date(two_days_ago) + "-1.log.gz");
    ASSERT_TRUE(exists(second));
    EXPECT_EQ(gunzip(second), "second file of that day\n");
}

TEST_F(Log, OnlyTheBaseNameIsSplitAtItsDot) {
    std::string sub = dir.file("log.d");
    mkdir(sub.c_str(), 0755);
    std::string p = sub + "/driver";
    time_t two_days_ago = time(nullptr) - 2 * 86400;
    // The directory has a dot but the base name "driver" has none, so the date and ".gz" are
    // appended at the end.
    write_file(p, "x\n", two_days_ago);
    log_init(LOG_LEVEL_INFO, p.c_str(), 0);
    log_logf(LOG_LEVEL_INFO, "line");
    EXPECT_TRUE(exists(p + "-" + local_date(two_days_ago) + ".gz"));
}

TEST_F(Log, RemovesOnlyOldRotatedCopiesOfThisLog) {
    // 40 days counts as old and 5 days as young; every file below is old except the young one.
    time_t old = time(nullptr) - 40 * 86400;
    time_t young = time(nullptr) - 5 * 86400;
    struct named {
        std::string name;
        time_t mtime;
        bool removed;
    };
    mkdir(dir.file("sub").c_str(), 0755);
    std::vector<named> files = {
        {"driver-2026-01-01.log.gz", old, true},
        {"driver-2026-01-02.log", old, true},
        {"driver-2026-01-03-2.log.gz", old, true},
        {"driver-2026-11-30.log.gz", young, false},
        {"driver-notes.log", old, false},
        {"other-2026-01-01.log.gz", old, false},
        {"driver-2026-01-01.log.gz.keep", old, false},
        {"sub/driver-2026-01-01.log.gz", old, false},
    };
    // Removal happens during log_init, before any line is written.
    for (const named& f : files)
        write_file(dir.file(f.name), "x", f.mtime);
    log_init(LOG_LEVEL_INFO, path.c_str(), 0);
    for (const named& f : files)
        EXPECT_EQ(!exists(dir.file(f.name)), f.removed) << f.name;
}

// A real day change while the service runs: the time zone puts local midnight a few seconds
// after the start, enough for the first lines to be written before it on a loaded machine.
TEST(LogDaemon, RotatesAtLocalMidnight) {
    constexpr long kMidnightIn = 8;
    time_t now = time(nullptr);
    // Seconds since UTC midnight. The offset makes local time 86400 - 8 now: POSIX TZ "+h" means
    // local = UTC - offset, e.g. utc_tod 3600 gives offset 3608, TZ=XYZ+01:00:08, local 23:59:52.
    long utc_tod = static_cast<long>(now % 86400);
    long offset = utc_tod - (86400 - kMidnightIn);
    offset = ((offset % 86400) + 86400) % 86400;
    // Keeps the offset within twelve hours: utc_tod 50000 gives 50008, which becomes -36392,
    // TZ=XYZ-10:06:32.
    if (offset > 43200)
        offset -= 86400;
    long a = offset < 0 ? -offset : offset;
    char tz[64];
    std::snprintf(tz, sizeof tz, "TZ=XYZ%c%02ld:%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                  a / 60 % 60, a % 60);
    test::temp_dir logs;
    std::string path = logs.file("svc.log");
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "--stdout", "0", "-l", path};
    o.env = {tz};
    o.wait_ready = false;
    test::daemon_process d(o);
    // Waits up to 30 s for the first line, which must land before midnight.
    for (int i = 0; i < 1500 && slurp(path).find("loop_init") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Past local midnight before the next line is written.
    while (time(nullptr) < now + kMidnightIn + 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(d.stop(), 0);
    // tz + 3 skips "TZ=", so local_date(now) in this process names the day that just ended.
    setenv("TZ", tz + 3, 1);
    tzset();
    std::string rotated = logs.file("svc-" + local_date(now) + ".log.gz");
    ASSERT_TRUE(exists(rotated)) << tz;
    EXPECT_NE(gunzip(rotated).find("loop_init"), std::string::npos);
    std::string current = slurp(path);
    // tun_stop is written while stopping, after midnight, so it belongs to the new file.
    EXPECT_NE(current.find("tun_stop"), std::string::npos);
    EXPECT_EQ(current.find("loop_init"), std::string::npos);
}

TEST(LogDaemon, DefaultSinks) {
    // With -d the log goes to standard output.
    {
        test::daemon_process d;
        // Default options include -d, so the startup line is expected on standard output.
        EXPECT_EQ(d.stop(), 0);
        EXPECT_NE(d.output().find("] Info : Starting event loop"), std::string::npos);
    }
    // --stdout 0 leaves only the file.
    test::temp_dir logs;
    std::string path = logs.file("svc.log");
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "--stdout", "0", "-l", path};
    o.wait_ready = false;
    test::daemon_process d(o);
    // Waits up to 10 s for startup so the stop does not come before the file is written.
    for (int i = 0; i < 500 && slurp(path).find("Starting event loop") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.output(), "");
    EXPECT_NE(slurp(path).find("] Info : tun_stop"), std::string::npos);
}

// A log file that cannot be opened at start (here its directory is a regular file) is no reason
// to stop: the service runs on with the sinks it has, without a file and without a word about it
// (a file lost later is said on standard error, which is another case).
TEST(LogDaemon, UnopenableFileAtStartLeavesTheOtherSinks) {
    test::temp_dir logs;
    // A regular file where a directory is needed makes opening the log fail at start.
    write_file(logs.file("not-a-dir"), "x");
    std::string path = logs.file("not-a-dir/svc.log");
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "-l", path};
    test::daemon_process d(o);
    EXPECT_EQ(d.stop(), 0);
    EXPECT_NE(d.output().find("] Info : tun_stop"), std::string::npos);
    EXPECT_EQ(d.output().find("Failed to open log file"), std::string::npos);
    EXPECT_FALSE(exists(path));
}

} // namespace
