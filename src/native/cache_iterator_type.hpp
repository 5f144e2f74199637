#pragma once

#include <Python.h>

#include <cstdint>

namespace quorvane {

// An iterator over `list`, the keys, values or items `cache` held when its
// changes were `changes` (see CacheEngine::changes); a new reference, or
// null with the exception set.
PyObject* new_cache_iterator(PyObject* cache, PyObject* list, std::uint64_t changes);

// Adds `CacheIterator` to the module.
int add_cache_iterator_type(PyObject* module);

}  // namespace quorvane
