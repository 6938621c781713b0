// The service's clock: monotonic, offset by a constant so that no reading is ever near 0. The
// records use 0 for "never", and the system's count starts at boot, so a raw reading taken in
// the first minutes after boot would look like "never" (or "long ago") to every comparison.
#pragma once

#include <cstdint>

[[nodiscard]] uint64_t clock_now_nanos() noexcept;
[[nodiscard]] inline uint64_t clock_now_seconds() noexcept {
    return clock_now_nanos() / 1000000000ull;
}
// Test seam: replaces the clock's source of nanoseconds (offset included); null restores it.
void clock_set_source(uint64_t (*source)() noexcept) noexcept;
