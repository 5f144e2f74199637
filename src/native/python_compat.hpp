// What the native types use of CPython's C API that the oldest supported
// version (3.10) lacks, given here in terms of what each version has. Each
// shim keeps the meaning of the newer call, so the code that uses them reads
// the same on every version; a shim goes when its version is dropped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

namespace quorvane {

// The lock that guards one cache's table, policy and counters. It is never
// held while Python code can run, nor while the thread could let the GIL go.
// So with a GIL, the GIL already keeps every other thread out while it is
// held, and the lock is nothing, as CPython's own critical sections are
// nothing there; only a free-threaded build needs a mutex.
#if defined(Py_GIL_DISABLED)
class TableLock {
public:
    void lock() { PyMutex_Lock(&mutex_); }
    void unlock() { PyMutex_Unlock(&mutex_); }

private:
    PyMutex mutex_{};
};
#else
class TableLock {
public:
    void lock() {}
    void unlock() {}
};
#endif

// The lock of a memoized function's computations in flight. It is held
// while keys are hashed and compared, which may run Python code and let the
// GIL go, so a thread that waits for it lets the GIL go too: the holder may
// need the GIL to finish.
#if PY_VERSION_HEX >= 0x030D0000
class FlightLock {
public:
    bool made() const { return true; }
    void lock() { PyMutex_Lock(&mutex_); }  // detaches the thread while it waits
    void unlock() { PyMutex_Unlock(&mutex_); }

private:
    PyMutex mutex_{};
};
#else
class FlightLock {
public:
    FlightLock() : lock_(PyThread_allocate_lock()) {}
    ~FlightLock() {
        if (lock_ != nullptr) {
            PyThread_free_lock(lock_);
        }
    }
    FlightLock(const FlightLock&) = delete;
    FlightLock& operator=(const FlightLock&) = delete;

    // False when the lock could not be made (out of memory).
    bool made() const { return lock_ != nullptr; }
    void lock() {
        if (PyThread_acquire_lock(lock_, NOWAIT_LOCK) == 0) {
            Py_BEGIN_ALLOW_THREADS
            PyThread_acquire_lock(lock_, WAIT_LOCK);
            Py_END_ALLOW_THREADS
        }
    }
    void unlock() { PyThread_release_lock(lock_); }

private:
    PyThread_type_lock lock_;
};
#endif

}  // namespace quorvane

#if PY_VERSION_HEX < 0x030C0000
// The exception being raised, normalized, with its traceback; null if none.
static inline PyObject* PyErr_GetRaisedException() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_DECREF(type);
    return value;
}

// Raises `exception` again (stealing the reference); null clears the error.
static inline void PyErr_SetRaisedException(PyObject* exception) {
    if (exception == nullptr) {
        PyErr_Restore(nullptr, nullptr, nullptr);
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                  PyException_GetTraceback(exception));
}

#define Py_T_PYSSIZET T_PYSSIZET
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY
#endif

#if PY_VERSION_HEX < 0x030D0000
// Looks `name` up on `object`: 1 and a new reference in *result when found,
// 0 and null when missing, -1 with an exception set on any other error.
static inline int PyObject_GetOptionalAttr(PyObject* object, PyObject* name, PyObject** result) {
    *result = PyObject_GetAttr(object, name);
    if (*result != nullptr) {
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}
#endif

#if PY_VERSION_HEX < 0x030E0000
// An attribute of a module, importing it: a new reference, or null with an
// exception set (3.14's own, as earlier versions lack it).
static inline PyObject* PyImport_ImportModuleAttrString(const char* module_name, const char* attribute) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject* found = PyObject_GetAttrString(module, attribute);
    Py_DECREF(module);
    return found;
}
#endif
