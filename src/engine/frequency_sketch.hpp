#pragma once

#include <cstdint>
#include <vector>

#include "core/huge_page_allocator.hpp"

namespace quorvane {

// How often each key was requested lately, for the engine's admission and
// ranking: Caffeine's frequency sketch. Every key hashes to one 64-byte
// block of the table and owns four 4-bit counters in it, so a count or an
// estimate touches one cache line; the estimate is the smallest of the four.
// Counters stop at `limit` (at most 15). Every `aging_window` counted
// requests every counter halves, so old popularity fades.
//
// The table grows with the cache instead of being sized for its bound: it
// holds 16 counters per entry of `sized_for()`, starting at 64 entries, and
// `fit` doubles it (starting the counts afresh, as Caffeine does) until it
// covers the entries held, up to `most_entries`. The aging window scales with
// it: a table sized for half the bound ages twice as often.
//
// With a doorkeeper, a key's first request in each aging period only sets
// one bit of 16 per entry (TinyLFU's doorkeeper); the estimate adds one for a
// key whose bit is set, and aging clears the bits.
class FrequencySketch {
public:
    FrequencySketch() = default;
    FrequencySketch(std::uint64_t most_entries, std::uint64_t aging_window, std::uint32_t limit, bool doorkeeper);

    // Counts `times` requests of a key (at least 1) as that many in a row;
    // returns the key's estimate after them.
    std::uint32_t increment(std::uint64_t key, std::uint32_t times = 1);
    std::uint32_t estimate(std::uint64_t key) const;
    // Asks the processor for the key's block, so that an increment or an
    // estimate soon after does not wait for memory.
    void prefetch(std::uint64_t key) const;
    // Grows the table, if it is smaller, to cover `entries` (at most the
    // bound); called as the cache grows.
    void fit(std::uint64_t entries) {
        if (entries > sized_for_ && sized_for_ < most_entries_) {
            grow(entries);
        }
    }
    // Forgets every count, keeping the table's size.
    void clear();

    std::uint64_t sized_for() const { return sized_for_; }
    std::uint64_t bytes() const { return (table_.size() + doorkeeper_.size()) * sizeof(std::uint64_t); }

private:
    using Words = std::vector<std::uint64_t, HugePageAllocator<std::uint64_t>>;
    static constexpr std::uint64_t kWordsPerBlock = 8;  // 64 bytes

    // A key's two hashes: which block holds its counters, and where in it.
    struct Hashes {
        std::uint64_t key;
        std::uint64_t block;    // mix64(key)
        std::uint64_t counter;  // block >> 32
    };
    static Hashes hashes(std::uint64_t key);
    // The hashes of `key`, worked out once for the key prefetched or counted
    // last: a request's count then starts from them instead of waiting for
    // two multiplications each.
    const Hashes& hashes_of(std::uint64_t key) const {
        if (hashed_.key != key) {
            hashed_ = hashes(key);
        }
        return hashed_;
    }

    void grow(std::uint64_t entries);
    void allocate(std::uint64_t entries);
    void age();
    // The first word of the block that holds a key's counters, by its hash.
    std::uint64_t block_start(std::uint64_t hash) const { return (hash & block_mask_) * kWordsPerBlock; }
    // The doorkeeper's bit of a key, by its hash.
    std::uint64_t doorkeeper_bit(std::uint64_t hash) const { return hash >> 6 & (doorkeeper_.size() * 64 - 1); }

    Words table_;                            // 16 counters per word; a multiple of 8 words
    Words doorkeeper_;                       // a quarter of the table's size; empty without one
    std::uint64_t block_mask_ = 0;           // blocks in the table - 1
    std::uint64_t sized_for_ = 0;            // entries the table is sized for: its word count
    std::uint64_t most_entries_ = 0;
    std::uint64_t full_aging_window_ = 0;    // the window once sized for most_entries_
    std::uint64_t aging_window_ = 0;         // the window at the current size; at least 1
    std::uint64_t counted_ = 0;              // requests since the last aging
    std::uint32_t limit_ = 15;
    bool has_doorkeeper_ = false;
    // The last key counted or estimated, and its estimate: a store asks for
    // one key's several times in a row (its count, its admission, its place).
    // Any change of the counters replaces or forgets it.
    mutable Hashes hashed_ = hashes(0);
    mutable std::uint64_t remembered_key_ = 0;
    mutable std::uint32_t remembered_estimate_ = 0;
    mutable bool remembered_ = false;
};

}  // namespace quorvane
