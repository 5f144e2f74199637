#pragma once

#include <boost/unordered/unordered_flat_set.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/entry.hpp"
#include "core/huge_page_allocator.hpp"
#include "cost_trend.hpp"

// CPython's object, declared as CPython's own headers declare it (PyObject
// is `struct _object`), so that the engine builds without Python.
struct _object;

namespace quorvane {

inline constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
// The block of a free slot: no pipeline has this many blocks.
inline constexpr std::uint16_t kNoBlock = std::numeric_limits<std::uint16_t>::max();
// The block of a retired slot: its entry left the pipeline and waits there,
// with its objects, for its owner to collect it.
inline constexpr std::uint16_t kRetiredBlock = kNoBlock - 1;
// The most requests a slot notes for a lazy block before the block counts them.
inline constexpr std::uint8_t kMostPendingHits = 127;

// What the owner of a pipeline files with an entry: quorvane.Cache's strong
// references to its Python key and value. The engine keeps them in the
// entry's slot and hands them back when the entry leaves, but never reads
// them; shadows hold none (null).
struct StoredObject {
    _object* key = nullptr;
    _object* value = nullptr;
};

// One stored entry and its place in the policy. `prev` and `next` link it
// into one list of the block that holds it: the block's only list, or the
// queue of its retention class in a ranked block. Nothing here is a time:
// lists are in the order their entries came (or, for a lazy block, were
// placed anew), and a ranked block's priorities say the rest.
struct alignas(64) Slot {
    std::uint64_t key = 0;
    double cost = 0.0;
    std::uint64_t weight = 0;
    double priority = 0.0;  // a ranked block's; what its queues are ordered by
    std::uint32_t prev = kNoSlot;
    std::uint32_t next = kNoSlot;
    std::uint32_t queue = 0;  // a ranked block's class queue
    std::uint16_t block = 0;
    std::uint8_t mark = 0;  // the owner's, filed with the entry beside its objects; never read here
    // The controller's, filed with the entry in its main cache: whether the
    // key's requests are replayed on the shadows (BasicQuorvane::is_sampled),
    // so that a hit need not hash the key again. False in a shadow.
    bool sampled : 1 = false;
    // The requests for the entry since a lazy block last placed it, which
    // the block has not counted yet (see ExactBlock::lazy); they stop at
    // kMostPendingHits.
    std::uint8_t pending_hits : 7 = 0;
    StoredObject objects;  // the owner's, filed with the entry

    Entry entry() const { return {key, cost, weight, 0}; }
};
static_assert(sizeof(Slot) == 64, "a slot is one cache line: a request reads all it needs at once");

// Every entry of a pipeline: slots that grow with the entries held (a freed
// slot is reused before the array grows), and an open-addressed index of
// slot numbers, 4 bytes each, hashed and compared by their slots' keys.
// Nothing is reserved for entries not yet stored. A sized table also keeps
// beside the slots (a slot has no room left for them) every entry's size,
// in the owner's units, and its hits since it was stored; in any other,
// every entry has size 1 and no count of its own.
//
// Invariant: the index holds exactly the slots in use; a free slot is on
// the free list (linked by `next`), holds no objects and has block kNoBlock;
// a retired slot is in neither, keeps its entry and objects, has block
// kRetiredBlock and is its owner's to link. The table's order is the slots'
// own: for entries that were never removed, the order they came in (a
// removal's slot is reused first). No slot before `first_hint_` is in use.
class SlotTable {
public:
    using Slots = std::vector<Slot, HugePageAllocator<Slot>>;

    static constexpr std::size_t kCachedSlots = 8192;  // 512 KiB of slots

    SlotTable() = default;
    explicit SlotTable(bool sized) : sized_(sized) {}
    // The copy's index reads the copy's slots.
    SlotTable(const SlotTable& other);
    SlotTable& operator=(const SlotTable& other);

    // The slot of a stored key, or kNoSlot.
    std::uint32_t find(std::uint64_t key) const {
        const auto found = index_.find(key);
        return found == index_.end() ? kNoSlot : *found;
    }
    // Files a new entry (its key is not stored) in a slot; throws
    // std::bad_alloc when no memory or no slot number is left, changing nothing.
    std::uint32_t add(std::uint64_t key, double cost, std::uint64_t weight, StoredObject objects = {},
                      std::uint8_t mark = 0, std::uint64_t size = 1, bool sampled = false);
    // Takes a slot in use out of the index, keeping its entry and objects
    // until it is released.
    void retire(std::uint32_t slot);
    // Frees a slot in use (taking it out of the index) or a retired one.
    void release(std::uint32_t slot);
    void clear();
    // Empties the table and gives its memory back.
    void release_storage();
    // The most slots the table will hold at once (0: no bound known): its
    // array then grows to that in one step instead of doubling past it, and
    // leaves no half of itself unused.
    void set_most_slots(std::uint64_t most) { most_slots_ = most; }
    // Empties the table, allocating nothing, and hands over its slots: those
    // that were in use or retired hold their objects, free ones none.
    Slots take_slots();

    // Calls f(number, slot) for every slot in use, in the table's order.
    template <class F>
    void for_each(F f) const {
        for (std::size_t slot = first_hint_; slot < slots_.size(); ++slot) {
            if (in_use(slots_[slot])) {
                f(static_cast<std::uint32_t>(slot), slots_[slot]);
            }
        }
    }
    // The first slot in use in the table's order, or kNoSlot. Taking the
    // first out again and again costs constant time each, amortized.
    std::uint32_t first();

