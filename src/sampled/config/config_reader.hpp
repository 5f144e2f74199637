#pragma once

#include <cstdint>
#include <string>

#include "core/controller_config.hpp"
#include "core/pipeline_config.hpp"

namespace quorvane {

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
