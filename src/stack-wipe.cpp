#include "stack-wipe.h"

#include <openssl/crypto.h>

// Not inlined: the area must lie below the caller's frame, where the finished work's frames
// were, not inside it.
__attribute__((noinline)) void stack_wipe_below() noexcept {
    unsigned char area[STACK_WIPE_BYTES];
    // The library's wipe is a call the compiler cannot drop as a dead store.
    OPENSSL_cleanse(area, sizeof area);
}
