/*
 * Reads a process's memory figures from /proc/<pid>/status: each public function asks one helper
 * for one named line's value, which is 0 when the file or that line is missing.
 */
#include "process_memory.h"

#include <fstream>
#include <string>

namespace test {

namespace {

// The value of one "Name:   1234 kB" line.
size_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = field + ":";
    // The colon in the prefix stops a longer name that merely begins the same from matching; stoul
    // skips the blanks and stops before " kB".
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::stoul(line.substr(prefix.size()));
    return 0;
}

} // namespace

size_t resident_kib(pid_t pid) {
    return status_kib(pid, "VmRSS");
}

size_t peak_resident_kib(pid_t pid) {
    return status_kib(pid, "VmHWM");
}

} // namespace test
