// `quorvane._native.Memo`: the call of a function memoized by `@cached`, as
// functools.lru_cache has its C wrapper. A call makes the key as
// quorvane.library.memoize.make_key does (or by the caller's key function),
// looks it up in the cache as a request, and returns a hit at once. A miss
// of a plain function (see plain_miss) is computed and stored here, in the
// function's single flight (Flights): a caller of a key that another caller
// computes waits for its outcome; an `async def` one's is awaited natively
// (Computation). Any other miss goes to the Python side's `miss(key, args,
// kwargs)`, which keeps the same single flight.
#include "native/python_compat.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

#include "native/bound_type.hpp"
#include "native/cache_type.hpp"
#include "native/call_arguments.hpp"
#include "native/computation_type.hpp"
#include "native/computing.hpp"
#include "native/flight_type.hpp"
#include "native/perf_counter.hpp"

namespace quorvane {
namespace {

struct MemoObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* cache;         // the quorvane.Cache the results live in
    PyObject* make_key;      // the caller's key function, or null
    PyObject* miss;          // miss(key, args, kwargs) -> result
    PyObject* keyword_mark;  // separates positional from keyword arguments in a key
    int typed;               // keys tell 1 from 1.0
    // An `async def` function's calls give coroutines: on a hit hit(value),
    // a coroutine function that returns its argument; with `function`, on a
    // miss miss(computation), one that awaits its native Computation, whose
    // waiters await wait(key, args, kwargs, call). Null: plain values.
    PyObject* hit;
    PyObject* wait;
    // A plain function's misses, computed here in its single flight. Null
    // `function`: every miss goes to `miss`.
    PyObject* function;  // the memoized function: not async, no tier, a cost of "time" or a number
    PyObject* flights;   // its Flights
    double cost;         // NaN: the seconds the call took
    // The attributes functools.update_wrapper sets, and weak references: in
    // slots of our own, which every supported version knows how to use.
    PyObject* dict;
    PyObject* weakrefs;
};

// A lone argument of these types stands for itself as the key: none of them
// equals a tuple.
bool stands_for_itself(PyObject* argument) {
    PyTypeObject* type = Py_TYPE(argument);
    return type == &PyLong_Type || type == &PyUnicode_Type || type == &PyFloat_Type;
}

// The key of a call: the positional arguments, then the mark and each
// keyword argument's name and value in the order given, then with `typed`
// the types of the values; a lone int, str or float stands for itself.
PyObject* key_of(MemoObject* memo, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (memo->make_key != nullptr) {
        return PyObject_Vectorcall(memo->make_key, args, static_cast<std::size_t>(nargs), kwnames);
    }
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (keywords == 0 && !memo->typed && nargs == 1 && stands_for_itself(args[0])) {
        return Py_NewRef(args[0]);
    }
    const Py_ssize_t size = nargs + (keywords > 0 ? 1 + 2 * keywords : 0) + (memo->typed ? nargs + keywords : 0);
    PyObject* key = PyTuple_New(size);
    if (key == nullptr) {
        return nullptr;
    }
    Py_ssize_t at = 0;
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyTuple_SET_ITEM(key, at++, Py_NewRef(args[i]));
    }
    if (keywords > 0) {
        PyTuple_SET_ITEM(key, at++, Py_NewRef(memo->keyword_mark));
        for (Py_ssize_t i = 0; i < keywords; ++i) {
            PyTuple_SET_ITEM(key, at++, Py_NewRef(PyTuple_GET_ITEM(kwnames, i)));
            PyTuple_SET_ITEM(key, at++, Py_NewRef(args[nargs + i]));
        }
    }
    if (memo->typed) {
        for (Py_ssize_t i = 0; i < nargs + keywords; ++i) {
            PyTuple_SET_ITEM(key, at++, Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(args[i]))));
        }
    }
    return key;
}

// The miss: the arguments as a tuple and a dict, handed to the Python side.
PyObject* call_miss(MemoObject* memo, PyObject* key, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* positional;
    PyObject* keywords;
    if (!split_arguments(args, nargs, kwnames, positional, keywords)) {
        return nullptr;
    }
    PyObject* result = PyObject_CallFunctionObjArgs(memo->miss, key, positional, keywords, nullptr);
    Py_DECREF(positional);
    Py_DECREF(keywords);
    return result;
}

