#include "native/cache_search.hpp"

#include <cmath>
#include <new>

namespace quorvane {

void report_unraisable(PyObject* callback) {
#if PY_VERSION_HEX >= 0x030D0000
    PyErr_FormatUnraisable("Exception ignored in on_evict callback %R", callback);
#else
    // The hook gets the message and the callback as two fields, not one.
    _PyErr_WriteUnraisableMsg("in on_evict callback", callback);
#endif
}

int stored_equals(Held& held, PyObject* stored, PyObject* key, Py_hash_t hash, bool& changed) {
    if (compares_natively(stored, key)) {
        return PyObject_RichCompareBool(stored, key, Py_EQ);
    }
    const CacheEngine& engine = held.state().engine;
    const std::uint32_t chain_version = engine.chains().chain_version(hash);
    Py_INCREF(stored);
    held.release();
    const int equal = PyObject_RichCompareBool(stored, key, Py_EQ);
    // When the chain is as it was, the slot still holds the key (slots
    // never move), so the release below is not the last one and runs no
    // Python code; otherwise it happens outside the lock.
    held.take();
    changed = engine.chains().chain_version(hash) != chain_version;
    if (changed) {
        held.release();
        Py_DECREF(stored);
        held.take();
    } else {
        Py_DECREF(stored);
    }
    return equal;
}

bool read_timer(PyObject* timer, double& now) {
    PyObject* result = PyObject_CallNoArgs(timer);
    if (result == nullptr) {
        return false;
    }
    now = PyFloat_AsDouble(result);
    // A deadline is the time plus a ttl: a time that is not a finite number
    // would leave entries that never expire, or always have.
    bool read = !(now == -1.0 && PyErr_Occurred());
    if (!read && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Format(PyExc_TypeError, "timer must return a number of seconds, not %.200s", Py_TYPE(result)->tp_name);
    } else if (read && !std::isfinite(now)) {
        PyErr_Format(PyExc_ValueError, "timer must return a finite number of seconds, not %R", result);
        read = false;
    }
    Py_DECREF(result);
    return read;
}

void set_native_error(std::exception_ptr native) {
    try {
        std::rethrow_exception(native);
    } catch (const std::bad_alloc&) {
        // Every allocation an operation needs is made before it changes the
        // table or the policy, so the entries stay as they were.
        PyErr_SetString(PyExc_MemoryError, "quorvane.Cache could not get the memory it needs; its entries are as before");
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
}

}  // namespace quorvane
