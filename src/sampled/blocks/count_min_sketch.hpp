#pragma once

#include <cstdint>

#include "raw_array.hpp"

namespace quorvane {

// Estimates how often each key was requested, in fixed memory: a count-min
// sketch with conservative update. There are `depth` rows of `width` 32-bit
// counters. A key is hashed once, and each row derives its own column from
// that hash and the row's seed (double hashing); a request raises only
// those of the key's counters that hold the smallest value among them, and
// the estimate is that smallest value. `age` halves every counter so that
// old popularity fades.
//
// Two options, both off by default, make it the frequency filter of
// W-TinyLFU: counters that stop at a limit instead of wrapping (so that a
// key once hot loses its lead within a few agings; a limit below 256 keeps
// each counter in one byte instead of four), and a doorkeeper, a
// Bloom filter that takes a key's first request in each aging period, so
// that keys requested once do not crowd the counters (the estimate adds one
// for a key the doorkeeper holds, and aging clears it).
//
// Width and depth come from an error bound and a confidence:
//   width = ceil(2 / error), depth = ceil(log2(1 / (1 - probability))),
// each converted to a signed 64-bit integer and cut to its low 32 bits (a
// value that is not finite or does not fit converts to 0). A sketch of
// depth 0 counts nothing and estimates 2^32 - 1 for every key. Counters wrap
// from 2^32 - 1 to 0.
struct SketchOptions {
    std::uint32_t counter_limit = 0;  // where counters stop; 0: they wrap from 2^32 - 1 to 0
    bool doorkeeper = false;
};

class CountMinSketch {
public:
    struct Dimensions {
        std::uint32_t width = 0;
        std::uint32_t depth = 0;
    };

    // The width and depth a sketch built from these values has.
    static Dimensions dimensions(double error, double probability);

    // The empty sketch: width and depth 0, no tables.
    CountMinSketch() = default;
    CountMinSketch(double error, double probability, std::uint32_t seed, SketchOptions options = {});
    CountMinSketch(const CountMinSketch& other);
    CountMinSketch& operator=(const CountMinSketch& other);
    CountMinSketch(CountMinSketch&&) noexcept = default;
    CountMinSketch& operator=(CountMinSketch&&) noexcept = default;

    void increment(std::uint64_t key);
    std::uint32_t estimate(std::uint64_t key) const;
    // Asks the processor to bring the key's counters into its cache, so that
    // an increment or estimate soon after does not wait for memory. Does
    // nothing for a table small enough to stay in the processor's cache,
    // where locating the counters twice would cost more than it saves.
    void prefetch(std::uint64_t key) const {
        if (prefetching_) {
            fetch_counters(key);
        }
    }
    void age();

    std::uint32_t width() const { return width_; }
    std::uint32_t depth() const { return depth_; }
    std::uint32_t row_seed(std::uint32_t row) const { return table_[row]; }
    // The bytes of the row seeds, counters and doorkeeper.
    std::uint64_t table_bytes() const {
        return table_length() * sizeof(std::uint32_t) + narrow_length() +
               doorkeeper_words_ * sizeof(std::uint64_t);
    }
    // The column that holds `key`'s counter in `row` (row < depth).
    std::uint32_t column(std::uint32_t row, std::uint64_t key) const;

private:
    // Counters of one byte hold every count a limit below 256 lets them reach.
    bool narrow() const { return counter_limit_ != 0 && counter_limit_ <= 255; }
    std::uint64_t cells() const { return std::uint64_t{depth_} * width_; }
    std::uint64_t table_length() const { return depth_ + (narrow() ? 0 : cells()); }
    std::uint64_t narrow_length() const { return narrow() ? cells() : 0; }
    std::uint32_t* wide_counters() const { return table_.get() + depth_; }
    // The key's hash, from which every row's column is derived (depth >= 1).
    std::uint64_t hash(std::uint64_t key) const;
    std::uint32_t column_of_hash(std::uint32_t row, std::uint64_t hash) const;
    template <typename Counter>
    Counter& counter(Counter* counters, std::uint32_t row, std::uint64_t hash) const {
        return counters[std::uint64_t{row} * width_ + column_of_hash(row, hash)];
    }
    template <typename Counter>
    void increment_counters(Counter* counters, std::uint64_t hash);
    template <typename Counter>
    std::uint32_t smallest_counter(const Counter* counters, std::uint64_t hash) const;
    template <typename Counter>
    void halve(Counter* counters) const;
    void fetch_counters(std::uint64_t key) const;
    static constexpr std::uint64_t kDoorkeeperMultiplier = 0x9E3779B97F4A7C15ull;
    // A key's three bits share one word of the doorkeeper, so that a lookup
    // reads one cache line (a blocked Bloom filter). Both need a doorkeeper.
    std::uint64_t& doorkeeper_word(std::uint64_t hash) const;
    static std::uint64_t doorkeeper_bits(std::uint64_t hash);
    bool doorkeeper_holds(std::uint64_t hash) const;
    // Adds the key; answers whether it was there already.
    bool doorkeeper_admits(std::uint64_t hash);

    std::uint32_t width_ = 0;  // counters per row
    std::uint32_t depth_ = 0;  // rows
    std::uint64_t width_reciprocal_ = 0;  // ceil(2^64 / width), for the column modulo
    bool prefetching_ = false;  // the table is too large to stay in cache (and depth >= 1)
    // Some counter may be above 0. Until then copying and aging need not
    // touch the counters, whose zeroed pages stay unmapped.
    bool counted_ = false;
    // One allocation: the depth row seeds (each in 1 ... 2^32 - 2, selecting
    // its row's hash), then depth rows of width counters, row after row,
    // unless the counters are narrow. A hopeless depth is then one request
    // that fails, before any seed is drawn.
    RawArray<std::uint32_t> table_;
    std::uint32_t counter_limit_ = 0;   // 0: counters wrap
    // The counters, depth rows of width bytes, where they are narrow.
    RawArray<std::uint8_t> narrow_counters_;
    // The doorkeeper's 64-bit words (a power of two), or 0 without one.
    std::uint64_t doorkeeper_words_ = 0;
    RawArray<std::uint64_t> doorkeeper_;
};

}  // namespace quorvane
