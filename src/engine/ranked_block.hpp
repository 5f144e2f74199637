#pragma once

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <limits>
#include <vector>

#include "core/admission.hpp"
#include "engine/exact_block.hpp"

namespace quorvane {

// A block that evicts the entry of lowest priority, exactly, in the manner
// of CAMP (Ghandeharizadeh et al., 2014). An entry's retention is what
// keeping it is worth per unit of the room it takes: its loss (weight *
// cost; in a sized table a power of it, see SlotTable::loss) times its
// frequency (see worth), read when it was last placed (see below) and
// rounded down to kRetentionBits significant bits, so that entries fall
// into few retention classes. Its priority is L + retention: GreedyDual-
// Frequency, where L, the inflation, rises to each victim's priority, so an
// entry not requested again falls behind newcomers without being touched.
// Without inflation L stays 0 and the block is a cost-aware LFU.
//
// A sized entry's retention is not divided by its size, as GDSF's is: its
// misses are weighed by their sizes, so the size cancels out of the worth
// per unit of room, and a division would favour small entries and lose
// the bytes of large hot ones.
//
// Each class keeps its entries in one queue in the order they were placed
// there; as L never falls, a queue is in priority order too, and its head
// is its lowest. A
// heap over the class heads (lowest priority first, the one placed first
// among equals) names the victim. A request is noted in the entry's slot
// alone; when the entry comes up as the victim with requests noted, they
// are counted and move it to the tail of its (new) class, with the
// inflation of then: O(log classes), and classes are few. So an entry
// requested again gets a second chance, as in CLOCK, and a request costs a
// write to its slot.
//
// Everything that may need memory is had by `reserve`, before the pipeline
// changes anything, so that no later step of an operation can fail: a new
// class's queue, its place in the heap and in the class map.
//
// Admission of a newcomer into a full block (see Admission), against the
// victims that would make room for it (the victim alone, with sizes of 1),
// per unit of the room they hold together: by priority, refused when its
// priority would be strictly below theirs weighted by size; by frequency,
// admitted only when its worth, by the current estimates, is strictly above
// theirs weighted by size (a victim's by its estimate alone, see displace);
// or always. So one large newcomer worth little cannot push out many small
// entries worth more.
class RankedBlock final : public ExactBlock {
public:
    static constexpr int kRetentionBits = 7;  // a retention is rounded down by less than 1/64 of itself
    // The most frequency a window (admission "always") ranks by: a key seen
    // again ranks above one seen once, and beyond that only cost and
    // recency count, as W-TinyLFU's window orders by recency alone. Ranking
    // the whole frequency there kept popular keys of the past over the keys
    // of a stream whose popular set moves.
    static constexpr std::uint32_t kWindowFrequency = 2;

    RankedBlock(const FrequencySketch& sketch, bool inflating, Admission admission)
        : sketch_(&sketch), inflating_(inflating), admission_(admission) {}

    std::unique_ptr<ExactBlock> clone(const FrequencySketch& sketch) const override;
    void add(SlotTable& slots, std::uint32_t slot) override;
    void touch(SlotTable& slots, std::uint32_t slot, std::uint32_t frequency) override;
    void erase(SlotTable& slots, std::uint32_t slot) override;
    std::uint32_t victim(const SlotTable&) const override { return queues_[heap_.front()].list.head; }
    bool admits(const SlotTable& slots, std::uint32_t newcomer, std::uint64_t room) const override;
    void evict(SlotTable& slots, std::uint32_t victim) override;
    void clear() override;
    std::string_view name() const override { return inflating_ ? "CostAwareGD" : "CostAwareLFU"; }
    bool lazy() const override { return true; }
    std::uint64_t bytes() const override;
    void reserve(std::uint64_t classes) override;

    // What keeping a slot's entry is worth per unit of its size: its loss
    // (weight * cost, or a power of it when sized) times its frequency,
    // the sketch's estimate `frequency` and at least 1. A sized entry's is
    // at least one more than its hits since it was stored, as GDSF counts:
    // the sketch's counters stop at 15 and halve as they age, which would
    // rank a large value requested thousands of times as one requested 15.
    static double worth(const SlotTable& slots, std::uint32_t slot, std::uint32_t frequency) {
        const double counted = static_cast<double>(std::max<std::uint32_t>(frequency, 1));
        const double loss = slots.loss(slot);
        return slots.sized() ? loss * std::max(counted, static_cast<double>(slots.hits_of(slot)) + 1.0)
                             : loss * counted;
    }
    // A retention rounded down to its class.
    static double rounded(double retention);

private:
    // An entry met while walking the block's entries in eviction order.
    struct Cursor {
        double priority;
        std::uint64_t retention_bits;  // its class's
        std::uint32_t slot;
        std::uint32_t queue;
    };

