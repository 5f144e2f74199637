#include "candidates.hpp"

namespace quorvane {

template <class Shadow>
void build_candidates(Shadow& shadow, const std::vector<QuantumMove>& moves,
                      std::type_identity_t<std::span<Shadow>> candidates, std::uint64_t quanta_per_move) {
    shadow.normalize();
    // Each candidate is a copy of the shadow whose move normalizes it first,
    // and those normalized copies are all equal. So the first candidate with
    // a possible move is normalized once, the others copy it, and then each
    // applies its move to its normalized copy: the same candidates for one
    // normalize instead of one per candidate.
    const Shadow* normalized = nullptr;
    for (std::size_t k = 0; k < moves.size(); ++k) {
        Shadow& candidate = candidates[k];
        if (!can_make(shadow, moves[k])) {
            candidate = shadow;
            candidate.disable();
        } else if (normalized == nullptr) {
            candidate = shadow;
            candidate.normalize();
            normalized = &candidate;
        } else {
            candidate = *normalized;
        }
    }
    for (std::size_t k = 0; k < moves.size(); ++k) {
        Shadow& candidate = candidates[k];
        candidate.move_normalized_quantum(moves[k].from, moves[k].to);
        // A disabled candidate can make no move.
        for (std::uint64_t moved = 1; moved < quanta_per_move && can_make(candidate, moves[k]); ++moved) {
            candidate.move_quantum(moves[k].from, moves[k].to);
        }
    }
}

template void build_candidates(PipelineCacheProxy&, const std::vector<QuantumMove>&, std::span<PipelineCacheProxy>,
                               std::uint64_t);
template void build_candidates(ExactPipeline&, const std::vector<QuantumMove>&, std::span<ExactPipeline>,
                               std::uint64_t);

}  // namespace quorvane
