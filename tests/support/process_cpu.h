// A running process's processor time as the kernel reports it in /proc/<pid>/stat, for tests
// that bound what an input costs the daemon's loop.
#pragma once

#include <cstdint>

#include <sys/types.h>

namespace test {

// User and system time the process has used so far, in milliseconds (at the kernel's clock-tick
// resolution); 0 when it cannot be read.
[[nodiscard]] uint64_t cpu_time_ms(pid_t pid);

} // namespace test
