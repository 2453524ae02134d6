#include "spy/record/PointerSet.h"

#include <new>

namespace {

// The first block: a host that releases each string before the next query
// never needs more.
constexpr std::size_t kFirstSlots = 64;

} // namespace

PointerSet::PointerSet(std::size_t capacity) : capacity_(capacity) {}

std::size_t PointerSet::Home(std::uint64_t pointer) const {
    // Heap blocks are aligned: the low bits say nothing, the multiply
    // spreads the rest.
    return static_cast<std::size_t>((pointer * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
}

// The slot that holds pointer, or the free slot that ends its run.
std::size_t PointerSet::Locate(std::uint64_t pointer) const {
    std::size_t at = Home(pointer);
    while (slots_[at].pointer != 0 && slots_[at].pointer != pointer) {
        at = (at + 1) & mask_;
    }
    return at;
}

bool PointerSet::Grow() {
    // At most half full, so that a search ends soon.
    const std::size_t slots = slots_ ? (mask_ + 1) * 2 : kFirstSlots;
    std::unique_ptr<Slot[]> grown(new (std::nothrow) Slot[slots]);
    if (!grown) {
        return false;
    }
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const std::size_t oldSlots = old ? mask_ + 1 : 0;
    slots_ = std::move(grown);
    mask_ = slots - 1;
    for (std::size_t i = 0; i < oldSlots; ++i) {
        if (old[i].pointer != 0) {
            slots_[Locate(old[i].pointer)] = old[i];
        }
    }
    return true;
}

bool PointerSet::Put(std::uint64_t pointer, std::int64_t seq) {
    if (pointer == 0) {
        return false;
    }
    if (slots_) {
        const std::size_t at = Locate(pointer);
        if (slots_[at].pointer == pointer) {
            slots_[at].seq = seq;
            return true;
        }
    }
    if (size_ >= capacity_) {
        return false;
    }
    if ((!slots_ || 2 * (size_ + 1) > mask_ + 1) && !Grow()) {
        return false;
    }
    slots_[Locate(pointer)] = {pointer, seq};
    ++size_;
    return true;
}

std::int64_t PointerSet::Find(std::uint64_t pointer) const {
    if (pointer == 0 || !slots_) {
        return 0;
    }
    const Slot& slot = slots_[Locate(pointer)];
    return slot.pointer == pointer ? slot.seq : 0;
}

bool PointerSet::Erase(std::uint64_t pointer) {
    if (pointer == 0 || !slots_) {
        return false;
    }
    std::size_t at = Locate(pointer);
    if (slots_[at].pointer != pointer) {
        return false;
    }
    // Each entry after the hole that would no longer be found from its home
    // moves into the hole, until a free slot ends the run.
    std::size_t hole = at;
    for (std::size_t next = (hole + 1) & mask_; slots_[next].pointer != 0;
         next = (next + 1) & mask_) {
        const std::size_t home = Home(slots_[next].pointer);
        // Whether home lies cyclically in (hole, next]: then it stays.
        const bool stays =
            hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!stays) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = Slot{};
    --size_;
    return true;
}
