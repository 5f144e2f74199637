/*
 * Compiles the controller instantiation that the header declares extern.
 */
#include "engine_controller.hpp"

#include "core/controller_impl.hpp"

namespace quorvane {

template class BasicQuorvane<ExactPipeline, ExactPipeline>;

}  // namespace quorvane
