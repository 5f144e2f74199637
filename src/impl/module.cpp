// The Python face of the cache: the extension module `_quorvane_impl` with
// its one class, QuorvaneImpl. Each member converts its arguments, calls one
// operation of the controller and converts the result; no cache logic lives
// here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "impl/fast_path.hpp"
#include "sampled/quorvane.hpp"

namespace py = pybind11;
using quorvane::Quorvane;
using Value = std::pair<double, std::uint64_t>;

namespace {

// An instance made by __new__ alone never ran __init__: the binding library
// then hands the member raw, unconstructed storage. Only a controller that
// __init__ built is registered with the library, so every member checks that
// first and raises instead of reading garbage.
Quorvane& cache_of(Quorvane* self) {
    static const py::detail::type_info* const bound_type = py::detail::get_type_info(typeid(Quorvane));
    // The lookup hands back a new reference to the registered instance.
    const auto registered =
        py::reinterpret_steal<py::object>(py::detail::find_registered_python_instance(self, bound_type));
    if (!registered) {
        throw py::type_error("QuorvaneImpl.__init__() must be called before the cache is used");
    }
    return *self;
}

[[noreturn]] void raise_key_error(std::uint64_t key) {
    // KeyError(key) with the int itself as its argument, as a dict raises it.
    PyErr_SetObject(PyExc_KeyError, py::int_(key).ptr());
    throw py::error_already_set();
}

// The JSON library's messages quote what it read, which may be any bytes: a
// file that is not JSON raises RuntimeError with the bytes that are not
// UTF-8 escaped (\xNN), where the default translation would fail to decode
// the message and raise UnicodeDecodeError instead.
void translate_json_error(std::exception_ptr error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const nlohmann::json::exception& json_error) {
        const std::string_view text = json_error.what();
        const py::object message = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
        if (message) {
            PyErr_SetObject(PyExc_RuntimeError, message.ptr());
        }
    }
}

}  // namespace

PYBIND11_MODULE(_quorvane_impl, module, py::multiple_interpreters::not_supported()) {
    module.doc() = "The internal native implementation of The Quorvane.";
    py::register_local_exception_translator(translate_json_error);

    py::class_<Quorvane> type(module, "QuorvaneImpl");
    type
        .def(py::init<const std::string&>(), "Initialize Pipeline cache with config file path")
        .def("__getitem__",
             [](Quorvane* self, std::uint64_t key) -> Value {
                 if (const auto value = cache_of(self).get(key)) {
                     return *value;
                 }
                 raise_key_error(key);
             })
        .def("__setitem__", [](Quorvane* self, std::uint64_t key, Value value) { cache_of(self).put(key, value); })
        // Entries leave only by eviction: deleting accepts the key and changes nothing.
        .def("__delitem__", [](Quorvane* self, std::uint64_t) { cache_of(self); })
        .def("__contains__", [](Quorvane* self, std::uint64_t key) { return cache_of(self).contains(key); })
        .def("__len__", [](Quorvane* self) { return cache_of(self).size(); })
        .def("__repr__", [](Quorvane* self) { return cache_of(self).describe(); })
        .def("popitem", [](Quorvane* self) { return cache_of(self).popitem(); })
        .def(
            "get",
            [](Quorvane* self, std::uint64_t key, Value default_value) {
                return cache_of(self).get(key).value_or(default_value);
            },
            py::arg("key"), py::arg("default") = Value(0.0, 0))
        .def("keys", [](Quorvane* self) { return cache_of(self).keys(); })
        .def("values", [](Quorvane* self) { return cache_of(self).values(); })
        .def("clear", [](Quorvane* self) { cache_of(self).clear(); })
        .def_property_readonly("maxsize", [](Quorvane* self) { return cache_of(self).capacity(); })
        .def_property_readonly("currsize", [](Quorvane* self) { return cache_of(self).size(); })
        .def("empty", [](Quorvane* self) { return cache_of(self).empty(); });
    install_fast_paths(type);
}
