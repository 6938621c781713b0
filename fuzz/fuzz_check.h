// The fuzz targets' assertion: a failed check aborts, which libFuzzer reports as a crash with the
// input that caused it (assert would vanish in a release build).
#pragma once

#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond))                                                                               \
            std::abort();                                                                          \
    } while (0)
