#include "native/object_size.hpp"

#include <algorithm>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstddef>
#include <utility>
#include <vector>

namespace quorvane {
namespace {

// What sys.getsizeof adds for an object the garbage collector tracks.
constexpr std::uint64_t kCollectorHeader = 2 * sizeof(void*);
// An int's digits, as CPython's default build keeps them.
constexpr std::uint64_t kDigitBits = 30;
constexpr std::uint64_t kDigitBytes = 4;
#if PY_VERSION_HEX < 0x030C0000
// The digits 0 is counted with, as its __sizeof__ counts them: none before
// 3.11's later releases, one after (see init_object_size).
std::uint64_t zero_digits = 0;
#endif

PyObject* getsizeof_function() {
    // sys.getsizeof, looked up once: the objects it sizes are those without
    // a layout known here, so it is called often enough to keep.
    static PyObject* function = nullptr;
    if (function == nullptr) {
        PyObject* sys = PyImport_ImportModule("sys");
        if (sys == nullptr) {
            return nullptr;
        }
        function = PyObject_GetAttrString(sys, "getsizeof");
        Py_DECREF(sys);
    }
    return function;
}

// The bytes of data an object exposes through the buffer protocol or an
// `nbytes` int; 0 when it exposes none.
std::uint64_t exposed_data(PyObject* object) {
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) || PyLong_Check(object) ||
        PyFloat_Check(object) || PyTuple_Check(object) || PyList_Check(object) || PyDict_Check(object) ||
        PyAnySet_Check(object)) {
        return 0;  // the builtins (and their subclasses), whose size counts their data
    }
    if (PyObject_CheckBuffer(object)) {
        Py_buffer view;
        if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) == 0) {
            const auto data = static_cast<std::uint64_t>(view.len);
            PyBuffer_Release(&view);
            return data;
        }
        PyErr_Clear();  // an exporter that refuses a strided view: its data goes uncounted
    }
    PyObject* nbytes = nullptr;
    static PyObject* const name = PyUnicode_InternFromString("nbytes");
    if (name == nullptr || PyObject_GetOptionalAttr(object, name, &nbytes) < 0) {
        PyErr_Clear();  // an attribute that fails to read counts nothing
        return 0;
    }
    std::uint64_t data = 0;
    if (nbytes != nullptr && PyLong_Check(nbytes)) {
        data = PyLong_AsUnsignedLongLong(nbytes);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            data = 0;
        }
    }
    Py_XDECREF(nbytes);
    return data;
}

// sys.getsizeof(object), computed here for the types whose layout is known,
// and for the others the data they expose beside it, unless their size
// counts it already (a numpy array that owns its data). -1 with an
// exception set on failure.
int own_size(PyObject* object, std::uint64_t& size) {
    PyTypeObject* type = Py_TYPE(object);
    if (PyUnicode_CheckExact(object) && PyUnicode_IS_COMPACT(object)) {
        const auto length = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(object));
        size = PyUnicode_IS_ASCII(object) ? sizeof(PyASCIIObject) + length + 1
                                          : sizeof(PyCompactUnicodeObject) + (length + 1) * PyUnicode_KIND(object);
        return 0;
    }
    if (PyBytes_CheckExact(object)) {
        size = static_cast<std::uint64_t>(type->tp_basicsize + PyBytes_GET_SIZE(object));
        return 0;
    }
    if (PyFloat_CheckExact(object)) {
        size = static_cast<std::uint64_t>(type->tp_basicsize);
        return 0;
    }
    if (PyLong_CheckExact(object)) {
#if PY_VERSION_HEX >= 0x030C0000
        const std::uint64_t bits = PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(object))
                                       ? 0
                                       : _PyLong_NumBits(object);
        const std::uint64_t digits = bits == 0 ? 1 : (bits + kDigitBits - 1) / kDigitBits;
#else
        const auto digits = std::max(static_cast<std::uint64_t>(Py_SIZE(object) < 0 ? -Py_SIZE(object) : Py_SIZE(object)),
                                     zero_digits);
#endif
        size = static_cast<std::uint64_t>(type->tp_basicsize) + digits * kDigitBytes;
        return 0;
    }
    if (PyTuple_CheckExact(object)) {
        size = static_cast<std::uint64_t>(type->tp_basicsize) +
               static_cast<std::uint64_t>(PyTuple_GET_SIZE(object)) * sizeof(PyObject*) + kCollectorHeader;
        return 0;
    }
    if (PyList_CheckExact(object)) {
        size = static_cast<std::uint64_t>(type->tp_basicsize) +
               static_cast<std::uint64_t>(reinterpret_cast<PyListObject*>(object)->allocated) * sizeof(PyObject*) +
               kCollectorHeader;
        return 0;
    }
    PyObject* function = getsizeof_function();
    PyObject* result = function != nullptr ? PyObject_CallOneArg(function, object) : nullptr;
    if (result == nullptr) {
        return -1;
    }
    size = PyLong_AsUnsignedLongLong(result);
    Py_DECREF(result);
    if (PyErr_Occurred()) {
        return -1;
    }
    const std::uint64_t data = exposed_data(object);
    size += data > size ? data : 0;
    return 0;
}

