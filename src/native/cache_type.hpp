#pragma once

#include <Python.h>

#include <cstdint>

namespace quorvane {

// What a lookup that missed learned: the key's hash, and the version of its
// chain then. A store of the key that finds the version unchanged knows the
// key is still not stored (no key of that hash came or went meanwhile): it
// neither hashes nor searches again. A memoized function's miss stores what
// it computed so.
struct Absence {
    bool known = false;
    Py_hash_t hash = 0;
    std::uint32_t version = 0;
};

// A lookup in a quorvane cache (one is_cache accepted) that is a request, as
// cache.get: the stored value as a new reference, or null; `error` tells a
// raised exception from a missing key.
// A miss fills `absence`, when given.
PyObject* cache_lookup(PyObject* cache, PyObject* key, bool& error, Absence* absence = nullptr);
// The stored value of `key` without a request, as cache._peek; the cache
// must be one is_cache accepted.
PyObject* cache_peek_value(PyObject* cache, PyObject* key, bool& error);
// The changes of a cache's table so far (see CacheEngine::changes); the
// cache must be one is_cache accepts, made by __init__ (0 before).
std::uint64_t cache_changes(PyObject* cache);
// Whether `object` is a quorvane.Cache (of the package's own type or a subclass).
bool is_cache(PyObject* object);
// Stores `value` under `key` with cost `cost` and weight 1, as cache._set,
// for a memoized result: one too large for the cache is not kept, and that
// is no failure. -1 with an exception set on failure. `absence` is what the
// key's lookup learned, or null.
int cache_store(PyObject* cache, PyObject* key, PyObject* value, double cost, const Absence* absence = nullptr);

// The type `Cache` is made from (see add_cache_type).
extern PyType_Spec cache_spec;

// Adds `Cache` and `ValueTooLarge` to the module.
int add_cache_type(PyObject* module);
// Adds the memoizing wrapper's type, `Memo`, to the module.
int add_memo_type(PyObject* module);

}  // namespace quorvane
