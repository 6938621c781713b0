/*
 * Frees a look-up's address chain with the allocator that made it.
 */
#include "lookup.h"

void lookup_release(addrinfo* result, bool cached) noexcept {
    if (cached)
        free_ai(result);
    else if (result != nullptr)
        uv_freeaddrinfo(result);
}
