// The growable arrays of trie entries.
#include "entry-array.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

void EntryArrays::grow_to(std::size_t n) {
    if (n > capacity_) {
        const std::size_t capacity = std::max({n, 2 * capacity_, std::size_t(4096)});
        void* p = std::realloc(data_, count_ * capacity * sizeof(uint32_t));
        if (p == nullptr)
            std::abort();
        data_ = static_cast<uint32_t*>(p);
        // The second array up to the new half; past the old end, so the two never overlap.
        if (count_ == 2 && size_ > 0)
            std::memcpy(data_ + capacity, data_ + capacity_, size_ * sizeof(uint32_t));
        capacity_ = capacity;
    }
    size_ = n;
}

void EntryArrays::release() noexcept {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
}
