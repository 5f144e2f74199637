#pragma once

#include <Python.h>

namespace quorvane {

// time.perf_counter as the Python side reads it: the clock is read natively
// while time.perf_counter is still the module's own, and through whatever
// replaced it otherwise (a test's clock, say). A memoized function's
// computations are timed by it.
class PerfCounter {
public:
    // Looked up in the module's namespace, where a replacement goes: a dict
    // lookup, cheaper than getting the attribute (which still raises when
    // it is gone).
    PerfCounter();
    ~PerfCounter() { Py_XDECREF(replaced_); }
    PerfCounter(const PerfCounter&) = delete;
    PerfCounter& operator=(const PerfCounter&) = delete;

    // The seconds, or NaN with the exception set.
    double read() const;

private:
    PyObject* replaced_;  // the replacement, or null for the clock itself
};

// Finds the time module's perf_counter, once; -1 with an exception set.
int init_perf_counter();

}  // namespace quorvane
