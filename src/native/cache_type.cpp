// `quorvane._native.Cache`: a bounded mapping of Python keys and values,
// whose entries the adaptive pipeline evicts. The package's `quorvane.Cache`
// subclasses it and adds the mapping mixins, the settings and the copying.
//
// The discipline every operation keeps is cache_search.hpp's.
#include "native/python_compat.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_settings.hpp"
#include "native/cache_iterator_type.hpp"
#include "native/cache_search.hpp"
#include "native/cache_settings.hpp"
#include "native/cache_state.hpp"
#include "native/cache_type.hpp"
#include "native/object_size.hpp"
#include "native/table/cache_engine.hpp"

namespace quorvane {
namespace {

constexpr std::size_t kEveryExpired = std::numeric_limits<std::size_t>::max();

void release(const std::vector<StoredObject>& records) {
    for (const StoredObject& record : records) {
        Py_DECREF(record.key);
        Py_DECREF(record.value);
    }
}

// The references of the slots a table handed over (free ones hold none).
void release(const SlotTable::Slots& slots) {
    for (const Slot& slot : slots) {
        Py_XDECREF(slot.objects.key);
        Py_XDECREF(slot.objects.value);
    }
}

// Whether an entry's size fits a bounded cache at all; ValueTooLarge
// ("value too large") otherwise.
bool fits(const CacheState& state, std::uint64_t size) {
    if (state.engine.bounded() && size > state.engine.maxsize()) {
        PyErr_SetString(too_large_error, "value too large");
        return false;
    }
    return true;
}

// The size of an entry of a sized cache: `given` (stored with the value),
// else getsizeof(value), or sizeof of key and value, worked out before the
// table is searched. A non-negative int, and at most maxsize (see fits).
// False with an exception set otherwise; also when an unsized cache is
// given a size.
bool entry_size(const CacheState& state, PyObject* key, PyObject* value, PyObject* given, std::uint64_t& size) {
    const bool sized = state.engine.sized();
    if (sized && given == nullptr && state.sizes_entries) {
        PyObject* const entry[] = {key, value};
        return object_size(entry, 2, size) == 0 && fits(state, size);
    }
    if (!sized || (given == nullptr && state.getsizeof == nullptr)) {
        if (given != nullptr) {
            PyErr_SetString(PyExc_TypeError, "a cache made without getsizeof counts entries: it takes no size");
            return false;
        }
        size = 1;
        return true;
    }
    PyObject* measured;
    if (given != nullptr) {
        measured = Py_NewRef(given);
    } else {
        PyObject* function = Py_NewRef(state.getsizeof);  // held through the call, whatever it does
        measured = PyObject_CallOneArg(function, value);
        Py_DECREF(function);
    }
    if (measured == nullptr) {
        return false;
    }
    if (!PyLong_Check(measured)) {
        PyErr_Format(PyExc_TypeError, "a size must be an int, not %.200s", Py_TYPE(measured)->tp_name);
        Py_DECREF(measured);
        return false;
    }
    size = PyLong_AsUnsignedLongLong(measured);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "a size must be from 0 to 2**64 - 1, not %R", measured);
        Py_DECREF(measured);
        return false;
    }
    Py_DECREF(measured);
    return fits(state, size);
}

