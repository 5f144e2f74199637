#include "fifo_block.hpp"

namespace quorvane {

FIFOBlock::FIFOBlock(std::uint64_t ring_size, std::uint64_t quantum_size, std::uint64_t initial_quanta,
                     std::uint64_t extra_capacity)
    : BasePipelineBlock(ring_size, quantum_size, initial_quanta, "FIFO", extra_capacity) {}

QuantumTransfer FIFOBlock::give_quantum(PipelineBlock& receiver) {
    ring_.linearize();
    return hand_over_quantum(receiver);
}

InsertResult FIFOBlock::insert(const Entry& entry) {
    if (ring_.count() < block_capacity_) {
        return append(entry);
    }
    const Entry victim = ring_.pop_front();
    InsertResult result = append(entry);
    result.evicted = victim;
    result.did_evict = true;
    result.shifted = true;
    return result;
}

RemoveResult FIFOBlock::remove(std::uint64_t position) {
    RemoveResult result;
    const std::uint64_t count = ring_.count();
    if (position < count / 2) {
        // The older side moves up one cell and the head follows it: every
        // entry shifts down one position, and the older ones, which stand
        // where they stood, are re-filed.
        for (std::uint64_t p = position; p > 0; --p) {
            ring_.at(p) = ring_.at(p - 1);
        }
        ring_.pop_front();
        result.shifted = true;
        result.moved.reserve(position);
        for (std::uint64_t p = 0; p < position; ++p) {
            result.moved.push_back({ring_.at(p).key, p});
        }
    } else {
        result.moved.reserve(count - 1 - position);
        for (std::uint64_t p = position; p + 1 < count; ++p) {
            ring_.at(p) = ring_.at(p + 1);
            result.moved.push_back({ring_.at(p).key, p});
        }
        ring_.pop_back();
    }
    return result;
}

// Linearizing rotates cells but keeps every position.
void FIFOBlock::normalize() { ring_.linearize(); }

}  // namespace quorvane
