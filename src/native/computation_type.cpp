// `quorvane._native.Computation`: the miss of a memoized `async def`
// function, awaited natively. The Python side wraps it in a coroutine of its
// own (`await computation`), so that what a call gives is a real coroutine.
//
// A Computation is an iterator that delegates to what it awaits, as `await`
// does: each step sends to (or throws into) the function's coroutine, and a
// value it yields goes up to the event loop unchanged. When the function
// returns or raises, the outcome is stored (unless invalidated meanwhile)
// and settled in the single flight, and the waiters' future, when one was
// made, gets it too. A cancelled computation leaves its waiters Abandoned,
// and one of them computes the key again.
#include "native/python_compat.hpp"

#include "native/computation_type.hpp"

#include <cmath>
#include <cstddef>
#include <optional>

#include "native/call_arguments.hpp"
#include "native/computing.hpp"
#include "native/flight_type.hpp"
#include "native/perf_counter.hpp"

namespace quorvane {
namespace {

enum class Stage {
    fresh,      // not awaited yet: nothing claimed
    computing,  // awaiting the function's coroutine, the key claimed
    // awaiting the function's coroutine unclaimed: this task computes the
    // key already (Claim::reenter), so nothing is stored or settled
    direct,
    waiting,    // awaiting `wait` for another caller's computation
    done,
};

struct ComputationObject {
    PyObject_HEAD
    Stage stage;
    PyObject* function;
    PyObject* flights;
    PyObject* cache;
    PyObject* wait;
    double cost;  // NaN: the seconds taken
    PyObject* key;
    PyObject* arguments;  // the positional values, then the keyword ones
    Py_ssize_t positional;
    PyObject* kwnames;  // or null
    unsigned long long settled_before;
    Absence absence;  // what the key's lookup learned
    // While computing: the claimed Call, when it started, and whether a
    // computation of the same function encloses it in its task (see
    // Computing), whose seconds its own are part of.
    PyObject* call;
    double started;
    bool nested;
    PyObject* awaited;  // the iterator of what it awaits, while computing or waiting
    PyObject* result;   // the outcome, once it returned
};

PyTypeObject* computation_type = nullptr;
PyObject* abandoned_type = nullptr;        // quorvane._native.Abandoned
PyObject* get_running_loop = nullptr;      // asyncio.get_running_loop
PyObject* cancelled_error_type = nullptr;  // asyncio.CancelledError
// Interned method names.
PyObject* throw_name = nullptr;
PyObject* done_name = nullptr;
PyObject* set_result_name = nullptr;
PyObject* set_exception_name = nullptr;

ComputationObject* as_computation(PyObject* self) { return reinterpret_cast<ComputationObject*>(self); }

// The function's arguments as a vectorcall takes them.
PyObject* const* arguments_of(const ComputationObject* computation) {
    return PyTuple_GET_SIZE(computation->arguments) > 0 ? &PyTuple_GET_ITEM(computation->arguments, 0) : nullptr;
}

// The iterator `await object` would drive, or null with the exception set.
PyObject* awaitable_iterator(PyObject* object) {
    if (PyCoro_CheckExact(object)) {
        return Py_NewRef(object);
    }
    PyAsyncMethods* methods = Py_TYPE(object)->tp_as_async;
    if (methods == nullptr || methods->am_await == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", Py_TYPE(object)->tp_name);
        return nullptr;
    }
    PyObject* iterator = methods->am_await(object);
    if (iterator != nullptr && !PyIter_Check(iterator)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator)->tp_name);
        Py_CLEAR(iterator);
    }
    return iterator;
}

// Calls the waiters' future's `name` (set_result or set_exception) with
// `outcome`, unless it is done; its own errors are dropped, as the Python
// side's would end in a callback nobody sees.
void tell_waiters(PyObject* call, PyObject* name, PyObject* outcome) {
    PyObject* future = task_of(call);
    if (future == Py_None) {
        return;
    }
    Py_INCREF(future);
    PyObject* done = PyObject_CallMethodNoArgs(future, done_name);
    const int is_done = done != nullptr ? PyObject_IsTrue(done) : -1;
    Py_XDECREF(done);
    if (is_done == 0) {
        PyObject* told = PyObject_CallMethodOneArg(future, name, outcome);  // a tuple is one argument
        Py_XDECREF(told);
    }
    PyErr_Clear();
    Py_DECREF(future);
}

