/*
 * Times computations in seconds, choosing the clock at construction: a PerfCounter compares the
 * current perf_counter entry with the object init_perf_counter saved, and read() then uses the
 * monotonic clock or calls the replacement. init_perf_counter must succeed before any PerfCounter
 * is constructed.
 */
#include "native/python_compat.hpp"

#include "native/perf_counter.hpp"

#include <time.h>

#include <cmath>

namespace quorvane {
namespace {

PyObject* time_module = nullptr;
PyObject* time_dict = nullptr;  // the module's namespace, borrowed from it
PyObject* perf_counter_name = nullptr;
PyObject* builtin_perf_counter = nullptr;

}  // namespace

PerfCounter::PerfCounter() {
    PyObject* current = PyDict_GetItemWithError(time_dict, perf_counter_name);  // borrowed
    // A constructor cannot return an error, so a failed lookup leaves its exception pending for
    // read() to turn into NaN.
    if (current == builtin_perf_counter || (current == nullptr && PyErr_Occurred())) {
        replaced_ = nullptr;
    } else {
        // Owned, since the namespace may drop its entry while this object lives.
        replaced_ = current != nullptr ? Py_NewRef(current) : PyObject_GetAttr(time_module, perf_counter_name);
    }
}

double PerfCounter::read() const {
    if (replaced_ == nullptr) {
        if (PyErr_Occurred()) {
            return std::nan("");  // the lookup failed
        }
        timespec clock{};
        clock_gettime(CLOCK_MONOTONIC, &clock);  // what time.perf_counter reads on Linux
        // 5 s and 250,000,000 ns give 5.25.
        return static_cast<double>(clock.tv_sec) + static_cast<double>(clock.tv_nsec) * 1e-9;
    }
    PyObject* now = PyObject_CallNoArgs(replaced_);
    const double seconds = now != nullptr ? PyFloat_AsDouble(now) : -1.0;
    Py_XDECREF(now);
    // A replacement may really return -1.0; only a pending exception makes it a failure.
    return seconds == -1.0 && PyErr_Occurred() ? std::nan("") : seconds;
}

int init_perf_counter() {
    if (time_module == nullptr) {
        time_module = PyImport_ImportModule("time");
        time_dict = time_module != nullptr ? PyModule_GetDict(time_module) : nullptr;
        perf_counter_name = time_dict != nullptr ? PyUnicode_InternFromString("perf_counter") : nullptr;
        builtin_perf_counter = perf_counter_name != nullptr ? PyObject_GetAttr(time_module, perf_counter_name) : nullptr;
    }
    return builtin_perf_counter == nullptr ? -1 : 0;
}

}  // namespace quorvane
