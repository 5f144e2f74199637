/*
 * Candidates stay sorted by ascending priority, so the cheapest is read at the front and a full
 * pool sheds its last. Offers and risen priorities find their slot through the same upper-bound
 * search, which keeps the order valid. Dropping or renaming a position needs no re-sort, because
 * order depends on priority alone.
 */
#include "victim_pool.hpp"

#include <algorithm>

#include "sampled_eviction.hpp"

namespace quorvane {

std::vector<VictimPool::Candidate>::iterator VictimPool::place_of(double priority) {
    return std::upper_bound(candidates_.begin(), candidates_.end(), priority,
                            [](double offered, const Candidate& c) { return score_ranks_below(offered, c.priority); });
}

void VictimPool::begin_search() {
    for (Candidate& candidate : candidates_) {
        candidate.fresh = false;
    }
}

void VictimPool::offer(std::uint64_t position, double priority) {
    if (candidates_.size() == capacity_ && !score_ranks_below(priority, candidates_.back().priority)) {
        return;  // most offers end here
    }
    // A position must appear once, so the old candidate goes before the slot is searched; erasing
    // later would invalidate that iterator. With capacity 3 and priorities 1, 4, 6, a new position
    // offered at 4 lands third and 6 is dropped.
    const auto held = std::find_if(candidates_.begin(), candidates_.end(),
                                   [position](const Candidate& c) { return c.position == position; });
    if (held != candidates_.end()) {
        candidates_.erase(held);
    }
    const auto place = place_of(priority);
    candidates_.insert(place, Candidate{position, priority, true});
    if (candidates_.size() > capacity_) {
        candidates_.pop_back();
    }
}

void VictimPool::forget(std::uint64_t position) {
    std::erase_if(candidates_, [position](const Candidate& c) { return c.position == position; });
}

void VictimPool::rename(std::uint64_t from, std::uint64_t to) {
    for (Candidate& candidate : candidates_) {
        if (candidate.position == from) {
            candidate.position = to;
        }
    }
}

void VictimPool::reprice_lowest(double priority) {
    Candidate repriced = candidates_.front();
    // A fall, or a change to NaN, cannot unseat the front candidate, so only a rise needs a move.
    const bool rose = score_ranks_below(repriced.priority, priority);
    repriced.priority = priority;
    repriced.fresh = true;
    if (!rose) {
        // Still the lowest. Staying ahead of its equals matters: entries
        // stored in the same millisecond at the same cost tie, and moving
        // behind them would reprice each of them in turn.
        candidates_.front() = repriced;
        return;
    }
    candidates_.erase(candidates_.begin());
    candidates_.insert(place_of(priority), repriced);
}

}  // namespace quorvane