// The function returned `result` (a reference this takes over): stored and
// settled; the result, or null with the exception set when storing failed.
PyObject* computed(ComputationObject* computation, PyObject* result) {
    const PerfCounter clock;
    double seconds = clock.read() - computation->started;  // NaN when the clock failed
    if (std::isnan(seconds) ||
        store_result(computation->flights, computation->cache, computation->key, result,
                     std::isnan(computation->cost) ? seconds : computation->cost, &computation->absence) < 0) {
        Py_CLEAR(result);
    }
    if (computation->nested) {
        seconds = std::nan("");  // a nested computation's seconds are part of the enclosing one's
    }
    PyObject* call = computation->call;
    computation->call = nullptr;
    settle_flight(computation->flights, computation->key, call, result, seconds);
    if (result != nullptr) {
        tell_waiters(call, set_result_name, result);
    } else {
        PyObject* error = PyErr_GetRaisedException();
        tell_waiters(call, set_exception_name, error);
        PyErr_SetRaisedException(error);
    }
    give_back_call(computation->flights, call);
    return result;
}

// The function raised (the exception is set): settled, its waiters told; a
// cancellation leaves them Abandoned, so that one of them computes again.
// The exception stays set.
void failed(ComputationObject* computation) {
    PyObject* error = PyErr_GetRaisedException();
    PyObject* outcome = PyErr_GivenExceptionMatches(error, cancelled_error_type) ||
                                PyErr_GivenExceptionMatches(error, PyExc_GeneratorExit)
                            ? PyObject_CallNoArgs(abandoned_type)
                            : Py_NewRef(error);
    if (outcome == nullptr) {
        outcome = PyErr_GetRaisedException();  // it could not be made: waiters get why
    }
    PyObject* call = computation->call;
    computation->call = nullptr;
    PyErr_SetRaisedException(Py_NewRef(outcome));
    settle_flight(computation->flights, computation->key, call, nullptr, std::nan(""));
    PyErr_Clear();
    tell_waiters(call, set_exception_name, outcome);
    Py_DECREF(outcome);
    give_back_call(computation->flights, call);
    PyErr_SetRaisedException(error);
}

