#pragma once

#include <Python.h>

namespace quorvane {

// A lookup in a quorvane cache that is a request, as cache.get: the stored
// value as a new reference, or null; `error` tells a raised exception from a
// missing key.
PyObject* cache_lookup(PyObject* cache, PyObject* key, bool& error);

// Adds the memoizing wrapper's type, `Memo`, to the module.
int add_memo_type(PyObject* module);

}  // namespace quorvane
