/*
 * Keeps recent entries by comparing timestamps within a small sample: inserts append until the
 * block reaches its capacity, after which each newcomer is weighed against a victim from a random
 * run, by the same ranking that orders entries in normalize.
 */
#include "alru_block.hpp"

#include <algorithm>

#include "sampled_eviction.hpp"

namespace quorvane {

namespace {

std::uint64_t recency(const Entry& entry) { return static_cast<std::uint64_t>(entry.last_access); }

}  // namespace

ALRUBlock::ALRUBlock(std::uint64_t ring_size, std::uint64_t quantum_size, std::uint64_t initial_quanta,
                     std::uint32_t seed, std::uint64_t sample_size, std::uint64_t extra_capacity)
    : BasePipelineBlock(ring_size, quantum_size, initial_quanta, "ALRU", extra_capacity),
      engine_(seed),
      sample_size_(sample_size) {}

QuantumTransfer ALRUBlock::give_quantum(PipelineBlock& receiver) { return hand_over_quantum(receiver); }

InsertResult ALRUBlock::insert(const Entry& entry) {
    if (ring_.count() < block_capacity_) {
        return append(entry);
    }
    // The run cannot exceed the block: with a capacity of 8 and a sample size of 16, 8 positions
    // are examined.
    return replace_sampled_victim(ring_, engine_, std::min(block_capacity_, sample_size_), entry, recency,
                                  [](const Entry&) {});
}

void ALRUBlock::normalize() {
    partition_last_quantum(ring_, quantum_size_,
                           [](const Entry& a, const Entry& b) { return recency(a) < recency(b); });
}

}  // namespace quorvane
