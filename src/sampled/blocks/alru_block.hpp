#pragma once

#include <cstdint>
#include <random>

#include "base_pipeline_block.hpp"

namespace quorvane {

// Sampled least recently used. A full block looks at a short run of its
// entries from a random start and evicts the one with the oldest
// `last_access` (compared unsigned); the pipeline makes this an LRU by
// stamping the time on every hit and put. An entry older than the victim
// (one pushed out of an earlier block) is refused. Inserts replace in place,
// so the head stays at cell 0 and position p is cell p.
class ALRUBlock final : public BasePipelineBlock {
public:
    ALRUBlock(std::uint64_t ring_size, std::uint64_t quantum_size, std::uint64_t initial_quanta,
              std::uint32_t seed, std::uint64_t sample_size, std::uint64_t extra_capacity = 0);
    // Copies the engine's whole state too: the copy draws what the source would.
    ALRUBlock(const ALRUBlock& other) = default;

    QuantumTransfer give_quantum(PipelineBlock& receiver) override;
    InsertResult insert(const Entry& entry) override;
    void normalize() override;

private:
    std::mt19937 engine_;       // advanced only by full inserts
    std::uint64_t sample_size_;  // positions a victim search examines
};

}  // namespace quorvane
