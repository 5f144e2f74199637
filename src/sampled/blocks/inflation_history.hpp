#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

// The inflation value L of a greedy-dual block over time. L never falls.
// An entry's priority adds L as it stood when the entry was last requested,
// found by the entry's time stamp: the pipeline stamps every request, so a
// hit refreshes the entry's priority without the block seeing the hit, and
// entries need no field of their own.
//
// Kept as (millisecond, L) checkpoints, at most kMaxCheckpoints of them: when
// one more is due, every other older checkpoint is dropped, so recent times
// keep millisecond resolution and the far past grows coarse. A time between
// two checkpoints reads the earlier one's L, so coarsening can only make an
// old entry look older.
class InflationHistory {
public:
    static constexpr std::size_t kMaxCheckpoints = 128;

    // L from millisecond `now` on is at least `value`. A value that is not
    // finite is ignored: an infinite L would tie every priority for good.
    // A `now` before the newest checkpoint (a clock set back) counts as the
    // newest checkpoint's millisecond, so times stay ascending.
    void raise(std::int64_t now, double value);
    // L at the end of millisecond `time`; 0 before the first raise.
    double at(std::int64_t time) const {
        if (times_.empty() || time >= times_.back()) {
            return current();  // the common case: an entry requested since L last rose
        }
        return at_earlier(time);
    }
    double current() const { return values_.empty() ? 0.0 : values_.back(); }
    std::size_t checkpoints() const { return times_.size(); }

private:
    // at() for a time before the newest checkpoint.
    double at_earlier(std::int64_t time) const;
    void thin();

    // Checkpoint i is (times_[i], values_[i]); times strictly ascending,
    // values strictly ascending. Times apart, so that a search reads few
    // cache lines.
    std::vector<std::int64_t> times_;
    std::vector<double> values_;
};

}  // namespace quorvane