// Raises what a throw() was given: an exception, or a class and its value.
void raise_thrown(PyObject* const* thrown, Py_ssize_t nthrown) {
    if (PyExceptionInstance_Check(thrown[0])) {
        PyErr_SetRaisedException(Py_NewRef(thrown[0]));
    } else if (PyExceptionClass_Check(thrown[0])) {
        PyErr_SetObject(thrown[0], nthrown > 1 ? thrown[1] : nullptr);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
}

// The first step: claims the key and starts what it awaits. PYGEN_RETURN
// with `*out` when another caller stored the key meanwhile.
PySendResult start(ComputationObject* computation, PyObject** out) {
    *out = nullptr;
    PyObject* loop = PyObject_CallNoArgs(get_running_loop);
    if (loop == nullptr) {
        return PYGEN_ERROR;
    }
    PyObject* claimed;
    const Claim claim = claim_flight(computation->flights, computation->cache, computation->key, loop, claimed,
                                     &computation->settled_before);
    Py_DECREF(loop);
    switch (claim) {
    case Claim::error:
        return PYGEN_ERROR;
    case Claim::found:
        *out = claimed;
        return PYGEN_RETURN;
    case Claim::wait: {
        PyObject* positional;
        PyObject* keywords;
        PyObject* waiting = nullptr;
        if (split_arguments(arguments_of(computation), computation->positional, computation->kwnames, positional,
                            keywords)) {
            waiting = PyObject_CallFunctionObjArgs(computation->wait, computation->key, positional, keywords, claimed,
                                                   nullptr);
            Py_DECREF(positional);
            Py_DECREF(keywords);
        }
        Py_DECREF(claimed);
        computation->awaited = waiting != nullptr ? awaitable_iterator(waiting) : nullptr;
        Py_XDECREF(waiting);
        if (computation->awaited == nullptr) {
            return PYGEN_ERROR;
        }
        computation->stage = Stage::waiting;
        return PYGEN_NEXT;
    }
    case Claim::reenter: {
        PyObject* coroutine = PyObject_Vectorcall(computation->function, arguments_of(computation),
                                                  static_cast<std::size_t>(computation->positional),
                                                  computation->kwnames);
        computation->awaited = coroutine != nullptr ? awaitable_iterator(coroutine) : nullptr;
        Py_XDECREF(coroutine);
        if (computation->awaited == nullptr) {
            return PYGEN_ERROR;
        }
        computation->stage = Stage::direct;
        return PYGEN_NEXT;
    }
    case Claim::compute:
        break;
    }
    computation->call = claimed;
    computation->stage = Stage::computing;
    const PerfCounter clock;
    const double started = clock.read();
    if (std::isnan(started)) {
        failed(computation);
        return PYGEN_ERROR;
    }
    computation->started = started;
    computation->nested = Computing::in_progress(computation->flights);
    PyObject* coroutine;
    {
        const Computing running(computation->flights);
        coroutine = PyObject_Vectorcall(computation->function, arguments_of(computation),
                                        static_cast<std::size_t>(computation->positional), computation->kwnames);
    }
    computation->awaited = coroutine != nullptr ? awaitable_iterator(coroutine) : nullptr;
    Py_XDECREF(coroutine);
    if (computation->awaited == nullptr) {
        failed(computation);
        return PYGEN_ERROR;
    }
    return PYGEN_NEXT;
}

// The outcome of one step of what it awaits, as PyIter_Send gives it, for
// a value sent (`thrown` null) or an exception thrown in.
PySendResult forward(ComputationObject* computation, PyObject* value, PyObject* const* thrown, Py_ssize_t nthrown,
                     PyObject** out) {
    PySendResult status;
    // A computation of the same function that this step awaits finds this
    // one, and a claim of its own key in this step finds it run by its task.
    std::optional<Computing> running;
    if (computation->stage == Stage::computing) {
        running.emplace(computation->flights);
        set_call_stepping(computation->call, true);
    }
    if (thrown == nullptr) {
        status = PyIter_Send(computation->awaited, value, out);
    } else {
        // An iterator without throw() gets the exception where it waits, as
        // `await` gives it.
        PyObject* method = nullptr;
        if (PyObject_GetOptionalAttr(computation->awaited, throw_name, &method) == 0) {
            raise_thrown(thrown, nthrown);
        }
        *out = method != nullptr ? PyObject_Vectorcall(method, thrown, static_cast<std::size_t>(nthrown), nullptr)
                                 : nullptr;
        Py_XDECREF(method);
        status = PYGEN_NEXT;
        if (*out == nullptr) {
            // It ended: StopIteration carries what it returned.
            status = PYGEN_ERROR;
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyObject* stop = PyErr_GetRaisedException();
                *out = PyObject_GetAttrString(stop, "value");
                Py_DECREF(stop);
                status = *out != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
            }
        }
    }
    running.reset();
    if (computation->stage == Stage::computing) {
        set_call_stepping(computation->call, false);
    }
    if (status == PYGEN_NEXT) {
        return status;
    }
    Py_CLEAR(computation->awaited);
    const Stage stage = computation->stage;
    computation->stage = Stage::done;
    if (stage == Stage::computing) {
        if (status == PYGEN_RETURN) {
            *out = computed(computation, *out);
            return *out != nullptr ? PYGEN_RETURN : PYGEN_ERROR;
        }
        failed(computation);
    }
    return status;
}

// One step: `value` sent, or `thrown` (its 1 to 3 arguments, as a
// coroutine's throw takes them) thrown in.
PySendResult advance(ComputationObject* computation, PyObject* value, PyObject* const* thrown, Py_ssize_t nthrown,
                     PyObject** out) {
    *out = nullptr;
    switch (computation->stage) {
    case Stage::done:
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    case Stage::fresh: {
        if (thrown != nullptr) {
            // Thrown in before it began: it ends with that exception, as a
            // coroutine does, having claimed nothing.
            computation->stage = Stage::done;
            raise_thrown(thrown, nthrown);
            return PYGEN_ERROR;
        }
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        const PySendResult started = start(computation, out);
        if (started != PYGEN_NEXT) {
            computation->stage = Stage::done;
            return started;
        }
        return forward(computation, Py_None, nullptr, 0, out);
    }
    case Stage::computing:
    case Stage::direct:
    case Stage::waiting:
        break;
    }
    return forward(computation, value, thrown, nthrown, out);
}

