#pragma once

#include <Python.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_controller.hpp"
#include "engine/slot_table.hpp"
#include "native/table/deadlines.hpp"
#include "native/table/hash_chains.hpp"

namespace quorvane {

// What an operation lets go of while the table changes: values evicted or
// expired (reported to on_evict), and references that are only released.
// The Python type finishes them once its lock is given back.
struct Departures {
    boost::container::small_vector<StoredObject, 2> reported;
    boost::container::small_vector<PyObject*, 2> released;

    // Room for `more` more in `list`, had before anything is taken out of
    // the table, so that adding to it cannot fail. May throw std::bad_alloc.
    template <class List>
    static void make_room(List& list, std::size_t more = 1) {
        if (list.capacity() - list.size() < more) {
            list.reserve(std::max(2 * list.capacity(), list.size() + more));
        }
    }
};

// The mark filed with an entry (Slot::mark): whether its key is a small
// int, an exact int of one digit (|value| < 2^30). Such an int's hash is its
// value, but for -1, whose hash is -2's: so two small ints of the same hash
// other than -2 are equal, and a search compares them without reading the
// stored one.
inline constexpr std::uint8_t kOtherKey = 0;
inline constexpr std::uint8_t kSmallIntKey = 1;

inline bool is_small_int(PyObject* object) {
    if (!PyLong_CheckExact(object)) {
        return false;
    }
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(object));
#else
    return Py_SIZE(object) >= -1 && Py_SIZE(object) <= 1;
#endif
}

struct CacheStats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;
    std::uint64_t expirations = 0;
    double miss_cost = 0.0;
    std::uint64_t evicted_size = 0;  // the evictions' sizes added up, when sized
};

// The engine of quorvane.Cache: one table of the stored entries, each in a
// slot that holds its Python key and value beside the policy's bookkeeping
// (the main pipeline's slots, or a table of its own without a policy), the
// adaptive policy that evicts them, their deadlines and the counters. Keys
// are filed under ids (HashChains) that the policy knows them by. It runs no
// Python code and calls no CPython API but to take references: it hands
// those it lets go to a Departures, and comparing keys is its owner's, who
// also holds the lock around every call.
//
// Invariants:
//  1. The table holds the stored entries, each filed once: the main
//     pipeline's slots when there is a policy (a bounded cache with maxsize
//     above 0), otherwise `own_table_` (empty for maxsize 0). Every slot in
//     use holds a strong reference to its key and one to its value.
//  2. `chains_` knows the ids of the table's keys, and no others.
//  3. `deadlines_` holds the deadline of every slot in use while the cache
//     is expiring; `sampled_deadlines_` the ids the shadows may hold.
//  4. Taking entries out allocates nothing and never throws; storing may
//     throw std::bad_alloc, and then leaves every invariant true.
class CacheEngine {
public:
    // maxsize nullopt: unbounded. `policy` is null for an unbounded cache
    // and for maxsize 0. A sized engine bounds the sizes of its entries
    // added up, in the owner's units, and its policy is sized; any other
    // counts entries, each of size 1.
    CacheEngine(std::optional<std::uint64_t> maxsize, std::unique_ptr<EngineController> policy, double default_ttl,
                bool sized = false);

    const HashChains& chains() const { return chains_; }
    CacheStats& stats() { return stats_; }
    bool bounded() const { return bounded_; }
    std::uint64_t maxsize() const { return maxsize_; }
    bool expiring() const { return expiring_; }
    double default_ttl() const { return default_ttl_; }

    std::uint64_t size() const { return table().size(); }
    // How many times entries were filed or taken out (an update of a stored
    // key's value is neither): what tells an iteration that the table
    // changed under it.
    std::uint64_t changes() const { return changes_; }
    bool sized() const { return table().sized(); }
    // The sizes of the entries held, added up (their number unless sized).
    std::uint64_t used() const { return policy_ ? policy_->main_cache().used() : own_used_; }
    bool empty() const { return size() == 0; }
    // The slot of the entry filed under `id`, or kNoSlot.
    std::uint32_t slot_of(std::uint64_t id) const { return table().find(id); }
    // The key and value of the entry in a slot in use. Valid until the next change.
    const StoredObject& objects(std::uint32_t slot) const { return table()[slot].objects; }
    std::uint8_t mark(std::uint32_t slot) const { return table()[slot].mark; }
    // The id of the first entry in the table's order, if any.
    std::optional<std::uint64_t> first_id() {
        const std::uint32_t slot = table().first();
        return slot == kNoSlot ? std::nullopt : std::optional<std::uint64_t>(table()[slot].key);
    }
    // Calls f(id, objects, size) for every entry, in the table's order.
    template <class F>
    void for_each(F f) const {
        const SlotTable& slots = table();
        slots.for_each(
            [&](std::uint32_t number, const Slot& slot) { f(slot.key, slot.objects, slots.size_of(number)); });
    }

