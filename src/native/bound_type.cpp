// `quorvane._native.Bound`: a memoized function looked up on an instance.
// It calls the function with the instance first, as a bound method does,
// and answers every attribute as the function does, but for the ones that
// name a call of its own: `invalidate`, bound to the instance as well, so
// that `r.lookup.invalidate(1)` drops the result of `r.lookup(1)`; and
// `__wrapped__`, the wrapped function bound to the instance, so that
// inspect finds the signature without `self`.
//
// A method object (types.MethodType) would forward `invalidate` unbound:
// it cannot tell an attribute read through it from one read on the
// function.
#include "native/python_compat.hpp"

#include <cstddef>
#include <cstdint>

#include "native/bound_type.hpp"
#include "native/module_types.hpp"

namespace quorvane {
namespace {

struct BoundObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* function;  // the memoized function
    PyObject* instance;  // its first argument
};

PyTypeObject* bound_type = nullptr;  // the module's, once it is made
PyObject* builtin_getattr = nullptr;
// Interned attribute names.
PyObject* invalidate_name = nullptr;
PyObject* wrapped_name = nullptr;
PyObject* name_name = nullptr;
PyObject* qualname_name = nullptr;

BoundObject* as_bound(PyObject* self) { return reinterpret_cast<BoundObject*>(self); }

// A call's arguments with the instance first: in the slot before them when
// the caller lends it (PY_VECTORCALL_ARGUMENTS_OFFSET), as CPython's bound
// methods call, else copied.
PyObject* bound_vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    const BoundObject* bound = as_bound(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if ((nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) != 0) {
        PyObject** lent = const_cast<PyObject**>(args) - 1;
        PyObject* kept = lent[0];
        lent[0] = bound->instance;
        PyObject* result = PyObject_Vectorcall(bound->function, lent, static_cast<std::size_t>(nargs + 1), kwnames);
        lent[0] = kept;
        return result;
    }
    const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    constexpr Py_ssize_t kOnStack = 8;
    PyObject* on_stack[kOnStack];
    PyObject** with_instance = on_stack;
    if (total + 1 > kOnStack) {
        with_instance = static_cast<PyObject**>(PyMem_Malloc(static_cast<std::size_t>(total + 1) * sizeof(PyObject*)));
        if (with_instance == nullptr) {
            return PyErr_NoMemory();
        }
    }
    with_instance[0] = bound->instance;
    for (Py_ssize_t i = 0; i < total; ++i) {
        with_instance[i + 1] = args[i];
    }
    PyObject* result = PyObject_Vectorcall(bound->function, with_instance, static_cast<std::size_t>(nargs + 1), kwnames);
    if (with_instance != on_stack) {
        PyMem_Free(with_instance);
    }
    return result;
}

// The attributes of its type (__self__, __func__, __doc__, __module__,
// __reduce__), then the bound `invalidate` and `__wrapped__`, then the
// function's.
PyObject* bound_getattro(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return found;
    }
    PyErr_Clear();
    const BoundObject* bound = as_bound(self);
    PyObject* attribute = PyObject_GetAttr(bound->function, name);
    if (attribute == nullptr) {
        return nullptr;
    }
    const int binds = PyUnicode_Compare(name, invalidate_name) == 0 || PyUnicode_Compare(name, wrapped_name) == 0;
    if (!binds) {
        return attribute;
    }
    PyObject* method = PyMethod_New(attribute, bound->instance);
    Py_DECREF(attribute);
    return method;
}

// Bound(function, instance)
PyObject* bound_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    PyObject* function;
    PyObject* instance;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "Bound() takes no keyword arguments");
        return nullptr;
    }
    if (!PyArg_ParseTuple(args, "OO:Bound", &function, &instance)) {
        return nullptr;
    }
    if (!PyCallable_Check(function)) {
        PyErr_SetString(PyExc_TypeError, "Bound() needs a callable function");
        return nullptr;
    }
    return bind(function, instance);
}

int bound_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_bound(self)->function);
    Py_VISIT(as_bound(self)->instance);
    return 0;
}

int bound_clear(PyObject* self) {
    Py_CLEAR(as_bound(self)->function);
    Py_CLEAR(as_bound(self)->instance);
    return 0;
}

