#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <limits>
#include <vector>

#include "blocks/entry.hpp"

namespace quorvane {

inline constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

// One stored entry and its place in the policy. `prev` and `next` link it
// into one list of the block that holds it: the block's only list, or the
// queue of its retention class in a ranked block. Nothing here is a time:
// lists are in request order, and a ranked block's priorities say the rest.
struct Slot {
    std::uint64_t key = 0;
    double cost = 0.0;
    std::uint64_t weight = 0;
    double priority = 0.0;  // a ranked block's; what its queues are ordered by
    std::uint32_t prev = kNoSlot;
    std::uint32_t next = kNoSlot;
    std::uint32_t queue = 0;  // a ranked block's class queue
    std::uint16_t block = 0;

    Entry entry() const { return {key, cost, weight, 0}; }
};
static_assert(sizeof(Slot) == 48, "a slot is kept to 48 bytes");

// Every entry of a pipeline: slots that grow with the entries held (a freed
// slot is reused before the array grows), and an open-addressed index from
// key to slot. Nothing is reserved for entries not yet stored.
//
// Invariant: the index holds exactly the keys of the slots in use, and a
// free slot is on the free list (linked by `next`).
class SlotTable {
public:
    // The slot of a stored key, or kNoSlot.
    std::uint32_t find(std::uint64_t key) const {
        const auto found = index_.find(key);
        return found == index_.end() ? kNoSlot : found->second;
    }
    // Files a new entry (its key is not stored) in a slot; throws
    // std::bad_alloc when no memory or no slot number is left, changing nothing.
    std::uint32_t add(std::uint64_t key, double cost, std::uint64_t weight);
    // Frees a slot in use and takes its key out of the index.
    void release(std::uint32_t slot);
    void clear();

    // Calls f(slot) for every slot in use, in the index's order.
    template <class F>
    void for_each(F f) const {
        for (const auto& [key, slot] : index_) {
            f(slots_[slot]);
        }
    }

    // Asks the processor for a slot (kNoSlot: none) that is about to be read.
    void prefetch(std::uint32_t slot) const {
        if (slot != kNoSlot) {
            __builtin_prefetch(&slots_[slot]);
        }
    }

    Slot& operator[](std::uint32_t slot) { return slots_[slot]; }
    const Slot& operator[](std::uint32_t slot) const { return slots_[slot]; }
    std::uint64_t size() const { return index_.size(); }
    std::uint64_t bytes() const;

private:
    std::vector<Slot> slots_;
    boost::unordered_flat_map<std::uint64_t, std::uint32_t> index_;
    std::uint32_t free_ = kNoSlot;  // first free slot
};

// A doubly linked list of slots, oldest first.
struct SlotList {
    std::uint32_t head = kNoSlot;
    std::uint32_t tail = kNoSlot;

    bool empty() const { return head == kNoSlot; }
    void push_back(SlotTable& slots, std::uint32_t slot);
    void unlink(SlotTable& slots, std::uint32_t slot);
};

}  // namespace quorvane
