#pragma once

#include "native/python_compat.hpp"

#include <cstdint>

namespace quorvane {

// How far an estimate of the bytes an object holds reaches: so many levels
// of containers below the object, and so many objects in all. What lies
// beyond is not counted, so a huge or cyclic structure costs bounded time.
inline constexpr int kMostSizeDepth = 64;
inline constexpr std::uint64_t kMostSizedObjects = 100000;

// The bytes `count` objects hold together, as sys.getsizeof adds them up
// over the objects they reach, each counted once: the items of tuples,
// lists, sets, frozensets and dicts (keys and values), the attributes of an
// object with a __dict__, and the data of objects that expose `nbytes` or
// the buffer protocol (numpy arrays, memoryviews) beside the object
// itself. Python code runs for objects whose size only their __sizeof__
// knows. Returns -1 with an exception set on failure.
int object_size(PyObject* const* objects, int count, std::uint64_t& size);

// Learns what the interpreter's sizes depend on; once, as the module is
// made. -1 with an exception set on failure.
int init_object_size();

// sizeof(obj): the module's function over one object.
PyObject* module_sizeof(PyObject* module, PyObject* object);

}  // namespace quorvane
