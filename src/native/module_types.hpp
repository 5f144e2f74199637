// What each type of `quorvane._native` does to join the module.
#pragma once

#include "native/python_compat.hpp"

namespace quorvane {

// Makes a type from its spec and adds it to the module as `name`; `made`
// keeps it (replacing, and releasing, a type an earlier module made). 0,
// or -1 with an exception set.
inline int add_type(PyObject* module, PyType_Spec& spec, const char* name, PyTypeObject*& made) {
    PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (type == nullptr) {
        return -1;
    }
    const int status = PyModule_AddObjectRef(module, name, type);
    Py_XSETREF(made, reinterpret_cast<PyTypeObject*>(type));
    return status;
}

}  // namespace quorvane
