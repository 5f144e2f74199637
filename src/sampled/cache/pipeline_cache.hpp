#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/pipeline_config.hpp"
#include "sampled/blocks/count_min_sketch.hpp"
#include "sampled/blocks/pipeline_block.hpp"
#include "sampled/cache/i_pipeline_cache.hpp"

namespace quorvane {

// Where the key index files a resident key (the key itself is the index's
// key), in one word: the block in the high 16 bits, the position in the low
// 48. The position is kept in its block's shift-adjusted numbering, modulo
// 2^48: the entry's position in the block is (position - shifts[block]) mod
// 2^48 (see PipelineCache::shifts_), so that a FIFO head eviction, which
// moves every entry of the block down by one, or a quantum given away, which
// moves the rest down by the entries handed over, is followed by one addition
// instead of re-filing the block. Both fields always fit: 2^16 blocks make
// more candidates, and 2^48 entries a larger ring, than any machine holds,
// and the controller refuses such storage before serving a request.
class Location {
public:
    static constexpr int kPositionBits = 48;
    static constexpr std::uint64_t kPositionMask = (std::uint64_t{1} << kPositionBits) - 1;

    Location(std::uint64_t block, std::uint64_t shifted_position)
        : word_(block << kPositionBits | (shifted_position & kPositionMask)) {}

    std::uint64_t block() const { return word_ >> kPositionBits; }
    std::uint64_t shifted_position() const { return word_ & kPositionMask; }
    // The position in the block, given the block's shift count.
    std::uint64_t position(std::uint64_t shift) const { return (word_ - shift) & kPositionMask; }
    void set_shifted_position(std::uint64_t shifted_position) {
        word_ = (word_ & ~kPositionMask) | (shifted_position & kPositionMask);
    }

private:
    std::uint64_t word_;
};

// Open addressing in one flat array: a lookup touches one group of slots
// instead of following a node pointer, and copying an index for a candidate
// is a copy of that array.
using KeyIndex = boost::unordered_flat_map<std::uint64_t, Location>;

// The cache proper: an ordered pipeline of blocks sharing the capacity in
// whole quanta, with a key index, the list of entries that left the
// pipeline, a count-min sketch read by the cost-aware blocks, and the
// counters behind the score.
//
// A new key enters the first block that holds quanta; an entry a block
// pushes out is offered to the following blocks in order, each at most once;
// one that no block takes leaves the pipeline and waits in the evicted list.
//
// Invariants:
//  1. For every index element, block `block` holds at the element's current
//     position the entry with that key, and every resident entry is indexed.
//     Every operation that moves entries re-files them before it returns.
//  2. Block i's capacity is quanta[i] * quantum_size + its extra capacity
//     (the remainder of a capacity the quanta do not divide; 0 from a file).
//  3. The quanta add up to num_of_quanta.
//  4. No block holds more than its capacity.
//  5. Every cost-aware block reads this pipeline's own sketch, which is why
//     a pipeline is copied (re-pointing the blocks) and never moved.
class PipelineCache : public IPipelineCache {
public:
    // An empty pipeline: no blocks, every number zero, a sketch without tables.
    PipelineCache();
    explicit PipelineCache(const PipelineConfig& config);
    // Built from the configuration file at `path`; `sampled` divides the
    // quantum size by the sample rate for a shadow. Configuration errors end
    // the process; malformed JSON throws.
    PipelineCache(bool sampled, const std::string& path);
    explicit PipelineCache(const std::string& path);
    PipelineCache(const PipelineCache& other);
    PipelineCache& operator=(const PipelineCache& other);
    ~PipelineCache() override;

