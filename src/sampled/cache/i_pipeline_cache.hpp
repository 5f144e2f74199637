#pragma once

#include <cstdint>
#include <vector>

#include "core/entry.hpp"

namespace quorvane {

// What the native module's pipeline and its switchable proxy both are: the
// main cache and the shadows of QuorvaneImpl's controller (which asks the
// same of every pipeline it drives, see ControlledPipeline, where the
// callers' duties are).
class IPipelineCache {
public:
    virtual ~IPipelineCache() = default;

    // The stored entry of a resident key, after recording the access. The
    // reference is valid until the next operation on this cache. A key that
    // is not resident gives zero_entry() itself and changes nothing.
    virtual const Entry& get(std::uint64_t key) = 0;
    // Stores a key that is not resident and counts a miss costing
    // weight * cost; what it displaces cascades down the pipeline.
    virtual void put(std::uint64_t key, double cost, std::uint64_t weight) = 0;
    virtual bool contains(std::uint64_t key) const = 0;
    // Takes a resident key out of whichever block holds it, freeing its
    // room; false when it is not resident. Not a request.
    virtual bool remove(std::uint64_t key) = 0;
    // The most recently evicted entry; requires has_evicted().
    virtual Entry pop_evicted() = 0;
    virtual bool has_evicted() const = 0;
    // Moves one quantum and its entries; throws std::out_of_range
    // ("invalid vector subscript") for a receiving index outside the pipeline.
    virtual void move_quantum(std::uint64_t from, std::uint64_t to) = 0;
    virtual std::vector<std::uint64_t> keys() const = 0;
    // Same order as keys().
    virtual std::vector<Value> values() const = 0;
    virtual std::uint64_t capacity() const = 0;
    virtual std::uint64_t size() const = 0;
    virtual bool empty() const = 0;
    virtual void clear() = 0;
    // receiving false: the block holds a quantum to give; true: it holds
    // fewer than all quanta and could take one more.
    virtual bool can_move_quantum(std::uint64_t block, bool receiving) const = 0;
    virtual double score() const = 0;
    virtual void reset_score() = 0;
    virtual void normalize() = 0;
};

}  // namespace quorvane
