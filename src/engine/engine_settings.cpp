/*
 * Checks the engine's settings and derives the pipeline and controller configs from them. validate
 * has to pass first: main_pipeline divides by the sum of the quanta and indexes a block. The
 * shadow's config is scaled down from the finished main one.
 */
#include "engine/engine_settings.hpp"

namespace quorvane {

std::string EngineSettings::validate(std::uint64_t maxsize) const {
    std::uint64_t quanta = 0;
    for (const Block& block : blocks) {
        quanta += block.quanta;
    }
    // The order matters: quanta >= 1 guards the division by it, and the last test on sample_rate
    // keeps a shadow's quantum at 1 or more.
    const bool valid = blocks.size() >= 2 && quanta >= 1 && quanta <= maxsize && sample_rate >= 1 &&
                       (sample_rate & (sample_rate - 1)) == 0 && sample_rate <= maxsize / quanta &&
                       decision_margin >= 0.0 && decision_margin < 1.0;
    return valid ? "" : "these settings make no cache";
}

PipelineConfig EngineSettings::main_pipeline(std::uint64_t maxsize) const {
    PipelineConfig main;
    std::size_t largest = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        main.blocks.push_back({blocks[i].kind, blocks[i].quanta, 0, blocks[i].admission, blocks[i].least_quanta});
        main.num_of_quanta += blocks[i].quanta;
        largest = blocks[i].quanta > blocks[largest].quanta ? i : largest;
    }
    main.capacity = maxsize;
    main.quantum_size = maxsize / main.num_of_quanta;
    // With a maxsize of 103 and 10 quanta, each quantum is 10 and this block holds 3 more.
    main.blocks[largest].extra_capacity = maxsize % main.num_of_quanta;
    main.aging_window = aging_window_multiplier * maxsize;
    main.engine_seed = static_cast<std::uint32_t>(seed);
    main.sketch_counter_limit = sketch_counter_limit;
    main.sketch_doorkeeper = sketch_doorkeeper;
    return main;
}

PipelineConfig EngineSettings::shadow_pipeline(const PipelineConfig& main) const {
    PipelineConfig shadow = main;
    shadow.quantum_size /= sample_rate;
    for (BlockConfig& block : shadow.blocks) {
        // Rounds down: an extra 3 at a sample rate of 2 becomes 1.
        block.extra_capacity /= sample_rate;
    }
    shadow.aging_window = main.aging_window / sample_rate;
    return shadow;
}

ControllerConfig EngineSettings::controller(std::uint64_t maxsize, bool sized) const {
    // Sized, maxsize bounds the sum of sizes, not a count of entries, and the window multiplier
    // goes in unscaled. As sample_rate is a power of two, sample_rate - 1 has every lower bit set:
    // 8 gives 7.
    return {maxsize,
            static_cast<std::uint64_t>(blocks.size()),
            seed,
            sized ? decision_window_multiplier : decision_window_multiplier * maxsize,
            sample_rate - 1,
            shadow_baseline,
            quanta_per_move,
            largest_move,
            decision_margin,
            cumulative_scores,
            true,
            sized};
}

}  // namespace quorvane
