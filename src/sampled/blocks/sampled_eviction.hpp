#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "block_results.hpp"
#include "entry_ring.hpp"
#include "uniform_draw.hpp"

namespace quorvane {

// Calls visit(position) for the run start, start + 1, ... of run_length
// positions, wrapping at count.
template <typename Visit>
void for_each_in_run(std::uint64_t count, std::uint64_t start, std::uint64_t run_length, Visit visit) {
    std::uint64_t position = start;
    for (std::uint64_t step = 0; step < run_length; ++step) {
        visit(position);
        position = position + 1 == count ? 0 : position + 1;
    }
}

// The eviction shared by the ranking policies (ALRU by recency, cost-aware
// LFU by retention score): a full block draws a start position a, looks at
// the run a, a + 1, ... of min(block_capacity, sample_size) positions
// (wrapping at count), and takes the first lowest-ranked entry of the run as
// the victim. The newcomer replaces the victim in place unless it ranks
// strictly lower, so no other entry ever moves. Ranks are compared with `<`
// alone: a rank that is not a number never becomes the victim over another,
// and a victim or newcomer ranked NaN never causes a refusal.
//
// `prefetch` is called on every entry of the run and on the newcomer before
// any is ranked, so that a rank read from memory elsewhere (the sketch) is
// fetched for all of them at once instead of one after another.
//
// Requires a linearized ring (the ranking blocks keep head at cell 0) with
// count >= 1.
template <typename RankOf, typename Prefetch>
InsertResult replace_sampled_victim(EntryRing& ring, std::mt19937& engine, std::uint64_t run_length,
                                    const Entry& newcomer, RankOf rank_of, Prefetch prefetch) {
    const std::uint64_t count = ring.count();
    const std::uint64_t start = draw_below(engine, count);
    for_each_in_run(count, start, run_length,
                    [&ring, &prefetch](std::uint64_t position) { prefetch(ring.at(position)); });
    prefetch(newcomer);
    std::uint64_t victim = start;
    auto victim_rank = rank_of(ring.at(start));
    std::uint64_t position = start;
    for (std::uint64_t step = 1; step < run_length; ++step) {
        position = position + 1 == count ? 0 : position + 1;
        const auto rank = rank_of(ring.at(position));
        if (rank < victim_rank) {
            victim = position;
            victim_rank = rank;
        }
    }

    InsertResult result;
    if (rank_of(newcomer) < victim_rank) {
        return result;  // refused: the block is unchanged, only the engine advanced
    }
    result.inserted = true;
    result.position = victim;
    result.evicted = ring.at(victim);
    result.did_evict = true;
    ring.at(victim) = newcomer;
    return result;
}

// `<` on scores made a strict weak order for selection: a score that is not
// a number (a NaN cost) ranks below every number, so such entries are the
// first to be given away.
inline bool score_ranks_below(double score_a, double score_b) {
    if (std::isnan(score_a)) {
        return !std::isnan(score_b);
    }
    return !std::isnan(score_b) && score_a < score_b;
}

// Canonical order of a ranking block: linearized, and the quantum_size
// highest-ranked entries in the last quantum_size positions, by a selection
// step (the order within each side is whatever nth_element leaves). A quantum
// given away therefore comes from the lower-ranked entries. `less` must be a
// strict weak order.
template <typename Less>
void partition_last_quantum(EntryRing& ring, std::uint64_t quantum_size, Less less) {
    ring.linearize();
    if (quantum_size == 0 || ring.count() < quantum_size) {
        return;
    }
    Entry* first = ring.linear_begin();
    std::nth_element(first, first + (ring.count() - quantum_size), first + ring.count(), less);
}

// partition_last_quantum for a rank that is costly to compute: each entry's
// rank is computed once and the selection runs over (rank, entry) pairs. It
// makes exactly the comparisons, and so exactly the moves, that selecting
// over the entries with `less` on their ranks would, since no rank changes
// while it runs.
template <typename RankOf, typename LessRank>
void partition_last_quantum_by_rank(EntryRing& ring, std::uint64_t quantum_size, RankOf rank_of,
                                    LessRank less_rank) {
    ring.linearize();
    const std::uint64_t count = ring.count();
    if (quantum_size == 0 || count < quantum_size) {
        return;
    }
    Entry* first = ring.linear_begin();
    using Rank = decltype(rank_of(*first));
    std::vector<std::pair<Rank, Entry>> ranked;
    ranked.reserve(count);
    for (std::uint64_t position = 0; position < count; ++position) {
        ranked.emplace_back(rank_of(first[position]), first[position]);
    }
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(count - quantum_size),
                     ranked.end(), [&less_rank](const auto& a, const auto& b) { return less_rank(a.first, b.first); });
    for (std::uint64_t position = 0; position < count; ++position) {
        first[position] = ranked[position].second;
    }
}

}  // namespace quorvane
