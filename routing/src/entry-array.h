// The growable arrays that hold a route table's trie nodes. Internal to the routing library.
#pragma once

#include <cstddef>
#include <cstdint>

// One or two arrays of trie entries of the same length, in one block from realloc grown by
// doubling: the second array sits at the block's half. Unlike vectors they leave new entries
// unwritten (every node is filled when it is taken), and as one block they grow as one: two
// blocks growing in turn would never find room to grow in place, and a table built again would
// find none of the memory it freed.
class EntryArrays {
public:
    explicit EntryArrays(unsigned count) : count_(count) {}
    ~EntryArrays() { release(); }
    EntryArrays(const EntryArrays&) = delete;
    EntryArrays& operator=(const EntryArrays&) = delete;

    // Array i (0 or 1); moves when the arrays grow.
    uint32_t* array(unsigned i) noexcept { return data_ + i * capacity_; }
    const uint32_t* array(unsigned i) const noexcept { return data_ + i * capacity_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // New entries are for the caller to fill. Aborts when memory runs out, as allocation does
    // elsewhere in the library.
    void grow_to(std::size_t n);
    void release() noexcept;

private:
    const unsigned count_;
    uint32_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0; // entries per array
};
