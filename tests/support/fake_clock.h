// The service's clock in whole seconds, set by a test: while a fake_clock lives, the service
// reads fake_clock_s, and the real clock again once it is gone.
#pragma once

#include <cstdint>

#include "clock.h"
#include "util.h"

namespace test {

inline uint64_t fake_clock_s = 0;

inline uint64_t fake_clock_nanos() noexcept {
    return fake_clock_s * 1000000000ull;
}

struct fake_clock {
    explicit fake_clock(uint64_t s) {
        fake_clock_s = s;
        clock_set_source(fake_clock_nanos);
    }
    ~fake_clock() { clock_set_source(nullptr); }
    fake_clock(const fake_clock&) = delete;
    fake_clock& operator=(const fake_clock&) = delete;
};

} // namespace test