void bound_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    bound_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// As a bound method's: "<bound method Repo.lookup of <Repo object at ...>>".
PyObject* bound_repr(PyObject* self) {
    const BoundObject* bound = as_bound(self);
    PyObject* name = nullptr;
    if (PyObject_GetOptionalAttr(bound->function, qualname_name, &name) < 0) {
        return nullptr;
    }
    PyObject* text = PyUnicode_FromFormat("<bound method %S of %R>", name != nullptr ? name : Py_None,
                                          bound->instance);
    Py_XDECREF(name);
    return text;
}

// Equal when bound to the same instance, as bound methods compare.
PyObject* bound_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const bool same = as_bound(self)->instance == as_bound(other)->instance &&
                      as_bound(self)->function == as_bound(other)->function;
    return PyBool_FromLong(op == Py_EQ ? same : !same);
}

Py_hash_t bound_hash(PyObject* self) {
    const Py_hash_t function = PyObject_Hash(as_bound(self)->function);
    if (function == -1) {
        return -1;
    }
    const Py_hash_t hash = function ^ static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>(as_bound(self)->instance) >> 4);
    return hash == -1 ? -2 : hash;
}

// Pickled as a bound method is: looked up again on its instance.
PyObject* bound_reduce(PyObject* self, PyObject*) {
    PyObject* name = PyObject_GetAttr(as_bound(self)->function, name_name);
    if (name == nullptr) {
        return nullptr;
    }
    return Py_BuildValue("O(ON)", builtin_getattr, as_bound(self)->instance, name);
}

PyObject* bound_get_self(PyObject* self, void*) { return Py_NewRef(as_bound(self)->instance); }
PyObject* bound_get_func(PyObject* self, void*) { return Py_NewRef(as_bound(self)->function); }
PyObject* bound_get_doc(PyObject* self, void*) { return PyObject_GetAttrString(as_bound(self)->function, "__doc__"); }
// The type's own __module__ would answer otherwise.
PyObject* bound_get_module(PyObject* self, void*) {
    return PyObject_GetAttrString(as_bound(self)->function, "__module__");
}

PyMethodDef bound_methods[] = {
    {"__reduce__", bound_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef bound_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(BoundObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef bound_getset[] = {
    {"__self__", bound_get_self, nullptr, "The instance the function is bound to.", nullptr},
    {"__func__", bound_get_func, nullptr, "The memoized function.", nullptr},
    {"__doc__", bound_get_doc, nullptr, nullptr, nullptr},
    {"__module__", bound_get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot bound_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(bound_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bound_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(bound_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(bound_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getattro, reinterpret_cast<void*>(bound_getattro)},
    {Py_tp_repr, reinterpret_cast<void*>(bound_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(bound_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(bound_hash)},
    {Py_tp_methods, bound_methods},
    {Py_tp_members, bound_members},
    {Py_tp_getset, bound_getset},
    {0, nullptr},
};

PyType_Spec bound_spec = {
    "quorvane._native.Bound",
    sizeof(BoundObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    bound_slots,
};

}  // namespace

PyObject* bind(PyObject* function, PyObject* instance) {
    auto* bound = reinterpret_cast<BoundObject*>(bound_type->tp_alloc(bound_type, 0));
    if (bound != nullptr) {
        bound->vectorcall = bound_vectorcall;
        bound->function = Py_NewRef(function);
        bound->instance = Py_NewRef(instance);
    }
    return reinterpret_cast<PyObject*>(bound);
}

int add_bound_type(PyObject* module) {
    if (builtin_getattr == nullptr) {
        builtin_getattr = PyImport_ImportModuleAttrString("builtins", "getattr");
        invalidate_name = PyUnicode_InternFromString("invalidate");
        wrapped_name = PyUnicode_InternFromString("__wrapped__");
        name_name = PyUnicode_InternFromString("__name__");
        qualname_name = PyUnicode_InternFromString("__qualname__");
        if (builtin_getattr == nullptr || invalidate_name == nullptr || wrapped_name == nullptr ||
            name_name == nullptr || qualname_name == nullptr) {
            return -1;
        }
    }
    return add_type(module, bound_spec, "Bound", bound_type);
}

}  // namespace quorvane