// Stores `value` under `key`. A stored key keeps its first key object, as in
// a dict, and takes the new value, unless `existing` is given (setdefault):
// then the stored value is returned there, as a hit, and nothing changes.
// `ttl` (seconds, above 0) gives the entry its own lifetime; 0 leaves it the
// cache's. `absence`, when known, is what a lookup of the key learned (see
// Absence). `size`: the entry's, or null for getsizeof's (see entry_size).
// Returns -1 with an exception set on failure, 0 otherwise.
int store(PyObject* self, PyObject* key, PyObject* value, double cost, std::uint64_t weight, double ttl = 0.0,
          PyObject** existing = nullptr, const Absence* absence = nullptr, PyObject* size_object = nullptr) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return -1;
    }
    CacheEngine& engine = state->engine;
    std::uint64_t size;
    if (!entry_size(*state, key, value, size_object, size)) {
        return -1;
    }
    const double lifetime = ttl > 0.0 ? ttl : engine.default_ttl();
    const bool absent_before = absence != nullptr && absence->known;
    Py_hash_t hash = absent_before ? absence->hash : -1;
    double now = 0.0;
    const bool timed = engine.expiring() || lifetime > 0.0;
    if (absent_before ? timed && !read_now(*state, now) : !prepare(*state, key, timed, hash, now)) {
        return -1;
    }
    DepartureGuard departures(*state);
    Held held(*state);
    // A store of a new key counts it in the sketch: its block is fetched
    // while the table is searched. (A hit reads no sketch.)
    engine.prefetch(HashChains::chain_id(hash, 0));  // the id of nearly every key
    const Search found = absent_before && engine.chains().chain_version(hash) == absence->version
                             ? Search{Found::no}
                             : search_live(held, key, hash, now, departures.list());
    if (found.found == Found::error) {
        return -1;
    }
    std::exception_ptr failure;
    try {
        if (found.found == Found::yes && existing != nullptr) {
            *existing = Py_NewRef(engine.objects(found.slot).value);
            engine.hit(found.id, found.slot);
        } else if (found.found == Found::yes) {
            engine.update(found.id, found.slot, value, cost, weight, now, lifetime, departures.list(), size);
        } else {
            if (existing != nullptr) {
                ++engine.stats().misses;
            }
            engine.insert(hash, key, value, cost, weight, now, lifetime, departures.list(), size);
        }
        engine.sweep(now, departures.list());
    } catch (...) {
        failure = std::current_exception();
    }
    held.release();
    if (failure) {
        set_native_error(failure);
    }
    departures.finish();
    return failure ? -1 : 0;
}

// Takes `key` out; *value receives the stored value (a new reference).
// Returns 1 when it was stored, 0 when not, -1 on error.
int remove(PyObject* self, PyObject* key, PyObject** value) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return -1;
    }
    Py_hash_t hash;
    double now;
    if (!prepare(*state, key, state->engine.expiring(), hash, now)) {
        return -1;
    }
    DepartureGuard departures(*state);
    Held held(*state);
    const Search found = search_live(held, key, hash, now, departures.list());
    StoredObject record{};
    if (found.found == Found::yes) {
        record = state->engine.take(found.id);
    }
    state->engine.sweep(now, departures.list());
    held.release();
    if (found.found != Found::yes) {
        return found.found == Found::error ? -1 : 0;
    }
    Py_DECREF(record.key);
    *value = record.value;
    return 1;
}

// The stored value of `key` without a request (a new reference), or null
// with *error set when the search failed.
PyObject* peek(CacheState& state, PyObject* key, bool& error) {
    error = true;
    Py_hash_t hash;
    double now;
    if (!prepare(state, key, state.engine.expiring(), hash, now)) {
        return nullptr;
    }
    DepartureGuard departures(state);
    Held held(state);
    const Search found = search_live(held, key, hash, now, departures.list());
    PyObject* value = found.found == Found::yes ? Py_NewRef(state.engine.objects(found.slot).value) : nullptr;
    state.engine.sweep(now, departures.list());
    held.release();
    error = found.found == Found::error;
    return value;
}

// Takes out every entry past its deadline, first thing in an operation that
// shows every entry (len, iteration, popitem). Returns -1 with the
// exception set when the timer failed.
int expire_every_due(CacheState& state, DepartureGuard& departures) {
    double now = 0.0;
    if (!state.engine.expiring()) {
        return 0;
    }
    if (!read_now(state, now)) {
        return -1;
    }
    const Held held(state);
    state.engine.expire_due(now, departures.list(), kEveryExpired);
    return 0;
}

// ---- The type's slots and methods.

// A method's count of positional arguments, with CPython's own messages.
bool check_positional(const char* name, Py_ssize_t nargs, Py_ssize_t least, Py_ssize_t most) {
    if (nargs < least) {
        PyErr_Format(PyExc_TypeError, "%s expected at least %zd argument%s, got %zd", name, least,
                     least == 1 ? "" : "s", nargs);
        return false;
    }
    if (nargs > most) {
        PyErr_Format(PyExc_TypeError, "%s expected at most %zd argument%s, got %zd", name, most,
                     most == 1 ? "" : "s", nargs);
        return false;
    }
    return true;
}

