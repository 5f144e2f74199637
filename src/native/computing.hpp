#pragma once

#include <Python.h>

namespace quorvane {

struct ComputationsInProgress;

// The memoized functions this thread is computing now, by their Flights, as
// a multiset: an entry per computation in progress. A computation is nested
// when its function is among them already; its seconds are then part of the
// enclosing one's. Per thread, not per context as the Python side's
// ContextVar: a plain function runs in its caller's thread from start to
// end, and an `async def` one's native computation is noted while its task
// runs a step of it, so a computation awaited within it (in the same task)
// finds it; one in a task of its own counts its own seconds, as one in a
// thread of its own does. This costs a fraction of setting a ContextVar.
// Beyond kMost at once a computation is not noted, and one nested in it
// counts its seconds as well.
class Computing {
public:
    static constexpr int kMost = 64;

    // Notes a computation of the function of `flights` in progress.
    explicit Computing(PyObject* flights);
    // Takes out one entry of its function: the last, unless computations of
    // several threads of control (greenlets) interleave on this thread.
    ~Computing();
    Computing(const Computing&) = delete;
    Computing& operator=(const Computing&) = delete;

    // Whether a computation of the same function was in progress already.
    bool nested() const { return nested_; }
    // Whether a computation of the function of `flights` is in progress.
    static bool in_progress(PyObject* flights);

private:
    PyObject* flights_;
    ComputationsInProgress* thread_;  // this thread's, where it is noted
    bool nested_;
    bool noted_;
};

}  // namespace quorvane
