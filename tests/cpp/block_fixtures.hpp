/*
 * Gives block tests one way to build entries, list keys and make or copy a block of each policy. A
 * test templated on the block type calls BlockMaker<Block>::make with the same arguments for each
 * policy, and the specialization forwards just those its constructor takes. copy_of evens out
 * copying in the same way, because some blocks are copied together with a sketch.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "sampled/blocks/alru_block.hpp"
#include "sampled/blocks/cost_aware_gd_block.hpp"
#include "sampled/blocks/cost_aware_lfu_block.hpp"
#include "sampled/blocks/count_min_sketch.hpp"
#include "sampled/blocks/fifo_block.hpp"

namespace quorvane::testing {

// The parameters put last_access second, but the braces list it last: entry(7, 50) has key 7, cost
// 1.0, weight 1 and last access 50.
inline Entry entry(std::uint64_t key, std::int64_t last_access = 0, double cost = 1.0, std::uint64_t weight = 1) {
    return Entry{key, cost, weight, last_access};
}

// Walks positions 0 to size() - 1, so an empty block gives an empty list.
inline std::vector<std::uint64_t> keys_by_position(PipelineBlock& block) {
    std::vector<std::uint64_t> keys;
    for (std::uint64_t p = 0; p < block.size(); ++p) {
        keys.push_back(block.at(p).key);
    }
    return keys;
}

// Keeps the list's order and duplicates and drops the positions.
inline std::vector<std::uint64_t> keys_of(const std::vector<KeyPosition>& list) {
    std::vector<std::uint64_t> keys;
    for (const KeyPosition& kp : list) {
        keys.push_back(kp.key);
    }
    return keys;
}

// Makes blocks of one policy with a fixed seed and sample size. The
// cost-aware blocks read `sketch`, which outlives them.
template <typename Block>
struct BlockMaker;

// The sketch, seed and sample size are accepted only to keep the shared signature, and have no
// effect here.
template <>
struct BlockMaker<FIFOBlock> {
    static std::unique_ptr<FIFOBlock> make(std::uint64_t ring_size, std::uint64_t quantum_size, std::uint64_t quanta,
                                           const CountMinSketch&, std::uint32_t = 0, std::uint64_t = 0) {
        return std::make_unique<FIFOBlock>(ring_size, quantum_size, quanta);
    }
};

// Takes the seed and sample size but ignores the sketch.
template <>
struct BlockMaker<ALRUBlock> {
    static std::unique_ptr<ALRUBlock> make(std::uint64_t ring_size, std::uint64_t quantum_size, std::uint64_t quanta,
                                           const CountMinSketch&, std::uint32_t seed = 0,
                                           std::uint64_t sample_size = 0) {
        return std::make_unique<ALRUBlock>(ring_size, quantum_size, quanta, seed, sample_size);
    }
};

template <>
struct BlockMaker<CostAwareLFUBlock> {
    static std::unique_ptr<CostAwareLFUBlock> make(std::uint64_t ring_size, std::uint64_t quantum_size,
                                                   std::uint64_t quanta, const CountMinSketch& sketch,
                                                   std::uint32_t seed = 0, std::uint64_t sample_size = 0) {
        return std::make_unique<CostAwareLFUBlock>(ring_size, quantum_size, quanta, sketch, seed, sample_size);
    }
};

template <>
struct BlockMaker<CostAwareGDBlock> {
    static std::unique_ptr<CostAwareGDBlock> make(std::uint64_t ring_size, std::uint64_t quantum_size,
                                                  std::uint64_t quanta, const CountMinSketch& sketch,
                                                  std::uint32_t seed = 0, std::uint64_t sample_size = 0) {
        return std::make_unique<CostAwareGDBlock>(ring_size, quantum_size, quanta, sketch, seed, sample_size);
    }
};

// A copy of `source`; a block that reads a sketch reads `sketch`.
template <typename Block>
std::unique_ptr<Block> copy_of(const Block& source, const CountMinSketch& sketch) {
    // The branch not taken is discarded at instantiation, so a block without a copy-with-sketch
    // constructor still compiles; its copy then ignores `sketch`.
    if constexpr (std::is_constructible_v<Block, const Block&, const CountMinSketch&>) {
        return std::make_unique<Block>(source, sketch);
    } else {
        return std::make_unique<Block>(source);
    }
}

}  // namespace quorvane::testing
