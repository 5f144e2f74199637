// How every operation of `quorvane._native.Cache` finds a key and holds
// the cache's lock.
//
// The discipline (as CPython's dict and lru_cache wrapper keep it):
//  - One lock per cache guards the table, the policy and the counters. It is
//    never held while Python code can run: hashing happens before it is
//    taken, a key comparison that may run Python code releases it, and no
//    Python object is made or released while it is held (an allocation may
//    collect garbage, and a release may run __del__, either of which may
//    come back to this cache).
//  - A comparison that ran with the lock released is trusted only if no key
//    of the same hash was filed or taken out meanwhile; otherwise the search
//    starts over, so that a comparison that stores the same key elsewhere
//    cannot leave it stored twice.
//  - What leaves the table in an operation is collected in a Departures list
//    and reported to on_evict and released after the lock is given back.
#pragma once

#include "native/python_compat.hpp"

#include <time.h>

#include <cstdint>
#include <exception>

#include "native/cache_state.hpp"

namespace quorvane {

// A comparison that keeps changing the cache would otherwise restart forever.
constexpr int kMostSearchRestarts = 100;

// Holds a cache's lock from its making to its end, so that no return
// leaves it held. An operation gives it back early (release) before it runs
// Python code or releases references; the search gives it back around a
// comparison that may run Python code, and takes it again.
class Held {
public:
    explicit Held(CacheState& state) : state_(state) { state_.lock.lock(); }
    ~Held() {
        if (held_) {
            state_.lock.unlock();
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    void release() {
        state_.lock.unlock();
        held_ = false;
    }
    void take() {
        state_.lock.lock();
        held_ = true;
    }
    CacheState& state() const { return state_; }

private:
    CacheState& state_;
    bool held_ = true;
};

// An on_evict callback's exception goes to sys.unraisablehook, as
// CPython's own callbacks' do.
void report_unraisable(PyObject* callback);

// What an operation lets go of (see Departures), finished after the lock is
// given back: on_evict(key, value) for every eviction and expiration (its
// errors go to sys.unraisablehook), then every reference released. Keeps a
// pending exception of the operation.
class DepartureGuard {
public:
    explicit DepartureGuard(CacheState& state) : state_(state) {}
    DepartureGuard(const DepartureGuard&) = delete;
    DepartureGuard& operator=(const DepartureGuard&) = delete;
    ~DepartureGuard() { finish(); }

    Departures& list() { return list_; }

    void finish() {
        if (list_.reported.empty() && list_.released.empty()) {
            return;
        }
        PyObject* pending = PyErr_GetRaisedException();
        PyObject* callback = state_.on_evict;
        Py_XINCREF(callback);
        for (const StoredObject& record : list_.reported) {
            if (callback != nullptr) {
                PyObject* result = PyObject_CallFunctionObjArgs(callback, record.key, record.value, nullptr);
                if (result == nullptr) {
                    report_unraisable(callback);
                }
                Py_XDECREF(result);
            }
            Py_DECREF(record.key);
            Py_DECREF(record.value);
        }
        Py_XDECREF(callback);
        for (PyObject* object : list_.released) {
            Py_DECREF(object);
        }
        list_.reported.clear();
        list_.released.clear();
        PyErr_SetRaisedException(pending);
    }

private:
    CacheState& state_;
    Departures list_;
};

// Exact ints, strs, bytes and floats compare in C: no Python code runs, so
// the lock can stay held.
inline bool compares_natively(PyObject* a, PyObject* b) {
    PyTypeObject* type = Py_TYPE(a);
    return type == Py_TYPE(b) &&
           (type == &PyLong_Type || type == &PyUnicode_Type || type == &PyBytes_Type || type == &PyFloat_Type);
}

enum class Found { yes, no, error };

struct Search {
    Found found;
    std::uint64_t id = 0;
    std::uint32_t slot = kNoSlot;  // where the entry is, when found
};

// Whether `stored`, a stored key of `hash` that is not `key` itself, equals
// it: 1, 0, or -1 with the exception set. A comparison that may run Python
// code runs with the lock released; `changed` then says whether the key's
// chain changed meanwhile, which leaves the answer worth nothing. Out of
// line: nearly every search finds its key by identity.
[[gnu::noinline]] int stored_equals(Held& held, PyObject* stored, PyObject* key, Py_hash_t hash, bool& changed);

// The id of the stored key equal to `key`, compared as dict compares keys:
// the same hash, then identity (or both small ints), then ==. Called and
// returns with the lock held, also on error (with the exception set).
// Inlined into every operation that searches: nearly every search ends at
// its first probe.
[[gnu::always_inline]] inline Search search(Held& held, PyObject* key, Py_hash_t hash) {
    const CacheEngine& engine = held.state().engine;
    const bool small_int = hash != -2 && is_small_int(key);  // equal to a small int of its hash (see kSmallIntKey)
    for (int restart = 0; restart < kMostSearchRestarts; ++restart) {
        bool changed = false;
        for (std::uint64_t depth = 0; depth <= engine.chains().max_depth() && !changed; ++depth) {
            const std::uint64_t id = HashChains::chain_id(hash, depth);
            const std::uint32_t slot = engine.slot_of(id);
            if (slot == kNoSlot || engine.chains().hash_of(id) != hash) {
                continue;
            }
            PyObject* stored = engine.objects(slot).key;
            if (stored == key || (small_int && engine.mark(slot) == kSmallIntKey)) {
                return {Found::yes, id, slot};
            }
            const int equal = stored_equals(held, stored, key, hash, changed);
            if (equal < 0) {
                return {Found::error};
            }
            if (equal > 0 && !changed) {
                return {Found::yes, id, slot};
            }
        }
        if (!changed) {
            return {Found::no};
        }
    }
    PyErr_SetString(PyExc_RuntimeError, "the cache kept changing while keys were compared");
    return {Found::error};
}

// A native exception of the policy (an allocation failure) as Python's.
// Raising makes Python objects, so an operation keeps the exception
// (std::current_exception) and raises it once it gave the lock back.
void set_native_error(std::exception_ptr native);

// Runs `step` (which may throw a native exception) under the lock; a
// failure is raised once the lock is given back. False when it failed.
template <class Step>
bool under_lock(CacheState& state, Step step) {
    std::exception_ptr failure;
    {
        const Held held(state);
        try {
            step();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        set_native_error(failure);
    }
    return !failure;
}

// A cache's own timer's time; see read_now.
bool read_timer(PyObject* timer, double& now);

// The cache timer's time, read before the lock is taken: a timer may be
// Python code. False, with the exception set, when the timer failed.
inline bool read_now(const CacheState& state, double& now) {
    if (state.timer != nullptr) {
        return read_timer(state.timer, now);
    }
    timespec clock{};
    clock_gettime(CLOCK_MONOTONIC, &clock);  // what time.monotonic reads
    now = static_cast<double>(clock.tv_sec) + static_cast<double>(clock.tv_nsec) * 1e-9;
    return true;
}

// What a keyed operation learns before it takes the lock, since hashing and
// a timer may run Python code: the key's hash and, when `timed`, the time.
// False, with the exception set, when either failed.
inline bool prepare(const CacheState& state, PyObject* key, bool timed, Py_hash_t& hash, double& now) {
    hash = PyObject_Hash(key);
    now = 0.0;
    return hash != -1 && (!timed || read_now(state, now));
}

// search, where an entry past its deadline is taken out, as an expiration,
// and not found. Lock held.
[[gnu::always_inline]] inline Search search_live(Held& held, PyObject* key, Py_hash_t hash, double now,
                                                 Departures& departures) {
    const Search found = search(held, key, hash);
    CacheEngine& engine = held.state().engine;
    if (found.found != Found::yes || !engine.expired(found.slot, now)) {
        return found;
    }
    engine.expire(found.id, departures);
    return {Found::no};
}

}  // namespace quorvane
