#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline_block.hpp"

namespace quorvane {

// The storage and quantum accounting shared by every policy: the ring, the
// capacity in whole quanta, the name, and both halves of a quantum move.
// Invariant: count <= block_capacity <= ring room <= ring_size: the ring has
// room for the largest capacity the block has had. How many quanta the block
// holds is the pipeline's record; the block only knows their entries.
class BasePipelineBlock : public PipelineBlock {
public:
    std::vector<KeyPosition> receive_quantum(EntryRing& donor) override;
    // The ranking policies' removal: the entry at the last position fills the
    // gap, since their order lives in the entries, not in the positions.
    RemoveResult remove(std::uint64_t position) override;
    EntryRing& storage() override { return ring_; }
    const EntryRing& storage() const override { return ring_; }
    std::uint64_t size() const override { return ring_.count(); }
    std::uint64_t capacity() const override { return block_capacity_; }
    bool full() const override { return size() == capacity(); }
    Entry& at(std::uint64_t position) override { return ring_.at(position); }
    std::string name() const override { return name_; }
    void clear() override { ring_.clear(); }

    std::uint64_t quantum_size() const { return quantum_size_; }

protected:
    // `extra_capacity` entries beyond the quanta stay with the block
    // whatever quanta it gives or takes: the remainder of a capacity that is
    // not a multiple of the number of quanta.
    BasePipelineBlock(std::uint64_t ring_size, std::uint64_t quantum_size, std::uint64_t initial_quanta,
                      std::string name, std::uint64_t extra_capacity = 0);
    BasePipelineBlock(const BasePipelineBlock& other) = default;
    BasePipelineBlock& operator=(const BasePipelineBlock&) = delete;

    // Appends at the tail of a block that is not full.
    InsertResult append(const Entry& entry);
    // Steps shared by every give_quantum once the ring is linearized.
    QuantumTransfer hand_over_quantum(PipelineBlock& receiver);

    EntryRing ring_;
    std::uint64_t quantum_size_;    // entries per quantum, the same in every block of a pipeline
    std::uint64_t block_capacity_;  // quantum_size * the quanta held now + the extra capacity

private:
    std::string name_;  // "FIFO", "ALRU", "CostAwareLFU" or "CostAwareGD": what the pipeline shows and copies by
};

}  // namespace quorvane