    // Whether the table is too large to stay in a core's caches. Below that
    // a request's waits on memory are short, and asking for memory ahead of
    // use costs more instructions than it saves.
    bool outgrows_caches() const { return slots_.capacity() > kCachedSlots; }
    // Asks the processor for a slot (kNoSlot: none) that is about to be read.
    void prefetch(std::uint32_t slot) const {
        if (slot != kNoSlot) {
            __builtin_prefetch(&slots_[slot]);
        }
    }

    bool sized() const { return sized_; }
    // The size of the entry in a slot in use or retired.
    std::uint64_t size_of(std::uint32_t slot) const { return sized_ ? sizes_[slot].size : 1; }
    // Gives the entry in a slot of a sized table held by no block a new size.
    void resize(std::uint32_t slot, std::uint64_t size) { sizes_[slot] = {size, sizes_[slot].hits}; }
    // Gives the entry in a slot a new cost and weight.
    void set_cost(std::uint32_t slot, double cost, std::uint64_t weight) {
        slots_[slot].cost = cost;
        slots_[slot].weight = weight;
        if (sized_) {
            sizes_[slot] = {sizes_[slot].size, sizes_[slot].hits};
        }
    }
    // The requests that found the entry in a slot since it was stored (0
    // in a table without sizes); it stops at 2^32 - 1.
    std::uint32_t hits_of(std::uint32_t slot) const { return sized_ ? sizes_[slot].hits : 0; }
    void count_hit(std::uint32_t slot) {
        if (sized_ && sizes_[slot].hits != std::numeric_limits<std::uint32_t>::max()) {
            ++sizes_[slot].hits;
        }
    }
    // What one miss of an entry weighs in the policy, per unit of its size:
    // weight * cost in a table without sizes. By the bytes, what a miss
    // loses is its cost times its size, so per unit of room an entry is
    // worth cost * frequency to the byte miss cost and frequency alone to
    // the byte hit ratio, and a sized table weighs a power of the cost
    // between the two (see sized_loss).
    double loss(double cost, std::uint64_t weight, std::uint64_t size) const {
        const double whole = static_cast<double>(weight) * cost;
        return sized_ ? sized_loss(whole, size) : whole;
    }
    // A sized entry's, worked out once for each trend it is asked under.
    double loss(std::uint32_t slot) const {
        if (!sized_) {
            return loss(slots_[slot].cost, slots_[slot].weight, 1);
        }
        const EntrySize& held = sizes_[slot];
        if (held.loss_quarters != trend_.quarters()) {
            held.loss = loss(slots_[slot].cost, slots_[slot].weight, held.size);
            held.loss_quarters = trend_.quarters();
        }
        return held.loss;
    }
    // Counts an entry offered to the table in how its costs grow with its
    // sizes (a sized table's; see sized_loss).
    void observe(double cost, std::uint64_t weight, std::uint64_t size) {
        if (sized_) {
            trend_.observe(static_cast<double>(weight) * cost, size);
        }
    }

    Slot& operator[](std::uint32_t slot) { return slots_[slot]; }
    const Slot& operator[](std::uint32_t slot) const { return slots_[slot]; }
    std::uint64_t size() const { return index_.size(); }
    std::uint64_t bytes() const;

private:
    static bool in_use(const Slot& slot) { return slot.block < kRetiredBlock; }

    // A slot number stands for its slot's key, and a key for itself. Keys
    // are ids of Python hashes, often consecutive ints: the index's own
    // mixing (a single multiplication) spreads them, cheaper than mix64.
    struct KeyHash {
        using is_transparent = void;
        const Slots* slots;
        std::size_t operator()(std::uint64_t key) const { return static_cast<std::size_t>(key); }
        std::size_t operator()(std::uint32_t slot) const { return (*this)((*slots)[slot].key); }
    };
    struct KeyEqual {
        using is_transparent = void;
        const Slots* slots;
        bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
        bool operator()(std::uint64_t key, std::uint32_t slot) const { return (*slots)[slot].key == key; }
        bool operator()(std::uint32_t slot, std::uint64_t key) const { return (*slots)[slot].key == key; }
    };
    using Index = boost::unordered_flat_set<std::uint32_t, KeyHash, KeyEqual, HugePageAllocator<std::uint32_t>>;

    double sized_loss(double whole, std::uint64_t size) const;
    // An index over this table's slots holding `other`'s slot numbers.
    Index index_over_own_slots(const Index& other) const;

    // What a sized table keeps of an entry beside its slot. Its loss is
    // remembered with the trend's quarters it was worked out under (kStale:
    // none), for the cost, weight and size the entry has: whatever changes
    // one of them makes a new EntrySize.
    struct EntrySize {
        static constexpr std::uint32_t kStale = std::numeric_limits<std::uint32_t>::max();

        std::uint64_t size = 1;
        std::uint32_t hits = 0;
        mutable std::uint32_t loss_quarters = kStale;
        mutable double loss = 0.0;
    };

    Slots slots_;
    // By slot number, as long as slots_ when sized.
    std::vector<EntrySize, HugePageAllocator<EntrySize>> sizes_;
    CostTrend trend_;               // of the entries offered since the table was last emptied; sized only
    Index index_{0, KeyHash{&slots_}, KeyEqual{&slots_}};
    std::uint32_t free_ = kNoSlot;  // first free slot
    std::uint32_t first_hint_ = 0;   // no slot before it is in use
    std::uint64_t most_slots_ = 0;
    bool sized_ = false;
};

// A doubly linked list of slots, oldest first.
struct SlotList {
    std::uint32_t head = kNoSlot;
    std::uint32_t tail = kNoSlot;

    bool empty() const { return head == kNoSlot; }
    void push_back(SlotTable& slots, std::uint32_t slot);
    void unlink(SlotTable& slots, std::uint32_t slot);
};

}  // namespace quorvane
