/*
 * Stores entries at dense positions and reports position changes, so that a caller's key index can
 * follow them. In a quantum move the giver passes its ring to the receiver, which grows and takes
 * entries from the front; the giver then renumbers what it kept and shrinks.
 */
#include "base_pipeline_block.hpp"

#include <algorithm>
#include <utility>

namespace quorvane {

// With quanta of 10, 3 initial quanta and 2 extra entries the capacity is 32.
BasePipelineBlock::BasePipelineBlock(std::uint64_t ring_size, std::uint64_t quantum_size,
                                     std::uint64_t initial_quanta, std::string name, std::uint64_t extra_capacity)
    : ring_(ring_size, std::min(ring_size, quantum_size * initial_quanta + extra_capacity)),
      quantum_size_(quantum_size),
      block_capacity_(quantum_size * initial_quanta + extra_capacity),
      name_(std::move(name)) {}

RemoveResult BasePipelineBlock::remove(std::uint64_t position) {
    RemoveResult result;
    // Needs a non-empty block, since a count of 0 would wrap here.
    const std::uint64_t last = ring_.count() - 1;
    // Removing position 1 of 5 moves the entry at 4 to 1 and reports it; removing position 4 moves
    // nothing.
    if (position != last) {
        ring_.at(position) = ring_.at(last);
        result.moved.push_back({ring_.at(position).key, position});
    }
    ring_.pop_back();
    return result;
}

InsertResult BasePipelineBlock::append(const Entry& entry) {
    ring_.push_back(entry);
    InsertResult result;
    result.inserted = true;
    result.position = ring_.count() - 1;
    return result;
}

std::vector<KeyPosition> BasePipelineBlock::receive_quantum(EntryRing& donor) {
    // Capacity grows even when the donor is empty: the quantum changes hands without entries.
    block_capacity_ += quantum_size_;
    ring_.reserve(block_capacity_);
    std::vector<KeyPosition> received;
    if (donor.count() == 0) {
        return received;
    }
    ring_.linearize();
    const std::uint64_t old_count = ring_.count();
    // A donor holding less than a quantum (a shadow that is not yet full)
    // hands over everything it has.
    const std::uint64_t taken = std::min(donor.count(), quantum_size_);
    ring_.take_front(donor, taken);
    received.reserve(taken);
    for (std::uint64_t position = old_count; position < old_count + taken; ++position) {
        received.push_back({ring_.at(position).key, position});
    }
    return received;
}

QuantumTransfer BasePipelineBlock::hand_over_quantum(PipelineBlock& receiver) {
    QuantumTransfer transfer;
    transfer.moved = receiver.receive_quantum(ring_);
    transfer.kept.reserve(ring_.count());
    for (std::uint64_t position = 0; position < ring_.count(); ++position) {
        transfer.kept.push_back({ring_.at(position).key, position});
    }
    // Entries leave before the capacity drops, which keeps count within it. The giver must hold at
    // least one quantum, or this wraps.
    block_capacity_ -= quantum_size_;
    return transfer;
}

}  // namespace quorvane
