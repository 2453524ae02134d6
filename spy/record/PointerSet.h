#pragma once
// Portable: no Windows header may be included here.
// The out-variable strings handed to the host and not yet released, each
// with the call that handed it out: the set the stand-in decides by whether
// a pointer the driver returns is still the host's. It must be exact, so it
// grows as the host keeps strings, up to a limit it reports when reached
// (open addressing, removal by shifting the entries after it back; a status
// query and its release allocate nothing unless the set grows).
#include <cstddef>
#include <cstdint>
#include <memory>

class PointerSet {
public:
    explicit PointerSet(std::size_t capacity);
    // Keeps pointer as handed out by seq, replacing what it was kept with.
    // False when the set is full (or cannot grow) and pointer is new: then
    // nothing is kept. 0 is never kept.
    bool Put(std::uint64_t pointer, std::int64_t seq);
    // The seq pointer was kept with; 0 when it is not kept.
    std::int64_t Find(std::uint64_t pointer) const;
    bool Erase(std::uint64_t pointer);
    std::size_t Size() const { return size_; }
    std::size_t Capacity() const { return capacity_; }

private:
    struct Slot {
        std::uint64_t pointer = 0; // 0: free
        std::int64_t seq = 0;
    };
    std::size_t Home(std::uint64_t pointer) const;
    std::size_t Locate(std::uint64_t pointer) const;
    bool Grow();
    std::size_t capacity_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::unique_ptr<Slot[]> slots_;
};
