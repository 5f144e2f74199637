#pragma once

#include <Python.h>

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <vector>

namespace quorvane {

// A stored key and value, each a strong reference owned by whoever holds
// the record: the table while it is filed there, the caller once taken out.
struct StoredObject {
    PyObject* key;
    PyObject* value;
};

// The table of a cache of Python objects: every stored key, with its value,
// filed under a 64-bit id that the policy pipeline knows the entry by.
//
// A key's id is its Python hash when no other stored key holds that id, and
// otherwise the first free id of the chain hash + k * kChainStep (k = 1, 2,
// ...), so distinct keys whose hashes are equal each get their own id. A
// record's hash is its id, but for those off their hash, whose hashes are
// kept apart (they are few: keys whose hashes collide). The
// step is odd, so no chain id of depth k >= 1 equals its own hash, and two
// keys with different hashes never share a chain id at the same depth: a
// record found at chain depth k whose hash is the key's belongs to that
// key's chain. A key is searched at every depth up to the deepest in use,
// not only up to the first free id, since removals leave gaps; while no
// record is off its hash (the usual case) that is one probe.
//
// The table runs no Python code: comparing keys is its owner's, which knows
// when the table may change under a comparison.
class ObjectTable {
public:
    using Map = boost::unordered_flat_map<std::uint64_t, StoredObject>;

    static constexpr std::uint64_t kChainStep = 0x9E3779B97F4A7C15ull;  // odd: 2^64 / golden ratio

    static std::uint64_t chain_id(Py_hash_t hash, std::uint64_t depth) {
        return static_cast<std::uint64_t>(hash) + depth * kChainStep;
    }

    // The deepest chain depth any record may stand at.
    std::uint64_t max_depth() const { return max_depth_; }
    // The record filed under `id`, or nullptr. Valid until the next change.
    StoredObject* find(std::uint64_t id) {
        const auto found = map_.find(id);
        return found == map_.end() ? nullptr : &found->second;
    }
    // The hash of the key filed under `id` (which must be there).
    Py_hash_t hash_of(std::uint64_t id) const {
        if (off_hash_.empty()) {
            return static_cast<Py_hash_t>(id);
        }
        const auto off = off_hash_.find(id);
        return static_cast<Py_hash_t>(off == off_hash_.end() ? id : off->second);
    }
    // Files `record`, whose key hashes to `hash`, under the first free id of
    // the hash's chain, taking over its references; returns the id.
    std::uint64_t insert(Py_hash_t hash, const StoredObject& record);
    // Removes the record filed under `id` (which must be there) and hands
    // its references to the caller.
    StoredObject take(std::uint64_t id);
    // Hands every record's references to the caller and empties the table.
    std::vector<StoredObject> take_all();

    // Changes whenever a record of a hash like `hash` is filed or taken out
    // (hashes share one of 64 counters): a search that compared keys with
    // the table unlocked starts over when the chain it walks may have changed.
    std::uint32_t chain_version(Py_hash_t hash) const { return chain_versions_[slot_of(hash)]; }

    std::uint64_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    const Map& records() const { return map_; }
    Map& records() { return map_; }

private:
    static std::size_t slot_of(Py_hash_t hash) { return static_cast<std::uint64_t>(hash) % 64; }

    Map map_;
    std::array<std::uint32_t, 64> chain_versions_{};
    boost::unordered_flat_map<std::uint64_t, std::uint64_t> off_hash_;  // id -> hash of records off their hash
    std::uint64_t max_depth_ = 0;  // deepest chain depth in use; 0 when off_hash_ is empty
};

}  // namespace quorvane
