#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/pipeline_config.hpp"
#include "sampled/blocks/count_min_sketch.hpp"
#include "sampled/blocks/pipeline_block.hpp"

namespace quorvane {

// A new, empty block of the configured kind whose ring holds `ring_size`
// entries. A cost-aware block reads `sketch`, which must outlive it.
std::unique_ptr<PipelineBlock> make_block(const BlockConfig& block, std::uint64_t ring_size,
                                          std::uint64_t quantum_size, std::uint32_t seed,
                                          std::uint64_t sample_size, const CountMinSketch& sketch);

// An equal, independent copy of `source`, of the type its name() designates
// ("FIFO", "ALRU", "CostAwareLFU", "CostAwareGD"); a cost-aware copy reads
// `sketch`. Any other name (or a name that does not match the block's type)
// throws std::runtime_error with `unknown_type_message` followed by the name.
std::unique_ptr<PipelineBlock> copy_block(const PipelineBlock& source, const CountMinSketch& sketch,
                                          const std::string& unknown_type_message);

}  // namespace quorvane
