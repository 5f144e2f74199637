#include "count_min_sketch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/mix64.hpp"
#include "uniform_draw.hpp"

namespace quorvane {

namespace {

// ceil(x) as a signed 64-bit integer cut to its low 32 bits. A value that is
// not finite, or that a signed 64-bit integer cannot hold, converts to 0
// (what the hardware conversion's low half gives for such values).
std::uint32_t low_32_bits_of_ceiling(double x) {
    const double rounded = std::ceil(x);
    if (!std::isfinite(rounded) || rounded >= 9223372036854775808.0 || rounded < -9223372036854775808.0) {
        return 0;
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(rounded)));
}

// The key's hash, computed once per request: the key mixed with the first
// row's seed by the murmur3 64-bit finaliser, whose every output bit depends
// on every input bit.
std::uint64_t key_hash(std::uint64_t key, std::uint32_t seed) {
    return mix64(key ^ (std::uint64_t{seed} * 0x9E3779B97F4A7C15ull));
}

// Row r's column hash from the key's hash, by double hashing: the high half
// xored with the row's seed, plus r times the low half. Two keys that share
// a column in one row share one in another row about once in `width`, as
// with independent row hashes, at the cost of one multiply a row.
std::uint32_t row_hash(std::uint64_t hash, std::uint32_t row, std::uint32_t row_seed) {
    return (static_cast<std::uint32_t>(hash >> 32) ^ row_seed) + row * static_cast<std::uint32_t>(hash);
}

// ceil(2^64 / width), which turns `x % width` into two multiplications.
std::uint64_t reciprocal_of(std::uint32_t width) { return width == 0 ? 0 : ~std::uint64_t{0} / width + 1; }

}  // namespace

CountMinSketch::Dimensions CountMinSketch::dimensions(double error, double probability) {
    Dimensions dimensions;
    dimensions.width = low_32_bits_of_ceiling(2.0 / error);
    dimensions.depth = low_32_bits_of_ceiling(std::log(1.0 / (1.0 - probability)) / std::log(2.0));
    // An error bound that gives no width (0, negative or NaN) still maps
    // every key to one counter per row.
    if (dimensions.width == 0 && dimensions.depth > 0) {
        dimensions.width = 1;
    }
    return dimensions;
}

CountMinSketch::CountMinSketch(double error, double probability, std::uint32_t seed, SketchOptions options) {
    const Dimensions size = dimensions(error, probability);
    width_ = size.width;
    depth_ = size.depth;
    width_reciprocal_ = reciprocal_of(width_);
    counter_limit_ = options.counter_limit;
    table_ = allocate_zeroed<std::uint32_t>(table_length());
    narrow_counters_ = allocate_zeroed<std::uint8_t>(narrow_length());
    if (options.doorkeeper && depth_ > 0) {
        // Eight bits for every column of a row: while an aging period brings
        // no more keys than a row has columns, a key that was never requested
        // passes for one that was about once in 25.
        doorkeeper_words_ = std::bit_ceil((std::uint64_t{width_} + 7) / 8);
        doorkeeper_ = allocate_zeroed<std::uint64_t>(doorkeeper_words_);
    }
    // Half of a typical per-core second-level cache.
    constexpr std::uint64_t kCachedTableBytes = 512 * 1024;
    prefetching_ = depth_ > 0 && table_bytes() > kCachedTableBytes;
    std::mt19937 engine(seed);
    for (std::uint32_t row = 0; row < depth_; ++row) {
        table_[row] = static_cast<std::uint32_t>(draw_below(engine, 4294967294u)) + 1;
    }
}

CountMinSketch::CountMinSketch(const CountMinSketch& other)
    : width_(other.width_),
      depth_(other.depth_),
      width_reciprocal_(other.width_reciprocal_),
      prefetching_(other.prefetching_),
      counted_(other.counted_),
      table_(other.counted_ ? allocate_uninitialized<std::uint32_t>(other.table_length())
                            : allocate_zeroed<std::uint32_t>(other.table_length())),
      counter_limit_(other.counter_limit_),
      narrow_counters_(other.counted_ ? allocate_uninitialized<std::uint8_t>(other.narrow_length())
                                      : allocate_zeroed<std::uint8_t>(other.narrow_length())),
      doorkeeper_words_(other.doorkeeper_words_),
      doorkeeper_(other.counted_ ? allocate_uninitialized<std::uint64_t>(other.doorkeeper_words_)
                                 : allocate_zeroed<std::uint64_t>(other.doorkeeper_words_)) {
    // The row seeds always, the counters and the doorkeeper once any can be
    // above 0.
    const std::uint64_t copied = counted_ ? table_length() : depth_;
    if (depth_ > 0) {
        std::memcpy(table_.get(), other.table_.get(), copied * sizeof(std::uint32_t));
    }
    if (counted_ && narrow_length() > 0) {
        std::memcpy(narrow_counters_.get(), other.narrow_counters_.get(), narrow_length());
    }
    if (counted_ && doorkeeper_words_ > 0) {
        std::memcpy(doorkeeper_.get(), other.doorkeeper_.get(), doorkeeper_words_ * sizeof(std::uint64_t));
    }
}

CountMinSketch& CountMinSketch::operator=(const CountMinSketch& other) {
    if (this != &other) {
        *this = CountMinSketch(other);
    }
    return *this;
}

std::uint64_t CountMinSketch::hash(std::uint64_t key) const { return key_hash(key, table_[0]); }

