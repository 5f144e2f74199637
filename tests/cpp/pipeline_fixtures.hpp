/*
 * Builds small pipeline configurations for the tests and gives short names to the block kinds.
 * Everything not passed in is fixed, including the engine seed, so pipelines built from equal
 * arguments start alike.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "sampled/cache/pipeline_cache.hpp"

namespace quorvane::testing {

// A pipeline of `capacity` entries in `num_of_quanta` quanta, with the given
// blocks and quanta, a 200 x 7 sketch and victim runs of 4.
inline PipelineConfig config_of(std::initializer_list<std::pair<BlockKind, std::uint64_t>> blocks,
                                std::uint64_t capacity = 8, std::uint64_t num_of_quanta = 4,
                                std::uint64_t aging_window = 1000) {
    PipelineConfig config;
    config.capacity = capacity;
    config.num_of_quanta = num_of_quanta;
    // Integer division drops a remainder: 7 entries in 2 quanta give quanta of 3, and the caller
    // must assign the last entry through a block's extra_capacity. num_of_quanta must not be 0.
    config.quantum_size = capacity / num_of_quanta;
    config.aging_window = aging_window;
    config.engine_seed = 7;
    config.sample_size = 4;
    config.sketch_error = 0.01;
    config.sketch_probability = 0.99;
    // The sum of the quanta is not checked against num_of_quanta here.
    for (const auto& [kind, quanta] : blocks) {
        config.blocks.push_back({kind, quanta});
    }
    return config;
}

inline constexpr BlockKind kFifo = BlockKind::fifo;
inline constexpr BlockKind kAlru = BlockKind::alru;
inline constexpr BlockKind kLfu = BlockKind::cost_aware_lfu;
inline constexpr BlockKind kGd = BlockKind::cost_aware_gd;

}  // namespace quorvane::testing

// As a macro, it reports a failure at the line of the test that uses it.
#define EXPECT_INDEX_CONSISTENT(cache) EXPECT_EQ((cache).check_index(), "")
