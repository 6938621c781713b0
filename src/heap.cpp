#include "heap.h"

#include <cstdlib> // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

void heap_release_free_pages() noexcept {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}
