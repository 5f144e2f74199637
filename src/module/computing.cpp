/*
 * Keeps a per-thread list of flights under computation, which a Computing joins for its lifetime
 * if there is room, to detect nesting.
 */
#include "module/computing.hpp"

namespace quorvane {
namespace {

thread_local PyObject* computing_flights[Computing::kMost];
thread_local int computing_count = 0;

}  // namespace

// The search precedes adding its own entry, which would otherwise match itself.
Computing::Computing(PyObject* flights) : flights_(flights), nested_(in_progress(flights)) {
    noted_ = computing_count < kMost;
    if (noted_) {
        computing_flights[computing_count++] = flights;
    }
}

Computing::~Computing() {
    if (!noted_) {
        return;
    }
    for (int i = computing_count - 1; i >= 0; --i) {
        if (computing_flights[i] == flights_) {
            // The last entry fills the gap: [A, B, C] without A becomes [C, B].
            computing_flights[i] = computing_flights[--computing_count];
            return;
        }
    }
}

bool Computing::in_progress(PyObject* flights) {
    for (int i = 0; i < computing_count; ++i) {
        if (computing_flights[i] == flights) {
            return true;
        }
    }
    return false;
}

}  // namespace quorvane
