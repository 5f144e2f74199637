/*
 * Records a rising value as time-stamped steps and answers what it was at a given millisecond. The
 * binary search in at() relies on raise() keeping the times ascending.
 */
#include "inflation_history.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane {

void InflationHistory::raise(std::int64_t now, double value) {
    // Before the first checkpoint current() is 0, so a value of 0 or less is dropped too.
    if (!std::isfinite(value) || !(value > current())) {
        return;
    }
    if (!checkpoints_.empty() && now <= checkpoints_.back().time) {
        checkpoints_.back().value = value;
        return;
    }
    if (checkpoints_.size() == kMaxCheckpoints) {
        thin();
    }
    checkpoints_.push_back({now, value});
}

double InflationHistory::at(std::int64_t time) const {
    if (checkpoints_.empty() || time >= checkpoints_.back().time) {
        return current();  // the common case: an entry requested since L last rose
    }
    const auto later = std::upper_bound(checkpoints_.begin(), checkpoints_.end(), time,
                                        [](std::int64_t t, const Checkpoint& c) { return t < c.time; });
    // With checkpoints (10, 1.0) and (20, 3.0), time 15 reads 1.0 and time 5 reads 0.
    return later == checkpoints_.begin() ? 0.0 : std::prev(later)->value;
}

void InflationHistory::thin() {
    // Keeps the newest checkpoint and every second one before it.
    const std::size_t count = checkpoints_.size();
    std::size_t kept = 0;
    // For 128 checkpoints this keeps indices 1, 3, ... 127, leaving 64.
    for (std::size_t i = (count - 1) % 2; i < count; i += 2) {
        checkpoints_[kept++] = checkpoints_[i];
    }
    checkpoints_.resize(kept);
}

}  // namespace quorvane
