/*
 * Builds the blocks of a pipeline, either new from configuration or as replicas of existing ones,
 * and hands each back through the common base pointer, owned by the caller. Only the cost-aware
 * kinds are given the sketch, and they are bound to the one passed in, so a copied pipeline can
 * supply its own. A kind or name that matches no branch ends in an exception, never in a null
 * pointer.
 */
#include "block_factory.hpp"

#include <stdexcept>

#include "sampled/blocks/alru_block.hpp"
#include "sampled/blocks/cost_aware_gd_block.hpp"
#include "sampled/blocks/cost_aware_lfu_block.hpp"
#include "sampled/blocks/fifo_block.hpp"

namespace quorvane {

std::unique_ptr<PipelineBlock> make_block(const BlockConfig& block, std::uint64_t ring_size,
                                          std::uint64_t quantum_size, std::uint32_t seed,
                                          std::uint64_t sample_size, const CountMinSketch& sketch) {
    // The ring is sized for later growth, apart from the starting capacity: in a pipeline of 4
    // quanta of 10 entries plus 2 extra, a block with 1 initial quantum and those 2 extra starts
    // at capacity 12 in a ring of 42.
    switch (block.kind) {
        case BlockKind::fifo:
            return std::make_unique<FIFOBlock>(ring_size, quantum_size, block.initial_quanta, block.extra_capacity);
        case BlockKind::alru:
            return std::make_unique<ALRUBlock>(ring_size, quantum_size, block.initial_quanta, seed, sample_size,
                                               block.extra_capacity);
        case BlockKind::cost_aware_lfu:
            return std::make_unique<CostAwareLFUBlock>(ring_size, quantum_size, block.initial_quanta, sketch, seed,
                                                       sample_size, block.extra_capacity);
        case BlockKind::cost_aware_gd:
            return std::make_unique<CostAwareGDBlock>(ring_size, quantum_size, block.initial_quanta, sketch, seed,
                                                      sample_size, block.extra_capacity, block.admission);
    }
    throw std::logic_error("unhandled block kind");
}

std::unique_ptr<PipelineBlock> copy_block(const PipelineBlock& source, const CountMinSketch& sketch,
                                          const std::string& unknown_type_message) {
    const std::string name = source.name();
    if (name == "FIFO") {
        // The name picks the branch and the cast confirms the type; on a mismatch control falls
        // through to the final throw.
        if (const auto* fifo = dynamic_cast<const FIFOBlock*>(&source)) {
            return std::make_unique<FIFOBlock>(*fifo);
        }
    } else if (name == "ALRU") {
        if (const auto* alru = dynamic_cast<const ALRUBlock*>(&source)) {
            return std::make_unique<ALRUBlock>(*alru);
        }
    } else if (name == "CostAwareLFU") {
        if (const auto* lfu = dynamic_cast<const CostAwareLFUBlock*>(&source)) {
            return std::make_unique<CostAwareLFUBlock>(*lfu, sketch);
        }
    } else if (name == "CostAwareGD") {
        if (const auto* gd = dynamic_cast<const CostAwareGDBlock*>(&source)) {
            return std::make_unique<CostAwareGDBlock>(*gd, sketch);
        }
    }
    throw std::runtime_error(unknown_type_message + name);
}

}  // namespace quorvane
