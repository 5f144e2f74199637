#include "ranked_block.hpp"

#include <algorithm>
#include <bit>
#include <new>

namespace quorvane {

std::unique_ptr<ExactBlock> RankedBlock::clone(const FrequencySketch& sketch) const {
    auto copy = std::make_unique<RankedBlock>(*this);
    copy->sketch_ = &sketch;
    copy->room_for_a_class_ = false;  // copied containers hold only their elements
    copy->frontier_.reserve(copy->heap_.capacity());  // a copied vector holds only its elements
    return copy;
}

double RankedBlock::rounded(double retention) {
    // Clears the low 46 of the 52 mantissa bits; with the implicit leading bit, 7 remain. Between
    // 512 and 1024 the classes are 8 apart, so 1005 becomes 1000.
    constexpr std::uint64_t kDropped = (std::uint64_t{1} << (52 - (kRetentionBits - 1))) - 1;
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(retention) & ~kDropped);
}

void RankedBlock::add(SlotTable& slots, std::uint32_t slot) { place(slots, slot); }

void RankedBlock::touch(SlotTable& slots, std::uint32_t slot, std::uint32_t frequency) {
    const double retention_class = rounded(worth(slots, slot, ranked(frequency)));
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(retention_class);
    const std::uint32_t queue = slots[slot].queue;
    Queue& held = queues_[queue];
    if (held.retention_bits != bits) {
        // Into the queue of its new class, or a new queue, whose memory
        // comes first; no reference into the queues outlives that.
        std::uint32_t known = successor_queue(held, bits);
        if (known == kNoQueue) {
            const auto found = classes_.find(bits);
            if (found != classes_.end()) {
                known = found->second;
            }
        }
        const bool made = known == kNoQueue;
        if (made && !try_reserve_class()) {
            // No memory for a new class: the entry keeps its own, placed anew.
            requeue(slots, slot, std::bit_cast<double>(queues_[queue].retention_bits));
            return;
        }
        unlink(slots, slot);  // may drop the old class, but never the new one
        const std::uint32_t target = made ? new_class_queue(bits) : known;
        link(slots, slot, target, retention_class);
        // Remembered even where the old queue was just dropped: a queue is
        // made anew, forgetting it, before it is used again.
        queues_[queue].successor = target;
        return;
    }
    requeue(slots, slot, retention_class);
}

// The entry goes last in its queue with its new priority, the highest
// there, which moves the class in the heap only where the entry headed it
// and the new head ranks higher. (Until an eviction raises the inflation, a
// class's entries share one priority.)
void RankedBlock::requeue(SlotTable& slots, std::uint32_t slot, double retention_class) {
    const std::uint32_t queue = slots[slot].queue;
    Queue& held = queues_[queue];
    const bool was_head = held.list.head == slot;
    if (held.list.tail != slot) {
        held.list.unlink(slots, slot);
        held.list.push_back(slots, slot);
    }
    slots[slot].priority = (inflating_ ? inflation_ : 0.0) + retention_class;
    const double head_priority = held.head_priority;
    refresh_head(slots, queue);
    if (was_head && held.head_priority != head_priority) {
        sift_down(held.heap_position);
    }
}

void RankedBlock::erase(SlotTable& slots, std::uint32_t slot) { unlink(slots, slot); }

void RankedBlock::evict(SlotTable& slots, std::uint32_t victim) {
    if (inflating_) {
        // Must precede the unlinking of later placements: with L raised to a victim's 1000, a
        // newcomer of retention 8 gets 1008 and outranks an older entry left at 1004. The max
        // keeps L from falling, on which the queues' order rests. An erase leaves L alone.
        inflation_ = std::max(inflation_, slots[victim].priority);
    }
    unlink(slots, victim);
}

// Per unit of the room the victims hold together: the newcomer's priority
// or worth against theirs weighted by size, multiplied out. With sizes of 1
// the victim is the first alone, its size is 1.0, and the comparisons are
// exactly the newcomer's priority or worth against the victim's.
bool RankedBlock::admits(const SlotTable& slots, std::uint32_t newcomer, std::uint64_t room) const {
    if (admission_ == Admission::always) {
        return true;
    }
    const std::uint32_t first = queues_[heap_.front()].list.head;
    Displaced displaced;
    displaced.newcomer_loss = slots.loss(newcomer);
    displace(slots, first, displaced);
    if (slots.size_of(first) < room) {
        displace_further(slots, first, room, displaced);
    }
    if (admission_ == Admission::priority) {
        const std::uint32_t frequency = sketch_->estimate(slots[newcomer].key);
        return !((inflation_ + rounded(worth(slots, newcomer, frequency))) * displaced.size < displaced.value);
    }
    // The newcomer's estimate last: its place reads it again.
    const double newcomer_worth = worth(slots, newcomer, sketch_->estimate(slots[newcomer].key));
    return newcomer_worth * displaced.size > displaced.value;
}

