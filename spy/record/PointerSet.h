#pragma once
// Portable: no Windows header may be included here.
// The out-variable strings handed to the host and not yet released: a set of
// at most Capacity pointers in one block allocated at the first insert, so
// that a status query and its release cost no allocation of their own
// (open addressing, removal by shifting the entries after it back).
#include <cstddef>
#include <cstdint>
#include <memory>

class PointerSet {
public:
    explicit PointerSet(std::size_t capacity);
    // False when full (then nothing is kept) or already there; 0 is never kept.
    bool Insert(std::uint64_t pointer);
    bool Erase(std::uint64_t pointer);
    std::size_t Size() const { return size_; }

private:
    std::size_t Home(std::uint64_t pointer) const;
    std::size_t capacity_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::unique_ptr<std::uint64_t[]> slots_; // 0: free
};