// Cache(maxsize, on_evict, settings, ttl=0.0, timer=None, getsizeof=None):
// `settings` by name, as read_settings takes them. With getsizeof, the cache
// is sized: maxsize bounds its entries' sizes added up.
int cache_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0) {
        PyErr_SetString(PyExc_TypeError, "_native.Cache.__init__() takes no keyword arguments");
        return -1;
    }
    PyObject* maxsize_object;
    PyObject* on_evict;
    PyObject* settings_object;
    double ttl = 0.0;
    PyObject* timer = Py_None;
    PyObject* getsizeof = Py_None;
    if (!PyArg_ParseTuple(args, "OOO|dOO:Cache", &maxsize_object, &on_evict, &settings_object, &ttl, &timer,
                          &getsizeof)) {
        return -1;
    }
    if (!(ttl >= 0.0 && std::isfinite(ttl)) || (timer != Py_None && !PyCallable_Check(timer))) {
        PyErr_SetString(PyExc_ValueError, "ttl must be a finite number from 0 and timer callable or None");
        return -1;
    }
    const bool sizes_entries = PyUnicode_Check(getsizeof) && PyUnicode_CompareWithASCIIString(getsizeof, "auto") == 0;
    if (getsizeof != Py_None && !sizes_entries && !PyCallable_Check(getsizeof)) {
        PyErr_SetString(PyExc_TypeError, "getsizeof must be callable, 'auto' or None");
        return -1;
    }
    const bool sized = getsizeof != Py_None;
    if (reinterpret_cast<CacheObject*>(self)->state != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "a cache is initialized once");
        return -1;
    }
    std::optional<std::uint64_t> bound;
    if (maxsize_object != Py_None) {
        bound = PyLong_AsUnsignedLongLong(maxsize_object);
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    EngineSettings settings;
    if (!read_settings(settings_object, settings)) {
        return -1;
    }
    std::unique_ptr<EngineController> policy;
    if (bound && *bound > 0) {
        // Checked by the package before; checked again so that no call can
        // build a pipeline the controller cannot run.
        const std::string fault = settings.validate(*bound);
        if (!fault.empty()) {
            PyErr_SetString(PyExc_ValueError, fault.c_str());
            return -1;
        }
        try {
            const PipelineConfig main = settings.main_pipeline(*bound);
            policy = std::make_unique<EngineController>(main, settings.shadow_pipeline(main),
                                                        settings.controller(*bound, sized), sized);
        } catch (...) {
            set_native_error(std::current_exception());
            return -1;
        }
    }
    CacheState* state;
    try {
        state = new CacheState{CacheEngine(bound, std::move(policy), ttl, sized), nullptr, nullptr, {}};
    } catch (...) {
        set_native_error(std::current_exception());
        return -1;
    }
    state->on_evict = on_evict == Py_None ? nullptr : Py_NewRef(on_evict);
    state->timer = timer == Py_None ? nullptr : Py_NewRef(timer);
    state->getsizeof = sized && !sizes_entries ? Py_NewRef(getsizeof) : nullptr;
    state->sizes_entries = sizes_entries;
    reinterpret_cast<CacheObject*>(self)->state = state;
    return 0;
}

int cache_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const CacheState* state = reinterpret_cast<CacheObject*>(self)->state;
    if (state != nullptr) {
        Py_VISIT(state->on_evict);
        Py_VISIT(state->timer);
        Py_VISIT(state->getsizeof);
        int visited = 0;
        state->engine.for_each([&](std::uint64_t, const StoredObject& record, std::uint64_t) {
            if (visited == 0) {
                visited = visit(record.key, arg);
            }
            if (visited == 0) {
                visited = visit(record.value, arg);
            }
        });
        if (visited != 0) {
            return visited;
        }
    }
    return 0;
}

// Drops every entry and the callback; the table is whole before any release.
int cache_clear_references(PyObject* self) {
    CacheState* state = reinterpret_cast<CacheObject*>(self)->state;
    if (state == nullptr) {
        return 0;
    }
    Held held(*state);
    const SlotTable::Slots records = state->engine.take_all();
    PyObject* on_evict = state->on_evict;
    PyObject* timer = state->timer;
    PyObject* getsizeof = state->getsizeof;
    state->on_evict = nullptr;
    state->timer = nullptr;
    state->getsizeof = nullptr;
    held.release();
    release(records);
    Py_XDECREF(on_evict);
    Py_XDECREF(timer);
    Py_XDECREF(getsizeof);
    return 0;
}

