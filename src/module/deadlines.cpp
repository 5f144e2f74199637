/*
 * Treats the map as the truth and the heap as a lazily cleaned index into it: set() writes both,
 * and earliest_expired() checks each top node against the map.
 */
#include "deadlines.hpp"

#include <algorithm>
#include <functional>

namespace quorvane {

namespace {

// A margin so that a heap of only a few entries is not rebuilt on every change.
constexpr std::size_t kStaleNodesAlwaysKept = 64;

}  // namespace

bool Deadlines::stale(const Node& node) const {
    const auto found = deadline_of_.find(node.second);
    // Exact comparison works because set() writes the same double to both.
    return found == deadline_of_.end() || found->second != node.first;
}

void Deadlines::set(std::uint64_t id, double deadline) {
    deadline_of_.insert_or_assign(id, deadline);
    heap_.emplace_back(deadline, id);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    // With 10 entries the limit is 84 nodes, so the 85th triggers the cleanup.
    if (heap_.size() > 2 * deadline_of_.size() + kStaleNodesAlwaysKept) {
        drop_stale_nodes();
    }
}

void Deadlines::drop_stale_nodes() {
    std::erase_if(heap_, [this](const Node& node) { return stale(node); });
    // Erasing nodes can break the heap order that push_heap and pop_heap require.
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
}

std::optional<std::uint64_t> Deadlines::earliest_expired(double now) {
    while (!heap_.empty() && heap_.front().first <= now) {
        if (!stale(heap_.front())) {
            // The node stays, so asking again before the id is forgotten or given a later deadline
            // returns it again.
            return heap_.front().second;
        }
        std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
        heap_.pop_back();
    }
    return std::nullopt;
}

void Deadlines::clear() {
    deadline_of_.clear();
    heap_.clear();
}

}  // namespace quorvane
