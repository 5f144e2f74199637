#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/entry.hpp"
#include "core/pipeline_config.hpp"
#include "engine/exact_block.hpp"
#include "engine/frequency_sketch.hpp"
#include "engine/slot_table.hpp"

namespace quorvane {

// The engine of quorvane.Cache: a pipeline of blocks with the same shape and
// meaning as PipelineCache (a new key enters the first block with room to
// hold any; what a block pushes out, or refuses, is offered to the following
// blocks in order, each once; what no block takes leaves and waits in the
// evicted list; capacity moves between blocks in quanta), but every block
// keeps an exact order instead of sampling (see RecencyBlock, RankedBlock),
// nothing reads a clock (the order of its own requests is all the time it
// knows), and its memory grows with the entries held, whatever its capacity.
//
// It also serves as its own shadow: the controller's candidates are copies
// of it, and one can be switched off, after which it answers as an empty
// cache that refuses everything, with the worst score.
//
// A sized pipeline weighs every entry by its size, in any unit, and its
// capacity is the one bound on the sizes held together: while they fit,
// nothing leaves to make room, and an entry of any size up to the capacity
// is stored, evicting what it must (unless a block's admission declines
// it). The blocks' capacities are their shares of it, which say where an
// entry goes and which entries leave, never whether one that fits can be
// held: every block before the tail (the last block with capacity) holds at
// most its share, handing what a newcomer pushes over it on to the blocks
// after it, and the tail holds the rest, over its share where the others are
// under theirs. So the room the cache lacks is made by the tail's victims,
// weighed by its admission against what the blocks before it let go, as
// Caffeine's main space weighs its victims against its window's. In any
// other pipeline every size is 1, and capacities count entries.
//
// Invariants:
//  1. Every slot in use is held by exactly one block, and `block_sizes_[b]`
//     adds up the sizes of block b's. No block holds more than its
//     capacity, quanta[b] * quantum_size + extra[b], but a sized pipeline's
//     tail, and all of them together no more than `capacity_`.
//  2. The quanta add up to num_of_quanta.
//  3. Every block reads this pipeline's own sketch: a copy re-points them.
class ExactPipeline {
public:
    using Objects = StoredObject;  // what an owner files with an entry

    ExactPipeline() = default;
    explicit ExactPipeline(const PipelineConfig& config, bool sized = false);
    ExactPipeline(const ExactPipeline& other);
    ExactPipeline& operator=(const ExactPipeline& other);

    const Entry& get(std::uint64_t key);
    // A request for the entry in `slot`, which its owner found in table()
    // after asking for its key's sketch block (prefetch).
    const Entry& get_at(std::uint32_t slot);
    // Asks the processor for what a request of `key` reads first, its
    // sketch block, so that the wait overlaps its owner's search. Unlike the
    // other prefetches here, it pays in a small table too: the interpreter's
    // own work between two requests pushes the block out of the nearest cache.
    void prefetch(std::uint64_t key) const { sketch_.prefetch(key); }
    // `sampled` is filed with a new entry (see Slot).
    void put(std::uint64_t key, double cost, std::uint64_t weight, bool sampled = false);
    // put of a key its owner knows is not stored, of the given size (1
    // unless sized), filing `objects`, `mark` and `sampled` (see Slot) with
    // it. Whether the pipeline holds it after (false: every block declined it).
    bool put_new(std::uint64_t key, double cost, std::uint64_t weight, StoredObject objects, std::uint8_t mark = 0,
                 std::uint64_t size = 1, bool sampled = false);
    // A shadow's request, in three steps, so that an owner of several
    // shadows can take each step on all of them before the next, and their
    // waits on memory overlap. The search finds the key's slot (kNoSlot:
    // not stored, or disabled), reading it, and asks for the key's sketch
    // block; then the slot's neighbours, which a hit unlinks it from, are
    // asked for; last, the replay on the slot found: a hit where the key is
    // stored, otherwise a miss that stores it (of the given size), dropping
    // what it pushes out. A disabled pipeline takes nothing.
    std::uint32_t search_for_replay(std::uint64_t key) const;
    void prefetch_neighbours(std::uint32_t found) const {
        if (found != kNoSlot) {
            slots_.prefetch(slots_[found].prev);
            slots_.prefetch(slots_[found].next);
        }
    }
    void replay_at(std::uint32_t found, std::uint64_t key, double cost, std::uint64_t weight, std::uint64_t size);
    bool contains(std::uint64_t key) const { return !disabled_ && slots_.find(key) != kNoSlot; }
    bool remove(std::uint64_t key);
    Entry pop_evicted() { return pop_evicted_with_objects().entry; }
    // The entry that left first of those not collected yet, with the
    // objects filed with it: a store that lets several go hands them over
    // in the order they left.
    struct Evicted {
        Entry entry;
        StoredObject objects;
        std::uint64_t size;
    };
    Evicted pop_evicted_with_objects();
    bool has_evicted() const { return !disabled_ && !evicted_.empty(); }
    void move_quantum(std::uint64_t from, std::uint64_t to);
    std::vector<std::uint64_t> keys() const;
    std::vector<Value> values() const;
    std::uint64_t capacity() const { return disabled_ ? 0 : capacity_; }
    std::uint64_t size() const { return disabled_ ? 0 : slots_.size(); }
    bool sized() const { return slots_.sized(); }
    // The sizes of the entries held, added up (their number unless sized).
    std::uint64_t used() const;
    // Whether it has no room for more: all its capacity used, or, when
    // sized, all but less than a quantum of it.
    bool full() const;
    bool empty() const { return size() == 0; }
    void clear();
    bool can_move_quantum(std::uint64_t block, bool receiving) const;
    double score() const;
    void reset_score();

