#pragma once

#include <cstdint>
#include <random>

#include "base_pipeline_block.hpp"
#include "count_min_sketch.hpp"

namespace quorvane {

// Cost-aware least frequently used. Entries rank by what losing them would
// cost: retention_score = (weight * cost) * estimated frequency, the
// frequency read from the owning pipeline's sketch (never written here). A
// full block evicts the lowest-scoring entry of a short run from a random
// start, and refuses a newcomer that scores strictly below that victim.
// Inserts replace in place, so the head stays at cell 0.
class CostAwareLFUBlock final : public BasePipelineBlock {
public:
    CostAwareLFUBlock(std::uint64_t ring_size, std::uint64_t quantum_size, std::uint64_t initial_quanta,
                      const CountMinSketch& sketch, std::uint32_t seed, std::uint64_t sample_size,
                      std::uint64_t extra_capacity = 0);
    // A copy of `other` (its entries and engine state) that reads `sketch`:
    // the sketch of the pipeline receiving the copy, never the source's.
    CostAwareLFUBlock(const CostAwareLFUBlock& other, const CountMinSketch& sketch);
    CostAwareLFUBlock(const CostAwareLFUBlock&) = delete;

    QuantumTransfer give_quantum(PipelineBlock& receiver) override;
    InsertResult insert(const Entry& entry) override;
    void normalize() override;

    double retention_score(const Entry& entry) const;

private:
    const CountMinSketch* sketch_ref_;  // the owning pipeline's sketch; outlives the block
    std::mt19937 engine_;               // advanced only by full inserts
    std::uint64_t sample_size_;         // positions a victim search examines
};

}  // namespace quorvane
