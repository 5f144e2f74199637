#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

namespace quorvane {

// The record a block stores; copied whole when it moves between blocks or
// leaves the pipeline. A cell that was never written holds all zeros.
struct Entry {
    std::uint64_t key = 0;
    double cost = 0.0;
    std::uint64_t weight = 0;
    std::int64_t last_access = 0;  // milliseconds since 1970-01-01 UTC, set by the pipeline
};
static_assert(std::is_trivially_copyable_v<Entry>, "rings move entries as raw bytes");

using Value = std::pair<double, std::uint64_t>;  // (cost, weight)

// The one all-zero entry handed out where there is no stored entry to show.
// Nothing writes to it.
const Entry& zero_entry();

}  // namespace quorvane