    // The switch the controller's candidates use (a copy is switched on).
    // A disabled pipeline keeps its shape and lets go of its entries and
    // its sketch: a candidate that can make no move holds no memory.
    void disable();
    bool enabled() const { return !disabled_; }

    // The stored entry of a key without a request, if stored.
    std::optional<Entry> find(std::uint64_t key) const;
    // Every entry's slot. The owner may read them, and change the objects
    // it filed; the rest is the pipeline's.
    SlotTable& table() { return slots_; }
    const SlotTable& table() const { return slots_; }
    // The shape, e.g. "CostAwareGD: 1, CostAwareGD: 63\n".
    std::string describe() const;
    const std::vector<std::uint64_t>& quanta() const { return quanta_; }
    std::uint64_t block_size(std::uint64_t index) const { return block_sizes_[index]; }
    const FrequencySketch& sketch() const { return sketch_; }
    // The bytes it holds now: slots, index, sketch and the blocks' own.
    std::uint64_t storage_bytes() const;

private:
    std::uint64_t block_capacity(std::uint64_t block) const {
        return quanta_[block] * quantum_size_ + extra_capacity_[block];
    }
    // Offers a slot held by no block to blocks `first` on, each once, until
    // one takes it; whether one did. The entry a block lets go to make room
    // is handed on in turn.
    bool cascade(std::uint32_t slot, std::uint64_t first);
    // Lets the entry in a slot that no block holds leave the pipeline: it
    // waits, retired, in the evicted list until it is collected.
    void leave(std::uint32_t slot);
    // The sized paths, kept apart from the others' code. cascade of a sized
    // entry (see the class comment for the room rule): the newcomer, or an
    // entry a block handed on.
    [[gnu::cold, gnu::noinline]] bool cascade_sized(std::uint32_t slot, std::uint64_t first, bool newcomer = true);
    // Hands on a sized entry a block let go to the blocks after it; when
    // none takes it, it leaves the pipeline and waits to be collected.
    [[gnu::cold, gnu::noinline]] void hand_on(std::uint32_t slot, std::uint64_t first);
    // Lets go of the tail's victims, in its order, until `size` more fits
    // the capacity, then of the blocks' before it, the nearest first.
    [[gnu::cold, gnu::noinline]] void make_room(std::uint64_t size, std::uint64_t tail);
    // The room `size` more needs, for an entry block b (before the tail)
    // takes within its share: from the tail's victims, or b's own (see the
    // definition).
    [[gnu::cold, gnu::noinline]] void weigh_room(std::uint64_t b, std::uint64_t size, std::uint64_t tail);
    [[gnu::cold, gnu::noinline]] void move_quantum_sized(std::uint64_t from, std::uint64_t to);
    // The last block with capacity: a sized pipeline holds there what it
    // holds beyond the blocks' shares.
    std::uint64_t tail_block() const;
    // Block b's next victim, once a lazy block has counted the requests
    // noted in its slots that came up as victims before it (see
    // ExactBlock::lazy).
    std::uint32_t settled_victim(std::uint64_t b);
    // block.reserve(1); false, changing nothing, without the memory.
    [[gnu::cold, gnu::noinline]] static bool try_reserve(ExactBlock& block);
    void prefetch_victims() const;
    // Counts a request in the sketch and the score; the key's estimated frequency after it.
    std::uint32_t count_request(std::uint64_t key);
    void copy_blocks_from(const ExactPipeline& other);

    SlotTable slots_;
    FrequencySketch sketch_;
    std::vector<std::unique_ptr<ExactBlock>> blocks_;  // first block first
    std::vector<std::uint8_t> lazy_;                    // blocks_[b]->lazy(), read on every hit
    std::vector<std::uint64_t> block_sizes_;
    std::vector<std::uint64_t> quanta_;
    std::vector<std::uint64_t> extra_capacity_;
    std::vector<std::uint64_t> least_quanta_;
    SlotList evicted_;  // the retired slots of the entries that left, in the order they left
    Entry requested_;             // what get last returned
    std::uint64_t capacity_ = 0;  // what every block holds when full, in the units of sizes
    std::uint64_t quantum_size_ = 0;
    std::uint64_t num_of_quanta_ = 0;
    std::uint64_t accesses_ = 0;  // requests since reset_score
    double total_cost_ = 0.0;     // loss * size of the misses since reset_score (SlotTable::loss)
    bool disabled_ = false;
};

}  // namespace quorvane