void cache_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    cache_clear_references(self);
    delete reinterpret_cast<CacheObject*>(self)->state;
    reinterpret_cast<CacheObject*>(self)->state = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* missing(PyObject* self, PyObject* key) {
    // A subclass's __missing__ answers a missing key, as for dict.
    if (Py_TYPE(self) != cache_type) {
        PyObject* method = nullptr;
        if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)), missing_name, &method) < 0) {
            return nullptr;
        }
        if (method != nullptr) {
            PyObject* result = PyObject_CallFunctionObjArgs(method, self, key, nullptr);
            Py_DECREF(method);
            return result;
        }
    }
    PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
}

// A lookup that is a request: the stored value as a new reference, or null
// (with no exception when the key is missing). A miss is counted unless
// `counts_miss` is false: the caller's own store of the key counts it.
PyObject* lookup(PyObject* self, PyObject* key, bool& error, Absence* absence = nullptr, bool counts_miss = true) {
    error = true;
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    Py_hash_t hash;
    double now;
    if (!prepare(*state, key, state->engine.expiring(), hash, now)) {
        return nullptr;
    }
    DepartureGuard departures(*state);
    Held held(*state);
    const Search found = search_live(held, key, hash, now, departures.list());
    PyObject* value = nullptr;
    bool failed = found.found == Found::error;
    std::exception_ptr failure;
    if (found.found == Found::yes) {
        value = Py_NewRef(state->engine.objects(found.slot).value);
        try {
            state->engine.hit(found.id, found.slot);
        } catch (...) {
            // The value is found; only the policy's bookkeeping failed.
            failure = std::current_exception();
            failed = true;
        }
    } else if (found.found == Found::no) {
        state->engine.stats().misses += counts_miss ? 1 : 0;
        if (absence != nullptr) {
            *absence = {true, hash, state->engine.chains().chain_version(hash)};
        }
    }
    state->engine.sweep(now, departures.list());
    held.release();
    if (failure) {
        set_native_error(failure);
    }
    departures.finish();
    if (failed) {
        Py_CLEAR(value);
    }
    error = failed;
    return value;
}

PyObject* cache_subscript(PyObject* self, PyObject* key) {
    bool error;
    PyObject* value = lookup(self, key, error);
    if (value != nullptr || error) {
        return value;
    }
    return missing(self, key);
}

int cache_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    if (value != nullptr) {
        return store(self, key, value, 1.0, 1);
    }
    PyObject* removed = nullptr;
    const int status = remove(self, key, &removed);
    Py_XDECREF(removed);
    if (status == 0) {
        PyErr_SetObject(PyExc_KeyError, key);
    }
    return status > 0 ? 0 : -1;
}

int cache_contains(PyObject* self, PyObject* key) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return -1;
    }
    bool error;
    PyObject* value = peek(*state, key, error);
    Py_XDECREF(value);
    return error ? -1 : value != nullptr;
}

// Live entries only: the expired ones are taken out first.
Py_ssize_t cache_length(PyObject* self) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return -1;
    }
    DepartureGuard departures(*state);
    if (expire_every_due(*state, departures) < 0) {
        return -1;
    }
    return static_cast<Py_ssize_t>(state->engine.size());
}

// get(key, default=None)
PyObject* cache_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_positional("get", nargs, 1, 2)) {
        return nullptr;
    }
    bool error;
    PyObject* value = lookup(self, args[0], error);
    if (value != nullptr || error) {
        return value;
    }
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}

// _peek(key, default): the stored value or default, not a request.
PyObject* cache_peek(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_positional("_peek", nargs, 2, 2)) {
        return nullptr;
    }
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    bool error;
    PyObject* value = peek(*state, args[0], error);
    if (value != nullptr || error) {
        return value;
    }
    return Py_NewRef(args[1]);
}

