#pragma once

#include <Python.h>

namespace quorvane {

// The computations in flight of one memoized function and its counts
// (`quorvane._native.Flights`), and the computation of one key (`Call`).
// One protocol serves the native miss of a plain function, the Python
// misses of the other sync functions, the async ones and the shared tier.

enum class Claim {
    found,    // another caller stored the key since the lookup: `out` is its value
    wait,     // another caller computes it: `out` is its Call
    compute,  // this caller computes it: `out` is the Call filed for it
    error,    // an exception is set
};

// Whether `object` is a Flights.
bool is_flights(PyObject* object);
// Under the flights' lock: the key's value stored in `cache` meanwhile, or
// the Call of a computation of it in flight on the caller's `loop` (None:
// a thread, which waits on its event), or a new Call filed for the caller,
// counted as computed. `out` is a new reference.
Claim claim_flight(PyObject* flights, PyObject* cache, PyObject* key, PyObject* loop, PyObject*& out);
// Settles a computation this caller claimed: its outcome (`result`, or the
// pending exception when `result` is null) goes to the Call, `seconds` (NaN:
// none) to compute_time, the Call leaves the flights, and its waiters wake.
// A pending exception stays pending; failures of this bookkeeping give way
// to the outcome.
void settle_flight(PyObject* flights, PyObject* key, PyObject* call, PyObject* result, double seconds);
// Whether `key` was invalidated while it was computed (and forgets it); -1
// with an exception set on error.
int was_dropped(PyObject* flights, PyObject* key);
// The flights' ContextVar: whether this thread or task is inside a
// computation of the function already. Borrowed.
PyObject* computing_var(PyObject* flights);

// Whether `object` is a Call.
bool is_call(PyObject* object);
// A new Call on `loop` (None for a thread's computation).
PyObject* new_call(PyObject* loop);
// Whether a Call computes on `loop`.
bool call_awaits_on(PyObject* call, PyObject* loop);
// Makes the Call's event, once, for a caller that will wait on it (lock held).
int prepare_wait(PyObject* call, PyObject* event_type);
// Sets the outcome: `error` (when not null) or `result`.
void set_outcome(PyObject* call, PyObject* result, PyObject* error);
// The Call's event, a new reference, or null when nobody waits.
PyObject* event_of(PyObject* call);
// Waits for the Call's outcome: its result, or null with its exception raised.
PyObject* wait_for_call(PyObject* call);

int add_flights_type(PyObject* module);
int add_call_type(PyObject* module);

}  // namespace quorvane
