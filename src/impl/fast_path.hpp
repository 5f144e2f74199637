#pragma once

#include <pybind11/pybind11.h>

#include "sampled/quorvane.hpp"

namespace quorvane {

// Gives the plain calls of QuorvaneImpl (c[k], c[k] = v, del c[k], k in c,
// len(c), c.get(k[, default]) and c.popitem() on an instance whose __init__
// ran, with an int key and a (float, int) value) C entry points that skip
// pybind11's argument dispatch. Anything else, a subclass of int, an object
// with __index__, a wrong type or count of arguments, an instance that was
// never initialized, goes to pybind11's own function unchanged, so what a
// call means, returns and raises stays the same; the members keep their
// docstrings and their places in the class.
void install_fast_paths(pybind11::handle type);

}  // namespace quorvane
