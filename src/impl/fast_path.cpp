#include "impl/fast_path.hpp"

#include <deque>
#include <string>
#include <vector>

namespace py = pybind11;

namespace quorvane {

namespace {

// pybind11's own handlers, kept for every call the fast path does not take.
binaryfunc generic_subscript = nullptr;
objobjargproc generic_ass_subscript = nullptr;
objobjproc generic_contains = nullptr;
lenfunc generic_length = nullptr;
PyObject* generic_get = nullptr;      // the bound function behind QuorvaneImpl.get
PyObject* generic_popitem = nullptr;  // the bound function behind QuorvaneImpl.popitem

// The controller of an instance whose __init__ built one, or nullptr: an
// instance made by __new__ alone, or one with a layout pybind11 keeps
// elsewhere (several C++ bases), goes to the generic path, which reports it.
Quorvane* constructed(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    if (!instance->simple_layout || !instance->simple_holder_constructed) {
        return nullptr;
    }
    return static_cast<Quorvane*>(instance->simple_value_holder[0]);
}

// An int (not a subclass, not an object with __index__) from 0 to 2^64 - 1.
bool plain_u64(PyObject* object, std::uint64_t& out) {
    if (!PyLong_CheckExact(object)) {
        return false;
    }
    out = PyLong_AsUnsignedLongLong(object);
    if (out == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // negative or too large: the generic path raises its TypeError
        return false;
    }
    return true;
}

// A tuple of exactly a float and an int from 0 to 2^64 - 1.
bool plain_value(PyObject* object, Value& out) {
    if (!PyTuple_CheckExact(object) || PyTuple_GET_SIZE(object) != 2 ||
        !PyFloat_CheckExact(PyTuple_GET_ITEM(object, 0))) {
        return false;
    }
    out.first = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(object, 0));
    return plain_u64(PyTuple_GET_ITEM(object, 1), out.second);
}

// A tuple of two new references, which it takes over; nullptr, with the
// error set, when the second is missing or the tuple cannot be made.
PyObject* pair_of(PyObject* first, PyObject* second) {
    PyObject* pair = second != nullptr ? PyTuple_New(2) : nullptr;
    if (pair == nullptr) {
        Py_DECREF(first);
        Py_XDECREF(second);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, first);
    PyTuple_SET_ITEM(pair, 1, second);
    return pair;
}

PyObject* value_to_python(const Value& value) {
    PyObject* cost = PyFloat_FromDouble(value.first);
    return cost != nullptr ? pair_of(cost, PyLong_FromUnsignedLongLong(value.second)) : nullptr;
}

// Native exceptions become Python exceptions exactly as pybind11's own
// dispatcher turns them; call only from a catch block.
void translate_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

PyObject* subscript(PyObject* self, PyObject* key) {
    Quorvane* cache = constructed(self);
    std::uint64_t native_key = 0;
    if (cache == nullptr || !plain_u64(key, native_key)) {
        return generic_subscript(self, key);
    }
    try {
        if (const auto value = cache->get(native_key)) {
            return value_to_python(*value);
        }
        PyErr_SetObject(PyExc_KeyError, key);  // KeyError(key), as a dict raises it
        return nullptr;
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// Assignment and deletion share one slot; deletion passes no value.
int ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    Quorvane* cache = constructed(self);
    std::uint64_t native_key = 0;
    Value native_value;
    if (cache == nullptr || !plain_u64(key, native_key) || (value != nullptr && !plain_value(value, native_value))) {
        return generic_ass_subscript(self, key, value);
    }
    if (value == nullptr) {
        return 0;  // entries leave only by eviction: deleting changes nothing
    }
    try {
        cache->put(native_key, native_value);
        return 0;
    } catch (...) {
        translate_current_exception();
        return -1;
    }
}

int contains(PyObject* self, PyObject* key) {
    Quorvane* cache = constructed(self);
    std::uint64_t native_key = 0;
    if (cache == nullptr || !plain_u64(key, native_key)) {
        return generic_contains(self, key);
    }
    return cache->contains(native_key) ? 1 : 0;
}

Py_ssize_t length(PyObject* self) {
    Quorvane* cache = constructed(self);
    return cache == nullptr ? generic_length(self) : static_cast<Py_ssize_t>(cache->size());
}

// self followed by the call's arguments, for the generic function.
PyObject* call_generic(PyObject* function, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject*> stack;
    stack.reserve(static_cast<std::size_t>(nargs + keywords + 1));
    stack.push_back(self);
    stack.insert(stack.end(), args, args + nargs + keywords);
    return PyObject_Vectorcall(function, stack.data(), static_cast<std::size_t>(nargs + 1), kwnames);
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Quorvane* cache = constructed(self);
    std::uint64_t native_key = 0;
    Value default_value(0.0, 0);
    if (cache == nullptr || kwnames != nullptr || nargs < 1 || nargs > 2 || !plain_u64(args[0], native_key) ||
        (nargs == 2 && !plain_value(args[1], default_value))) {
        return call_generic(generic_get, self, args, nargs, kwnames);
    }
    try {
        return value_to_python(cache->get(native_key).value_or(default_value));
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

PyObject* popitem(PyObject* self, PyObject*) {
    Quorvane* cache = constructed(self);
    if (cache == nullptr) {
        return PyObject_CallOneArg(generic_popitem, self);
    }
    const auto [key, value] = cache->popitem();
    PyObject* native_key = PyLong_FromUnsignedLongLong(key);
    return native_key != nullptr ? pair_of(native_key, value_to_python(value)) : nullptr;
}

// A method of the class replaced by a C function with the same docstring,
// in the same place of the class dictionary; returns the function replaced.
PyObject* replace_method(py::handle type, const char* name, PyMethodDef& definition) {
    const py::object original = type.attr("__dict__")[name];
    static std::deque<std::string> docs;  // the definitions point into these for the module's life
    docs.push_back(py::str(type.attr(name).attr("__doc__")));
    definition.ml_doc = docs.back().c_str();
    const py::object method =
        py::reinterpret_steal<py::object>(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.ptr()), &definition));
    if (!method) {
        throw py::error_already_set();
    }
    type.attr(name) = method;
    return py::function(original.attr("__func__")).release().ptr();
}

PyMethodDef get_definition = {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr};
PyMethodDef popitem_definition = {"popitem", popitem, METH_NOARGS, nullptr};

}  // namespace

void install_fast_paths(py::handle type) {
    auto* heap_type = reinterpret_cast<PyTypeObject*>(type.ptr());
    generic_subscript = heap_type->tp_as_mapping->mp_subscript;
    generic_ass_subscript = heap_type->tp_as_mapping->mp_ass_subscript;
    generic_contains = heap_type->tp_as_sequence->sq_contains;
    generic_length = heap_type->tp_as_mapping->mp_length;
    heap_type->tp_as_mapping->mp_subscript = subscript;
    heap_type->tp_as_mapping->mp_ass_subscript = ass_subscript;
    heap_type->tp_as_sequence->sq_contains = contains;
    heap_type->tp_as_mapping->mp_length = length;
    heap_type->tp_as_sequence->sq_length = length;
    generic_get = replace_method(type, "get", get_definition);
    generic_popitem = replace_method(type, "popitem", popitem_definition);
}

}  // namespace quorvane
