#include "slot_table.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace quorvane {

SlotTable::SlotTable(const SlotTable& other)
    : slots_(other.slots_),
      sizes_(other.sizes_),
      trend_(other.trend_),
      index_(index_over_own_slots(other.index_)),
      free_(other.free_),
      first_hint_(other.first_hint_),
      most_slots_(other.most_slots_),
      sized_(other.sized_) {}

SlotTable& SlotTable::operator=(const SlotTable& other) {
    if (this != &other) {
        slots_ = other.slots_;
        sizes_ = other.sizes_;
        trend_ = other.trend_;
        index_ = index_over_own_slots(other.index_);
        free_ = other.free_;
        first_hint_ = other.first_hint_;
        most_slots_ = other.most_slots_;
        sized_ = other.sized_;
    }
    return *this;
}

SlotTable::Index SlotTable::index_over_own_slots(const Index& other) const {
    // Copying `other` would also copy its functors, which point at the other table's slots.
    Index index(other.size(), KeyHash{&slots_}, KeyEqual{&slots_});
    for (const std::uint32_t slot : other) {
        index.insert(slot);
    }
    return index;
}

// The slot holds its key before the index is asked to file it: the index
// hashes a slot number by its slot's key.
std::uint32_t SlotTable::add(std::uint64_t key, double cost, std::uint64_t weight, StoredObject objects,
                             std::uint8_t mark, std::uint64_t size, bool sampled) {
    std::uint32_t slot = free_;
    if (slot == kNoSlot) {
        if (slots_.size() == kNoSlot) {
            throw std::bad_alloc();  // 2^32 - 1 entries: more than slot numbers can name
        }
        // The strong guarantee: on failure nothing changed.
        if (slots_.size() == slots_.capacity()) {
            std::uint64_t wanted = std::max<std::uint64_t>(2 * slots_.capacity(), 1);
            if (most_slots_ != 0 && wanted >= most_slots_) {
                wanted = std::max<std::uint64_t>(most_slots_, slots_.size() + 1);
            }
            slots_.reserve(wanted);
        }
        if (sized_ && sizes_.capacity() < slots_.capacity()) {
            sizes_.reserve(slots_.capacity());
        }
        slots_.push_back(Slot{key, cost, weight, 0.0, kNoSlot, kNoSlot, 0, 0, mark, sampled, 0, objects});
        slot = static_cast<std::uint32_t>(slots_.size() - 1);
        try {
            index_.insert(slot);
        } catch (...) {
            slots_.pop_back();
            throw;
        }
        if (sized_) {
            sizes_.push_back({size, 0});  // within the capacity had above
        }
        return slot;
    }
    const std::uint32_t next_free = slots_[slot].next;
    slots_[slot] = Slot{key, cost, weight, 0.0, kNoSlot, kNoSlot, 0, 0, mark, sampled, 0, objects};
    try {
        index_.insert(slot);
    } catch (...) {
        // Free again: on the free list, with no objects and no block.
        slots_[slot] = Slot{};
        slots_[slot].next = next_free;
        slots_[slot].block = kNoBlock;
        throw;
    }
    free_ = next_free;
    first_hint_ = std::min(first_hint_, slot);
    if (sized_) {
        sizes_[slot] = {size, 0};
    }
    return slot;
}

void SlotTable::retire(std::uint32_t slot) {
    index_.erase(index_.find(slot));
    slots_[slot].block = kRetiredBlock;
}

void SlotTable::release(std::uint32_t slot) {
    if (slots_[slot].block != kRetiredBlock) {
        index_.erase(index_.find(slot));
    }
    slots_[slot].objects = {};
    slots_[slot].block = kNoBlock;
    slots_[slot].next = free_;
    free_ = slot;
}

void SlotTable::clear() {
    slots_.clear();
    sizes_.clear();
    trend_ = {};
    index_.clear();
    free_ = kNoSlot;
    first_hint_ = 0;
}

std::uint32_t SlotTable::first() {
    if (index_.empty()) {
        return kNoSlot;
    }
    while (!in_use(slots_[first_hint_])) {
        ++first_hint_;
    }
    return first_hint_;
}

void SlotTable::release_storage() {
    Slots().swap(slots_);
    decltype(sizes_)().swap(sizes_);
    trend_ = {};
    index_ = Index(0, KeyHash{&slots_}, KeyEqual{&slots_});
    free_ = kNoSlot;
    first_hint_ = 0;
}

SlotTable::Slots SlotTable::take_slots() {
    Slots taken;
    taken.swap(slots_);
    sizes_.clear();
    trend_ = {};
    index_.clear();
    free_ = kNoSlot;
    first_hint_ = 0;
    return taken;
}

namespace {

// x^(45/64), as x^(1/2) * x^(1/8) * x^(1/16) * x^(1/64): square roots and
// products, which every machine rounds alike, where std::pow may not.
double power_45_64(double x) {
    const double half = std::sqrt(x);
    const double eighth = std::sqrt(std::sqrt(half));
    const double sixteenth = std::sqrt(eighth);
    const double sixty_fourth = std::sqrt(std::sqrt(sixteenth));
    return half * eighth * sixteenth * sixty_fourth;
}

}  // namespace

// Where the costs do not grow with the sizes, cost^(45/64), a little more
// than the square root (the geometric mean of the two goals), gains byte
// miss cost for little byte hit ratio. The part of the cost that grows with the
// size, size^b by the trend, is weighed by its square root alone: weighed
// more, it would fill the room with the largest entries. So the loss is
// (cost / size^b)^(45/64) * size^(b/2).
double SlotTable::sized_loss(double whole, std::uint64_t size) const {
    const std::uint32_t quarters = trend_.quarters();
    if (quarters == 0) {
        return power_45_64(whole);
    }
    const double fourth_root = std::sqrt(std::sqrt(static_cast<double>(std::max<std::uint64_t>(size, 1))));
    double grown = 1.0;  // size^b
    for (std::uint32_t i = 0; i < quarters; ++i) {
        grown *= fourth_root;
    }
    return power_45_64(whole / grown) * std::sqrt(grown);
}

std::uint64_t SlotTable::bytes() const {
    return slots_.capacity() * sizeof(Slot) + sizes_.capacity() * sizeof(EntrySize) +
           index_.bucket_count() * (sizeof(std::uint32_t) + 1);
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

// The removed slot keeps its own stale links; push_back overwrites both.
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