// Times the call into `seconds` (NaN when it raised) and stores the result
// under `key` unless it was invalidated meanwhile (`absence`: what the
// key's lookup learned). The result, or null with the exception set.
PyObject* compute(MemoObject* memo, PyObject* key, PyObject* const* args, std::size_t nargsf, PyObject* kwnames,
                  const Absence& absence, double& seconds) {
    seconds = std::nan("");
    const PerfCounter clock;
    const double started = clock.read();
    if (std::isnan(started)) {
        return nullptr;
    }
    PyObject* result = PyObject_Vectorcall(memo->function, args, nargsf, kwnames);
    if (result == nullptr) {
        return nullptr;
    }
    seconds = clock.read() - started;
    if (std::isnan(seconds) ||
        store_result(memo->flights, memo->cache, key, result, std::isnan(memo->cost) ? seconds : memo->cost,
                     &absence) < 0) {
        Py_CLEAR(result);
    }
    return result;
}

// A miss of a plain function: the value stored meanwhile, the outcome of
// another caller's computation of the key, or this caller's own; null with
// the exception set when it raised.
PyObject* plain_miss(MemoObject* memo, PyObject* key, PyObject* const* args, std::size_t nargsf,
                     PyObject* kwnames, unsigned long long settled_before, const Absence& absence) {
    PyObject* call;
    switch (claim_flight(memo->flights, memo->cache, key, Py_None, call, &settled_before)) {
    case Claim::error:
        return nullptr;
    case Claim::found:
        return call;
    case Claim::wait: {
        PyObject* outcome = wait_for_call(call);
        Py_DECREF(call);
        return outcome;
    }
    case Claim::reenter:
        return PyObject_Vectorcall(memo->function, args, nargsf, kwnames);
    case Claim::compute:
        break;
    }
    PyObject* result = nullptr;
    double seconds = std::nan("");
    {
        const Computing computing(memo->flights);
        result = compute(memo, key, args, nargsf, kwnames, absence, seconds);
        if (computing.nested()) {
            seconds = std::nan("");  // a nested computation's seconds are part of the outer one's
        }
    }
    settle_flight(memo->flights, key, call, result, seconds);
    give_back_call(memo->flights, call);
    return result;
}

PyObject* memo_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* memo = reinterpret_cast<MemoObject*>(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* key = key_of(memo, args, nargs, kwnames);
    if (key == nullptr) {
        return nullptr;
    }
    // Read before the lookup: a miss need not look again when no
    // computation settled since (see claim_flight).
    const unsigned long long settled = memo->function != nullptr ? settled_count(memo->flights) : 0;
    bool error = false;
    Absence absence;
    PyObject* result = cache_lookup(memo->cache, key, error, &absence);
    if (result != nullptr && memo->hit != nullptr) {
        PyObject* value = result;
        result = PyObject_CallOneArg(memo->hit, value);
        Py_DECREF(value);
    } else if (result == nullptr && !error) {
        if (memo->function == nullptr) {
            result = call_miss(memo, key, args, nargs, kwnames);
        } else if (memo->hit == nullptr) {
            result = plain_miss(memo, key, args, nargsf, kwnames, settled, absence);
        } else {
            const AsyncFunction async_function{memo->function, memo->flights, memo->cache, memo->wait, memo->cost};
            PyObject* computation = new_computation(async_function, key, args, nargsf, kwnames, settled, absence);
            result = computation != nullptr ? PyObject_CallOneArg(memo->miss, computation) : nullptr;
            Py_XDECREF(computation);
        }
    }
    Py_DECREF(key);
    return result;
}