// _set(key, value, cost, weight[, ttl[, size]]): checked by the caller; a
// ttl of 0 leaves the entry the cache's, a size of None to getsizeof.
PyObject* cache_set(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_positional("_set", nargs, 4, 6)) {
        return nullptr;
    }
    const double ttl = nargs >= 5 ? PyFloat_AsDouble(args[4]) : 0.0;
    if (ttl == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    const double cost = PyFloat_AsDouble(args[2]);
    if (cost == -1.0 && PyErr_Occurred()) {
        return nullptr;
    }
    const unsigned long long weight = PyLong_AsUnsignedLongLong(args[3]);
    if (weight == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        return nullptr;
    }
    PyObject* size = nargs == 6 && args[5] != Py_None ? args[5] : nullptr;
    if (store(self, args[0], args[1], cost, weight, std::max(ttl, 0.0), nullptr, nullptr, size) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// setdefault(key, default=None)
PyObject* cache_setdefault(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_positional("setdefault", nargs, 1, 2)) {
        return nullptr;
    }
    PyObject* fallback = nargs == 2 ? args[1] : Py_None;
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    if (state->engine.sized()) {
        // A stored value is returned without sizing the default, as a dict
        // and cachetools never look at it then; the store below counts the
        // miss.
        bool error;
        PyObject* stored = lookup(self, args[0], error, nullptr, false);
        if (stored != nullptr || error) {
            return stored;
        }
    }
    PyObject* existing = nullptr;
    if (store(self, args[0], fallback, 1.0, 1, 0.0, &existing) < 0) {
        return nullptr;
    }
    return existing != nullptr ? existing : Py_NewRef(fallback);
}

// pop(key[, default])
PyObject* cache_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_positional("pop", nargs, 1, 2)) {
        return nullptr;
    }
    PyObject* value = nullptr;
    const int status = remove(self, args[0], &value);
    if (status != 0) {
        if (status < 0) {
            Py_XDECREF(value);
            return nullptr;
        }
        return value;
    }
    if (nargs == 2) {
        return Py_NewRef(args[1]);
    }
    PyErr_SetObject(PyExc_KeyError, args[0]);
    return nullptr;
}

// popitem(): removes and returns the first live entry in the table's order.
PyObject* cache_popitem(PyObject* self, PyObject*) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    DepartureGuard departures(*state);
    if (expire_every_due(*state, departures) < 0) {
        return nullptr;
    }
    Held held(*state);
    const std::optional<std::uint64_t> first = state->engine.first_id();
    if (!first) {
        held.release();
        PyErr_SetString(PyExc_KeyError, "popitem(): cache is empty");
        // As MutableMapping.popitem's: whatever was being handled is no
        // cause of it.
        PyObject* error = PyErr_GetRaisedException();
        PyException_SetCause(error, nullptr);
        PyErr_SetRaisedException(error);
        return nullptr;
    }
    const StoredObject record = state->engine.take(*first);
    held.release();
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) {
        Py_DECREF(record.key);
        Py_DECREF(record.value);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, record.key);
    PyTuple_SET_ITEM(pair, 1, record.value);
    return pair;
}

// _deadline(key): when the stored entry of `key` expires, by the cache's
// timer, or None (not stored, or never expires); not a request.
PyObject* cache_deadline(PyObject* self, PyObject* key) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    const Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) {
        return nullptr;
    }
    Held held(*state);
    const Search found = search(held, key, hash);
    const std::optional<double> deadline =
        found.found == Found::yes ? state->engine.deadline(found.id) : std::nullopt;
    held.release();
    if (found.found == Found::error) {
        return nullptr;
    }
    return deadline ? PyFloat_FromDouble(*deadline) : Py_NewRef(Py_None);
}

// expire(): takes out every entry past its deadline, reports each to
// on_evict, and returns them as (key, value) pairs.
PyObject* cache_expire(PyObject* self, PyObject*) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    double now = 0.0;
    if (state->engine.expiring() && !read_now(*state, now)) {
        return nullptr;
    }
    DepartureGuard departures(*state);
    std::vector<StoredObject> expired;
    std::exception_ptr failure;
    Held held(*state);
    while (state->engine.expiring()) {
        const std::optional<std::uint64_t> id = state->engine.earliest_expired(now);
        if (!id) {
            break;
        }
        try {
            expired.reserve(expired.size() + 1);
            state->engine.expire(*id, departures.list());
        } catch (...) {
            failure = std::current_exception();
            break;
        }
        const StoredObject& record = departures.list().reported.back();
        expired.push_back({Py_NewRef(record.key), Py_NewRef(record.value)});  // the list's own references
    }
    held.release();
    if (failure) {
        set_native_error(failure);
    }
    const bool whole = !failure;
    departures.finish();
    PyObject* list = whole ? PyList_New(static_cast<Py_ssize_t>(expired.size())) : nullptr;
    for (std::size_t i = 0; i < expired.size(); ++i) {
        PyObject* pair = list != nullptr ? PyTuple_Pack(2, expired[i].key, expired[i].value) : nullptr;
        if (pair == nullptr) {
            Py_CLEAR(list);
        } else {
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), pair);
        }
    }
    release(expired);
    return list;
}

