#include "cost_aware_gd_block.hpp"

#include <algorithm>

#include "sampled/cache/clock.hpp"
#include "sampled_eviction.hpp"
#include "uniform_draw.hpp"

namespace quorvane {

CostAwareGDBlock::CostAwareGDBlock(std::uint64_t ring_size, std::uint64_t quantum_size,
                                   std::uint64_t initial_quanta, const CountMinSketch& sketch, std::uint32_t seed,
                                   std::uint64_t sample_size, std::uint64_t extra_capacity, Admission admission)
    : BasePipelineBlock(ring_size, quantum_size, initial_quanta, "CostAwareGD", extra_capacity),
      sketch_ref_(&sketch),
      engine_(seed),
      sample_size_(sample_size),
      admission_(admission),
      pool_(sample_size) {}

CostAwareGDBlock::CostAwareGDBlock(const CostAwareGDBlock& other, const CountMinSketch& sketch)
    : BasePipelineBlock(other),
      sketch_ref_(&sketch),
      engine_(other.engine_),
      sample_size_(other.sample_size_),
      admission_(other.admission_),
      inflation_(other.inflation_),
      pool_(other.pool_) {}

double CostAwareGDBlock::retention(const Entry& entry) const {
    const std::uint32_t frequency = std::max<std::uint32_t>(sketch_ref_->estimate(entry.key), 1);
    return static_cast<double>(entry.weight) * entry.cost * static_cast<double>(frequency);
}

double CostAwareGDBlock::priority(const Entry& entry) const {
    return inflation_.at(entry.last_access) + retention(entry);
}

QuantumTransfer CostAwareGDBlock::give_quantum(PipelineBlock& receiver) {
    pool_.clear();
    return hand_over_quantum(receiver);
}

std::vector<KeyPosition> CostAwareGDBlock::receive_quantum(EntryRing& donor) {
    pool_.clear();
    return BasePipelineBlock::receive_quantum(donor);
}

InsertResult CostAwareGDBlock::insert(const Entry& entry) {
    if (ring_.count() < block_capacity_) {
        return append(entry);
    }
    const std::uint64_t count = ring_.count();
    // The start is looked at even with a sample size of 0, as in the other
    // ranking blocks.
    const std::uint64_t run_length = std::max<std::uint64_t>(std::min(block_capacity_, sample_size_), 1);
    pool_.begin_search();
    const std::uint64_t start = draw_below(engine_, count);
    // Every frequency this search reads is fetched from the sketch at once.
    for_each_in_run(count, start, run_length,
                    [this](std::uint64_t position) { sketch_ref_->prefetch(ring_.at(position).key); });
    sketch_ref_->prefetch(entry.key);
    for_each_in_run(count, start, run_length,
                    [this](std::uint64_t position) { pool_.offer(position, priority(ring_.at(position))); });
    // A candidate from an earlier search may have been requested since:
    // refresh the lowest until the lowest is one this search has priced.
    while (!pool_.lowest().fresh) {
        pool_.reprice_lowest(priority(ring_.at(pool_.lowest().position)));
    }
    const VictimPool::Candidate victim = pool_.lowest();

    InsertResult result;
    bool refused = false;
    switch (admission_) {
    case Admission::priority:
        refused = priority(entry) < victim.priority;
        break;
    case Admission::frequency:
        refused = !(retention(entry) > retention(ring_.at(victim.position)));
        break;
    case Admission::always:
        break;
    }
    if (refused) {
        return result;  // only the engine and the pool changed
    }
    result.inserted = true;
    result.position = victim.position;
    result.evicted = ring_.at(victim.position);
    result.did_evict = true;
    ring_.at(victim.position) = entry;
    pool_.remove_lowest();
    // Recorded at the time of the eviction, not the newcomer's stamp: an
    // entry pushed out of an earlier block carries its last request's time.
    inflation_.raise(now_ms(), victim.priority);
    return result;
}

RemoveResult CostAwareGDBlock::remove(std::uint64_t position) {
    // The pool follows the one entry that changes position.
    pool_.forget(position);
    pool_.rename(ring_.count() - 1, position);
    return BasePipelineBlock::remove(position);
}

void CostAwareGDBlock::normalize() {
    pool_.clear();
    partition_last_quantum_by_rank(
        ring_, quantum_size_, [this](const Entry& entry) { return priority(entry); }, score_ranks_below);
}

}  // namespace quorvane
