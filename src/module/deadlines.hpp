#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/huge_page_allocator.hpp"

namespace quorvane {

// When the entries of a cache that expire do, by the id the cache files
// them under: each entry's deadline (in the cache timer's seconds), and a
// min-heap of (deadline, id) that finds the earliest one. Setting a new
// deadline or forgetting an entry leaves its old heap node behind as stale:
// a node counts only while its deadline is still its entry's. Stale nodes
// are dropped as they come to the top, and all at once when they outnumber
// the live ones, so the heap stays within twice the entries (plus a little).
class Deadlines {
public:
    bool empty() const { return deadline_of_.empty(); }
    std::size_t size() const { return deadline_of_.size(); }
    // Forgets every entry whose id `forgotten(id)` says.
    template <typename Predicate>
    void forget_if(Predicate forgotten) {
        boost::unordered::erase_if(deadline_of_, [&](const auto& element) { return forgotten(element.first); });
    }
    void set(std::uint64_t id, double deadline);
    void forget(std::uint64_t id) { deadline_of_.erase(id); }
    bool expired(std::uint64_t id, double now) const {
        const auto found = deadline_of_.find(id);
        return found != deadline_of_.end() && found->second <= now;
    }
    std::optional<double> deadline(std::uint64_t id) const {
        const auto found = deadline_of_.find(id);
        return found == deadline_of_.end() ? std::nullopt : std::optional<double>(found->second);
    }
    // The id of an entry whose deadline is `now` or earlier, the earliest
    // such, if any; the entry stays until the caller forgets it.
    std::optional<std::uint64_t> earliest_expired(double now);
    void clear();

private:
    using Node = std::pair<double, std::uint64_t>;  // (deadline, id)
    bool stale(const Node& node) const;
    void drop_stale_nodes();

    boost::unordered_flat_map<std::uint64_t, double, boost::hash<std::uint64_t>, std::equal_to<std::uint64_t>,
                              HugePageAllocator<std::pair<const std::uint64_t, double>>>
        deadline_of_;  // id -> deadline
    std::vector<Node, HugePageAllocator<Node>> heap_;  // min-heap by deadline, stale nodes included
};

}  // namespace quorvane
