// `quorvane._native.CacheIterator`: an iteration over a quorvane.Cache's
// keys, values or items. It walks a list taken at its start, in the
// table's order, and raises RuntimeError at the next step once the cache
// has filed or taken out an entry since (a store of a new key, an
// eviction, an expiration, a deletion), as CPython's OrderedDict and deque
// iterators raise where a dict's would say "changed size during
// iteration". A stored key's new value is no change, as for a dict.
#include "native/python_compat.hpp"

#include <cstdint>

#include "native/cache_iterator_type.hpp"
#include "native/cache_type.hpp"
#include "native/module_types.hpp"

namespace quorvane {
namespace {

struct CacheIteratorObject {
    PyObject_HEAD
    PyObject* cache;         // what it iterates
    PyObject* list;          // the keys, values or items when it began
    Py_ssize_t next;         // the list's next to give; -1 once the cache was seen changed
    std::uint64_t changes;  // the cache's changes when it began
};

PyTypeObject* cache_iterator_type = nullptr;  // the module's, once it is made

CacheIteratorObject* as_iterator(PyObject* self) { return reinterpret_cast<CacheIteratorObject*>(self); }

PyObject* cache_iterator_next(PyObject* self) {
    CacheIteratorObject* iterator = as_iterator(self);
    if (iterator->list == nullptr) {
        return nullptr;  // cleared by the garbage collector: ended
    }
    if (iterator->next < 0 || cache_changes(iterator->cache) != iterator->changes) {
        iterator->next = -1;  // every later step raises too, as a dict's iterator does
        PyErr_SetString(PyExc_RuntimeError, "Cache mutated during iteration");
        return nullptr;
    }
    if (iterator->next >= PyList_GET_SIZE(iterator->list)) {
        return nullptr;
    }
    return Py_NewRef(PyList_GET_ITEM(iterator->list, iterator->next++));
}

// How many are left, for list() and the like, as a list iterator tells.
PyObject* cache_iterator_length_hint(PyObject* self, PyObject*) {
    const CacheIteratorObject* iterator = as_iterator(self);
    const Py_ssize_t left =
        iterator->list == nullptr || iterator->next < 0 ? 0 : PyList_GET_SIZE(iterator->list) - iterator->next;
    return PyLong_FromSsize_t(left);
}

int cache_iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_iterator(self)->cache);
    Py_VISIT(as_iterator(self)->list);
    return 0;
}

int cache_iterator_clear(PyObject* self) {
    Py_CLEAR(as_iterator(self)->cache);
    Py_CLEAR(as_iterator(self)->list);
    return 0;
}

void cache_iterator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    cache_iterator_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef cache_iterator_methods[] = {
    {"__length_hint__", cache_iterator_length_hint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot cache_iterator_slots[] = {
    {Py_tp_doc, const_cast<char*>("An iteration over a quorvane.Cache, which a change of the cache ends.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(cache_iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(cache_iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(cache_iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(cache_iterator_next)},
    {Py_tp_methods, cache_iterator_methods},
    {0, nullptr},
};

PyType_Spec cache_iterator_spec = {
    "quorvane._native.CacheIterator",
    sizeof(CacheIteratorObject),
    0,
    // Only a cache makes one.
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    cache_iterator_slots,
};

}  // namespace

PyObject* new_cache_iterator(PyObject* cache, PyObject* list, std::uint64_t changes) {
    auto* iterator =
        reinterpret_cast<CacheIteratorObject*>(cache_iterator_type->tp_alloc(cache_iterator_type, 0));
    if (iterator != nullptr) {
        iterator->cache = Py_NewRef(cache);
        iterator->list = Py_NewRef(list);
        iterator->next = 0;
        iterator->changes = changes;
    }
    return reinterpret_cast<PyObject*>(iterator);
}

int add_cache_iterator_type(PyObject* module) {
    return add_type(module, cache_iterator_spec, "CacheIterator", cache_iterator_type);
}

}  // namespace quorvane
