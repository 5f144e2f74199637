#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/quantum_move.hpp"

namespace quorvane {

// Normalizes the shadow (see Normalizing) and makes candidates[k] the shadow
// with moves[k] applied (normalized first, as every move is) as many times as possible up
// to quanta_per_move, or a disabled copy of the shadow where the shadow
// cannot make that move. Requires candidates.size() == moves.size().
// `Shadow` is a switchable pipeline: copyable, with disable().
template <class Shadow>
void build_candidates(Shadow& shadow, const std::vector<QuantumMove>& moves,
                      std::type_identity_t<std::span<Shadow>> candidates, std::uint64_t quanta_per_move = 1) {
    if constexpr (Normalizing<Shadow>) {
        shadow.normalize();
    }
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
            if constexpr (Normalizing<Shadow>) {
                candidate.normalize();
            }
            normalized = &candidate;
        } else {
            candidate = *normalized;
        }
    }
    for (std::size_t k = 0; k < moves.size(); ++k) {
        Shadow& candidate = candidates[k];
        if constexpr (Normalizing<Shadow>) {
            candidate.move_normalized_quantum(moves[k].from, moves[k].to);
        } else {
            candidate.move_quantum(moves[k].from, moves[k].to);
        }
        // A disabled candidate can make no move.
        for (std::uint64_t moved = 1; moved < quanta_per_move && can_make(candidate, moves[k]); ++moved) {
            candidate.move_quantum(moves[k].from, moves[k].to);
        }
    }
}

}  // namespace quorvane
