// `quorvane._native.Flights`: the single flight of one memoized function.
// Its computations in flight are a dict of key -> Call, so that keys are
// found as the cache finds them (the same hash, then identity, then ==);
// beside them, the keys invalidated while computed, the keys being
// refreshed in the background and the counts cache_info reports. One lock
// guards them all; it is held while keys are hashed and compared, so it
// lets the GIL go while it waits (FlightLock).
//
// The native miss of a plain function calls claim_flight and settle_flight
// directly; the Python misses (a shared tier, a cost function, refreshes,
// `async def` functions) call the same through the methods below.
#include "native/python_compat.hpp"

#include <cmath>
#include <new>

#include "native/cache_type.hpp"
#include "native/flight_type.hpp"
#include "native/module_types.hpp"

namespace quorvane {
namespace {

struct FlightsObject {
    PyObject_HEAD
    FlightLock lock;          // guards everything below
    // The computations in flight: key -> Call. While nothing else is in
    // flight, the first goes alone into `solo_key` and `solo_call`: it is
    // filed and taken out without hashing its key, as a miss with no other
    // caller about needs. Whatever else looks at them (another claim, an
    // invalidation) files it into `in_flight` first. Invariant: while
    // `solo_key` is set, `in_flight` is empty.
    PyObject* in_flight;      // dict
    PyObject* solo_key;       // owned, or null
    PyObject* solo_call;      // owned, or null
    PyObject* dropped;        // set: keys invalidated while computed, whose results are not stored
    PyObject* refreshing;     // set: keys being recomputed in the background
    PyObject* computing;      // ContextVar[bool]: the Python misses' mark of a computation of this function in progress
    unsigned long long computed;     // calls that computed or asked the tier, returned or raised
    // calls that got another caller's result: they waited for its
    // computation, or found it stored after their own lookup missed
    unsigned long long waited;
    unsigned long long tier_hits;    // of the computed, the ones the tier answered
    unsigned long long tier_misses;  // and the ones it did not
    double compute_time;             // seconds of the computations that returned, each second once
    unsigned long long settled;      // computations settled so far
    PyObject* spare;                 // a settled Call nobody holds, kept for the next computation, or null
};

PyTypeObject* flights_type = nullptr;  // the module's, once it is made
PyObject* event_type = nullptr;        // threading.Event

FlightsObject* as_flights(PyObject* flights) { return reinterpret_cast<FlightsObject*>(flights); }

// Holds the flights' lock for a scope.
class Locked {
public:
    explicit Locked(FlightsObject* flights) : flights_(flights) { flights_->lock.lock(); }
    ~Locked() { flights_->lock.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    FlightsObject* flights_;
};

PyObject* flights_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "Flights() takes no arguments");
        return nullptr;
    }
    auto* flights = reinterpret_cast<FlightsObject*>(type->tp_alloc(type, 0));
    if (flights == nullptr) {
        return nullptr;
    }
    new (&flights->lock) FlightLock();
    flights->in_flight = PyDict_New();
    flights->dropped = PySet_New(nullptr);
    flights->refreshing = PySet_New(nullptr);
    flights->computing = PyContextVar_New("computing", Py_False);
    if (!flights->lock.made() || flights->in_flight == nullptr || flights->dropped == nullptr ||
        flights->refreshing == nullptr || flights->computing == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        Py_DECREF(flights);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(flights);
}

int flights_traverse(PyObject* self, visitproc visit, void* arg) {
    FlightsObject* flights = as_flights(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(flights->in_flight);
    Py_VISIT(flights->solo_key);
    Py_VISIT(flights->solo_call);
    Py_VISIT(flights->dropped);
    Py_VISIT(flights->refreshing);
    Py_VISIT(flights->computing);
    Py_VISIT(flights->spare);
    return 0;
}

int flights_clear(PyObject* self) {
    FlightsObject* flights = as_flights(self);
    Py_CLEAR(flights->in_flight);
    Py_CLEAR(flights->solo_key);
    Py_CLEAR(flights->solo_call);
    Py_CLEAR(flights->dropped);
    Py_CLEAR(flights->refreshing);
    Py_CLEAR(flights->computing);
    Py_CLEAR(flights->spare);
    return 0;
}

void flights_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    flights_clear(self);
    as_flights(self)->lock.~FlightLock();
    type->tp_free(self);
    Py_DECREF(type);
}

// Under the lock: files the lone computation in flight into `in_flight`,
// so that it is found as the others are. -1 with an exception set on error.
int file_solo(FlightsObject* flights) {
    if (flights->solo_key == nullptr) {
        return 0;
    }
    const int filed = PyDict_SetItem(flights->in_flight, flights->solo_key, flights->solo_call);
    if (filed == 0) {
        // The dict holds them now, and the claimer holds the key: not the last references.
        Py_CLEAR(flights->solo_key);
        Py_CLEAR(flights->solo_call);
    }
    return filed;
}

// Under the lock: whether `key` is in flight or being refreshed.
int busy(FlightsObject* flights, PyObject* key) {
    if (file_solo(flights) < 0) {
        return -1;
    }
    const int running = PyDict_Contains(flights->in_flight, key);
    return running != 0 ? running : PySet_Contains(flights->refreshing, key);
}

// claim(key, cache, loop=None) -> (kind, object): 0 and the value another
// caller stored, 1 and the Call of another caller's computation, 2 and the
// Call filed for this caller to compute, or 3 and None where this caller
// computes it already (see Claim::reenter).
PyObject* flights_claim(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 2 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "claim(key, cache, loop=None)");
        return nullptr;
    }
    if (!is_cache(args[1])) {
        PyErr_SetString(PyExc_TypeError, "claim() needs a quorvane.Cache");
        return nullptr;
    }
    PyObject* out = nullptr;
    const Claim claim = claim_flight(self, args[1], args[0], nargs == 3 ? args[2] : Py_None, out);
    if (claim == Claim::error) {
        return nullptr;
    }
    const long kind = claim == Claim::found ? 0 : claim == Claim::wait ? 1 : claim == Claim::compute ? 2 : 3;
    PyObject* pair = Py_BuildValue("(lN)", kind, out != nullptr ? out : Py_NewRef(Py_None));
    return pair;
}

