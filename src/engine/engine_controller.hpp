#pragma once

#include "core/controller.hpp"
#include "engine/exact_pipeline.hpp"

namespace quorvane {

// quorvane.Cache's self-tuning cache: the engine's pipeline, its own shadow.
using EngineController = BasicQuorvane<ExactPipeline, ExactPipeline>;

extern template class BasicQuorvane<ExactPipeline, ExactPipeline>;

}  // namespace quorvane
