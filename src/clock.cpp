// The service's monotonic clock and its test seam.
#include <ctime>

#include "clock.h"

namespace {

// About 31 years: far above any boot-time count, far below where 64 bits of nanoseconds wrap.
constexpr uint64_t CLOCK_OFFSET_NS = 1000000000ull * 1000000000ull;

uint64_t system_nanos() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return CLOCK_OFFSET_NS + static_cast<uint64_t>(ts.tv_sec) * 1000000000ull +
           static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t (*clock_source)() noexcept = system_nanos;

} // namespace

uint64_t clock_now_nanos() noexcept {
    return clock_source();
}

void clock_set_source(uint64_t (*source)() noexcept) noexcept {
    clock_source = source != nullptr ? source : system_nanos;
}
