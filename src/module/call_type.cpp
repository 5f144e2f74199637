// `quorvane._native.Call`: one computation of a memoized function in
// flight. Callers that want the same key wait on `done`, an event the first
// of them makes under the misses' lock; the computing caller sets it, when
// one was made, once it has an outcome in `result` or `error`. A
// computation nobody waits for makes no event. Native, so that a miss made
// in native code records its computation without running Python code.
#include "module/python_compat.hpp"

#include <cstddef>

#include "module/cache_type.hpp"

namespace quorvane {
namespace {

struct CallObject {
    PyObject_HEAD
    PyObject* done;    // a threading.Event, or None
    PyObject* result;  // None until the computation returns
    PyObject* error;   // the exception it raised, or None
};

PyObject* call_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "Call() takes no arguments");
        return nullptr;
    }
    auto* call = reinterpret_cast<CallObject*>(type->tp_alloc(type, 0));
    if (call != nullptr) {
        call->done = Py_NewRef(Py_None);
        call->result = Py_NewRef(Py_None);
        call->error = Py_NewRef(Py_None);
    }
    return reinterpret_cast<PyObject*>(call);
}

int call_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* call = reinterpret_cast<CallObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(call->done);
    Py_VISIT(call->result);
    Py_VISIT(call->error);
    return 0;
}

int call_clear(PyObject* self) {
    auto* call = reinterpret_cast<CallObject*>(self);
    Py_CLEAR(call->done);
    Py_CLEAR(call->result);
    Py_CLEAR(call->error);
    return 0;
}

void call_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    call_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// wait(): blocks until the computation has an outcome; returns its result
// or raises its exception.
PyObject* call_wait(PyObject* self, PyObject*) {
    auto* call = reinterpret_cast<CallObject*>(self);
    if (call->done == nullptr || call->done == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "wait() on a computation nobody made an event for");
        return nullptr;
    }
    PyObject* done = Py_NewRef(call->done);
    PyObject* waited = PyObject_CallMethod(done, "wait", nullptr);
    Py_DECREF(done);
    if (waited == nullptr) {
        return nullptr;
    }
    Py_DECREF(waited);
    if (call->error != nullptr && call->error != Py_None) {
        PyErr_SetRaisedException(Py_NewRef(call->error));
        return nullptr;
    }
    return Py_NewRef(call->result != nullptr ? call->result : Py_None);
}

PyMethodDef call_methods[] = {
    {"wait", call_wait, METH_NOARGS, "wait(): the result, once computed, or its exception raised."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef call_members[] = {
    {"done", Py_T_OBJECT_EX, offsetof(CallObject, done), 0, nullptr},
    {"result", Py_T_OBJECT_EX, offsetof(CallObject, result), 0, nullptr},
    {"error", Py_T_OBJECT_EX, offsetof(CallObject, error), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot call_slots[] = {
    {Py_tp_doc, const_cast<char*>("One computation of a memoized function in flight.")},
    {Py_tp_new, reinterpret_cast<void*>(call_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(call_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(call_clear)},
    {Py_tp_methods, call_methods},
    {Py_tp_members, call_members},
    {0, nullptr},
};

PyType_Spec call_spec = {
    "quorvane._native.Call",
    sizeof(CallObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    call_slots,
};

}  // namespace

int add_call_type(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &call_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    const int status = PyModule_AddObjectRef(module, "Call", type);
    Py_DECREF(type);
    return status;
}

}  // namespace quorvane