// A step, where the outcome, once there is one, goes to `result`: the
// await of a Computation gives None, and the coroutine around it reads
// `result`. So its end needs no StopIteration carrying the value: an
// iterator that ends without an exception ends with None, and making the
// exception would cost as much as the rest of the await.
PySendResult step(PyObject* self, PyObject* value, PyObject* const* thrown, Py_ssize_t nthrown, PyObject** out) {
    ComputationObject* computation = as_computation(self);
    const PySendResult status = advance(computation, value, thrown, nthrown, out);
    if (status == PYGEN_RETURN) {
        Py_XSETREF(computation->result, *out);
        *out = Py_NewRef(Py_None);
    }
    return status;
}

// What the send and throw methods give: what it yields, or its end as a
// generator's (StopIteration), or null with the exception set.
PyObject* returned(PySendResult status, PyObject* out) {
    if (status != PYGEN_RETURN) {
        return out;
    }
    Py_DECREF(out);
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
}

PySendResult computation_am_send(PyObject* self, PyObject* value, PyObject** out) {
    return step(self, value, nullptr, 0, out);
}

PyObject* computation_next(PyObject* self) {
    PyObject* out;
    const PySendResult status = step(self, Py_None, nullptr, 0, &out);
    if (status == PYGEN_RETURN) {
        Py_DECREF(out);
        return nullptr;  // the end, without an exception
    }
    return out;
}

PyObject* computation_send(PyObject* self, PyObject* value) {
    PyObject* out;
    const PySendResult status = step(self, value, nullptr, 0, &out);
    return returned(status, out);
}

PyObject* computation_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* out;
    const PySendResult status = step(self, nullptr, args, nargs, &out);
    return returned(status, out);
}

// Closes what it awaits; a computation closed before it ended leaves its
// waiters Abandoned.
PyObject* computation_close(PyObject* self, PyObject*) {
    ComputationObject* computation = as_computation(self);
    const Stage stage = computation->stage;
    computation->stage = Stage::done;
    if (stage == Stage::fresh || stage == Stage::done) {
        Py_RETURN_NONE;
    }
    PyObject* closed = PyObject_CallMethod(computation->awaited, "close", nullptr);
    Py_CLEAR(computation->awaited);
    if (stage == Stage::computing) {
        PyObject* error = closed == nullptr ? PyErr_GetRaisedException() : nullptr;
        PyErr_SetNone(PyExc_GeneratorExit);
        failed(computation);
        PyErr_Clear();
        PyErr_SetRaisedException(error);
    }
    if (closed == nullptr) {
        return nullptr;
    }
    Py_DECREF(closed);
    Py_RETURN_NONE;
}

