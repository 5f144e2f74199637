#pragma once

#include <cstdint>
#include <random>

#include "base_pipeline_block.hpp"
#include "count_min_sketch.hpp"
#include "inflation_history.hpp"

namespace quorvane {

// Cost-aware greedy dual (GreedyDual-Size-Frequency with entries of size 1).
// An entry's priority is
//   L(last_access) + (weight * cost) * estimated frequency,
// the frequency read from the owning pipeline's sketch (never written here)
// and L the block's inflation value when the entry was last requested. Each
// eviction raises L to the victim's priority, so an entry that is not
// requested again falls behind every newcomer without being touched: the
// cost-aware LFU's ranking, with aging by inflation.
//
// Victims and admission are the other ranking blocks': the lowest priority
// of a short run from a random start, and a newcomer of strictly lower
// priority than its victim is refused. Inserts replace in place, so the head
// stays at cell 0 and position p is cell p.
class CostAwareGDBlock final : public BasePipelineBlock {
public:
    CostAwareGDBlock(std::uint64_t ring_size, std::uint64_t quantum_size, std::uint64_t initial_quanta,
                     const CountMinSketch& sketch, std::uint32_t seed, std::uint64_t sample_size);
    // A copy of `other` (its entries, engine state and inflation) that reads
    // `sketch`: the sketch of the pipeline receiving the copy.
    CostAwareGDBlock(const CostAwareGDBlock& other, const CountMinSketch& sketch);
    CostAwareGDBlock(const CostAwareGDBlock&) = delete;

    QuantumTransfer give_quantum(PipelineBlock& receiver) override;
    InsertResult insert(const Entry& entry) override;
    void normalize() override;

    double priority(const Entry& entry) const;
    double inflation() const { return inflation_.current(); }

private:
    const CountMinSketch* sketch_ref_;  // the owning pipeline's sketch; outlives the block
    std::mt19937 engine_;               // advanced only by full inserts
    std::uint64_t sample_size_;         // positions a victim search examines
    InflationHistory inflation_;        // L, raised by every eviction
};

}  // namespace quorvane
