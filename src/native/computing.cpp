#include "native/computing.hpp"

namespace quorvane {

// The computations in progress on one thread: a multiset of Flights, the
// first `count` of `flights`.
struct ComputationsInProgress {
    PyObject* flights[Computing::kMost];
    int count = 0;

    bool contain(PyObject* wanted) const {
        for (int i = 0; i < count; ++i) {
            if (flights[i] == wanted) {
                return true;
            }
        }
        return false;
    }
};

namespace {

// Found once per Computing: each reach of a thread_local from a shared
// library calls __tls_get_addr.
thread_local ComputationsInProgress this_thread;

}  // namespace

Computing::Computing(PyObject* flights) : flights_(flights), thread_(&this_thread) {
    nested_ = thread_->contain(flights);
    noted_ = thread_->count < kMost;
    if (noted_) {
        thread_->flights[thread_->count++] = flights;
    }
}

Computing::~Computing() {
    if (!noted_) {
        return;
    }
    for (int i = thread_->count - 1; i >= 0; --i) {
        if (thread_->flights[i] == flights_) {
            thread_->flights[i] = thread_->flights[--thread_->count];
            return;
        }
    }
}

bool Computing::in_progress(PyObject* flights) { return this_thread.contain(flights); }

}  // namespace quorvane
