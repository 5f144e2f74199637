#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "block_results.hpp"
#include "entry_ring.hpp"

namespace quorvane {

// One stage of a pipeline cache: a bounded store with its own admission and
// eviction policy. Blocks know nothing of the pipeline's key index; every
// operation that places an entry or changes positions reports it in its
// result:
//   insert into a block that is not full   new entry at count - 1, others unchanged
//   insert replacing a victim (ranking)    new entry at the victim's position
//   insert into a full FIFO block          new entry at count - 1, others down by one
//   refused insert                         nothing changes
//   remove (ranking)                       the last entry takes the removed one's position
//   remove (FIFO)                          order kept: the shorter side closes the gap
//   normalize                              FIFO keeps positions; ranking blocks permute them
//   receive_quantum                        received entries appended and reported
//   give_quantum                           every entry left behind reported in `kept`:
//                                          in its order, down by the number moved
class PipelineBlock {
public:
    virtual ~PipelineBlock() = default;

    // Hands this block's first quantum of entries to `receiver` (through its
    // receive_quantum) and gives up one quantum of capacity.
    virtual QuantumTransfer give_quantum(PipelineBlock& receiver) = 0;
    // Takes up to one quantum of entries from the front of the donor's ring
    // and one quantum of capacity; returns the received entries' positions.
    virtual std::vector<KeyPosition> receive_quantum(EntryRing& donor) = 0;
    virtual EntryRing& storage() = 0;
    virtual const EntryRing& storage() const = 0;
    // Requires capacity() >= 1.
    virtual InsertResult insert(const Entry& entry) = 0;
    // Takes the entry at `position` out, freeing its room (a deleted key);
    // reports every remaining entry whose position changed. Requires
    // position < size().
    virtual RemoveResult remove(std::uint64_t position) = 0;
    virtual std::uint64_t size() const = 0;
    virtual std::uint64_t capacity() const = 0;
    virtual bool full() const = 0;
    // Requires position < size(). Valid until the next write to the ring.
    virtual Entry& at(std::uint64_t position) = 0;
    // Brings the storage into the policy's canonical order: linearized, and
    // for ranking policies the quantum most worth keeping last.
    virtual void normalize() = 0;
    virtual std::string name() const = 0;
    virtual void clear() = 0;
};

}  // namespace quorvane
