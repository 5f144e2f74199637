#include "native/cache_search.hpp"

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
