#pragma once

#include <Python.h>

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>

namespace quorvane {

// The 64-bit ids quorvane.Cache files its Python keys under, so that the
// policy can know each key by a number of its own.
//
// A key's id is its Python hash when no other stored key holds that id, and
// otherwise the first free id of the chain hash + k * kChainStep (k = 1, 2,
// ...), so distinct keys whose hashes are equal each get their own id. An
// id is its key's hash, but for those off their hash, whose hashes are kept
// here (they are few: keys whose hashes collide). The step is odd, so no
// chain id of depth k >= 1 equals its own hash, and two keys with different
// hashes never share a chain id at the same depth: an id found at chain
// depth k whose hash is the key's belongs to that key's chain. A key is
// searched at every depth up to the deepest in use, not only up to the first
// free id, since removals leave gaps; while no id is off its hash (the usual
// case) that is one probe.
//
// Which ids are in use is the table's to say; this keeps what the table
// cannot: the hashes off their ids, and the versions that tell a search
// whether a chain changed while it compared keys with the table unlocked.
class HashChains {
public:
    static constexpr std::uint64_t kChainStep = 0x9E3779B97F4A7C15ull;  // odd: 2^64 / golden ratio

    static std::uint64_t chain_id(Py_hash_t hash, std::uint64_t depth) {
        return static_cast<std::uint64_t>(hash) + depth * kChainStep;
    }

    // The deepest chain depth any id may stand at.
    std::uint64_t max_depth() const { return max_depth_; }
    // The hash of the key filed under `id` (which must be in use).
    Py_hash_t hash_of(std::uint64_t id) const {
        if (off_hash_.empty()) {
            return static_cast<Py_hash_t>(id);
        }
        const auto off = off_hash_.find(id);
        return static_cast<Py_hash_t>(off == off_hash_.end() ? id : off->second);
    }
    // The first id of the hash's chain that `in_use` says is free; it is
    // noted as the key's, as is the chain's change. May throw std::bad_alloc
    // (for an id off its hash), changing nothing.
    template <class InUse>
    std::uint64_t file(Py_hash_t hash, InUse in_use) {
        std::uint64_t depth = 0;
        std::uint64_t id = chain_id(hash, 0);
        while (in_use(id)) {
            id = chain_id(hash, ++depth);
        }
        if (depth > 0) {
            off_hash_.emplace(id, static_cast<std::uint64_t>(hash));
            max_depth_ = depth > max_depth_ ? depth : max_depth_;
        }
        ++chain_versions_[version_of(hash)];
        return id;
    }
    // Notes that the key filed under `id` left. Allocates nothing.
    void forget(std::uint64_t id) {
        ++chain_versions_[version_of(hash_of(id))];
        if (!off_hash_.empty() && off_hash_.erase(id) > 0 && off_hash_.empty()) {
            max_depth_ = 0;
        }
    }
    // Notes that every key left.
    void forget_all() {
        for (std::uint32_t& version : chain_versions_) {
            ++version;
        }
        off_hash_.clear();
        max_depth_ = 0;
    }

    // Changes whenever a key of a hash like `hash` is filed or leaves
    // (hashes share one of 64 counters): a search that compared keys with
    // the table unlocked starts over when the chain it walks may have changed.
    std::uint32_t chain_version(Py_hash_t hash) const { return chain_versions_[version_of(hash)]; }

private:
    static std::size_t version_of(Py_hash_t hash) { return static_cast<std::uint64_t>(hash) % 64; }

    std::array<std::uint32_t, 64> chain_versions_{};
    boost::unordered_flat_map<std::uint64_t, std::uint64_t> off_hash_;  // id -> hash of ids off their hash
    std::uint64_t max_depth_ = 0;  // deepest chain depth in use; 0 when off_hash_ is empty
};

}  // namespace quorvane
