// The Python face of the cache: the extension module `_quorvane_impl` with
// its one class, QuorvaneImpl. Each member converts its arguments, calls one
// operation of the controller and converts the result; no cache logic lives
// here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>

#include "controller/quorvane.hpp"

namespace py = pybind11;
using quorvane::Quorvane;
using Value = std::pair<double, std::uint64_t>;

namespace {

[[noreturn]] void raise_key_error(std::uint64_t key) {
    // KeyError(key) with the int itself as its argument, as a dict raises it.
    PyErr_SetObject(PyExc_KeyError, py::int_(key).ptr());
    throw py::error_already_set();
}

}  // namespace

PYBIND11_MODULE(_quorvane_impl, module, py::multiple_interpreters::not_supported()) {
    module.doc() = "The internal native implementation of The Quorvane.";

    py::class_<Quorvane>(module, "QuorvaneImpl")
        .def(py::init<const std::string&>(), "Initialize Pipeline cache with config file path")
        .def("__getitem__",
             [](Quorvane& cache, std::uint64_t key) -> Value {
                 if (const auto value = cache.get(key)) {
                     return *value;
                 }
                 raise_key_error(key);
             })
        .def("__setitem__", [](Quorvane& cache, std::uint64_t key, Value value) { cache.put(key, value); })
        // Entries leave only by eviction: deleting accepts the key and changes nothing.
        .def("__delitem__", [](Quorvane&, std::uint64_t) {})
        .def("__contains__", [](const Quorvane& cache, std::uint64_t key) { return cache.contains(key); })
        .def("__len__", [](const Quorvane& cache) { return cache.size(); })
        .def("__repr__", [](const Quorvane& cache) { return cache.describe(); })
        .def("popitem", [](Quorvane& cache) { return cache.popitem(); })
        .def(
            "get",
            [](Quorvane& cache, std::uint64_t key, Value default_value) {
                return cache.get(key).value_or(default_value);
            },
            py::arg("key"), py::arg("default") = Value(0.0, 0))
        .def("keys", [](const Quorvane& cache) { return cache.keys(); })
        .def("values", [](const Quorvane& cache) { return cache.values(); })
        .def("clear", [](Quorvane& cache) { cache.clear(); })
        .def_property_readonly("maxsize", [](const Quorvane& cache) { return cache.capacity(); })
        .def_property_readonly("currsize", [](const Quorvane& cache) { return cache.size(); })
        .def("empty", [](const Quorvane& cache) { return cache.empty(); });
}
