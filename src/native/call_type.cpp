// `quorvane._native.Call`: one computation of a memoized function in
// flight. Callers of a plain function that want the same key wait on
// `done`, an event the first of them makes under the flights' lock; the
// computing caller sets it, when one was made, once it has an outcome in
// `result` or `error`. A computation nobody waits for makes no event. An
// `async def` function's computation is `task`, on the event loop `loop`,
// which its callers await instead. Who computes it (its thread, or on a
// loop its asyncio task) is never one of its waiters: a task is known as
// the one in the middle of the computation's step on that thread (the
// native computation marks its steps), or as `owner` (the Python one sets
// it).
#include "native/python_compat.hpp"

#include <cstddef>

#include "native/flight_type.hpp"
#include "native/module_types.hpp"

namespace quorvane {
namespace {

struct CallObject {
    PyObject_HEAD
    PyObject* done;    // a threading.Event, or None
    PyObject* result;  // None until the computation returns
    PyObject* error;   // the exception it raised, or None
    PyObject* loop;    // the event loop of an async computation, or None
    PyObject* task;    // its asyncio.Task, or None
    unsigned long thread;  // the thread that computes it
    PyObject* owner;       // on a loop, the asyncio task that computes it when the Python side said so; else None
    bool stepping;         // on a loop, its computation is running a step now
};

PyTypeObject* call_type = nullptr;  // the module's, once it is made
PyObject* current_task = nullptr;   // asyncio.current_task

int call_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* call = reinterpret_cast<CallObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(call->done);
    Py_VISIT(call->result);
    Py_VISIT(call->error);
    Py_VISIT(call->loop);
    Py_VISIT(call->task);
    Py_VISIT(call->owner);
    return 0;
}

int call_clear(PyObject* self) {
    auto* call = reinterpret_cast<CallObject*>(self);
    Py_CLEAR(call->done);
    Py_CLEAR(call->result);
    Py_CLEAR(call->error);
    Py_CLEAR(call->loop);
    Py_CLEAR(call->task);
    Py_CLEAR(call->owner);
    return 0;
}

void call_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    call_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* call_wait(PyObject* self, PyObject*) { return wait_for_call(self); }

PyMethodDef call_methods[] = {
    {"wait", call_wait, METH_NOARGS, "wait(): the result, once computed, or its exception raised."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef call_members[] = {
    {"done", Py_T_OBJECT_EX, offsetof(CallObject, done), 0, nullptr},
    {"result", Py_T_OBJECT_EX, offsetof(CallObject, result), 0, nullptr},
    {"error", Py_T_OBJECT_EX, offsetof(CallObject, error), 0, nullptr},
    {"loop", Py_T_OBJECT_EX, offsetof(CallObject, loop), Py_READONLY, nullptr},
    {"task", Py_T_OBJECT_EX, offsetof(CallObject, task), 0, nullptr},
    {"owner", Py_T_OBJECT_EX, offsetof(CallObject, owner), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot call_slots[] = {
    {Py_tp_doc, const_cast<char*>("One computation of a memoized function in flight.")},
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
    // Only a claim makes one.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    call_slots,
};

CallObject* as_call(PyObject* call) { return reinterpret_cast<CallObject*>(call); }

}  // namespace

bool is_call(PyObject* object) { return Py_TYPE(object) == call_type; }

PyObject* new_call(PyObject* loop) {
    auto* call = reinterpret_cast<CallObject*>(call_type->tp_alloc(call_type, 0));
    if (call != nullptr) {
        call->done = Py_NewRef(Py_None);
        call->result = Py_NewRef(Py_None);
        call->error = Py_NewRef(Py_None);
        call->loop = Py_NewRef(loop);
        call->task = Py_NewRef(Py_None);
        call->owner = Py_NewRef(Py_None);
    }
    return reinterpret_cast<PyObject*>(call);
}

void reset_call(PyObject* call) {
    CallObject* reused = as_call(call);
    Py_SETREF(reused->done, Py_NewRef(Py_None));
    Py_SETREF(reused->result, Py_NewRef(Py_None));
    Py_SETREF(reused->error, Py_NewRef(Py_None));
    Py_SETREF(reused->loop, Py_NewRef(Py_None));
    Py_SETREF(reused->task, Py_NewRef(Py_None));
    Py_XSETREF(reused->owner, Py_NewRef(Py_None));  // Python may have deleted it
    reused->stepping = false;
}

void set_call_loop(PyObject* call, PyObject* loop) { Py_SETREF(as_call(call)->loop, Py_NewRef(loop)); }

bool call_awaits_on(PyObject* call, PyObject* loop) { return as_call(call)->loop == loop; }

void set_call_thread(PyObject* call, unsigned long thread) { as_call(call)->thread = thread; }

void set_call_stepping(PyObject* call, bool stepping) { as_call(call)->stepping = stepping; }

int call_run_by(PyObject* call, unsigned long thread, PyObject* loop) {
    const CallObject* running = as_call(call);
    if (running->thread == thread && (running->loop == Py_None || running->stepping)) {
        return 1;
    }
    if (running->loop == Py_None || running->owner == Py_None) {
        return 0;
    }
    PyObject* task = PyObject_CallOneArg(current_task, loop);
    if (task == nullptr) {
        return -1;
    }
    const int run_by = task == running->owner;
    Py_DECREF(task);
    return run_by;
}

PyObject* task_of(PyObject* call) { return as_call(call)->task; }

// Called with the flights' lock held, by a caller that will wait.
int prepare_wait(PyObject* call, PyObject* event_type) {
    CallObject* waited = as_call(call);
    if (waited->done != Py_None) {
        return 0;
    }
    PyObject* event = PyObject_CallNoArgs(event_type);
    if (event == nullptr) {
        return -1;
    }
    Py_SETREF(waited->done, event);
    return 0;
}

void set_outcome(PyObject* call, PyObject* result, PyObject* error) {
    CallObject* settled = as_call(call);
    if (error != nullptr) {
        Py_SETREF(settled->error, Py_NewRef(error));
    } else {
        Py_SETREF(settled->result, Py_NewRef(result));
    }
}

PyObject* event_of(PyObject* call) {
    PyObject* event = as_call(call)->done;
    return event == Py_None ? nullptr : Py_NewRef(event);
}

PyObject* wait_for_call(PyObject* call) {
    CallObject* waited = as_call(call);
    if (waited->done == nullptr || waited->done == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "wait() on a computation nobody made an event for");
        return nullptr;
    }
    PyObject* done = Py_NewRef(waited->done);
    PyObject* result = PyObject_CallMethod(done, "wait", nullptr);
    Py_DECREF(done);
    if (result == nullptr) {
        return nullptr;
    }
    Py_DECREF(result);
    if (waited->error != nullptr && waited->error != Py_None) {
        PyErr_SetRaisedException(Py_NewRef(waited->error));
        return nullptr;
    }
    return Py_NewRef(waited->result != nullptr ? waited->result : Py_None);
}

int add_call_type(PyObject* module) {
    if (current_task == nullptr) {
        current_task = PyImport_ImportModuleAttrString("asyncio", "current_task");
        if (current_task == nullptr) {
            return -1;
        }
    }
    return add_type(module, call_spec, "Call", call_type);
}

}  // namespace quorvane
