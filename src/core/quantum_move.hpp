#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane {

// One quantum of capacity taken from block `from` and given to block `to`.
struct QuantumMove {
    std::uint64_t from = 0;
    std::uint64_t to = 0;

    bool operator==(const QuantumMove&) const = default;
};

// Whether `cache` can give a quantum of block `from` to block `to` now.
template <class Pipeline>
bool can_make(const Pipeline& cache, const QuantumMove& move) {
    return cache.can_move_quantum(move.from, false) && cache.can_move_quantum(move.to, true);
}

// A pipeline whose blocks keep sampled orders, which it puts in order before
// a quantum moves (normalize) and which a pipeline not changed since can
// then move without ordering again (move_normalized_quantum). An exact
// pipeline's orders need neither.
template <class Pipeline>
concept Normalizing = requires(Pipeline& pipeline, std::uint64_t block) {
    pipeline.normalize();
    pipeline.move_normalized_quantum(block, block);
};

// Every ordered pair of distinct blocks of an n-block pipeline, `from` in the
// outer loop and `to` in the inner: for 3 blocks (0,1) (0,2) (1,0) (1,2)
// (2,0) (2,1). Candidate k of the controller tries move k.
std::vector<QuantumMove> generate_moves(std::uint64_t num_of_blocks);

// The candidate to move to, given the real cache's score and each
// candidate's: the lowest candidate score (the first of equals), and only
// when it is strictly below the current score. A score that is not below
// the largest double (no request, or a disabled candidate) never wins.
std::optional<std::uint64_t> choose_candidate(double current_score, const std::vector<double>& candidate_scores);

}  // namespace quorvane
