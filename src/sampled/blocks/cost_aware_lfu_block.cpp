/*
 * Ranks entries by scores computed on demand from the shared sketch, so a key's rank follows its
 * request count without its entry being rewritten; both the victim search in insert and the
 * partition in normalize use this score.
 */
#include "cost_aware_lfu_block.hpp"

#include <algorithm>

#include "sampled_eviction.hpp"

namespace quorvane {

CostAwareLFUBlock::CostAwareLFUBlock(std::uint64_t ring_size, std::uint64_t quantum_size,
                                     std::uint64_t initial_quanta, const CountMinSketch& sketch,
                                     std::uint32_t seed, std::uint64_t sample_size, std::uint64_t extra_capacity)
    : BasePipelineBlock(ring_size, quantum_size, initial_quanta, "CostAwareLFU", extra_capacity),
      sketch_ref_(&sketch),
      engine_(seed),
      sample_size_(sample_size) {}

CostAwareLFUBlock::CostAwareLFUBlock(const CostAwareLFUBlock& other, const CountMinSketch& sketch)
    : BasePipelineBlock(other), sketch_ref_(&sketch), engine_(other.engine_), sample_size_(other.sample_size_) {}

double CostAwareLFUBlock::retention_score(const Entry& entry) const {
    // Weight 2, cost 1.5 and an estimate of 4 give 12. An estimate of 0 gives 0 for a finite cost,
    // however high.
    return static_cast<double>(entry.weight) * entry.cost * static_cast<double>(sketch_ref_->estimate(entry.key));
}

QuantumTransfer CostAwareLFUBlock::give_quantum(PipelineBlock& receiver) { return hand_over_quantum(receiver); }

InsertResult CostAwareLFUBlock::insert(const Entry& entry) {
    if (ring_.count() < block_capacity_) {
        return append(entry);
    }
    // Scoring reads sketch counters that may be out of cache, so the search also receives a
    // callback that prefetches them.
    return replace_sampled_victim(ring_, engine_, std::min(block_capacity_, sample_size_), entry,
                                  [this](const Entry& e) { return retention_score(e); },
                                  [this](const Entry& e) { sketch_ref_->prefetch(e.key); });
}

void CostAwareLFUBlock::normalize() {
    partition_last_quantum_by_rank(
        ring_, quantum_size_, [this](const Entry& entry) { return retention_score(entry); }, score_ranks_below);
}

}  // namespace quorvane
