#pragma once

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
    double at(std::int64_t time) const;
    double current() const { return checkpoints_.empty() ? 0.0 : checkpoints_.back().value; }
    std::size_t checkpoints() const { return checkpoints_.size(); }

private:
    struct Checkpoint {
        std::int64_t time;
        double value;
    };
    void thin();

    std::vector<Checkpoint> checkpoints_;  // time strictly ascending, value strictly ascending
};

}  // namespace quorvane
