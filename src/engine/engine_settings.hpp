#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/controller_config.hpp"
#include "core/pipeline_config.hpp"
#include "core/pipeline_config.hpp"

namespace quorvane {

// The settings of quorvane.Cache's engine, by name: what the package's
// settings become once Python has turned them into numbers (block types and
// admissions into their kinds, defaults filled in). `validate` says what no
// engine can run; the configs of the main pipeline, of the shadows and of
// the controller are made from them here and nowhere else.
//
// The sampled pipeline's settings (a sample size, the count-min sketch's
// error and probability) are not among them: the engine's blocks keep exact
// orders and its sketch grows with its entries.
struct EngineSettings {
    struct Block {
        BlockKind kind = BlockKind::fifo;
        std::uint64_t quanta = 0;  // initial quanta
        Admission admission = Admission::priority;
        std::uint64_t least_quanta = 0;
    };

    std::vector<Block> blocks;                    // pipeline order
    std::uint64_t sample_rate = 1;                // a power of two
    std::uint64_t seed = 0;
    std::uint64_t decision_window_multiplier = 1;  // × maxsize requests per decision
    std::uint64_t aging_window_multiplier = 1;     // × maxsize requests per aging of the sketch
    std::uint32_t sketch_counter_limit = 15;       // 0: the counters' own limit
    bool sketch_doorkeeper = false;
    bool shadow_baseline = false;                 // candidates are weighed against the shadow
    std::uint64_t quanta_per_move = 1;
    std::uint64_t largest_move = 1;
    double decision_margin = 0.0;  // in [0, 1)
    bool cumulative_scores = false;

    // What makes these settings no cache of `maxsize` entries (at least 1),
    // or "" when they make one.
    std::string validate(std::uint64_t maxsize) const;
    // The main pipeline of `maxsize` entries. A capacity the quanta do not
    // divide leaves the remainder with the block that starts with the most
    // quanta (the first of equals).
    PipelineConfig main_pipeline(std::uint64_t maxsize) const;
    // A shadow of the main pipeline: it sees one key in sample_rate, so its
    // quanta are that much smaller; it counts every request of the keys it
    // sees, so it ages as often as the main cache does in requests of the
    // whole stream (a key's count is the same in both), and its aging window
    // is that much shorter too.
    PipelineConfig shadow_pipeline(const PipelineConfig& main) const;
    ControllerConfig controller(std::uint64_t maxsize, bool sized) const;
};

}  // namespace quorvane
