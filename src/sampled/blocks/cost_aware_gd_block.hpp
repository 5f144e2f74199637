#pragma once

#include <cstdint>
#include <random>

#include "base_pipeline_block.hpp"
#include "core/admission.hpp"
#include "count_min_sketch.hpp"
#include "inflation_history.hpp"
#include "victim_pool.hpp"

namespace quorvane {

// Cost-aware greedy dual (GreedyDual-Size-Frequency with entries of size 1).
// An entry's priority is
//   L(last_access) + (weight * cost) * max(estimated frequency, 1),
// the frequency read from the owning pipeline's sketch (never written here)
// and L the block's inflation value when the entry was last requested. An
// entry held here was requested at least once, so a count the sketch's aging
// took to 0 still counts once: its cost keeps weighing against L. Each
// eviction raises L to the victim's priority, so an entry that is not
// requested again falls behind every newcomer without being touched: the
// cost-aware LFU's ranking, with aging by inflation.
//
// A full block samples a short run of entries from a random start, as the
// other ranking blocks do, but its victim is the lowest priority among the
// run and the lowest entries earlier runs found (a pool of sample_size).
// Greedy dual needs this: each eviction raises L to the victim's priority,
// and a victim well above the block's minimum would raise it too far, so
// that recency would swamp frequency and cost. A newcomer of strictly lower
// priority than its victim is refused, as by the other ranking blocks.
// With frequency admission the newcomer must instead cost strictly more to
// lose than the victim; with admission always it is never refused (see
// Admission). Inserts replace in place, so the
// head stays at cell 0 and position p is cell p.
class CostAwareGDBlock final : public BasePipelineBlock {
public:
    CostAwareGDBlock(std::uint64_t ring_size, std::uint64_t quantum_size, std::uint64_t initial_quanta,
                     const CountMinSketch& sketch, std::uint32_t seed, std::uint64_t sample_size,
                     std::uint64_t extra_capacity = 0, Admission admission = Admission::priority);
    // A copy of `other` (its entries, engine state, inflation and pool) that
    // reads `sketch`: the sketch of the pipeline receiving the copy.
    CostAwareGDBlock(const CostAwareGDBlock& other, const CountMinSketch& sketch);
    CostAwareGDBlock(const CostAwareGDBlock&) = delete;

    QuantumTransfer give_quantum(PipelineBlock& receiver) override;
    std::vector<KeyPosition> receive_quantum(EntryRing& donor) override;
    InsertResult insert(const Entry& entry) override;
    RemoveResult remove(std::uint64_t position) override;
    void normalize() override;

    double priority(const Entry& entry) const;
    // weight * cost * max(estimated frequency, 1): the priority without L.
    double retention(const Entry& entry) const;
    double inflation() const { return inflation_.current(); }

private:
    const CountMinSketch* sketch_ref_;  // the owning pipeline's sketch; outlives the block
    std::mt19937 engine_;               // advanced only by full inserts
    std::uint64_t sample_size_;         // positions a victim search examines
    Admission admission_;
    InflationHistory inflation_;        // L, raised by every eviction
    VictimPool pool_;                   // cleared whenever positions change other than by a replacement
};

}  // namespace quorvane
