#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

// The lowest-priority entries a block's victim searches have seen and not
// yet evicted, so that one short sampled run per insert still finds an
// entry close to the block's true minimum: a run that misses the cheapest
// entries falls back on those that earlier runs found.
//
// Candidates name cells by position, so the owner clears the pool whenever
// its positions change other than by the replacement of a victim
// (normalizing, a quantum given or received). A candidate's priority is the
// one it had when offered; the owner refreshes the lowest before trusting
// it, since the entry may have been requested since.
class VictimPool {
public:
    struct Candidate {
        std::uint64_t position;
        double priority;
        bool fresh;  // offered or refreshed during the current search
    };

    explicit VictimPool(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {
        candidates_.reserve(capacity_ + 1);
    }

    // Starts a search: every candidate's priority becomes one to check.
    void begin_search();
    // Keeps the entry at `position` if the pool has room or it ranks below
    // the highest held one, replacing a candidate at the same position.
    // Priorities that are not numbers rank lowest; among equal ones the
    // earlier offer ranks lower. A held position offered again too high to
    // keep stays at its older priority, to be repriced before it is trusted.
    void offer(std::uint64_t position, double priority);
    // Gives the lowest candidate its current priority and marks it fresh;
    // if the priority rose, the candidate moves to its place after every
    // one it does not rank below. Requires a candidate.
    void reprice_lowest(double priority);
    // Requires a candidate.
    const Candidate& lowest() const { return candidates_.front(); }
    void remove_lowest() { candidates_.erase(candidates_.begin()); }
    // Drops the candidate at `position`, if held.
    void forget(std::uint64_t position);
    // The entry at `from` now stands at `to` (which holds no candidate).
    void rename(std::uint64_t from, std::uint64_t to);
    void clear() { candidates_.clear(); }
    std::size_t size() const { return candidates_.size(); }

private:
    // Where a candidate of `priority` goes: after every one it does not rank below.
    std::vector<Candidate>::iterator place_of(double priority);

    std::size_t capacity_;                // at least 1
    std::vector<Candidate> candidates_;  // ascending priority, at most capacity_
};

}  // namespace quorvane