PyObject* cache_clear(PyObject* self, PyObject*) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    Held held(*state);
    const SlotTable::Slots records = state->engine.take_all();
    held.release();
    release(records);
    Py_RETURN_NONE;
}

// What a snapshot of the table takes from each record.
enum class Part { key, value, item, full };

// A list made outside the lock from references taken under it; `changes`,
// when given, receives the table's changes when it was taken.
PyObject* snapshot(PyObject* self, Part part, std::uint64_t* changes = nullptr) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    DepartureGuard departures(*state);
    if (expire_every_due(*state, departures) < 0) {
        return nullptr;
    }
    departures.finish();
    struct Taken {
        PyObject* key;
        PyObject* value;
        double cost;
        std::uint64_t weight;
        double deadline;  // NaN when the entry does not expire
        std::uint64_t size;
    };
    std::vector<Taken> taken;
    Held held(*state);
    try {
        taken.reserve(state->engine.size());
    } catch (...) {
        held.release();
        set_native_error(std::current_exception());
        return nullptr;
    }
    state->engine.for_each([&](std::uint64_t id, const StoredObject& record, std::uint64_t size) {
        const std::optional<Entry> entry = state->engine.entry(id);
        const std::optional<double> deadline = state->engine.deadline(id);
        taken.push_back({Py_NewRef(record.key), Py_NewRef(record.value), entry ? entry->cost : 1.0,
                         entry ? entry->weight : 1, deadline.value_or(std::nan("")), size});
    });
    if (changes != nullptr) {
        *changes = state->engine.changes();
    }
    held.release();
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(taken.size()));
    for (std::size_t i = 0; i < taken.size(); ++i) {
        PyObject* element = nullptr;
        if (list != nullptr) {
            switch (part) {
                case Part::key:
                    element = Py_NewRef(taken[i].key);
                    break;
                case Part::value:
                    element = Py_NewRef(taken[i].value);
                    break;
                case Part::item:
                    element = PyTuple_Pack(2, taken[i].key, taken[i].value);
                    break;
                case Part::full:
                    element = std::isnan(taken[i].deadline)
                                  ? Py_BuildValue("(OOdKOK)", taken[i].key, taken[i].value, taken[i].cost,
                                                  static_cast<unsigned long long>(taken[i].weight), Py_None,
                                                  static_cast<unsigned long long>(taken[i].size))
                                  : Py_BuildValue("(OOdKdK)", taken[i].key, taken[i].value, taken[i].cost,
                                                  static_cast<unsigned long long>(taken[i].weight),
                                                  taken[i].deadline, static_cast<unsigned long long>(taken[i].size));
                    break;
            }
            if (element == nullptr) {
                Py_CLEAR(list);
            } else {
                PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), element);
            }
        }
        Py_DECREF(taken[i].key);
        Py_DECREF(taken[i].value);
    }
    return list;
}

// An iteration that a change of the table ends (see CacheIterator).
PyObject* iterate(PyObject* self, Part part) {
    std::uint64_t changes = 0;
    PyObject* list = snapshot(self, part, &changes);
    if (list == nullptr) {
        return nullptr;
    }
    PyObject* iterator = new_cache_iterator(self, list, changes);
    Py_DECREF(list);
    return iterator;
}

PyObject* cache_iter(PyObject* self) { return iterate(self, Part::key); }
PyObject* cache_iter_values(PyObject* self, PyObject*) { return iterate(self, Part::value); }
PyObject* cache_iter_items(PyObject* self, PyObject*) { return iterate(self, Part::item); }
PyObject* cache_entries(PyObject* self, PyObject*) { return snapshot(self, Part::full); }

// The quanta each block holds, in pipeline order (empty without a policy).
PyObject* cache_quanta(PyObject* self, PyObject*) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    std::vector<std::uint64_t> quanta;
    if (!under_lock(*state, [&] { quanta = state->engine.quanta(); })) {
        return nullptr;
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(quanta.size()));
    for (std::size_t i = 0; list != nullptr && i < quanta.size(); ++i) {
        PyObject* number = PyLong_FromUnsignedLongLong(quanta[i]);
        if (number == nullptr) {
            Py_CLEAR(list);
        } else {
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), number);
        }
    }
    return list;
}