std::uint32_t CountMinSketch::column_of_hash(std::uint32_t row, std::uint64_t hash) const {
    // row_hash % width without a division (Lemire's fastmod for 32-bit values).
    const std::uint64_t fraction = width_reciprocal_ * row_hash(hash, row, table_[row]);
    return static_cast<std::uint32_t>((static_cast<unsigned __int128>(fraction) * width_) >> 64);
}

std::uint32_t CountMinSketch::column(std::uint32_t row, std::uint64_t key) const {
    return column_of_hash(row, hash(key));
}

// The doorkeeper's word and bits come from one multiply of the key's hash:
// independent of the row columns, which use the hash itself.
std::uint64_t& CountMinSketch::doorkeeper_word(std::uint64_t hash) const {
    return doorkeeper_[(hash * kDoorkeeperMultiplier >> 32) & (doorkeeper_words_ - 1)];
}

std::uint64_t CountMinSketch::doorkeeper_bits(std::uint64_t hash) {
    const std::uint64_t mixed = hash * kDoorkeeperMultiplier;
    return std::uint64_t{1} << (mixed & 63) | std::uint64_t{1} << (mixed >> 6 & 63) |
           std::uint64_t{1} << (mixed >> 12 & 63);
}

bool CountMinSketch::doorkeeper_holds(std::uint64_t hash) const {
    const std::uint64_t bits = doorkeeper_bits(hash);
    return (doorkeeper_word(hash) & bits) == bits;
}

bool CountMinSketch::doorkeeper_admits(std::uint64_t hash) {
    const std::uint64_t bits = doorkeeper_bits(hash);
    std::uint64_t& word = doorkeeper_word(hash);
    const bool held = (word & bits) == bits;
    word |= bits;
    return held;
}

void CountMinSketch::increment(std::uint64_t key) {
    if (depth_ == 0) {
        return;
    }
    counted_ = true;
    // The key is hashed once, and its counters are located once and kept
    // for the second pass. No probability below 1 gives more than 64 rows;
    // a deeper sketch locates the rest again.
    const std::uint64_t key_hash = hash(key);
    if (doorkeeper_words_ != 0 && !doorkeeper_admits(key_hash)) {
        return;  // the key's first request in this aging period
    }
    if (narrow()) {
        increment_counters(narrow_counters_.get(), key_hash);
    } else {
        increment_counters(wide_counters(), key_hash);
    }
}

template <typename Counter>
void CountMinSketch::increment_counters(Counter* counters, std::uint64_t key_hash) {
    constexpr std::uint32_t kKeptRows = 64;
    Counter* cells[kKeptRows];
    std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t row = 0; row < depth_; ++row) {
        Counter& cell = counter(counters, row, key_hash);
        if (row < kKeptRows) {
            cells[row] = &cell;
        }
        smallest = std::min<std::uint32_t>(smallest, cell);
    }
    if (counter_limit_ != 0 && smallest >= counter_limit_) {
        return;  // so a narrow counter never passes the limit, below 256
    }
    for (std::uint32_t row = 0; row < depth_; ++row) {
        Counter& cell = row < kKeptRows ? *cells[row] : counter(counters, row, key_hash);
        if (cell == smallest) {
            ++cell;  // without a limit, wraps from 2^32 - 1 to 0
        }
    }
}

template <typename Counter>
std::uint32_t CountMinSketch::smallest_counter(const Counter* counters, std::uint64_t key_hash) const {
    std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t row = 0; row < depth_; ++row) {
        smallest = std::min<std::uint32_t>(smallest, counter(counters, row, key_hash));
    }
    return smallest;
}

std::uint32_t CountMinSketch::estimate(std::uint64_t key) const {
    std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
    if (depth_ == 0) {
        return smallest;
    }
    const std::uint64_t key_hash = hash(key);
    smallest = narrow() ? smallest_counter(narrow_counters_.get(), key_hash)
                        : smallest_counter(wide_counters(), key_hash);
    if (doorkeeper_words_ != 0 && smallest != std::numeric_limits<std::uint32_t>::max() &&
        doorkeeper_holds(key_hash)) {
        ++smallest;
    }
    return smallest;
}

void CountMinSketch::fetch_counters(std::uint64_t key) const {
    const std::uint64_t key_hash = hash(key);
    for (std::uint32_t row = 0; row < depth_; ++row) {
        if (narrow()) {
            __builtin_prefetch(&counter(narrow_counters_.get(), row, key_hash));
        } else {
            __builtin_prefetch(&counter(wide_counters(), row, key_hash));
        }
    }
    if (doorkeeper_words_ != 0) {
        __builtin_prefetch(&doorkeeper_word(key_hash));
    }
}

template <typename Counter>
void CountMinSketch::halve(Counter* counters) const {
    const std::uint64_t count = cells();
    for (std::uint64_t cell = 0; cell < count; ++cell) {
        counters[cell] = static_cast<Counter>(counters[cell] >> 1);
    }
}

void CountMinSketch::age() {
    if (!counted_) {
        return;  // every counter is 0
    }
    if (narrow()) {
        halve(narrow_counters_.get());
    } else {
        halve(wide_counters());
    }
    if (doorkeeper_words_ > 0) {
        std::memset(doorkeeper_.get(), 0, doorkeeper_words_ * sizeof(std::uint64_t));
    }
}

}  // namespace quorvane