// A victim's worth for frequency admission is its loss times its estimate,
// which ages, without a sized entry's hits, which never fall. One whose
// estimate has aged to 0 counts as requested once, but at no more than the
// newcomer's loss: its cost alone, with no requests lately, would otherwise
// refuse every newcomer worth less than it, and once it was the lowest
// priority, as nothing would then leave, the block would admit nothing
// more, ever.
void RankedBlock::displace(const SlotTable& slots, std::uint32_t victim, Displaced& displaced) const {
    const double size = static_cast<double>(slots.size_of(victim));
    if (admission_ == Admission::priority) {
        displaced.value += slots[victim].priority * size;
    } else {
        const std::uint32_t estimate = sketch_->estimate(slots[victim].key);
        const double loss = slots.loss(victim);
        displaced.value +=
            (estimate == 0 ? std::min(loss, displaced.newcomer_loss) : loss * static_cast<double>(estimate)) * size;
    }
    displaced.size += size;
}

// After the first victim, the order is a merge of the queues: each queue's
// entries come in its order, and a queue's head only after the head of its
// parent in the heap, so the frontier holds the next entry of every queue
// reached, starting from the heads of a reached queue's children in the heap.
void RankedBlock::displace_further(const SlotTable& slots, std::uint32_t first, std::uint64_t room,
                                   Displaced& displaced) const {
    std::uint64_t made = slots.size_of(first);
    frontier_.clear();
    Cursor reached{slots[first].priority, queues_[heap_.front()].retention_bits, first, heap_.front()};
    bool was_head = true;
    while (made < room) {
        const std::uint32_t next = slots[reached.slot].next;
        if (next != kNoSlot) {
            frontier_.push_back({slots[next].priority, reached.retention_bits, next, reached.queue});
            std::push_heap(frontier_.begin(), frontier_.end(), evicted_later);
        }
        if (was_head) {
            const std::uint32_t position = queues_[reached.queue].heap_position;
            enter_frontier(slots, 2 * position + 1);
            enter_frontier(slots, 2 * position + 2);
        }
        std::pop_heap(frontier_.begin(), frontier_.end(), evicted_later);
        reached = frontier_.back();
        frontier_.pop_back();
        was_head = queues_[reached.queue].list.head == reached.slot;
        displace(slots, reached.slot, displaced);
        made += slots.size_of(reached.slot);
    }
}

void RankedBlock::enter_frontier(const SlotTable& slots, std::uint32_t position) const {
    if (position >= heap_.size()) {
        return;
    }
    const Queue& queue = queues_[heap_[position]];
    frontier_.push_back({slots[queue.list.head].priority, queue.retention_bits, queue.list.head, heap_[position]});
    std::push_heap(frontier_.begin(), frontier_.end(), evicted_later);
}