    // Asks the processor for what a request of `id` will read in the policy,
    // while the table is searched.
    void prefetch(std::uint64_t id) const {
        if (policy_) {
            policy_->main_cache().prefetch(id);
        }
    }
    // A request that found `id` in `slot`.
    void hit(std::uint64_t id, std::uint32_t slot);
    // Whether the entry in a slot in use is past its deadline.
    bool expired(std::uint32_t slot, double now) const { return expiring_ && deadlines_.expired(slot, now); }
    // Takes the entry filed under `id` out of the table, the policy and the
    // deadlines; its references go to the caller.
    StoredObject take(std::uint64_t id);
    // The same for an expired entry, reported as an expiration.
    void expire(std::uint64_t id, Departures& departures);
    // Takes out the earliest entry past its deadline; whether there was one.
    bool expire_earliest(double now, Departures& departures);
    // Takes out up to `most` entries past their deadline, earliest first.
    void expire_due(double now, Departures& departures, std::size_t most);
    // The id of the earliest entry past its deadline, if any.
    std::optional<std::uint64_t> earliest_expired(double now) { return deadlines_.earliest_expired(now, slot_finder()); }
    // What every operation of an expiring cache does last: takes out a few
    // entries past their deadline, here and in the shadows. Inline: a cache
    // whose entries never expire has nothing to sweep.
    void sweep(double now, Departures& departures) {
        if (expiring_) {
            sweep_expired(now, departures);
        }
    }
    // Empties the table, the policy and the deadlines, allocating nothing;
    // the references go to the caller, in the slots that were in use (free
    // slots hold null objects).
    SlotTable::Slots take_all();

    // Stores a new key (no stored key equals it) and its value, taking
    // references to both; what the policy lets go, the newcomer included
    // when declined, goes to `departures`. `lifetime` in seconds (0: never
    // expires). Throws std::bad_alloc, after which the newcomer is not
    // stored (what the policy evicted for it is gone, and reported).
    // `entry_size`: at most maxsize (1 unless sized).
    void insert(Py_hash_t hash, PyObject* key, PyObject* value, double cost, std::uint64_t weight, double now,
                double lifetime, Departures& departures, std::uint64_t entry_size = 1);
    // Gives the key filed under `id`, in `slot`, a new value (taking a
    // reference to it), cost and size: a request. The old value goes to
    // `departures`. A sized entry whose size changes is stored anew, as a
    // newcomer of its new size (it keeps its key object).
    void update(std::uint64_t id, std::uint32_t slot, PyObject* value, double cost, std::uint64_t weight, double now,
                double lifetime, Departures& departures, std::uint64_t entry_size = 1);

    // The policy's entry of a stored id (cost and weight), if it has one.
    std::optional<Entry> entry(std::uint64_t id) const { return policy_ ? policy_->find(id) : std::nullopt; }
    std::optional<double> deadline(std::uint64_t id) const {
        return expiring_ ? deadlines_.deadline(slot_of(id)) : std::nullopt;
    }
    // The quanta each block holds (empty without a policy).
    std::vector<std::uint64_t> quanta() const;
    // Moves quanta until each block holds the given number; false, changing
    // nothing, when they do not fit this cache's blocks.
    bool reshape(const std::vector<std::uint64_t>& quanta);
    // "CostAwareGD: 8, CostAwareLFU: 8", or "" without a policy.
    std::string shape() const;

private:
    SlotTable& table() { return policy_ ? policy_->main_cache().table() : own_table_; }
    const SlotTable& table() const { return policy_ ? policy_->main_cache().table() : own_table_; }
    // What tells the deadlines where an id is stored.
    struct SlotFinder {
        const CacheEngine* engine;
        std::uint32_t operator()(std::uint64_t id) const { return engine->slot_of(id); }
    };
    SlotFinder slot_finder() const { return {this}; }
    // Forgets the id of an entry that left the table.
    void forget(std::uint64_t id);
    // Reports what the policy evicted (and the table has let go).
    void collect_evicted(Departures& departures);
    // sweep of a cache whose entries may expire.
    void sweep_expired(double now, Departures& departures);
    void count_eviction(std::uint64_t size) {
        ++stats_.evictions;
        stats_.evicted_size += sized() ? size : 0;
    }
    // Files when the shadows' copy of a sampled key expires.
    void set_sampled_deadline(std::uint64_t id, double now, double lifetime);
    void set_deadline(std::uint64_t id, double now, double lifetime);

    std::unique_ptr<EngineController> policy_;
    SlotTable own_table_;  // the table without a policy: unbounded, or empty for maxsize 0
    std::uint64_t own_used_ = 0;  // its entries' sizes, added up
    HashChains chains_;
    bool bounded_;
    std::uint64_t maxsize_;
    double default_ttl_;  // seconds; 0: an entry stored without a ttl never expires
    // Only a cache made with a ttl, or given an entry with one, reads its
    // timer; the others never look at the deadlines.
    bool expiring_;
    SlotDeadlines deadlines_;  // by the table's slots
    // Of the sampled keys as the shadows hold them, which is longer than the
    // main cache may: a shadow's copy expires when the key would have.
    Deadlines sampled_deadlines_;
    CacheStats stats_;
    std::uint64_t changes_ = 0;
};

}  // namespace quorvane
