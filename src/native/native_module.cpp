// The extension module `quorvane._native`, made here: the native table and
// policy behind quorvane.Cache (Cache, with what every cache shares), the
// memoizing wrapper of @cached (Memo, and Bound, as an instance's method)
// with the native miss of an async def function (Computation, Abandoned),
// its single flight (Flights, Call), and sizeof.
#include "native/python_compat.hpp"

#include "native/bound_type.hpp"
#include "native/cache_iterator_type.hpp"
#include "native/cache_state.hpp"
#include "native/cache_type.hpp"
#include "native/computation_type.hpp"
#include "native/flight_type.hpp"
#include "native/module_types.hpp"
#include "native/object_size.hpp"

namespace quorvane {

PyTypeObject* cache_type = nullptr;
PyObject* missing_name = nullptr;
PyObject* too_large_error = nullptr;

int add_cache_type(PyObject* module) {
    missing_name = PyUnicode_InternFromString("__missing__");
    if (missing_name == nullptr) {
        return -1;
    }
    too_large_error = PyErr_NewExceptionWithDoc(
        "quorvane._native.ValueTooLarge",
        "ValueError(\"value too large\"): an entry larger than its cache's maxsize, which is not stored.",
        PyExc_ValueError, nullptr);
    if (too_large_error == nullptr || PyModule_AddObjectRef(module, "ValueTooLarge", too_large_error) < 0) {
        return -1;
    }
    return add_type(module, cache_spec, "Cache", cache_type);
}

namespace {

PyMethodDef module_methods[] = {
    {"sizeof", module_sizeof, METH_O,
     "sizeof(obj, /)\n--\n\nAn estimate of the bytes obj holds: sys.getsizeof added up over obj and every "
     "object it reaches (items of tuples, lists, sets and dicts, the attributes in an object's __dict__, the "
     "data of objects with the buffer protocol or an int nbytes, as numpy arrays), each counted once, down to "
     "64 levels and 100,000 objects."},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
#if PY_VERSION_HEX < 0x030C0000
    // The types live in this library's globals, so only one interpreter may
    // use them; 3.12 and later refuse the others by the module's slot.
    static PyInterpreterState* const first_interpreter = PyInterpreterState_Get();
    if (PyInterpreterState_Get() != first_interpreter) {
        PyErr_SetString(PyExc_ImportError, "quorvane._native does not support subinterpreters");
        return -1;
    }
#endif
    const bool made = init_object_size() == 0 && add_cache_type(module) == 0 &&
                      add_cache_iterator_type(module) == 0 && add_memo_type(module) == 0 &&
                      add_bound_type(module) == 0 && add_computation_type(module) == 0 &&
                      add_call_type(module) == 0 && add_flights_type(module) == 0;
    return made ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "quorvane._native", "The native table and policy behind quorvane.Cache.", 0,
    module_methods,        module_slots,       nullptr,                                              nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorvane

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&quorvane::module_definition); }
