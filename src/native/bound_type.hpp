#pragma once

#include <Python.h>

namespace quorvane {

// A memoized `function` looked up on `instance` (`quorvane._native.Bound`):
// a new reference, or null with the exception set.
PyObject* bind(PyObject* function, PyObject* instance);

// Adds `Bound` to the module.
int add_bound_type(PyObject* module);

}  // namespace quorvane
