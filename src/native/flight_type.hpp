#pragma once

#include <Python.h>

#include "native/cache_type.hpp"

namespace quorvane {

// The computations in flight of one memoized function and its counts
// (`quorvane._native.Flights`), and the computation of one key (`Call`).
// One protocol serves the native miss of a plain function, the Python
// misses of the other sync functions, the async ones and the shared tier.

enum class Claim {
    found,    // another caller stored the key since the lookup: `out` is its value
    wait,     // another caller computes it: `out` is its Call
    compute,  // this caller computes it: `out` is the Call filed for it
    // This caller's thread (or on a loop, its task) computes it already,
    // further down its stack: it computes again, directly, as lru_cache
    // does, and stores nothing (the enclosing computation stores its own).
    // Waiting would be for itself, for ever. `out` is null.
    reenter,
    error,    // an exception is set
};

// Whether `object` is a Flights.
bool is_flights(PyObject* object);
// The ContextVar that marks a computation of the function in progress in an
// async context (borrowed).
PyObject* computing_var(PyObject* flights);
// How many computations of the function have settled so far.
unsigned long long settled_count(PyObject* flights);
// Under the flights' lock: the key's value stored in `cache` meanwhile, or
// the Call of a computation of it in flight on the caller's `loop` (None:
// a thread, which waits on its event), or a new Call filed for the caller,
// counted as computed; reenter (counted as computed too) where the one in
// flight is the caller's own. `out` is a new reference. A caller that looked the
// key up when settled_count was `settled_before` and found none settled
// since skips looking again: no computation of the function stored anything
// meanwhile (null: it looks).
Claim claim_flight(PyObject* flights, PyObject* cache, PyObject* key, PyObject* loop, PyObject*& out,
                   const unsigned long long* settled_before = nullptr);
// Settles a computation this caller claimed: its outcome (`result`, or the
// pending exception when `result` is null) goes to the Call, `seconds` (NaN:
// none) to compute_time, the Call leaves the flights, and its waiters wake.
// A pending exception stays pending; failures of this bookkeeping give way
// to the outcome.
void settle_flight(PyObject* flights, PyObject* key, PyObject* call, PyObject* result, double seconds);
// Whether `key` was invalidated while it was computed (and forgets it); -1
// with an exception set on error.
int was_dropped(PyObject* flights, PyObject* key);
// Stores a computed result in `cache` with its cost, unless it was
// invalidated while computed; `absence` is what the key's lookup learned
// (see Absence), or null. -1 with an exception set on error.
int store_result(PyObject* flights, PyObject* cache, PyObject* key, PyObject* result, double cost,
                 const Absence* absence = nullptr);

// Whether `object` is a Call.
bool is_call(PyObject* object);
// A new Call on `loop` (None for a thread's computation).
PyObject* new_call(PyObject* loop);
// Makes a settled Call nobody else holds new again: its outcome and event
// go (their releases may run Python code).
void reset_call(PyObject* call);
// Puts a new or reset Call on `loop`.
void set_call_loop(PyObject* call, PyObject* loop);
// Keeps `call` (a reference the caller gives up) as the flights' spare when
// nobody else holds it and there is none; otherwise releases it.
void give_back_call(PyObject* flights, PyObject* call);
// Whether a Call computes on `loop`.
bool call_awaits_on(PyObject* call, PyObject* loop);
// Files the thread that computes a Call.
void set_call_thread(PyObject* call, unsigned long thread);
// Marks a step of a Call's computation on its loop, running (true) or done.
void set_call_stepping(PyObject* call, bool stepping);
// Whether the caller, on `thread` and `loop` (None: off any loop), computes
// the Call: 1 or 0, or -1 with an exception set.
int call_run_by(PyObject* call, unsigned long thread, PyObject* loop);
// The future an async computation's waiters await, or None (borrowed).
PyObject* task_of(PyObject* call);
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
