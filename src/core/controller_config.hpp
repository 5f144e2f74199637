#pragma once

#include <cstdint>

namespace quorvane {

// What the controller keeps of the configuration.
struct ControllerConfig {
    std::uint64_t capacity = 0;
    std::uint64_t num_of_blocks = 0;
    std::uint64_t seed = 0;             // all 64 bits seed the sampling hash
    std::uint64_t decision_window = 0;  // decision_window_multiplier * capacity, modulo 2^64
    std::uint64_t sample_mask = 0;      // sample_rate - 1
    // What a candidate must beat to be moved to: the main cache's average
    // miss cost over all requests (false), or the shadow's over the same
    // sampled requests the candidates saw (true), a paired comparison in
    // which only the move differs.
    bool shadow_baseline = false;
    // Quanta each candidate moves, and a decision moves at first: a step
    // large enough to make a difference the scores can show.
    std::uint64_t quanta_per_move = 1;
    // The most quanta one decision moves. A decision that makes the same move
    // as the one before moves twice as many quanta as that one did, up to
    // this: a shape far from the best gets there in a few windows.
    std::uint64_t largest_move = 1;
    // How much lower than the baseline's the best candidate's average miss
    // cost must be, as a fraction of the baseline's, for its move to be
    // made: a window's noise alone then moves nothing.
    double decision_margin = 0.0;
    // Whether the scores keep counting across windows until a move is made
    // (true), so that a decision weighs everything since the last move and
    // a small lasting advantage shows through the noise of single windows,
    // or start anew every window (false).
    bool cumulative_scores = false;
    // Whether, beside the one-step candidates, each block's extreme (every
    // quantum the others can give, moved to it) is a candidate too, and a
    // decision for one reshapes to it at once: a distant best shape is then
    // found within a window or two instead of step by step. Files never
    // set it; quorvane.Cache does.
    bool distant_shapes = false;
    // Whether decision_window counts requests per entry held instead: a
    // cache bounded by size has no count of entries to scale it by, so its
    // window grows with what it holds. Files never set it.
    bool window_per_entry = false;
};

}  // namespace quorvane
