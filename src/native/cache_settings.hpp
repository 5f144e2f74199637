#pragma once

#include <Python.h>

#include "engine/engine_settings.hpp"

namespace quorvane {

// The engine's settings from the package's, by name: every name of
// EngineSettings once, and no other. False, with the exception set, when
// one is missing, unknown or of the wrong type.
bool read_settings(PyObject* dict, EngineSettings& settings);

}  // namespace quorvane
