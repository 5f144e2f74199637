/*
 * Keeps a bounded list of eviction candidates sorted by score_ranks_below, across searches.
 * begin_search() marks those held as not fresh, and offer() files each new one as fresh.
 */
#include "victim_pool.hpp"

#include <algorithm>

#include "sampled_eviction.hpp"

namespace quorvane {

void VictimPool::begin_search() {
    for (Candidate& candidate : candidates_) {
        candidate.fresh = false;
    }
}

void VictimPool::offer(std::uint64_t position, double priority) {
    const auto held = std::find_if(candidates_.begin(), candidates_.end(),
                                   [position](const Candidate& c) { return c.position == position; });
    // A position offered again is ranked by its new priority and never held twice.
    if (held != candidates_.end()) {
        candidates_.erase(held);
    }
    // Ties go after those held, so a full pool turns away a tie with its last candidate.
    const auto place = std::upper_bound(
        candidates_.begin(), candidates_.end(), priority,
        [](double offered, const Candidate& c) { return score_ranks_below(offered, c.priority); });
    if (place == candidates_.end() && candidates_.size() == capacity_) {
        return;
    }
    candidates_.insert(place, Candidate{position, priority, true});
    if (candidates_.size() > capacity_) {
        candidates_.pop_back();
    }
}

}  // namespace quorvane
