#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "sampled/cache/pipeline_cache_proxy.hpp"
#include "core/quantum_move.hpp"
#include "engine/exact_pipeline.hpp"

namespace quorvane {

// Normalizes the shadow and makes candidates[k] the shadow with moves[k]
// applied (normalized first, as every move is) as many times as possible up
// to quanta_per_move, or a disabled copy of the shadow where the shadow
// cannot make that move. Requires candidates.size() == moves.size().
// `Shadow` is PipelineCacheProxy or ExactPipeline.
template <class Shadow>
void build_candidates(Shadow& shadow, const std::vector<QuantumMove>& moves,
                      std::type_identity_t<std::span<Shadow>> candidates, std::uint64_t quanta_per_move = 1);

}  // namespace quorvane
