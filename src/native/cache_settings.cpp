// Reading the settings a quorvane._native.Cache is made with, which the
// package's quorvane.Cache has checked and passes by name.
#include "native/cache_settings.hpp"

#include <cstdint>
#include <iterator>

namespace quorvane {
namespace {

// The position is the number a block tuple carries as its kind: 0 is fifo, 3 is cost_aware_gd.
// Reordering the list changes what callers' numbers mean, without an error.
const BlockKind kBlockKinds[] = {BlockKind::fifo, BlockKind::alru, BlockKind::cost_aware_lfu,
                                 BlockKind::cost_aware_gd};
// Indexed by a block's optional third item; priority must stay at 0, the value used when a tuple
// leaves it out.
const Admission kAdmissions[] = {Admission::priority, Admission::frequency, Admission::always};

}  // namespace

// Fields are written as they are read, so a failure can leave `settings` partly filled; cache_init
// then gives up and drops them.
bool read_settings(PyObject* dict, EngineSettings& settings) {
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "the engine's settings must be a dict");
        return false;
    }
    struct Number {
        const char* name;
        std::uint64_t* value;
    };
    const Number numbers[] = {
        {"sample_rate", &settings.sample_rate},
        {"seed", &settings.seed},
        {"decision_window_multiplier", &settings.decision_window_multiplier},
        {"aging_window_multiplier", &settings.aging_window_multiplier},
        {"quanta_per_move", &settings.quanta_per_move},
        {"largest_move", &settings.largest_move},
    };
    struct Flag {
        const char* name;
        bool* value;
    };
    const Flag flags[] = {
        {"sketch_doorkeeper", &settings.sketch_doorkeeper},
        {"shadow_baseline", &settings.shadow_baseline},
        {"cumulative_scores", &settings.cumulative_scores},
    };
    // 6 numbers + 3 flags + 3 = 12. With the count exact and each name looked up below, an unknown
    // name must displace a known one, and is reported as that one missing.
    constexpr Py_ssize_t kNames = std::size(numbers) + std::size(flags) + 3;  // and blocks, the margin, the limit
    if (PyDict_GET_SIZE(dict) != kNames) {
        PyErr_Format(PyExc_TypeError, "the engine takes %zd settings, not %zd", kNames, PyDict_GET_SIZE(dict));
        return false;
    }
    auto item = [dict](const char* name) {
        PyObject* value = PyDict_GetItemString(dict, name);  // borrowed
        if (value == nullptr && !PyErr_Occurred()) {
            PyErr_Format(PyExc_TypeError, "the engine's settings have no %s", name);
        }
        return value;
    };
    for (const Number& number : numbers) {
        PyObject* value = item(number.name);
        // The error indicator decides, not the result: the value returned on failure, 2**64 - 1,
        // is also a valid setting.
        if (value == nullptr || (*number.value = PyLong_AsUnsignedLongLong(value), PyErr_Occurred())) {
            return false;
        }
    }
    for (const Flag& flag : flags) {
        PyObject* value = item(flag.name);
        // A missing flag takes the same -1 path as a truth test that raised.
        const int truth = value != nullptr ? PyObject_IsTrue(value) : -1;
        if (truth < 0) {
            return false;
        }
        *flag.value = truth != 0;
    }
    // Each lookup runs only if the one before succeeded, so the first exception stands and testing
    // `blocks` covers all three.
    PyObject* limit = item("sketch_counter_limit");
    PyObject* margin = limit != nullptr ? item("decision_margin") : nullptr;
    PyObject* blocks = margin != nullptr ? item("blocks") : nullptr;
    if (blocks == nullptr) {
        return false;
    }
    const unsigned long counter_limit = PyLong_AsUnsignedLong(limit);
    settings.decision_margin = PyFloat_AsDouble(margin);
    if (PyErr_Occurred()) {
        return false;
    }
    // Where unsigned long has 64 bits, 2**32 converts without error, and the cast below would turn
    // it into 0.
    if (counter_limit > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "sketch_counter_limit must fit 32 bits");
        return false;
    }
    settings.sketch_counter_limit = static_cast<std::uint32_t>(counter_limit);
    if (!PyTuple_Check(blocks)) {
        PyErr_SetString(PyExc_TypeError, "the engine's blocks must be a tuple");
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(blocks); ++i) {
        unsigned kind;
        unsigned long long quanta;
        unsigned admission = 0;  // by priority
        unsigned long long least_quanta = 0;
        // (3, 8) reads as cost_aware_gd with 8 quanta, admission by priority and a least of 0. "I"
        // does no overflow check: a kind of -1 arrives as the largest unsigned and fails the range
        // test below.
        if (!PyArg_ParseTuple(PyTuple_GET_ITEM(blocks, i), "IK|IK:block", &kind, &quanta, &admission,
                              &least_quanta)) {
            return false;
        }
        if (kind >= std::size(kBlockKinds) || admission >= std::size(kAdmissions)) {
            PyErr_SetString(PyExc_ValueError, "unknown block kind or admission");
            return false;
        }
        // Quanta are taken as given; for a bound above 0, cache_init runs settings.validate on the
        // result before building the policy.
        settings.blocks.push_back({kBlockKinds[kind], quanta, kAdmissions[admission], least_quanta});
    }
    return true;
}

}  // namespace quorvane