// A walk over the objects reached, each counted once. Every object on the
// stack, and every object counted, is held by a strong reference until the
// walk ends, so Python code run by a __sizeof__ cannot free one under it
// (nor give a new object the address of one seen).
class SizeWalk {
public:
    ~SizeWalk() {
        for (const auto& [object, depth] : stack_) {
            Py_DECREF(object);
        }
        for (PyObject* object : counted_) {
            Py_DECREF(object);
        }
    }

    void push(PyObject* object, int depth) { stack_.emplace_back(Py_NewRef(object), depth); }

    int run(std::uint64_t& size) {
        size = 0;
        while (!stack_.empty() && counted_.size() < kMostSizedObjects) {
            const auto [object, depth] = stack_.back();
            stack_.pop_back();  // its reference is the walk's from here
            bool first_seen = false;
            try {
                first_seen = seen_.insert(object).second;
                if (first_seen) {
                    counted_.push_back(object);
                }
            } catch (...) {
                Py_DECREF(object);  // noted nowhere: no memory to note it
                throw;
            }
            if (!first_seen) {
                Py_DECREF(object);
                continue;
            }
            std::uint64_t own = 0;
            if (own_size(object, own) < 0) {
                return -1;
            }
            size += own;
            if (depth < kMostSizeDepth && push_items(object, depth + 1) < 0) {
                return -1;
            }
        }
        return 0;
    }

private:
    int push_items(PyObject* object, int depth) {
        if (PyTuple_Check(object) || PyList_Check(object)) {
            // A list may change under Python code, but not between here and the pushes.
            const Py_ssize_t length = PySequence_Fast_GET_SIZE(object);
            PyObject** items = PySequence_Fast_ITEMS(object);
            for (Py_ssize_t i = 0; i < length; ++i) {
                push(items[i], depth);
            }
            return 0;
        }
        if (PyDict_Check(object)) {
            Py_ssize_t position = 0;
            PyObject* key;
            PyObject* value;
            while (PyDict_Next(object, &position, &key, &value)) {
                push(key, depth);
                push(value, depth);
            }
            return 0;
        }
        if (PyAnySet_Check(object)) {
            PyObject* iterator = PyObject_GetIter(object);
            if (iterator == nullptr) {
                return -1;
            }
            while (PyObject* item = PyIter_Next(iterator)) {
                stack_.emplace_back(item, depth);  // the iterator's new reference
            }
            Py_DECREF(iterator);
            return PyErr_Occurred() ? -1 : 0;
        }
        // An instance's attributes, read without running its code.
        PyTypeObject* type = Py_TYPE(object);
#if PY_VERSION_HEX >= 0x030B0000
        const bool has_dict = type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
#else
        const bool has_dict = type->tp_dictoffset != 0;
#endif
        if (has_dict && !PyType_Check(object) && !PyModule_Check(object)) {
            PyObject* attributes = PyObject_GenericGetDict(object, nullptr);
            if (attributes == nullptr) {
                PyErr_Clear();  // an object whose __dict__ cannot be had: its own size alone
                return 0;
            }
            stack_.emplace_back(attributes, depth);
        }
        return 0;
    }

    std::vector<std::pair<PyObject*, int>> stack_;
    std::vector<PyObject*> counted_;
    boost::unordered_flat_set<PyObject*> seen_;
};

}  // namespace

int object_size(PyObject* const* objects, int count, std::uint64_t& size) {
    try {
        SizeWalk walk;
        for (int i = count - 1; i >= 0; --i) {
            walk.push(objects[i], 0);
        }
        return walk.run(size);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

PyObject* module_sizeof(PyObject*, PyObject* object) {
    std::uint64_t size;
    return object_size(&object, 1, size) < 0 ? nullptr : PyLong_FromUnsignedLongLong(size);
}

int init_object_size() {
#if PY_VERSION_HEX < 0x030C0000
    PyObject* zero = PyLong_FromLong(0);
    PyObject* counted = zero != nullptr ? PyObject_CallMethod(zero, "__sizeof__", nullptr) : nullptr;
    Py_XDECREF(zero);
    if (counted == nullptr) {
        return -1;
    }
    const long bytes = PyLong_AsLong(counted);
    Py_DECREF(counted);
    if (bytes == -1 && PyErr_Occurred()) {
        return -1;
    }
    zero_digits = static_cast<std::uint64_t>(bytes) > static_cast<std::uint64_t>(PyLong_Type.tp_basicsize) ? 1 : 0;
#endif
    return 0;
}

}  // namespace quorvane
