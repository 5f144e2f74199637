#pragma once

#include <Python.h>

namespace quorvane {

// A vectorcall's arguments as f(*args, **kwargs) takes them: the positional
// ones in a tuple, the keyword ones in a dict. False, with an exception set,
// when either could not be made; both are null then.
inline bool split_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject*& positional,
                            PyObject*& keywords) {
    positional = PyTuple_New(nargs);
    keywords = PyDict_New();
    bool made = positional != nullptr && keywords != nullptr;
    for (Py_ssize_t i = 0; i < nargs && made; ++i) {
        PyTuple_SET_ITEM(positional, i, Py_NewRef(args[i]));
    }
    const Py_ssize_t named = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < named && made; ++i) {
        made = PyDict_SetItem(keywords, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) == 0;
    }
    if (!made) {
        Py_CLEAR(positional);
        Py_CLEAR(keywords);
    }
    return made;
}

}  // namespace quorvane
