#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/frequency_sketch.hpp"
#include "engine/slot_table.hpp"

namespace quorvane {

// One block of the engine's pipeline: an exact eviction order over the
// slots it holds, kept in the slots' own links, so that finding a victim,
// a request and a removal each touch a constant number of entries (a ranked
// block also a heap over its few retention classes). The pipeline owns the
// slots and the capacities: a block only orders what it is given. Only
// `reserve` and `touch` allocate, each before it changes anything.
class ExactBlock {
public:
    virtual ~ExactBlock() = default;

    // A copy of this block's order over another table of the same slots,
    // reading `sketch`: the copying pipeline's own.
    virtual std::unique_ptr<ExactBlock> clone(const FrequencySketch& sketch) const = 0;
    // Takes in a slot that no block holds.
    virtual void add(SlotTable& slots, std::uint32_t slot) = 0;
    // A request for a slot it holds, counted in the sketch already: the
    // key's estimated `frequency` after it. Never fails: where placing the
    // entry anew would need memory it cannot have, the entry keeps its
    // place's kind (a ranked block's class).
    virtual void touch(SlotTable& slots, std::uint32_t slot, std::uint32_t frequency) = 0;
    // Whether a request for a slot it holds is only noted in the slot
    // (Slot::pending_hits), as CLOCK notes it in a bit: the pipeline counts
    // the requests and touches the slot once it comes up as the victim (see
    // ExactPipeline::settled_victim), so that a hit neither counts in the
    // sketch nor moves anything.
    virtual bool lazy() const { return false; }
    // Lets go of a slot it holds: a removal, or an entry handed on.
    virtual void erase(SlotTable& slots, std::uint32_t slot) = 0;
    // The slot it would evict next; it holds at least one.
    virtual std::uint32_t victim(const SlotTable& slots) const = 0;
    // Whether the newcomer (held by no block) may take the place of the
    // entries that make `room` units (at least 1) for it: the next victims,
    // in eviction order, until their sizes add up to `room` (it holds that
    // many). With sizes of 1, that is the victim alone.
    virtual bool admits(const SlotTable& slots, std::uint32_t newcomer, std::uint64_t room) const = 0;
    // Lets go of its victim to make room: erase, and a greedy dual block's
    // inflation rises to the victim's priority.
    virtual void evict(SlotTable& slots, std::uint32_t victim) = 0;
    // Forgets every slot (the table is emptied with it).
    virtual void clear() = 0;
    // The type's name in a shape: "FIFO", "ALRU", "CostAwareLFU", "CostAwareGD".
    virtual std::string_view name() const = 0;
    // Gets the memory that taking in `entries` more entries may need, so that
    // add, erase and evict do not allocate; may throw std::bad_alloc.
    virtual void reserve(std::uint64_t entries) { (void)entries; }
    // Bytes beyond the slots: a ranked block's classes and heap.
    virtual std::uint64_t bytes() const { return 0; }
};

}  // namespace quorvane
