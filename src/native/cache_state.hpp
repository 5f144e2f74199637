// What a `quorvane._native.Cache` holds, and what every cache shares.
#pragma once

#include "native/python_compat.hpp"

#include "native/table/cache_engine.hpp"

namespace quorvane {

// A cache's engine and the Python objects it calls, made by __init__. The
// lock guards the engine, as cache_search.hpp's discipline keeps it; the
// callbacks change only in __init__ and when the cache is cleared for
// garbage collection.
struct CacheState {
    CacheEngine engine;
    PyObject* on_evict = nullptr;  // owned, or null
    PyObject* timer = nullptr;     // owned; null: the monotonic clock, read natively
    TableLock lock;                // guards the engine
    PyObject* getsizeof = nullptr;  // owned: a sized cache's, which sizes a value stored without one
    bool sizes_entries = false;     // getsizeof "auto": sizeof of key and value together
};

struct CacheObject {
    PyObject_HEAD
    CacheState* state;  // made by __init__; null before
};

// What every cache shares, made when the module is (see add_cache_type).
extern PyTypeObject* cache_type;
extern PyObject* missing_name;  // "__missing__", interned
// ValueTooLarge: the ValueError("value too large") of an entry larger than
// its cache, which a memoized result is returned without.
extern PyObject* too_large_error;

// The state of a cache, or null with TypeError before __init__ has run.
inline CacheState* state_of(PyObject* self) {
    CacheState* state = reinterpret_cast<CacheObject*>(self)->state;
    if (state == nullptr) {
        PyErr_SetString(PyExc_TypeError, "quorvane.Cache.__init__() must be called before the cache is used");
    }
    return state;
}

}  // namespace quorvane
