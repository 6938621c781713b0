// zlib's working memory for the tunnel's control messages: its window holds the last text it
// compressed or inflated (gateway JSON, the client's tokens), so it is wiped as zlib releases it.
#pragma once

#include <zlib.h>

// Gives a stream that is not initialised yet the wiping allocator.
void zlib_use_wiping_memory(z_stream* zs) noexcept;
