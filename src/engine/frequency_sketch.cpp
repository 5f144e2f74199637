#include "frequency_sketch.hpp"

#include <algorithm>
#include <bit>

#include "core/mix64.hpp"

namespace quorvane {
namespace {

constexpr std::uint64_t kSmallestTable = 64;  // entries
// The doorkeeper has a quarter of the table's bits: 16 per entry.
constexpr std::uint64_t kDoorkeeperShare = 4;

// Where counter i of a key lies in its block: the word and the nibble's shift.
struct Counter {
    unsigned word;
    unsigned shift;
};

Counter counter_of(std::uint64_t counter_hash, unsigned i) {
    const std::uint64_t byte = counter_hash >> (8 * i);
    return {static_cast<unsigned>(2 * i + (byte & 1)), static_cast<unsigned>(4 * ((byte >> 1) & 15))};
}

}  // namespace

FrequencySketch::FrequencySketch(std::uint64_t most_entries, std::uint64_t aging_window, std::uint32_t limit,
                                 bool doorkeeper)
    : most_entries_(std::max<std::uint64_t>(most_entries, 1)),
      full_aging_window_(aging_window),
      limit_(limit == 0 ? 15 : std::min<std::uint32_t>(limit, 15)),
      has_doorkeeper_(doorkeeper) {
    allocate(std::min(kSmallestTable, most_entries_));
}

// Builds the new tables before it drops the old ones, so that a failed
// allocation leaves the sketch as it was.
void FrequencySketch::allocate(std::uint64_t entries) {
    const std::uint64_t words = std::max(std::bit_ceil(entries), kWordsPerBlock);
    Words table(words, 0);
    Words doorkeeper(has_doorkeeper_ ? words / kDoorkeeperShare : 0, 0);
    table_.swap(table);
    doorkeeper_.swap(doorkeeper);
    block_mask_ = words / kWordsPerBlock - 1;
    sized_for_ = words;
    remembered_ = false;
    // The window shrinks with the table, but never to 0: a window of 0
    // never ages, as in the pipelines.
    if (full_aging_window_ == 0 || words >= most_entries_) {
        aging_window_ = full_aging_window_;
    } else {
        const double share = static_cast<double>(words) / static_cast<double>(most_entries_);
        aging_window_ =
            std::max<std::uint64_t>(static_cast<std::uint64_t>(static_cast<double>(full_aging_window_) * share), 1);
    }
    counted_ = 0;
}

void FrequencySketch::grow(std::uint64_t entries) {
    allocate(std::min(std::max(entries, 2 * sized_for_), most_entries_));
}

void FrequencySketch::clear() {
    std::fill(table_.begin(), table_.end(), 0);
    std::fill(doorkeeper_.begin(), doorkeeper_.end(), 0);
    counted_ = 0;
    remembered_ = false;
}

// One mix serves both: the block is chosen by its low bits (fewer than 32
// for any table a cache can have), a counter by the high half.
FrequencySketch::Hashes FrequencySketch::hashes(std::uint64_t key) {
    const std::uint64_t mixed = mix64(key);
    return {key, mixed, mixed >> 32};
}

// Counter i of a key lies in word 2i or 2i + 1 of the key's block, at one of
// its 16 nibbles, both chosen by byte i of the counter hash; the four are
// distinct. Returns the estimate after the count, as estimate() would.
std::uint32_t FrequencySketch::increment(std::uint64_t key, std::uint32_t times) {
    const Hashes& hashed = hashes_of(key);
    const std::uint64_t hash = hashed.block;
    std::uint32_t counted = times;  // the requests past the doorkeeper, which the counters count
    if (has_doorkeeper_) {
        const std::uint64_t bit = doorkeeper_bit(hash);
        std::uint64_t& word = doorkeeper_[bit / 64];
        const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        counted -= (word & mask) != 0 ? 0 : 1;
        word |= mask;
    }
    std::uint64_t* block = &table_[block_start(hash)];
    const std::uint64_t counter_hash = hashed.counter;
    std::uint32_t smallest = 15;
    for (unsigned i = 0; i < 4; ++i) {
        const Counter counter = counter_of(counter_hash, i);
        std::uint64_t& word = block[counter.word];
        const std::uint32_t count = static_cast<std::uint32_t>(word >> counter.shift & 15);
        const std::uint32_t raised = count < limit_ ? std::min(count + counted, limit_) : count;
        word += static_cast<std::uint64_t>(raised - count) << counter.shift;
        smallest = std::min(smallest, raised);
    }
    counted_ += times;
    if (full_aging_window_ != 0 && counted_ >= aging_window_) {
        age();
        return estimate(key);
    }
    remembered_key_ = key;
    remembered_estimate_ = smallest + (has_doorkeeper_ ? 1 : 0);  // the doorkeeper's bit is set by now
    remembered_ = true;
    return remembered_estimate_;
}

void FrequencySketch::prefetch(std::uint64_t key) const {
    const std::uint64_t hash = hashes_of(key).block;
    __builtin_prefetch(&table_[block_start(hash)]);
    if (has_doorkeeper_) {
        __builtin_prefetch(&doorkeeper_[doorkeeper_bit(hash) / 64]);
    }
}

std::uint32_t FrequencySketch::estimate(std::uint64_t key) const {
    if (remembered_ && remembered_key_ == key) {
        return remembered_estimate_;
    }
    const Hashes& hashed = hashes_of(key);
    const std::uint64_t hash = hashed.block;
    const std::uint64_t* block = &table_[block_start(hash)];
    const std::uint64_t counter_hash = hashed.counter;
    std::uint32_t smallest = 15;
    for (unsigned i = 0; i < 4; ++i) {
        const Counter counter = counter_of(counter_hash, i);
        smallest = std::min(smallest, static_cast<std::uint32_t>(block[counter.word] >> counter.shift & 15));
    }
    if (has_doorkeeper_) {
        const std::uint64_t bit = doorkeeper_bit(hash);
        smallest += static_cast<std::uint32_t>(doorkeeper_[bit / 64] >> (bit % 64) & 1);
    }
    remembered_key_ = key;
    remembered_estimate_ = smallest;
    remembered_ = true;
    return smallest;
}

void FrequencySketch::age() {
    for (std::uint64_t& word : table_) {
        word = word >> 1 & 0x7777777777777777ull;
    }
    std::fill(doorkeeper_.begin(), doorkeeper_.end(), 0);
    counted_ = 0;
    remembered_ = false;
}

}  // namespace quorvane
