#include "slot_table.hpp"

#include <new>

namespace quorvane {

std::uint32_t SlotTable::add(std::uint64_t key, double cost, std::uint64_t weight) {
    std::uint32_t slot = free_;
    if (slot == kNoSlot) {
        if (slots_.size() == kNoSlot) {
            throw std::bad_alloc();  // 2^32 - 1 entries: more than slot numbers can name
        }
        slots_.emplace_back();  // strong guarantee: on failure nothing changed
        slot = static_cast<std::uint32_t>(slots_.size() - 1);
        try {
            index_.emplace(key, slot);
        } catch (...) {
            slots_.pop_back();
            throw;
        }
    } else {
        index_.emplace(key, slot);  // throws before the free list changes
        free_ = slots_[slot].next;
    }
    slots_[slot] = Slot{key, cost, weight};
    return slot;
}

void SlotTable::release(std::uint32_t slot) {
    index_.erase(slots_[slot].key);
    slots_[slot].next = free_;
    free_ = slot;
}

void SlotTable::clear() {
    slots_.clear();
    index_.clear();
    free_ = kNoSlot;
}

std::uint64_t SlotTable::bytes() const {
    return slots_.capacity() * sizeof(Slot) + index_.bucket_count() * (sizeof(std::uint64_t) + sizeof(std::uint32_t) + 1);
}

void SlotList::push_back(SlotTable& slots, std::uint32_t slot) {
    Slot& added = slots[slot];
    added.prev = tail;
    added.next = kNoSlot;
    if (tail == kNoSlot) {
        head = slot;
    } else {
        slots[tail].next = slot;
    }
    tail = slot;
}

void SlotList::unlink(SlotTable& slots, std::uint32_t slot) {
    Slot& removed = slots[slot];
    if (removed.prev == kNoSlot) {
        head = removed.next;
    } else {
        slots[removed.prev].next = removed.next;
    }
    if (removed.next == kNoSlot) {
        tail = removed.prev;
    } else {
        slots[removed.next].prev = removed.prev;
    }
}

}  // namespace quorvane
