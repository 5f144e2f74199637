/*
 * Checks that copying or assigning a pipeline carries over its entries, shape, sketch counts and
 * random engines, but neither its score nor its waiting evicted entries. One helper builds a small
 * pipeline that has already evicted. The tests then compare source and copy directly, or send
 * further requests to one or both to show that they share no state and that equal requests evict
 * equal keys. The last test covers the error for a block that cannot be copied.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "pipeline_fixtures.hpp"
#include "sampled/blocks/fifo_block.hpp"
#include "sampled/cache/block_factory.hpp"
#include "sampled/cache/clock.hpp"

namespace quorvane {
namespace {

using namespace quorvane::testing;

// Two pipelines may list the same keys in different orders, so the tests compare sorted lists.
std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
}

// A pipeline with entries in every block, FIFO heads away from cell 0, and
// evicted entries waiting.
PipelineCache busy_pipeline(BlockKind middle = kAlru) {
    // A quantum is 16 / 4 = 4 entries, so the blocks hold 4, 4 and 8, and 40 distinct keys
    // overfill them. Costs run from 1 to 7: key 13 costs 13 % 7 + 1 = 7.
    PipelineCache cache(config_of({{kFifo, 1}, {middle, 1}, {kLfu, 2}}, 16, 4));
    for (std::uint64_t key = 1; key <= 40; ++key) {
        cache.put(key, static_cast<double>(key % 7) + 1.0, key);
        if (key % 3 == 0) {
            cache.get(key);
        }
    }
    return cache;
}

TEST(PipelineCopy, CopyHoldsTheSameEntriesWithAFreshScoreAndNothingWaiting) {
    PipelineCache source = busy_pipeline();
    ASSERT_TRUE(source.has_evicted());
    // With the head at cell 0, a copy that ignored the head would pass unnoticed.
    ASSERT_NE(source.block(0).storage().head(), 0u);
    const PipelineCache copy(source);
    EXPECT_EQ(sorted(copy.keys()), sorted(source.keys()));
    EXPECT_FALSE(copy.has_evicted());
    EXPECT_EQ(copy.score(), std::numeric_limits<double>::max());
    EXPECT_EQ(copy.describe(), source.describe());
    EXPECT_EQ(copy.check_index(), "");
    // The const copy is checked first, before any request can change its score; the reads then go
    // to a second copy, which also shows that a copy can itself be copied.
    PipelineCache readable(copy);
    for (std::uint64_t key : source.keys()) {
        ASSERT_TRUE(readable.contains(key));
        const Entry& mine = readable.get(key);
        const Entry& theirs = source.get(key);
        EXPECT_EQ(mine.cost, theirs.cost);
        EXPECT_EQ(mine.weight, theirs.weight);
    }
}

TEST(PipelineCopy, SourceAndCopyChangeIndependently) {
    PipelineCache source = busy_pipeline();
    PipelineCache copy(source);
    const std::uint64_t source_size = source.size();
    // Taken before the copy gets its requests for key 1000: with a shared sketch, those requests
    // would raise the source's estimate too.
    const std::uint32_t source_count = source.sketch().estimate(1000);
    copy.put(1000, 1.0, 1);
    copy.get(1000);
    EXPECT_EQ(source.size(), source_size);
    EXPECT_EQ(source.sketch().estimate(1000), source_count);
    EXPECT_FALSE(source.contains(1000));

    source.put(2000, 1.0, 1);
    EXPECT_FALSE(copy.contains(2000));
    EXPECT_EQ(copy.sketch().estimate(2000), 0u);
}

TEST(PipelineCopy, CopiedBlocksReadTheCopysSketchAndDrawLikeTheSource) {
    // The same puts into source and copy evict the same entries: the copy's
    // engines continue the source's, and its cost-aware blocks rank by the
    // copy's sketch, which holds the same counts, and the greedy dual by the
    // inflation it copied. The clock stands still, so that the two puts of a
    // key stamp the same time and every eviction records its inflation at it.
    const ClockSource previous_clock = set_clock_source([] { return std::int64_t{1000}; });
    for (const BlockKind middle : {kAlru, kLfu, kGd}) {
        PipelineCache source = busy_pipeline(middle);
        // A copy starts with nothing waiting, so the source must be drained first. Otherwise
        // has_evicted() would differ from the first put on, whatever the blocks did.
        while (source.has_evicted()) {
            source.pop_evicted();
        }
        PipelineCache copy(source);
        EXPECT_EQ(copy.describe(), source.describe());
        for (std::uint64_t key = 100; key < 160; ++key) {
            source.put(key, static_cast<double>(key % 5), 2);
            copy.put(key, static_cast<double>(key % 5), 2);
            ASSERT_EQ(source.has_evicted(), copy.has_evicted());
            // Popping after each put compares the evictions one by one, so a different order fails
            // even if both end with the same keys.
            if (source.has_evicted()) {
                EXPECT_EQ(source.pop_evicted().key, copy.pop_evicted().key);
            }
        }
        EXPECT_EQ(sorted(source.keys()), sorted(copy.keys()));
    }
    set_clock_source(previous_clock);
}

TEST(PipelineCopy, AssignmentReplacesBlocksAndStartsAFreshPeriod) {
    const PipelineCache source = busy_pipeline();
    // The target has four blocks and the source three, so assignment must replace the list of
    // blocks, not just fill the existing ones.
    PipelineCache target(config_of({{kAlru, 1}, {kAlru, 1}, {kFifo, 1}, {kFifo, 1}}, 16, 4));
    target.put(77, 1.0, 1);
    target = source;
    EXPECT_EQ(target.block_count(), 3u);
    EXPECT_EQ(target.describe(), "FIFO: 1, ALRU: 1, CostAwareLFU: 2\n");
    EXPECT_FALSE(target.contains(77));
    EXPECT_FALSE(target.has_evicted());
    EXPECT_EQ(target.score(), std::numeric_limits<double>::max());
    EXPECT_EQ(sorted(target.keys()), sorted(source.keys()));
    EXPECT_EQ(target.check_index(), "");
    target.put(3000, 5.0, 5);
    EXPECT_FALSE(source.contains(3000));
    EXPECT_EQ(source.sketch().estimate(3000), 0u);
}

TEST(PipelineCopy, SelfAssignmentKeepsTheEntries) {
    PipelineCache cache = busy_pipeline();
    const auto keys = sorted(cache.keys());
    PipelineCache& alias = cache;
    // The alias still assigns the object to itself. An assignment that dropped its own blocks
    // before reading the source would lose every entry here.
    cache = alias;
    EXPECT_EQ(sorted(cache.keys()), keys);
    EXPECT_EQ(cache.check_index(), "");
}

// A block whose name designates none of the policies.
class RenamedBlock final : public BasePipelineBlock {
public:
    RenamedBlock() : BasePipelineBlock(4, 1, 1, "LIFO") {}
    QuantumTransfer give_quantum(PipelineBlock& receiver) override { return hand_over_quantum(receiver); }
    InsertResult insert(const Entry& entry) override { return append(entry); }
    void normalize() override {}
};

TEST(PipelineCopy, UnknownBlockNameStopsTheCopy) {
    const RenamedBlock block;
    const CountMinSketch sketch;
    // The caller's prefix opens the message, which tells a failed copy from a failed assignment.
    // The first round expects "Unknown block type during copy: LIFO".
    for (const std::string prefix : {"Unknown block type during copy: ", "Unknown block type during copy assignment: "}) {
        try {
            copy_block(block, sketch, prefix);
            FAIL() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), prefix + "LIFO");
        }
    }
}

}  // namespace
}  // namespace quorvane
