#include "spy/record/PointerSet.h"

PointerSet::PointerSet(std::size_t capacity) : capacity_(capacity) {}

std::size_t PointerSet::Home(std::uint64_t pointer) const {
    // Heap blocks are aligned: the low bits say nothing, the multiply
    // spreads the rest.
    return static_cast<std::size_t>((pointer * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
}

bool PointerSet::Insert(std::uint64_t pointer) {
    if (pointer == 0 || size_ >= capacity_) {
        return false;
    }
    if (!slots_) {
        // At most half full, so that a search ends soon.
        std::size_t slots = 2;
        while (slots < 2 * capacity_) {
            slots *= 2;
        }
        slots_.reset(new std::uint64_t[slots]());
        mask_ = slots - 1;
    }
    std::size_t at = Home(pointer);
    while (slots_[at] != 0) {
        if (slots_[at] == pointer) {
            return false;
        }
        at = (at + 1) & mask_;
    }
    slots_[at] = pointer;
    ++size_;
    return true;
}

bool PointerSet::Erase(std::uint64_t pointer) {
    if (pointer == 0 || !slots_) {
        return false;
    }
    std::size_t at = Home(pointer);
    while (slots_[at] != pointer) {
        if (slots_[at] == 0) {
            return false;
        }
        at = (at + 1) & mask_;
    }
    // Each entry after the hole that would no longer be found from its home
    // moves into the hole, until a free slot ends the run.
    std::size_t hole = at;
    for (std::size_t next = (hole + 1) & mask_; slots_[next] != 0; next = (next + 1) & mask_) {
        const std::size_t home = Home(slots_[next]);
        // Whether home lies cyclically in (hole, next]: then it stays.
        const bool stays =
            hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!stays) {
            slots_[hole] = slots_[next];
            hole = next;
        }
    }
    slots_[hole] = 0;
    --size_;
    return true;
}
