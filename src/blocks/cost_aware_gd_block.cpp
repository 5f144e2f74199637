/*
 * Ranks entries by inflation plus retention and, once full, replaces the lowest-ranked of a
 * sampled run. No entry carries its score: priority() works it out from the sketch and the
 * inflation history at each call, so it changes as the sketch does. insert() also feeds that
 * history, since each eviction can raise the value that later requests start from.
 */
#include "cost_aware_gd_block.hpp"

#include <algorithm>

#include "cache/clock.hpp"
#include "sampled_eviction.hpp"

namespace quorvane {

CostAwareGDBlock::CostAwareGDBlock(std::uint64_t ring_size, std::uint64_t quantum_size,
                                   std::uint64_t initial_quanta, const CountMinSketch& sketch, std::uint32_t seed,
                                   std::uint64_t sample_size)
    : BasePipelineBlock(ring_size, quantum_size, initial_quanta, "CostAwareGD"),
      sketch_ref_(&sketch),
      engine_(seed),
      sample_size_(sample_size) {}

// The engine state is copied too, so the copy's next random draws are those `other` would make.
CostAwareGDBlock::CostAwareGDBlock(const CostAwareGDBlock& other, const CountMinSketch& sketch)
    : BasePipelineBlock(other),
      sketch_ref_(&sketch),
      engine_(other.engine_),
      sample_size_(other.sample_size_),
      inflation_(other.inflation_) {}

double CostAwareGDBlock::priority(const Entry& entry) const {
    const double retention =
        static_cast<double>(entry.weight) * entry.cost * static_cast<double>(sketch_ref_->estimate(entry.key));
    // With L 10 at the last request, weight 2, cost 1.5 and estimate 4, this is 10 + 12 = 22.
    return inflation_.at(entry.last_access) + retention;
}

QuantumTransfer CostAwareGDBlock::give_quantum(PipelineBlock& receiver) { return hand_over_quantum(receiver); }

InsertResult CostAwareGDBlock::insert(const Entry& entry) {
    if (ring_.count() < block_capacity_) {
        return append(entry);
    }
    double victim_priority = 0.0;
    // The sample is capped at the block's capacity, so a block of 8 with a sample size of 16
    // examines 8.
    const InsertResult result = replace_sampled_victim(
        ring_, engine_, std::min(block_capacity_, sample_size_), entry,
        [this](const Entry& e) { return priority(e); }, &victim_priority);
    if (result.did_evict) {
        // Read at the eviction, not from the newcomer's stamp: an entry
        // pushed out of an earlier block carries the time of its last request.
        inflation_.raise(now_ms(), victim_priority);
    }
    return result;
}

void CostAwareGDBlock::normalize() {
    partition_last_quantum_by_rank(
        ring_, quantum_size_, [this](const Entry& entry) { return priority(entry); }, score_ranks_below);
}

}  // namespace quorvane