// A computation dropped while it awaited is closed, as a coroutine is.
void computation_finalize(PyObject* self) {
    const Stage stage = as_computation(self)->stage;
    if (stage == Stage::fresh || stage == Stage::done) {
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* closed = computation_close(self, nullptr);
    if (closed == nullptr) {
        PyErr_WriteUnraisable(self);
    }
    Py_XDECREF(closed);
    PyErr_SetRaisedException(pending);
}

PyObject* computation_await(PyObject* self) { return Py_NewRef(self); }

int computation_traverse(PyObject* self, visitproc visit, void* arg) {
    ComputationObject* computation = as_computation(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(computation->function);
    Py_VISIT(computation->flights);
    Py_VISIT(computation->cache);
    Py_VISIT(computation->wait);
    Py_VISIT(computation->key);
    Py_VISIT(computation->arguments);
    Py_VISIT(computation->kwnames);
    Py_VISIT(computation->call);
    Py_VISIT(computation->awaited);
    Py_VISIT(computation->result);
    return 0;
}

int computation_clear(PyObject* self) {
    ComputationObject* computation = as_computation(self);
    Py_CLEAR(computation->function);
    Py_CLEAR(computation->flights);
    Py_CLEAR(computation->cache);
    Py_CLEAR(computation->wait);
    Py_CLEAR(computation->key);
    Py_CLEAR(computation->arguments);
    Py_CLEAR(computation->kwnames);
    Py_CLEAR(computation->call);
    Py_CLEAR(computation->awaited);
    Py_CLEAR(computation->result);
    return 0;
}

void computation_dealloc(PyObject* self) {
    const Stage stage = as_computation(self)->stage;
    if ((stage == Stage::computing || stage == Stage::waiting) && PyObject_CallFinalizerFromDealloc(self) < 0) {
        return;  // resurrected
    }
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    computation_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef computation_methods[] = {
    {"send", computation_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(computation_throw)), METH_FASTCALL, nullptr},
    {"close", computation_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef computation_members[] = {
    {"result", Py_T_OBJECT_EX, offsetof(ComputationObject, result), Py_READONLY, "The outcome, once it returned."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot computation_slots[] = {
    {Py_tp_doc, const_cast<char*>("The miss of a memoized async def function, awaited natively.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(computation_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(computation_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(computation_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(computation_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(computation_await)},
    {Py_tp_iternext, reinterpret_cast<void*>(computation_next)},
    {Py_am_await, reinterpret_cast<void*>(computation_await)},
    {Py_am_send, reinterpret_cast<void*>(computation_am_send)},
    {Py_tp_methods, computation_methods},
    {Py_tp_members, computation_members},
    {0, nullptr},
};

PyType_Spec computation_spec = {
    "quorvane._native.Computation",
    sizeof(ComputationObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    computation_slots,
};

}  // namespace

PyObject* new_computation(const AsyncFunction& async_function, PyObject* key, PyObject* const* args,
                          std::size_t nargsf, PyObject* kwnames, unsigned long long settled_before,
                          const Absence& absence) {
    const Py_ssize_t positional = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* arguments = PyTuple_New(positional + keywords);
    if (arguments == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < positional + keywords; ++i) {
        PyTuple_SET_ITEM(arguments, i, Py_NewRef(args[i]));
    }
    ComputationObject* computation = PyObject_GC_New(ComputationObject, computation_type);
    if (computation == nullptr) {
        Py_DECREF(arguments);
        return nullptr;
    }
    computation->stage = Stage::fresh;
    computation->function = Py_NewRef(async_function.function);
    computation->flights = Py_NewRef(async_function.flights);
    computation->cache = Py_NewRef(async_function.cache);
    computation->wait = Py_NewRef(async_function.wait);
    computation->cost = async_function.cost;
    computation->key = Py_NewRef(key);
    computation->arguments = arguments;
    computation->positional = positional;
    computation->kwnames = keywords > 0 ? Py_NewRef(kwnames) : nullptr;
    computation->settled_before = settled_before;
    computation->absence = absence;
    computation->call = nullptr;
    computation->started = std::nan("");
    computation->nested = false;
    computation->awaited = nullptr;
    computation->result = nullptr;
    PyObject_GC_Track(computation);
    return reinterpret_cast<PyObject*>(computation);
}

int add_computation_type(PyObject* module) {
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    if (asyncio == nullptr) {
        return -1;
    }
    throw_name = PyUnicode_InternFromString("throw");
    done_name = PyUnicode_InternFromString("done");
    set_result_name = PyUnicode_InternFromString("set_result");
    set_exception_name = PyUnicode_InternFromString("set_exception");
    get_running_loop = PyObject_GetAttrString(asyncio, "get_running_loop");
    cancelled_error_type = PyObject_GetAttrString(asyncio, "CancelledError");
    Py_DECREF(asyncio);
    if (throw_name == nullptr || done_name == nullptr || set_result_name == nullptr ||
        set_exception_name == nullptr || get_running_loop == nullptr || cancelled_error_type == nullptr) {
        return -1;
    }
    abandoned_type = PyErr_NewExceptionWithDoc(
        "quorvane._native.Abandoned",
        "The outcome of a computation whose caller was cancelled: its waiters claim the key again, and one of "
        "them computes it.",
        nullptr, nullptr);
    computation_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &computation_spec, nullptr));
    if (abandoned_type == nullptr || computation_type == nullptr ||
        PyModule_AddObjectRef(module, "Abandoned", abandoned_type) < 0) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "Computation", reinterpret_cast<PyObject*>(computation_type));
}

}  // namespace quorvane