// _reshape(quanta): moves quanta until each block holds the given number.
PyObject* cache_reshape(PyObject* self, PyObject* quanta_object) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    PyObject* sequence = PySequence_Fast(quanta_object, "quanta must be a sequence");
    if (sequence == nullptr) {
        return nullptr;
    }
    std::vector<std::uint64_t> quanta;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
        quanta.push_back(PyLong_AsUnsignedLongLong(PySequence_Fast_GET_ITEM(sequence, i)));
    }
    Py_DECREF(sequence);
    if (PyErr_Occurred()) {
        return nullptr;
    }
    bool fits = false;
    if (!under_lock(*state, [&] { fits = state->engine.reshape(quanta); })) {
        return nullptr;
    }
    if (!fits) {
        PyErr_SetString(PyExc_ValueError, "the quanta do not fit this cache's blocks");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* cache_stats(PyObject* self, PyObject*) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    CacheStats stats;
    {
        const Held held(*state);
        stats = state->engine.stats();
    }
    return Py_BuildValue("(KKKdKK)", static_cast<unsigned long long>(stats.hits),
                         static_cast<unsigned long long>(stats.misses), static_cast<unsigned long long>(stats.evictions),
                         stats.miss_cost, static_cast<unsigned long long>(stats.expirations),
                         static_cast<unsigned long long>(stats.evicted_size));
}

PyObject* cache_reset_stats(PyObject* self, PyObject*) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    {
        const Held held(*state);
        state->engine.stats() = CacheStats{};
    }
    Py_RETURN_NONE;
}

PyObject* cache_get_maxsize(PyObject* self, void*) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    return state->engine.bounded() ? PyLong_FromUnsignedLongLong(state->engine.maxsize()) : Py_NewRef(Py_None);
}

// Of the live entries only, as len: the expired ones are taken out first.
PyObject* cache_get_currsize(PyObject* self, void*) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    DepartureGuard departures(*state);
    if (expire_every_due(*state, departures) < 0) {
        return nullptr;
    }
    std::uint64_t used;
    {
        const Held held(*state);
        used = state->engine.used();
    }
    return PyLong_FromUnsignedLongLong(used);
}

// "CostAwareGD: 8, CostAwareLFU: 8", or "" for a cache without a policy.
PyObject* cache_get_shape(PyObject* self, void*) {
    CacheState* state = state_of(self);
    if (state == nullptr) {
        return nullptr;
    }
    std::string shape;
    if (!under_lock(*state, [&] { shape = state->engine.shape(); })) {
        return nullptr;
    }
    return PyUnicode_FromStringAndSize(shape.data(), static_cast<Py_ssize_t>(shape.size()));
}