// Memo(cache, typed, make_key, miss, keyword_mark, function=None,
// flights=None, cost=None, hit=None, wait=None): with `function` (and its
// `flights`), misses are computed natively, costing `cost`, or the seconds
// taken when None. With `hit`, the Memo stands for an `async def` function
// (see MemoObject); with `function` too, it needs `wait`.
PyObject* memo_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* names[] = {"cache", "typed", "make_key", "miss", "keyword_mark", "function", "flights",
                                  "cost", "hit", "wait", nullptr};
    PyObject* cache;
    int typed;
    PyObject* make_key;
    PyObject* miss;
    PyObject* keyword_mark;
    PyObject* function = Py_None;
    PyObject* flights = Py_None;
    PyObject* cost = Py_None;
    PyObject* hit = Py_None;
    PyObject* wait = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OpOOO|OOOOO:Memo", const_cast<char**>(names), &cache, &typed,
                                     &make_key, &miss, &keyword_mark, &function, &flights, &cost, &hit, &wait)) {
        return nullptr;
    }
    if (!is_cache(cache)) {
        PyErr_SetString(PyExc_TypeError, "a Memo's cache must be a quorvane.Cache");
        return nullptr;
    }
    if (!PyCallable_Check(miss) || (make_key != Py_None && !PyCallable_Check(make_key)) ||
        (function != Py_None && !PyCallable_Check(function)) || (hit != Py_None && !PyCallable_Check(hit))) {
        PyErr_SetString(PyExc_TypeError, "miss, make_key, function and hit must be callable");
        return nullptr;
    }
    if (function != Py_None && !is_flights(flights)) {
        PyErr_SetString(PyExc_TypeError, "a natively computed function needs its Flights");
        return nullptr;
    }
    if (function != Py_None && hit != Py_None && !PyCallable_Check(wait)) {
        PyErr_SetString(PyExc_TypeError, "a natively computed async function needs wait");
        return nullptr;
    }
    const double fixed_cost = cost == Py_None ? std::nan("") : PyFloat_AsDouble(cost);
    if (fixed_cost == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    auto* memo = reinterpret_cast<MemoObject*>(type->tp_alloc(type, 0));
    if (memo == nullptr) {
        return nullptr;
    }
    memo->function = function == Py_None ? nullptr : Py_NewRef(function);
    memo->flights = function == Py_None ? nullptr : Py_NewRef(flights);
    memo->cost = fixed_cost;
    memo->vectorcall = memo_vectorcall;
    memo->cache = Py_NewRef(cache);
    memo->make_key = make_key == Py_None ? nullptr : Py_NewRef(make_key);
    memo->miss = Py_NewRef(miss);
    memo->keyword_mark = Py_NewRef(keyword_mark);
    memo->typed = typed;
    memo->hit = hit == Py_None ? nullptr : Py_NewRef(hit);
    memo->wait = wait == Py_None ? nullptr : Py_NewRef(wait);
    return reinterpret_cast<PyObject*>(memo);
}

int memo_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* memo = reinterpret_cast<MemoObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(memo->cache);
    Py_VISIT(memo->make_key);
    Py_VISIT(memo->miss);
    Py_VISIT(memo->keyword_mark);
    Py_VISIT(memo->dict);
    Py_VISIT(memo->function);
    Py_VISIT(memo->flights);
    Py_VISIT(memo->hit);
    Py_VISIT(memo->wait);
    return 0;
}

int memo_clear(PyObject* self) {
    auto* memo = reinterpret_cast<MemoObject*>(self);
    Py_CLEAR(memo->cache);
    Py_CLEAR(memo->make_key);
    Py_CLEAR(memo->miss);
    Py_CLEAR(memo->keyword_mark);
    Py_CLEAR(memo->dict);
    Py_CLEAR(memo->function);
    Py_CLEAR(memo->flights);
    Py_CLEAR(memo->hit);
    Py_CLEAR(memo->wait);
    return 0;
}

void memo_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    memo_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Looked up on an instance, the memoized function binds to it, as a
// function does: the instance becomes the first argument, and part of the
// key (see Bound).
PyObject* memo_get(PyObject* self, PyObject* instance, PyObject*) {
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return bind(self, instance);
}

// Pickled by reference, as functions and functools.lru_cache's wrappers
// are: the name update_wrapper gave it, looked up in its module.
PyObject* memo_reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

// A copy is the memoized function itself, as functools.lru_cache's is:
// its cache is what it is for.
PyObject* memo_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyMethodDef memo_methods[] = {
    {"__reduce__", memo_reduce, METH_NOARGS, nullptr},
    {"__copy__", memo_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", memo_copy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef memo_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(MemoObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(MemoObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(MemoObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// functools.update_wrapper sets the function's name and documentation here.
PyGetSetDef memo_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot memo_slots[] = {
    {Py_tp_doc, const_cast<char*>("A function memoized in a quorvane.Cache.")},
    {Py_tp_new, reinterpret_cast<void*>(memo_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(memo_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(memo_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(memo_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(memo_get)},
    {Py_tp_members, memo_members},
    {Py_tp_methods, memo_methods},
    {Py_tp_getset, memo_getset},
    {0, nullptr},
};

PyType_Spec memo_spec = {
    "quorvane._native.Memo",
    sizeof(MemoObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    memo_slots,
};

}  // namespace

int add_memo_type(PyObject* module) {
    if (init_perf_counter() < 0) {
        return -1;
    }
    PyObject* type = PyType_FromModuleAndSpec(module, &memo_spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    const int status = PyModule_AddObjectRef(module, "Memo", type);
    Py_DECREF(type);
    return status;
}

}  // namespace quorvane
