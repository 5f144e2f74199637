/*
 * Lists the quantum moves to try and picks the one whose score beats the current one; the index
 * picked is also the move's place in the list.
 */
#include "quantum_move.hpp"

#include <limits>

namespace quorvane {

std::vector<QuantumMove> generate_moves(std::uint64_t num_of_blocks) {
    std::vector<QuantumMove> moves;
    // With 0 blocks the subtraction wraps, but the product is still 0.
    moves.reserve(num_of_blocks * (num_of_blocks - 1));
    for (std::uint64_t from = 0; from < num_of_blocks; ++from) {
        for (std::uint64_t to = 0; to < num_of_blocks; ++to) {
            if (to != from) {
                moves.push_back({from, to});
            }
        }
    }
    return moves;
}

std::optional<std::uint64_t> choose_candidate(double current_score, const std::vector<double>& candidate_scores) {
    double best = std::numeric_limits<double>::max();
    std::optional<std::uint64_t> best_index;
    for (std::uint64_t k = 0; k < candidate_scores.size(); ++k) {
        // A NaN score fails this comparison, so it is never picked.
        if (candidate_scores[k] < best) {
            best = candidate_scores[k];
            best_index = k;
        }
    }
    if (best_index && current_score > best) {
        return best_index;
    }
    return std::nullopt;
}

}  // namespace quorvane
