#pragma once

#include <cstdint>
#include <string>

#include "config/pipeline_config.hpp"

namespace quorvane {

// What the controller keeps of the configuration.
struct ControllerConfig {
    std::uint64_t capacity = 0;
    std::uint64_t num_of_blocks = 0;
    std::uint64_t seed = 0;             // all 64 bits seed the sampling hash
    std::uint64_t decision_window = 0;  // decision_window_multiplier * capacity, modulo 2^64
    std::uint64_t sample_mask = 0;      // sample_rate - 1
};

// Both readings parse the file at `path` afresh and check what they read, in
// a fixed order. A failed check writes one line to the standard error stream
// and ends the process with status 1. A file that is not well-formed JSON,
// or whose top-level value is neither an object nor null, throws the JSON
// library's error from the pipeline reading instead.

// The pipeline reading: the values a (shadow, when `sampled`) pipeline is
// built from.
PipelineConfig read_pipeline_config(const std::string& path, bool sampled);

// The controller reading: block count, quanta sum, seed and windows.
ControllerConfig read_controller_config(const std::string& path);

}  // namespace quorvane
