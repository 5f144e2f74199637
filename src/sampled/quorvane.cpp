#include "quorvane.hpp"

#include "core/controller_impl.hpp"
#include "sampled/config/config_reader.hpp"

namespace quorvane {

// Only the native module's pipeline reads a configuration file: the
// constructor is defined for it alone, so the engine's instantiation has none.
template <>
Quorvane::BasicQuorvane(const std::string& path) : main_cache_(false, path), shadow_(path) {
    start(read_controller_config(path));
}

template class BasicQuorvane<PipelineCache, PipelineCacheProxy>;

}  // namespace quorvane
