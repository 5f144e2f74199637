#pragma once

#include <cstdint>
#include <vector>

#include "core/admission.hpp"

namespace quorvane {

enum class BlockKind { fifo, alru, cost_aware_lfu, cost_aware_gd };

struct BlockConfig {
    BlockKind kind = BlockKind::fifo;
    std::uint64_t initial_quanta = 0;
    // Entries it holds beyond its quanta, whatever quanta it gives or takes:
    // the remainder of a capacity that the quanta do not divide. Files
    // always give 0.
    std::uint64_t extra_capacity = 0;
    Admission admission = Admission::priority;  // a greedy dual block's; the others ignore it
    // The adaptation takes no quantum from a block that holds this many or
    // fewer: a window that new keys enter stays open.
    std::uint64_t least_quanta = 0;
};

// Everything a pipeline is built from, as read from the configuration file
// (or written directly by tests and tools).
struct PipelineConfig {
    std::uint64_t capacity = 0;       // ring size of every block; the full capacity also in a shadow
    std::uint64_t num_of_quanta = 0;
    std::uint64_t quantum_size = 0;   // capacity / num_of_quanta, divided by sample_rate in a shadow
    std::uint64_t aging_window = 0;   // requests between two agings of the sketch
    std::uint32_t engine_seed = 0;    // low 32 bits of the configured seed: every engine starts here
    std::uint64_t sample_size = 0;    // victim run length of the ranking blocks
    double sketch_error = 0.0;
    double sketch_probability = 0.0;
    std::uint32_t sketch_counter_limit = 0;  // 0: counters wrap
    bool sketch_doorkeeper = false;
    std::vector<BlockConfig> blocks;  // in pipeline order
};

}  // namespace quorvane