    // What the victims of a newcomer hold: their priorities or their worths
    // (by the admission) times their sizes, and their sizes.
    struct Displaced {
        double value = 0.0;
        double size = 0.0;
        double newcomer_loss = 0.0;  // what a victim not requested lately is worth at most (see displace)
    };
    void displace(const SlotTable& slots, std::uint32_t victim, Displaced& displaced) const;
    // Adds the victims after `first`, in eviction order, until the sizes of
    // all add up to `room`; the block holds at least that much. Only sized
    // entries need more than one.
    [[gnu::cold]] void displace_further(const SlotTable& slots, std::uint32_t first, std::uint64_t room,
                                        Displaced& displaced) const;
    // Whether a is evicted after b: the lower priority goes first, and among
    // equals the higher class, as in the heap.
    static bool evicted_later(const Cursor& a, const Cursor& b) {
        return a.priority != b.priority ? a.priority > b.priority : a.retention_bits < b.retention_bits;
    }
    // Adds the head of the queue at a heap position to the walk's frontier.
    void enter_frontier(const SlotTable& slots, std::uint32_t position) const;

    static constexpr std::uint32_t kNoQueue = std::numeric_limits<std::uint32_t>::max();

    struct Queue {
        SlotList list;
        double head_priority = 0.0;  // the head's priority, kept here so the heap reads no slot
        std::uint64_t retention_bits = 0;  // the class's rounded retention, as bits
        std::uint32_t heap_position = 0;
        // The queue its last entry to change class went to: entries of a
        // class tend to move on to the same one (the next frequency), and a
        // queue read here costs less than a search of the class map. Only
        // worth a look while that queue is still of the class sought (see
        // successor_queue).
        std::uint32_t successor = kNoQueue;
    };
    // The queue of class `bits` if `held` remembers it, else kNoQueue. A
    // queue in use is never empty and is its class's only one, so a
    // remembered queue that is neither empty nor of another class is it.
    std::uint32_t successor_queue(const Queue& held, std::uint64_t bits) const {
        if (held.successor == kNoQueue) {
            return kNoQueue;
        }
        const Queue& next = queues_[held.successor];
        return next.retention_bits == bits && !next.list.empty() ? held.successor : kNoQueue;
    }

    // Moves a slot to the tail of its own queue, given the retention class
    // of that queue.
    void requeue(SlotTable& slots, std::uint32_t slot, double retention_class);
    // reserve(1); false, changing nothing, without the memory.
    bool try_reserve_class();
    // The queue of a retention class, made (from the room `reserve` keeps)
    // when the class has none.
    std::uint32_t class_queue(std::uint64_t bits);
    // The queue of a class that has none, made from the room `reserve` keeps.
    std::uint32_t new_class_queue(std::uint64_t bits);
    // Files a slot held by no queue under its class, at the tail.
    void place(SlotTable& slots, std::uint32_t slot);
    void link(SlotTable& slots, std::uint32_t slot, std::uint32_t queue, double retention_class);
    // Takes a slot out of its queue, dropping the queue when it empties.
    void unlink(SlotTable& slots, std::uint32_t slot);
    // Copies a non-empty queue's head priority into the queue, after its head or
    // the head's priority changed and before the heap compares it.
    void refresh_head(const SlotTable& slots, std::uint32_t queue) {
        queues_[queue].head_priority = slots[queues_[queue].list.head].priority;
    }
    bool heap_before(std::uint32_t a, std::uint32_t b) const;
    void sift_up(std::uint32_t position);
    void sift_down(std::uint32_t position);
    void heap_set(std::uint32_t position, std::uint32_t queue);

    // The frequency an entry is ranked by: the sketch's estimate, in a
    // window up to kWindowFrequency.
    std::uint32_t ranked(std::uint32_t frequency) const {
        return admission_ == Admission::always ? std::min(frequency, kWindowFrequency) : frequency;
    }

    const FrequencySketch* sketch_;  // the owning pipeline's; outlives the block
    bool inflating_;
    Admission admission_;
    double inflation_ = 0.0;  // L
    std::vector<Queue> queues_;                  // by queue number; free ones on free_queues_
    std::vector<std::uint32_t> free_queues_;
    boost::unordered_flat_map<std::uint64_t, std::uint32_t> classes_;  // rounded retention bits -> queue
    std::vector<std::uint32_t> heap_;  // queue numbers of the non-empty queues, a binary min-heap by head
    // A walk's next entry of each queue it reached, a heap with the next
    // victim on top: one per queue at most, so it always has room for as many
    // as the heap (kept as the heap grows, and when the block is copied).
    mutable std::vector<Cursor> frontier_;
    // Whether reserve(1) has had the memory for one more class and no
    // class was made since: erasing a class keeps that room (see reserve).
    bool room_for_a_class_ = false;
};

}  // namespace quorvane
