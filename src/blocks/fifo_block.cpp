/*
 * Evicts in arrival order: entries join at the tail, and a full block drops its head.
 */
#include "fifo_block.hpp"

namespace quorvane {

FIFOBlock::FIFOBlock(std::uint64_t ring_size, std::uint64_t quantum_size, std::uint64_t initial_quanta)
    : BasePipelineBlock(ring_size, quantum_size, initial_quanta, "FIFO") {}

QuantumTransfer FIFOBlock::give_quantum(PipelineBlock& receiver) {
    ring_.linearize();
    return hand_over_quantum(receiver);
}

InsertResult FIFOBlock::insert(const Entry& entry) {
    if (ring_.count() < block_capacity_) {
        return append(entry);
    }
    // Popping comes first because an append needs a free cell, and the block may fill the whole
    // ring.
    const Entry victim = ring_.pop_front();
    InsertResult result = append(entry);
    result.evicted = victim;
    result.did_evict = true;
    // Every entry that stayed is now one position lower.
    result.shifted = true;
    return result;
}

// Linearizing rotates cells but keeps every position.
void FIFOBlock::normalize() { ring_.linearize(); }

}  // namespace quorvane
