#pragma once

#include <Python.h>

namespace quorvane {

// A lookup in a quorvane cache that is a request, as cache.get: the stored
// value as a new reference, or null; `error` tells a raised exception from a
// missing key.
PyObject* cache_lookup(PyObject* cache, PyObject* key, bool& error);
// The stored value of `key` without a request, as cache._peek; the cache
// must be a quorvane.Cache the lookup's cache_lookup accepted.
PyObject* cache_peek_value(PyObject* cache, PyObject* key, bool& error);
// Whether `object` is a quorvane.Cache (of the package's own type or a subclass).
bool is_cache(PyObject* object);
// Stores `value` under `key` with cost `cost` and weight 1, as cache._set;
// -1 with an exception set on failure.
int cache_store(PyObject* cache, PyObject* key, PyObject* value, double cost);

// Adds `Cache` to the module.
int add_cache_type(PyObject* module);
// Adds the memoizing wrapper's type, `Memo`, to the module.
int add_memo_type(PyObject* module);

}  // namespace quorvane