PyMethodDef cache_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_get)), METH_FASTCALL,
     "get($self, key, default=None, /)\n--\n\n"
     "The value stored under key, or default when there is none.\n\n"
     "A hit is a request to the policy: it counts toward the key's frequency and recency, and\n"
     "stats() counts hits and misses. An unhashable key raises TypeError; a key whose __hash__\n"
     "or __eq__ raises leaves the cache unchanged.\n\n"
     ">>> cache = quorvane.Cache(16)\n"
     ">>> cache[\"a\"] = 1\n"
     ">>> cache.get(\"a\"), cache.get(\"b\"), cache.get(\"b\", 0)\n"
     "(1, None, 0)"},
    {"setdefault", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_setdefault)), METH_FASTCALL,
     "setdefault($self, key, default=None, /)\n--\n\n"
     "The value stored under key; when there is none, stores default (cost 1, weight 1) and\n"
     "returns it. The policy may decline the newcomer, so key in cache can be False after.\n\n"
     ">>> cache = quorvane.Cache(16)\n"
     ">>> cache.setdefault(\"a\", []), cache.setdefault(\"a\", [1])\n"
     "([], [])"},
    {"pop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_pop)), METH_FASTCALL,
     // Two forms: a default-less pop raises, which no one signature can say.
     "pop(key)\npop(key, default)\n\n"
     "Removes key and returns its value. When key is absent, returns default, or raises\n"
     "KeyError when none is given. The room is freed at once; on_evict is not called.\n\n"
     ">>> cache = quorvane.Cache(16)\n"
     ">>> cache[\"a\"] = 1\n"
     ">>> cache.pop(\"a\"), cache.pop(\"a\", None)\n"
     "(1, None)"},
    {"popitem", cache_popitem, METH_NOARGS,
     "popitem($self, /)\n--\n\n"
     "Removes and returns some (key, value) pair: the first in the table's order, not the\n"
     "newest. Raises KeyError when the cache is empty; on_evict is not called."},
    {"clear", cache_clear, METH_NOARGS,
     "clear($self, /)\n--\n\nRemoves every entry (on_evict is not called); the shape and the statistics stay."},
    {"_set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_set)), METH_FASTCALL, nullptr},
    {"_peek", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cache_peek)), METH_FASTCALL, nullptr},
    {"_values", cache_iter_values, METH_NOARGS, nullptr},
    {"_items", cache_iter_items, METH_NOARGS, nullptr},
    {"_entries", cache_entries, METH_NOARGS, nullptr},
    {"_quanta", cache_quanta, METH_NOARGS, nullptr},
    {"_reshape", cache_reshape, METH_O, nullptr},
    {"_deadline", cache_deadline, METH_O, nullptr},
    {"expire", cache_expire, METH_NOARGS,
     "expire($self, /)\n--\n\n"
     "Removes every expired entry now, calls on_evict for each, and returns them as a list of\n"
     "(key, value) pairs. Expired entries are absent for every operation anyway; this gives\n"
     "their memory back at once. A cache without a ttl returns []."},
    {"_stats", cache_stats, METH_NOARGS, nullptr},
    {"reset_stats", cache_reset_stats, METH_NOARGS,
     "reset_stats($self, /)\n--\n\nSets every count of stats() to 0; the entries and the policy stay."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef cache_getset[] = {
    {"maxsize", cache_get_maxsize, nullptr,
     "The bound of what the cache holds: the most entries, or with getsizeof the most their sizes add up to; "
     "an int, or None when unbounded.",
     nullptr},
    {"currsize", cache_get_currsize, nullptr,
     "The sizes of the entries it holds now, added up: with getsizeof, in its units; otherwise their number, as "
     "len(cache).",
     nullptr},
    {"shape", cache_get_shape, nullptr,
     "The quanta each block of the policy holds now, in pipeline order: the default is\n"
     "\"CostAwareGD: 1, CostAwareGD: 63\" (a window, then the main block) until the adaptation\n"
     "moves quanta. Empty for a cache of maxsize 0 or None, which has no policy.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot cache_slots[] = {
    {Py_tp_doc, const_cast<char*>("The native table and policy of quorvane.Cache.")},
    {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
    {Py_tp_init, reinterpret_cast<void*>(cache_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cache_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(cache_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(cache_clear_references)},
    {Py_tp_iter, reinterpret_cast<void*>(cache_iter)},
    {Py_tp_methods, cache_methods},
    {Py_tp_getset, cache_getset},
    {Py_mp_subscript, reinterpret_cast<void*>(cache_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(cache_ass_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(cache_length)},
    {Py_sq_contains, reinterpret_cast<void*>(cache_contains)},
    {0, nullptr},
};

}  // namespace

PyType_Spec cache_spec = {
    "quorvane._native.Cache",
    sizeof(CacheObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MAPPING,
    cache_slots,
};

PyObject* cache_peek_value(PyObject* cache, PyObject* key, bool& error) {
    CacheState* state = state_of(cache);
    if (state == nullptr) {
        error = true;
        return nullptr;
    }
    return peek(*state, key, error);
}

int cache_store(PyObject* cache, PyObject* key, PyObject* value, double cost, const Absence* absence) {
    if (store(cache, key, value, cost, 1, 0.0, nullptr, absence) < 0) {
        if (!PyErr_ExceptionMatches(too_large_error)) {
            return -1;
        }
        PyErr_Clear();  // a result too large for the cache is returned, not kept
    }
    return 0;
}

bool is_cache(PyObject* object) { return PyObject_TypeCheck(object, cache_type); }

std::uint64_t cache_changes(PyObject* cache) {
    CacheState* state = reinterpret_cast<CacheObject*>(cache)->state;
    if (state == nullptr) {
        return 0;
    }
    const Held held(*state);
    return state->engine.changes();
}

PyObject* cache_lookup(PyObject* cache, PyObject* key, bool& error, Absence* absence) {
    return lookup(cache, key, error, absence);
}

}  // namespace quorvane
