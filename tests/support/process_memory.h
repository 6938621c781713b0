// A running process's memory as the kernel reports it in /proc/<pid>/status, for tests that
// bound what the daemon keeps or what an input may cost it.
#pragma once

#include <cstddef>

#include <sys/types.h>

namespace test {

// Resident memory now (VmRSS), in KiB; 0 when it cannot be read.
[[nodiscard]] size_t resident_kib(pid_t pid);

// Peak resident memory over the process's life (VmHWM), in KiB; 0 when it cannot be read.
[[nodiscard]] size_t peak_resident_kib(pid_t pid);

} // namespace test
