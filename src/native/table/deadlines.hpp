#pragma once

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/huge_page_allocator.hpp"

namespace quorvane {

// The order in which entries expire: a min-heap of (deadline, id) nodes,
// earliest first and, among equal deadlines, the lower id. Its owner keeps
// each entry's deadline and says, for an id, whether a node's deadline is
// still its entry's (`current(node)`): a node left behind by a new
// deadline, or by an entry that left, is stale. Stale nodes are dropped as
// they come to the top, and all at once when they outnumber the entries, so
// the heap stays within twice the entries (plus a little).
class DeadlineHeap {
public:
    using Node = std::pair<double, std::uint64_t>;  // (deadline, id)

    // Adds a node, given how many entries may have deadlines; the stale
    // ones are dropped first. May throw std::bad_alloc, after which the heap
    // holds what it held, but perhaps fewer stale nodes.
    template <class Current>
    void push(double deadline, std::uint64_t id, std::size_t entries, Current current) {
        if (heap_.size() >= 2 * entries + kStaleNodesAlwaysKept) {
            std::erase_if(heap_, [&](const Node& node) { return !current(node); });
            std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
        }
        heap_.emplace_back(deadline, id);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
    // The id of the earliest entry whose deadline is `now` or earlier, if
    // any; its node stays until the entry leaves or gets a new deadline.
    template <class Current>
    std::optional<std::uint64_t> earliest_expired(double now, Current current) {
        while (!heap_.empty() && heap_.front().first <= now) {
            if (current(heap_.front())) {
                return heap_.front().second;
            }
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
            heap_.pop_back();
        }
        return std::nullopt;
    }
    void clear() { heap_.clear(); }

private:
    // A margin so that a heap of only a few entries is not rebuilt on every change.
    static constexpr std::size_t kStaleNodesAlwaysKept = 64;

    std::vector<Node, HugePageAllocator<Node>> heap_;
};

// When the stored entries of a cache expire, beside their slots: each
// slot's deadline (in the cache timer's seconds) in an array by slot
// number, so that a request reads its entry's deadline without a search,
// and the heap that finds the earliest. The table says where an id is
// stored (`slot_of(id)`, kNoSlot: nowhere).
//
// Invariant: the deadline of every slot in use is its entry's (kNever for
// one that never expires); the owner sets it whenever it files an entry in
// a slot, so what a slot's earlier entry left there is never read. Slots
// past the array's end never expire.
class SlotDeadlines {
public:
    static constexpr double kNever = std::numeric_limits<double>::infinity();

    bool expired(std::uint32_t slot, double now) const { return slot < by_slot_.size() && by_slot_[slot] <= now; }
    std::optional<double> deadline(std::uint32_t slot) const {
        return slot < by_slot_.size() && by_slot_[slot] != kNever ? std::optional<double>(by_slot_[slot])
                                                                   : std::nullopt;
    }
    // Files the deadline (kNever: none) of the entry filed under `id` in
    // `slot`. May throw std::bad_alloc: before anything changed, or (the
    // heap's node) after the slot has its deadline, which a request then
    // meets but the heap does not name.
    template <class SlotOf>
    void set(std::uint32_t slot, std::uint64_t id, double deadline, SlotOf slot_of) {
        if (slot >= by_slot_.size()) {
            // The vector's own growth keeps this amortized; what it holds
            // beyond the slots filed stays untouched, so it takes no memory.
            by_slot_.resize(std::size_t{slot} + 1, kNever);
        }
        if (by_slot_[slot] != kNever) {
            --dated_;
        }
        if (deadline != kNever) {
            ++dated_;
        }
        by_slot_[slot] = deadline;
        if (deadline != kNever) {
            order_.push(deadline, id, dated_, current(slot_of));
        }
    }
    template <class SlotOf>
    std::optional<std::uint64_t> earliest_expired(double now, SlotOf slot_of) {
        return order_.earliest_expired(now, current(slot_of));
    }
    void clear() {
        by_slot_.clear();
        order_.clear();
        dated_ = 0;
    }

private:
    // Whether a node's deadline is its entry's: the id is stored, in a slot
    // of that deadline.
    template <class SlotOf>
    auto current(SlotOf slot_of) const {
        return [this, slot_of](const DeadlineHeap::Node& node) {
            const std::uint32_t slot = slot_of(node.second);
            return slot < by_slot_.size() && by_slot_[slot] == node.first;
        };
    }

    std::vector<double, HugePageAllocator<double>> by_slot_;
    // The slots with a deadline: every entry that may expire, and those an
    // entry that left keeps until another is filed there. The heap is
    // bounded by them, not by all the entries.
    std::size_t dated_ = 0;
    DeadlineHeap order_;
};

// When the entries known by id expire (the shadows' copies of sampled
// keys, which outlive the stored entries): each id's deadline, and the heap
// that finds the earliest.
class Deadlines {
public:
    std::size_t size() const { return deadline_of_.size(); }
    // Forgets every entry whose id `forgotten(id)` says.
    template <typename Predicate>
    void forget_if(Predicate forgotten) {
        boost::unordered::erase_if(deadline_of_, [&](const auto& element) { return forgotten(element.first); });
    }
    // May throw std::bad_alloc: before anything changed, or (the heap's
    // node) after the id has its deadline, as SlotDeadlines::set.
    void set(std::uint64_t id, double deadline) {
        deadline_of_.insert_or_assign(id, deadline);
        order_.push(deadline, id, deadline_of_.size(), current());
    }
    void forget(std::uint64_t id) { deadline_of_.erase(id); }
    bool expired(std::uint64_t id, double now) const {
        const auto found = deadline_of_.find(id);
        return found != deadline_of_.end() && found->second <= now;
    }
    std::optional<std::uint64_t> earliest_expired(double now) { return order_.earliest_expired(now, current()); }
    void clear() {
        deadline_of_.clear();
        order_.clear();
    }

private:
    // Whether a node's deadline is its id's.
    struct Current {
        const Deadlines* deadlines;
        bool operator()(const DeadlineHeap::Node& node) const {
            const auto found = deadlines->deadline_of_.find(node.second);
            return found != deadlines->deadline_of_.end() && found->second == node.first;
        }
    };
    Current current() const { return {this}; }

    boost::unordered_flat_map<std::uint64_t, double> deadline_of_;  // id -> deadline
    DeadlineHeap order_;
};

}  // namespace quorvane