    const Entry& get(std::uint64_t key) override;
    void put(std::uint64_t key, double cost, std::uint64_t weight) override;
    bool contains(std::uint64_t key) const override;
    bool remove(std::uint64_t key) override;
    Entry pop_evicted() override;
    bool has_evicted() const override;
    void move_quantum(std::uint64_t from, std::uint64_t to) override;
    std::vector<std::uint64_t> keys() const override;
    std::vector<Value> values() const override;
    std::uint64_t capacity() const override;
    std::uint64_t size() const override;
    bool empty() const override;
    void clear() override;
    bool can_move_quantum(std::uint64_t block, bool receiving) const override;
    double score() const override;
    void reset_score() override;
    void normalize() override;
    // move_quantum without its normalize, for a pipeline that has not
    // changed since it was last normalized: the same move.
    void move_normalized_quantum(std::uint64_t from, std::uint64_t to);

    // The stored entry of a resident key without recording a request, or nullptr.
    const Entry* find(std::uint64_t key) const;

    // The shape, e.g. "FIFO: 2, ALRU: 1, CostAwareLFU: 1\n".
    std::string describe() const;

    // Read-only views for tests and tools.
    std::uint64_t quantum_size() const { return quantum_size_; }
    const std::vector<std::uint64_t>& quanta() const { return quanta_; }
    const PipelineBlock& block(std::uint64_t index) const { return *blocks_[index]; }
    PipelineBlock& block(std::uint64_t index) { return *blocks_[index]; }
    std::uint64_t block_count() const { return blocks_.size(); }
    const CountMinSketch& sketch() const { return sketch_; }
    std::uint64_t aging_window() const { return aging_window_; }
    // The bytes the pipeline comes to hold when every block is full: its
    // rings, its sketch and its key index (saturating at 2^64 - 1).
    std::uint64_t storage_bytes() const;
    // Checks invariant 1 in full; returns what is wrong, or "" when it holds.
    std::string check_index() const;

private:
    // Entries the pipeline holds when every block is full: at most the
    // configured capacity, since quantum_size is capacity / num_of_quanta or
    // less and the extra capacity is the remainder.
    std::uint64_t entry_capacity() const { return num_of_quanta_ * quantum_size_ + total_extra_capacity(); }
    std::uint64_t total_extra_capacity() const;
    Entry& entry_at(const Location& location) const;
    void file(std::uint64_t key, std::uint64_t block, std::uint64_t position);
    // A resident key's entry now stands at `position` of the same block.
    void refile(std::uint64_t key, std::uint64_t block, std::uint64_t position);
    // Normalizes a block and re-files the entries it moved.
    void normalize_block(std::uint64_t block);
    void count_request(std::uint64_t key);
    void age_if_due();
    // Entry-by-entry copy of another pipeline's blocks, bound to this sketch.
    void copy_blocks_from(const PipelineCache& other, const char* unknown_type_message);

    std::uint64_t capacity_ = 0;       // configured capacity; kept in full by a shadow
    std::uint64_t quantum_size_ = 0;   // entries per quantum in every block
    KeyIndex key_index_;               // one element per resident key
    std::vector<std::unique_ptr<PipelineBlock>> blocks_;  // first block first
    std::vector<std::uint64_t> quanta_;                   // quanta held by each block
    std::vector<std::uint64_t> extra_capacity_;           // entries each block holds beyond its quanta
    std::vector<std::uint64_t> least_quanta_;             // quanta below which a block gives none
    std::vector<Entry> evicted_entries_;                  // in the order they left; newest last
    std::uint64_t num_of_quanta_ = 0;
    CountMinSketch sketch_;
    std::uint64_t aging_window_ = 0;   // requests between two agings of the sketch
    std::uint64_t aging_count_ = 0;    // requests since the sketch last aged
    std::uint64_t accesses_ = 0;       // requests since reset_score
    double total_cost_ = 0.0;          // sum of weight * cost of the puts since reset_score
    // Per block, how many positions all its entries moved down together (FIFO
    // head evictions, quanta given away); see Location.
    std::vector<std::uint64_t> shifts_;
    // Scratch for normalize_block: the keys by position before normalizing.
    std::vector<std::uint64_t> keys_before_;
};

}  // namespace quorvane