// settle(key, call, result, error, seconds): error None for a result;
// seconds None when they do not count.
PyObject* flights_settle(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "settle(key, call, result, error, seconds)");
        return nullptr;
    }
    if (!is_call(args[1]) || (args[3] != Py_None && !PyExceptionInstance_Check(args[3]))) {
        PyErr_SetString(PyExc_TypeError, "settle() needs the claimed Call and an exception or None");
        return nullptr;
    }
    double seconds = std::nan("");
    if (args[4] != Py_None) {
        seconds = PyFloat_AsDouble(args[4]);
        if (seconds == -1.0 && PyErr_Occurred()) {
            return nullptr;
        }
    }
    if (args[3] != Py_None) {
        PyErr_SetRaisedException(Py_NewRef(args[3]));
        settle_flight(self, args[0], args[1], nullptr, seconds);
        PyErr_Clear();  // the caller raises its own
    } else {
        settle_flight(self, args[0], args[1], args[2], seconds);
    }
    Py_RETURN_NONE;
}

// store(cache, key, result, cost, seconds): stores a computed result with
// its cost, unless it was invalidated while computed; seconds (None: they
// do not count) go to compute_time.
PyObject* flights_store(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "store(cache, key, result, cost, seconds)");
        return nullptr;
    }
    if (!is_cache(args[0])) {
        PyErr_SetString(PyExc_TypeError, "store() needs a quorvane.Cache");
        return nullptr;
    }
    const double cost = PyFloat_AsDouble(args[3]);
    const double seconds = args[4] == Py_None ? 0.0 : PyFloat_AsDouble(args[4]);
    if ((cost == -1.0 || seconds == -1.0) && PyErr_Occurred()) {
        return nullptr;
    }
    if (args[4] != Py_None) {
        FlightsObject* flights = as_flights(self);
        const Locked locked(flights);
        flights->compute_time += seconds;
    }
    if (store_result(self, args[0], args[1], args[2], cost) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// invalidated(keys): keeps the computations in flight of these keys (None:
// of every key), refreshes included, from storing their results.
PyObject* flights_invalidated(PyObject* self, PyObject* keys) {
    FlightsObject* flights = as_flights(self);
    const Locked locked(flights);
    if (keys == Py_None) {
        if (file_solo(flights) < 0) {
            return nullptr;
        }
        PyObject* updated = PyObject_CallMethod(flights->dropped, "update", "OO", flights->in_flight,
                                                flights->refreshing);
        Py_XDECREF(updated);
        if (updated == nullptr) {
            return nullptr;
        }
        Py_RETURN_NONE;
    }
    PyObject* iterator = PyObject_GetIter(keys);
    if (iterator == nullptr) {
        return nullptr;
    }
    PyObject* key;
    int status = 0;
    while (status == 0 && (key = PyIter_Next(iterator)) != nullptr) {
        const int kept = busy(flights, key);
        status = kept < 0 ? -1 : kept > 0 ? PySet_Add(flights->dropped, key) : 0;
        Py_DECREF(key);
    }
    Py_DECREF(iterator);
    if (status < 0 || PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* flights_was_dropped(PyObject* self, PyObject* key) {
    const int dropped = was_dropped(self, key);
    return dropped < 0 ? nullptr : PyBool_FromLong(dropped);
}

PyObject* flights_counted(PyObject* self, PyObject* tier_hit) {
    const int hit = PyObject_IsTrue(tier_hit);
    if (hit < 0) {
        return nullptr;
    }
    FlightsObject* flights = as_flights(self);
    const Locked locked(flights);
    ++(hit ? flights->tier_hits : flights->tier_misses);
    Py_RETURN_NONE;
}

// counts() -> (computed, waited, compute_time, tier_hits, tier_misses), read at once.
PyObject* flights_counts(PyObject* self, PyObject*) {
    FlightsObject* flights = as_flights(self);
    unsigned long long computed, waited, tier_hits, tier_misses;
    double compute_time;
    {
        const Locked locked(flights);
        computed = flights->computed;
        waited = flights->waited;
        tier_hits = flights->tier_hits;
        tier_misses = flights->tier_misses;
        compute_time = flights->compute_time;
    }
    return Py_BuildValue("(KKdKK)", computed, waited, compute_time, tier_hits, tier_misses);
}

PyObject* flights_reset(PyObject* self, PyObject*) {
    FlightsObject* flights = as_flights(self);
    const Locked locked(flights);
    flights->computed = flights->waited = flights->tier_hits = flights->tier_misses = 0;
    flights->compute_time = 0.0;
    Py_RETURN_NONE;
}

// claim_refresh(key) -> bool: False when a refresh of the key runs already.
PyObject* flights_claim_refresh(PyObject* self, PyObject* key) {
    FlightsObject* flights = as_flights(self);
    const Locked locked(flights);
    const int running = PySet_Contains(flights->refreshing, key);
    if (running < 0 || (running == 0 && PySet_Add(flights->refreshing, key) < 0)) {
        return nullptr;
    }
    return PyBool_FromLong(running == 0);
}

PyObject* flights_release_refresh(PyObject* self, PyObject* key) {
    FlightsObject* flights = as_flights(self);
    const Locked locked(flights);
    if (PySet_Discard(flights->refreshing, key) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* flights_is_computing(PyObject* self, PyObject* key) {
    FlightsObject* flights = as_flights(self);
    const Locked locked(flights);
    const int running = file_solo(flights) < 0 ? -1 : PyDict_Contains(flights->in_flight, key);
    return running < 0 ? nullptr : PyBool_FromLong(running);
}

PyObject* flights_get_computing(PyObject* self, void*) { return Py_NewRef(computing_var(self)); }

PyMethodDef flights_methods[] = {
    {"claim", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(flights_claim)), METH_FASTCALL,
     "claim(key, cache, loop=None) -> (kind, object): 0 and the value stored meanwhile, 1 and the Call "
     "another caller computes, 2 and the Call filed for this caller, or 3 and None where this caller computes "
     "it already (it computes again, directly, and stores nothing)."},
    {"settle", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(flights_settle)), METH_FASTCALL,
     "settle(key, call, result, error, seconds): the claimed computation's outcome; seconds None do not count."},
    {"store", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(flights_store)), METH_FASTCALL,
     "store(cache, key, result, cost, seconds): stores a result unless invalidated meanwhile; seconds "
     "(None: not counted) go to compute_time."},
    {"invalidated", flights_invalidated, METH_O,
     "invalidated(keys): computations in flight of these keys (None: all) store nothing."},
    {"was_dropped", flights_was_dropped, METH_O,
     "was_dropped(key) -> bool: whether the key was invalidated while computed (and forgets it)."},
    {"counted", flights_counted, METH_O, "counted(tier_hit): one miss the tier answered, or did not."},
    {"counts", flights_counts, METH_NOARGS, "counts() -> (computed, waited, compute_time, tier_hits, tier_misses)."},
    {"reset", flights_reset, METH_NOARGS, "reset(): every count to 0."},
    {"claim_refresh", flights_claim_refresh, METH_O,
     "claim_refresh(key) -> bool: False when a refresh of the key runs already."},
    {"release_refresh", flights_release_refresh, METH_O, "release_refresh(key): the refresh of the key ended."},
    {"is_computing", flights_is_computing, METH_O, "is_computing(key) -> bool: a computation of it is in flight."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef flights_getset[] = {
    {"computing", flights_get_computing, nullptr,
     "A ContextVar: whether this thread or task computes this function already.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot flights_slots[] = {
    {Py_tp_doc, const_cast<char*>("The computations in flight of one memoized function, and its counts.")},
    {Py_tp_new, reinterpret_cast<void*>(flights_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(flights_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(flights_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(flights_clear)},
    {Py_tp_methods, flights_methods},
    {Py_tp_getset, flights_getset},
    {0, nullptr},
};

PyType_Spec flights_spec = {
    "quorvane._native.Flights",
    sizeof(FlightsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    flights_slots,
};

}  // namespace

bool is_flights(PyObject* object) { return Py_TYPE(object) == flights_type; }

PyObject* computing_var(PyObject* flights) { return as_flights(flights)->computing; }

unsigned long long settled_count(PyObject* flights) { return as_flights(flights)->settled; }

Claim claim_flight(PyObject* self, PyObject* cache, PyObject* key, PyObject* loop, PyObject*& out,
                   const unsigned long long* settled_before) {
    FlightsObject* flights = as_flights(self);
    out = nullptr;
    const unsigned long thread = PyThread_get_thread_ident();
    const Locked locked(flights);
    // Nothing in flight (the usual case): the key needs no hashing to know.
    const bool alone = flights->solo_key == nullptr && PyDict_GET_SIZE(flights->in_flight) == 0;
    if (!alone && file_solo(flights) < 0) {
        return Claim::error;
    }
    PyObject* running = alone ? nullptr : PyDict_GetItemWithError(flights->in_flight, key);
    const bool awaitable = running != nullptr && call_awaits_on(running, loop);
    const int own = awaitable ? call_run_by(running, thread, loop) : 0;
    if (own < 0) {
        return Claim::error;
    }
    if (own > 0) {
        ++flights->computed;
        return Claim::reenter;
    }
    if (awaitable) {
        Py_INCREF(running);
        // A thread waits on the Call's event; an async caller awaits its task.
        if (loop == Py_None && prepare_wait(running, event_type) < 0) {
            Py_DECREF(running);
            return Claim::error;
        }
        ++flights->waited;
        out = running;
        return Claim::wait;
    }
    if (running == nullptr && PyErr_Occurred()) {
        return Claim::error;
    }
    if (settled_before == nullptr || *settled_before != flights->settled) {
        bool error = false;
        out = cache_peek_value(cache, key, error);  // another caller may have stored it since the lookup
        if (error) {
            return Claim::error;
        }
        if (out != nullptr) {
            ++flights->waited;  // a hit, though the caller's lookup came before the result
            return Claim::found;
        }
    }
    // A computation on another thread's event loop cannot be awaited here:
    // this caller's own takes its place.
    if (flights->spare != nullptr) {
        out = flights->spare;  // reset when it was given back
        flights->spare = nullptr;
        set_call_loop(out, loop);  // releases None only
    } else {
        out = new_call(loop);
    }
    if (out == nullptr || (!alone && PyDict_SetItem(flights->in_flight, key, out) < 0)) {
        Py_CLEAR(out);
        return Claim::error;
    }
    set_call_thread(out, thread);
    if (alone) {
        flights->solo_key = Py_NewRef(key);
        flights->solo_call = Py_NewRef(out);
    }
    ++flights->computed;
    return Claim::compute;
}

void settle_flight(PyObject* self, PyObject* key, PyObject* call, PyObject* result, double seconds) {
    FlightsObject* flights = as_flights(self);
    PyObject* pending = PyErr_GetRaisedException();
    if (pending != nullptr && was_dropped(self, key) < 0) {  // forgets an invalidation, as on success
        PyErr_Clear();
    }
    set_outcome(call, result, pending);
    PyObject* event = nullptr;
    {
        const Locked locked(flights);
        if (!std::isnan(seconds)) {
            flights->compute_time += seconds;
        }
        if (flights->solo_call == call) {
            // Not the last references: the caller holds both.
            Py_CLEAR(flights->solo_key);
            Py_CLEAR(flights->solo_call);
        } else {
            // Another loop's computation of the key may have taken an async
            // one's place; a thread's is never replaced: callers on threads
            // wait for it.
            PyObject* filed =
                call_awaits_on(call, Py_None) ? call : PyDict_GetItemWithError(flights->in_flight, key);
            if (filed == call && PyDict_DelItem(flights->in_flight, key) < 0) {
                PyErr_Clear();
            }
            PyErr_Clear();
        }
        // No caller can make an event once the Call is out of in_flight.
        event = event_of(call);
        ++flights->settled;
    }
    if (event != nullptr) {
        PyObject* woken = PyObject_CallMethod(event, "set", nullptr);
        if (woken == nullptr) {
            PyErr_Clear();
        }
        Py_XDECREF(woken);
        Py_DECREF(event);
    }
    PyErr_SetRaisedException(pending);
}

void give_back_call(PyObject* self, PyObject* call) {
    FlightsObject* flights = as_flights(self);
    if (Py_REFCNT(call) == 1 && flights->spare == nullptr) {
        reset_call(call);  // outside the lock: releasing the outcome may run Python code
        const Locked locked(flights);
        if (flights->spare == nullptr && Py_REFCNT(call) == 1) {
            flights->spare = call;
            return;
        }
    }
    Py_DECREF(call);
}

int was_dropped(PyObject* self, PyObject* key) {
    FlightsObject* flights = as_flights(self);
    if (PySet_GET_SIZE(flights->dropped) == 0) {
        return 0;  // the usual case: nothing was invalidated while computed
    }
    const Locked locked(flights);
    const int dropped = PySet_Discard(flights->dropped, key);
    return dropped;
}

int store_result(PyObject* self, PyObject* cache, PyObject* key, PyObject* result, double cost,
                 const Absence* absence) {
    const int dropped = was_dropped(self, key);
    return dropped < 0 || (dropped == 0 && cache_store(cache, key, result, cost, absence) < 0) ? -1 : 0;
}

int add_flights_type(PyObject* module) {
    if (event_type == nullptr) {
        event_type = PyImport_ImportModuleAttrString("threading", "Event");
        if (event_type == nullptr) {
            return -1;
        }
    }
    return add_type(module, flights_spec, "Flights", flights_type);
}

}  // namespace quorvane
