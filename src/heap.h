#pragma once

// Gives the pages of freed heap blocks back to the system. After a large release (a deployment,
// a large request, the working memory of a large route update) the allocator would otherwise
// keep megabytes resident for the life of the process. It walks the heap's free blocks: call it
// after such work, not per call.
void heap_release_free_pages() noexcept;