bool RankedBlock::try_reserve_class() {
    try {
        reserve(1);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void RankedBlock::reserve(std::uint64_t classes) {
    if (classes == 1 && room_for_a_class_) {
        return;  // nearly every store: no class was made since the last
    }
    const std::size_t wanted = queues_.size() + classes;
    if (free_queues_.size() < classes && queues_.capacity() < wanted) {
        queues_.reserve(std::max(wanted, 2 * queues_.size()));
    }
    if (free_queues_.capacity() < queues_.capacity()) {
        free_queues_.reserve(queues_.capacity());  // every queue may be free at once
    }
    if (heap_.capacity() < heap_.size() + classes) {
        heap_.reserve(std::max(heap_.size() + classes, 2 * heap_.size()));
        frontier_.reserve(heap_.capacity());  // a walk reaches each queue once at most
    }
    // Erasing may lower the map's load limit by one per element erased
    // (Boost's anti-drift), so the room kept covers those too.
    if (classes_.size() + 2 * classes + 2 > classes_.max_load()) {
        classes_.reserve(2 * (classes_.size() + classes) + 8);
    }
    room_for_a_class_ = classes >= 1;
}

std::uint32_t RankedBlock::class_queue(std::uint64_t bits) {
    const auto found = classes_.find(bits);
    return found != classes_.end() ? found->second : new_class_queue(bits);
}

std::uint32_t RankedBlock::new_class_queue(std::uint64_t bits) {
    if (free_queues_.empty()) {
        queues_.emplace_back();
        free_queues_.push_back(static_cast<std::uint32_t>(queues_.size() - 1));
    }
    const std::uint32_t queue = free_queues_.back();
    room_for_a_class_ = false;  // what reserve kept is taken
    classes_.emplace(bits, queue);
    free_queues_.pop_back();
    queues_[queue] = Queue{{}, 0.0, bits, 0, kNoQueue};
    return queue;
}

void RankedBlock::place(SlotTable& slots, std::uint32_t slot) {
    const double retention_class = rounded(worth(slots, slot, ranked(sketch_->estimate(slots[slot].key))));
    link(slots, slot, class_queue(std::bit_cast<std::uint64_t>(retention_class)), retention_class);
}

void RankedBlock::link(SlotTable& slots, std::uint32_t slot, std::uint32_t queue, double retention_class) {
    Slot& placed = slots[slot];
    placed.priority = (inflating_ ? inflation_ : 0.0) + retention_class;
    placed.queue = queue;
    const bool first = queues_[queue].list.empty();
    queues_[queue].list.push_back(slots, slot);
    if (first) {
        refresh_head(slots, queue);
        heap_.push_back(queue);
        sift_up(static_cast<std::uint32_t>(heap_.size() - 1));
    }
}

void RankedBlock::unlink(SlotTable& slots, std::uint32_t slot) {
    const std::uint32_t queue = slots[slot].queue;
    Queue& held = queues_[queue];
    const bool was_head = held.list.head == slot;
    held.list.unlink(slots, slot);
    const std::uint32_t position = held.heap_position;
    if (held.list.empty()) {
        classes_.erase(held.retention_bits);
        free_queues_.push_back(queue);  // has room for every queue: reserved as queues_ grew
        const std::uint32_t last = heap_.back();
        heap_.pop_back();
        if (position < heap_.size()) {
            heap_set(position, last);
            sift_up(position);
            sift_down(queues_[last].heap_position);
        }
    } else if (was_head) {
        const double head_priority = held.head_priority;
        refresh_head(slots, queue);
        if (held.head_priority != head_priority) {
            sift_down(position);  // the new head ranks no lower than the old
        }
    }
}

// Lowest priority first; among equals the higher retention class, which
// is the entry placed first: equal priorities with a higher retention mean a
// lower inflation at placement, and the inflation never falls. (Two heads
// of one class are one queue's.)
bool RankedBlock::heap_before(std::uint32_t a, std::uint32_t b) const {
    const double first = queues_[a].head_priority;
    const double second = queues_[b].head_priority;
    if (first != second) {
        return first < second;
    }
    return std::bit_cast<double>(queues_[a].retention_bits) > std::bit_cast<double>(queues_[b].retention_bits);
}

void RankedBlock::heap_set(std::uint32_t position, std::uint32_t queue) {
    heap_[position] = queue;
    queues_[queue].heap_position = position;
}

void RankedBlock::sift_up(std::uint32_t position) {
    const std::uint32_t queue = heap_[position];
    while (position > 0) {
        const std::uint32_t parent = (position - 1) / 2;
        if (!heap_before(queue, heap_[parent])) {
            break;
        }
        heap_set(position, heap_[parent]);
        position = parent;
    }
    heap_set(position, queue);
}

void RankedBlock::sift_down(std::uint32_t position) {
    const std::uint32_t queue = heap_[position];
    const std::uint32_t count = static_cast<std::uint32_t>(heap_.size());
    while (true) {
        std::uint32_t child = 2 * position + 1;
        if (child >= count) {
            break;
        }
        if (child + 1 < count && heap_before(heap_[child + 1], heap_[child])) {
            ++child;
        }
        if (!heap_before(heap_[child], queue)) {
            break;
        }
        heap_set(position, heap_[child]);
        position = child;
    }
    heap_set(position, queue);
}

void RankedBlock::clear() {
    inflation_ = 0.0;
    room_for_a_class_ = false;
    queues_.clear();
    free_queues_.clear();
    classes_.clear();
    heap_.clear();
}

std::uint64_t RankedBlock::bytes() const {
    return queues_.capacity() * sizeof(Queue) + free_queues_.capacity() * sizeof(std::uint32_t) +
           heap_.capacity() * sizeof(std::uint32_t) + frontier_.capacity() * sizeof(Cursor) +
           classes_.bucket_count() * (sizeof(std::uint64_t) + 5);
}

}  // namespace quorvane
