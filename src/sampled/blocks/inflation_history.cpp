#include "inflation_history.hpp"

#include <cmath>

namespace quorvane {

void InflationHistory::raise(std::int64_t now, double value) {
    if (!std::isfinite(value) || !(value > current())) {
        return;
    }
    if (!times_.empty() && now <= times_.back()) {
        values_.back() = value;
        return;
    }
    if (times_.size() == kMaxCheckpoints) {
        thin();
    }
    times_.push_back(now);
    values_.push_back(value);
}

double InflationHistory::at_earlier(std::int64_t time) const {
    // The last checkpoint at or before `time`, by a binary search whose
    // steps compile to conditional moves: stamps of sampled entries are
    // random, so branches on them would mostly mispredict.
    const std::int64_t* base = times_.data();
    std::size_t length = times_.size();
    while (length > 1) {
        const std::size_t half = length / 2;
        base = base[half] <= time ? base + half : base;
        length -= half;
    }
    if (*base > time) {
        return 0.0;  // before the first raise
    }
    return values_[static_cast<std::size_t>(base - times_.data())];
}

void InflationHistory::thin() {
    // Keeps the newest checkpoint and every second one before it.
    const std::size_t count = times_.size();
    std::size_t kept = 0;
    for (std::size_t i = (count - 1) % 2; i < count; i += 2) {
        times_[kept] = times_[i];
        values_[kept] = values_[i];
        ++kept;
    }
    times_.resize(kept);
    values_.resize(kept);
}

}  // namespace quorvane
