#pragma once

#include <string>

#include "core/controller.hpp"
#include "sampled/cache/pipeline_cache.hpp"
#include "sampled/cache/pipeline_cache_proxy.hpp"

namespace quorvane {

// The native module's self-tuning cache: its pipeline, and the switchable
// copy of it the shadows are.
using Quorvane = BasicQuorvane<PipelineCache, PipelineCacheProxy>;

template <>
Quorvane::BasicQuorvane(const std::string& path);

extern template class BasicQuorvane<PipelineCache, PipelineCacheProxy>;

}  // namespace quorvane
