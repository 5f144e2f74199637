#pragma once

#include <Python.h>

#include <cstddef>

#include "native/cache_type.hpp"

namespace quorvane {

// What a memoized `async def` function needs of its Memo for a native miss.
struct AsyncFunction {
    PyObject* function;  // the memoized function (borrowed, as all of these)
    PyObject* flights;   // its Flights
    PyObject* cache;     // its quorvane.Cache
    PyObject* wait;      // wait(key, args, kwargs, call): the coroutine that waits for another caller's computation
    double cost;         // NaN: the seconds the computation took
};

// A new `quorvane._native.Computation`: the miss of `key` of a memoized
// `async def` function, awaited as a coroutine's await is. It claims the key
// in the function's single flight when it is first awaited (never before:
// one made and dropped claims nothing), then awaits the function's own
// coroutine and stores and settles its outcome natively, as the sync miss
// of a plain function does; a caller that must wait for another caller's
// computation awaits `wait` instead. `settled_before` is the flights'
// settled count when the key was looked up (see claim_flight), `absence`
// what the lookup learned (see Absence). Null with an exception set on
// failure.
PyObject* new_computation(const AsyncFunction& async_function, PyObject* key, PyObject* const* args,
                          std::size_t nargsf, PyObject* kwnames, unsigned long long settled_before,
                          const Absence& absence);

// The type, and `Abandoned`: the outcome waiters get of a computation whose
// caller was cancelled, so that they claim the key again.
int add_computation_type(PyObject* module);

}  // namespace quorvane
