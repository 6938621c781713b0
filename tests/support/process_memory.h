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

// This build runs under AddressSanitizer or ThreadSanitizer, whose shadow memory (and, for the
// first, quarantine) raise every figure.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

} // namespace test
