#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "core/entry.hpp"

namespace quorvane {

inline constexpr std::uint64_t kNoPosition = std::numeric_limits<std::uint64_t>::max();

// What `insert` reports. A refusal has inserted false, position kNoPosition
// and did_evict false, and leaves `evicted` as the caller initialised it.
struct InsertResult {
    bool inserted = false;
    std::uint64_t position = kNoPosition;  // the new entry's position when inserted
    Entry evicted;                          // meaningful only when did_evict
    bool did_evict = false;
    // Every entry that stayed in the block moved down one position (a FIFO
    // block pushing out its head). The pipeline follows this in O(1)
    // instead of re-filing the whole block.
    bool shifted = false;
};

struct KeyPosition {
    std::uint64_t key = 0;
    std::uint64_t position = 0;
};

// What `remove` reports: every entry left in the block whose position
// changed. When `shifted`, every remaining entry moved down one position
// first, and `moved` lists those that then stand elsewhere.
struct RemoveResult {
    std::vector<KeyPosition> moved;
    bool shifted = false;
};

// The result of one quantum move, owned by the caller.
struct QuantumTransfer {
    std::vector<KeyPosition> moved;  // entries now in the receiving block, at their new positions
    std::vector<KeyPosition> kept;   // entries left in the giving block, at their new positions
};

}  // namespace quorvane
