#pragma once

#include <cstdint>

#include "base_pipeline_block.hpp"

namespace quorvane {

// First in, first out: accepts every entry and, when full, pushes out the
// entry that entered the block earliest (position 0, the head). An entry's
// age is the order it entered this block, by insert or by a quantum move;
// `last_access` plays no part. A quantum given away is the block's oldest
// entries; a quantum received becomes its newest.
class FIFOBlock final : public BasePipelineBlock {
public:
    FIFOBlock(std::uint64_t ring_size, std::uint64_t quantum_size, std::uint64_t initial_quanta,
              std::uint64_t extra_capacity = 0);
    FIFOBlock(const FIFOBlock& other) = default;

    QuantumTransfer give_quantum(PipelineBlock& receiver) override;
    InsertResult insert(const Entry& entry) override;
    // Keeps the age order: the entries on the shorter side of the gap move
    // one cell toward it.
    RemoveResult remove(std::uint64_t position) override;
    void normalize() override;
};

}  // namespace quorvane
