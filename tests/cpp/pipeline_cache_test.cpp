/*
 * Checks how a pipeline of blocks places, hands down, refuses and evicts entries, and how it keeps
 * score and ages its sketch. A new key enters at the first block that holds quanta, displaced
 * entries move towards the last block, and those leaving it wait until popped. Quantum moves shift
 * capacity between blocks while the key index must still find each entry. The closing test mixes
 * these operations at random and compares the cache with a simple model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>

#include "pipeline_fixtures.hpp"

namespace quorvane {
namespace {

using namespace quorvane::testing;

constexpr double kNoScore = std::numeric_limits<double>::max();

// Reads through get, so each call counts as a request in both the score and the sketch. Tests that
// check those numbers have to include it.
Value value_of(PipelineCache& cache, std::uint64_t key) {
    const Entry& entry = cache.get(key);
    return {entry.cost, entry.weight};
}

TEST(PipelineCache, NewKeyEntersTheFirstBlockThatHoldsQuanta) {
    PipelineCache cache(config_of({{kFifo, 0}, {kAlru, 2}, {kFifo, 2}}));
    cache.put(1, 1.0, 1);
    EXPECT_EQ(cache.block(0).size(), 0u);
    EXPECT_EQ(cache.block(1).size(), 1u);
    EXPECT_TRUE(cache.contains(1));
    EXPECT_INDEX_CONSISTENT(cache);
}

TEST(PipelineCache, FullFifoHandsItsOldestEntryDownAndEveryKeyKeepsItsValue) {
    PipelineCache cache(config_of({{kFifo, 1}, {kFifo, 0}, {kAlru, 3}}));  // blocks of 2, 0 and 6
    for (std::uint64_t key = 1; key <= 5; ++key) {
        cache.put(key, 1.5 * key, key * 10);
        EXPECT_INDEX_CONSISTENT(cache);
    }
    EXPECT_EQ(cache.block(0).size(), 2u);
    EXPECT_EQ(cache.block(2).size(), 3u);
    // Keys 1, 2 and 3 left from the head, while 4 and 5 stay in the first block.
    EXPECT_EQ(cache.block(0).storage().head(), 3u);  // three head evictions in a ring of 8
    for (std::uint64_t key = 1; key <= 5; ++key) {
        EXPECT_EQ(value_of(cache, key), Value(1.5 * key, key * 10));
    }
    EXPECT_FALSE(cache.has_evicted());
}

TEST(PipelineCache, EntryLeavingTheLastBlockWaitsNewestFirst) {
    PipelineCache cache(config_of({{kFifo, 2}, {kFifo, 2}}, 4, 4));  // two FIFO blocks of 2
    // Keys 5 and 6 end in the first block, 3 and 4 in the second, and 1 and then 2 have left the
    // pipeline.
    for (std::uint64_t key = 1; key <= 6; ++key) {
        cache.put(key, 1.0, key);
    }
    EXPECT_FALSE(cache.contains(1));
    EXPECT_FALSE(cache.contains(2));
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(cache.pop_evicted().key, 2u);
    EXPECT_EQ(cache.pop_evicted().key, 1u);
    EXPECT_FALSE(cache.has_evicted());
    // Key 7 pushes 5 into the second block, which in turn pushes out 3.
    cache.put(7, 1.0, 1);
    ASSERT_TRUE(cache.has_evicted());
    const Entry left = cache.pop_evicted();
    EXPECT_EQ(left.key, 3u);
    EXPECT_EQ(left.weight, 3u);
    EXPECT_FALSE(cache.has_evicted());
    EXPECT_INDEX_CONSISTENT(cache);
}

TEST(PipelineCache, PutDeclinedByEveryBlockIsCountedButNotStored) {
    PipelineCache cache(config_of({{kLfu, 1}, {kLfu, 0}}, 8, 4));  // one cost-aware block of 2
    cache.put(1, 10.0, 1);
    cache.put(2, 10.0, 1);
    // Clears the cost of the first two puts, so that the score below comes from the refused put
    // alone.
    cache.reset_score();
    cache.put(3, 0.5, 2);  // scores 1 against victims of 10: refused
    EXPECT_FALSE(cache.contains(3));
    EXPECT_FALSE(cache.has_evicted());
    EXPECT_EQ(cache.size(), 2u);
    // The refused put still counts as one request with a miss cost of 0.5 * 2 = 1.
    EXPECT_EQ(cache.score(), 1.0);
    EXPECT_INDEX_CONSISTENT(cache);
}

TEST(PipelineCache, ScoreIsTheAverageMissCostSinceReset) {
    PipelineCache cache(config_of({{kFifo, 2}, {kAlru, 2}}));
    // Before any request there is no average, and the score is the largest double.
    EXPECT_EQ(cache.score(), kNoScore);
    cache.put(1, 2.0, 3);
    cache.put(2, 1.5, 2);
    cache.get(1);
    // The puts cost 2 * 3 = 6 and 1.5 * 2 = 3 and the hit costs nothing, so the average is 9 / 3 =
    // 3.
    EXPECT_EQ(cache.score(), 3.0);
    cache.reset_score();
    EXPECT_EQ(cache.score(), kNoScore);
    cache.get(2);
    // One hit gives a true average of 0, which differs from the no-request value above.
    EXPECT_EQ(cache.score(), 0.0);
}

TEST(PipelineCache, AssigningAResidentKeyUpdatesItInPlaceAsAHit) {
    PipelineCache cache(config_of({{kFifo, 2}, {kAlru, 2}}));
    cache.put(1, 2.0, 3);
    cache.put(2, 1.0, 1);
    cache.put(1, 4.0, 5);
    EXPECT_EQ(value_of(cache, 1), Value(4.0, 5));
    EXPECT_EQ(cache.size(), 2u);
    // The total cost is 2 * 3 + 1 * 1 = 7, and the get is the one made by value_of above.
    EXPECT_EQ(cache.score(), 7.0 / 4.0);  // 3 puts and 1 get; the update cost nothing
    // Two puts and the get inside value_of count key 1 three times.
    EXPECT_EQ(cache.sketch().estimate(1), 3u);
    EXPECT_INDEX_CONSISTENT(cache);
}

TEST(PipelineCache, GetOfAMissingKeyChangesNothing) {
    PipelineCache cache(config_of({{kFifo, 2}, {kAlru, 2}}));
    cache.put(1, 2.0, 3);
    const Entry& missing = cache.get(99);
    EXPECT_EQ(&missing, &zero_entry());
    EXPECT_FALSE(cache.contains(99));
    // Still the 2 * 3 = 6 of one put: had the failed get counted as a request, the average would
    // be 3.
    EXPECT_EQ(cache.score(), 6.0);
    EXPECT_EQ(cache.sketch().estimate(99), 0u);
}

TEST(PipelineCache, SketchAgesEveryWindowOfRequests) {
    // Window 4: the 4th request (a get) counts the key to 4, then halves it.
    PipelineCache cache(config_of({{kFifo, 2}, {kAlru, 2}}, 8, 4, 4));
    cache.put(1, 1.0, 1);
    cache.get(1);
    cache.reset_score();  // does not shift the rhythm
    cache.get(1);
    EXPECT_EQ(cache.sketch().estimate(1), 3u);
    cache.get(1);
    // Two requests came before reset_score and two after it. A window restarted by the reset would
    // not be full yet, and the estimate would be 4.
    EXPECT_EQ(cache.sketch().estimate(1), 2u);

    // Window 0: every request ages right after counting.
    PipelineCache every(config_of({{kFifo, 2}, {kAlru, 2}}, 8, 4, 0));
    every.put(1, 1.0, 1);
    // The put counts the key to 1, and halving in whole numbers brings it back to 0.
    EXPECT_EQ(every.sketch().estimate(1), 0u);
    every.get(1);
    EXPECT_EQ(every.sketch().estimate(1), 0u);
}

TEST(PipelineCache, MoveQuantumShiftsCapacityAndKeepsEveryKeyReadable) {
    // Each quantum is 16 / 4 = 4 entries.
    PipelineCache cache(config_of({{kFifo, 2}, {kAlru, 1}, {kLfu, 1}}, 16, 4));  // blocks of 8, 4, 4
    for (std::uint64_t key = 1; key <= 30; ++key) {
        cache.put(key, static_cast<double>(key), key);
    }
    const std::uint64_t size = cache.size();
    // Taken before the move, because the same keys must still be resident afterwards.
    const std::vector<std::uint64_t> keys = cache.keys();
    cache.move_quantum(0, 2);
    EXPECT_EQ(cache.quanta(), (std::vector<std::uint64_t>{1, 1, 2}));
    EXPECT_EQ(cache.block(0).capacity(), 4u);
    EXPECT_EQ(cache.block(2).capacity(), 8u);
    // The entries go along with the quantum, so shrinking the first block from 8 to 4 loses none.
    EXPECT_EQ(cache.size(), size);
    EXPECT_INDEX_CONSISTENT(cache);
    for (std::uint64_t key : keys) {
        EXPECT_EQ(value_of(cache, key), Value(static_cast<double>(key), key));
    }
    // Takes the last quantum of the middle block, which stays in the pipeline with 0.
    cache.move_quantum(1, 0);
    EXPECT_EQ(cache.describe(), "FIFO: 2, ALRU: 0, CostAwareLFU: 2\n");
    EXPECT_INDEX_CONSISTENT(cache);
}

TEST(PipelineCache, MoveToABlockOutsideThePipelineFailsWithQuantaUnchanged) {
    PipelineCache cache(config_of({{kFifo, 2}, {kAlru, 2}}));
    cache.put(1, 1.0, 1);
    try {
        cache.move_quantum(0, 2);
        FAIL() << "no error";
    } catch (const std::out_of_range& error) {
        // The message text is compared exactly, so changing its wording fails this test.
        EXPECT_STREQ(error.what(), "invalid vector subscript");
    }
    // The target has to be checked before the source gives anything up, or a quantum would be lost
    // on the error.
    EXPECT_EQ(cache.quanta(), (std::vector<std::uint64_t>{2, 2}));
    EXPECT_INDEX_CONSISTENT(cache);
}

TEST(PipelineCache, CanMoveQuantumAsksForOneToGiveOrRoomForOneMore) {
    PipelineCache cache(config_of({{kFifo, 0}, {kAlru, 4}}));
    // The flag tells the direction: false asks whether the block can give a quantum, true whether
    // it can take one.
    EXPECT_FALSE(cache.can_move_quantum(0, false));
    EXPECT_TRUE(cache.can_move_quantum(0, true));
    EXPECT_TRUE(cache.can_move_quantum(1, false));
    // This block already holds all 4 quanta of the pipeline.
    EXPECT_FALSE(cache.can_move_quantum(1, true));
}

TEST(PipelineCache, ClearDropsEntriesButKeepsEvictedListAndScore) {
    PipelineCache cache(config_of({{kFifo, 1}, {kFifo, 1}}, 4, 2));
    // Two blocks of 2 hold four of the six keys, so two are waiting when clear runs.
    for (std::uint64_t key = 1; key <= 6; ++key) {
        cache.put(key, 1.0, 1);
    }
    const double score = cache.score();
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(cache.empty());
    EXPECT_FALSE(cache.contains(5));
    EXPECT_TRUE(cache.keys().empty());
    EXPECT_TRUE(cache.values().empty());
    EXPECT_TRUE(cache.has_evicted());
    EXPECT_EQ(cache.score(), score);
    // A put after clear shows that the index and the emptied blocks still work together.
    cache.put(9, 1.0, 1);
    EXPECT_INDEX_CONSISTENT(cache);
}

TEST(PipelineCache, KeysAndValuesCorrespond) {
    PipelineCache cache(config_of({{kFifo, 2}, {kAlru, 2}}));
    EXPECT_TRUE(cache.keys().empty());
    EXPECT_TRUE(cache.values().empty());
    for (std::uint64_t key = 1; key <= 6; ++key) {
        cache.put(key, 0.5 * key, key);
    }
    const auto keys = cache.keys();
    const auto values = cache.values();
    ASSERT_EQ(keys.size(), 6u);
    ASSERT_EQ(values.size(), 6u);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The same index in both lists must refer to the same entry, whatever order the blocks
        // yield.
        EXPECT_EQ(values[i], Value(0.5 * keys[i], keys[i]));
    }
}

TEST(PipelineCache, DescribeListsBlocksAndQuanta) {
    PipelineCache cache(config_of({{kFifo, 2}, {kAlru, 1}, {kLfu, 1}}));
    EXPECT_EQ(cache.describe(), "FIFO: 2, ALRU: 1, CostAwareLFU: 1\n");
}

// Thousands of random puts, gets and quantum moves over pipelines of every
// block kind, checking the key index and the values against a model after
// every operation.
TEST(PipelineCache, IndexStaysExactThroughRandomOperations) {
    // The setups differ in block order and aging window, with window 0 aging on each request. The
    // last one has blocks without quanta at both ends.
    const PipelineConfig configs[] = {
        config_of({{kFifo, 3}, {kAlru, 3}, {kLfu, 2}}, 64, 8, 50),
        config_of({{kLfu, 4}, {kFifo, 2}, {kAlru, 2}}, 64, 8, 0),
        config_of({{kAlru, 0}, {kLfu, 4}, {kFifo, 4}, {kAlru, 0}}, 32, 8, 7),
    };
    // The fixed seed repeats the same run, so a reported step can be reached again.
    std::mt19937 random(12345);
    for (const PipelineConfig& config : configs) {
        PipelineCache cache(config);
        std::map<std::uint64_t, Value> model;  // last value put for each key
        for (int step = 0; step < 4000; ++step) {
            // With 120 keys against capacities of 64 and 32, evictions happen often.
            const std::uint64_t key = random() % 120;
            const unsigned action = random() % 10;
            if (action < 6) {
                // Costs run from -2 to 47 and weights from 0 to 4, so negative and zero values are
                // covered. The cast comes before the subtraction, which would wrap around in
                // unsigned arithmetic.
                const Value value(static_cast<double>(random() % 50) - 2.0, random() % 5);
                cache.put(key, value.first, value.second);
                // Recorded even when the put is refused; this is harmless because the model is
                // compared only for resident keys.
                model[key] = value;
            } else if (action < 9) {
                if (cache.contains(key)) {
                    EXPECT_EQ(value_of(cache, key), model[key]);
                }
            } else {
                const std::uint64_t from = random() % config.blocks.size();
                const std::uint64_t to = random() % config.blocks.size();
                // A move needs two different blocks, a quantum to give and room to take it.
                if (from != to && cache.can_move_quantum(from, false) && cache.can_move_quantum(to, true)) {
                    cache.move_quantum(from, to);
                }
            }
            // Emptied after each operation, because a key left waiting could be put again later
            // and then be both evicted and resident.
            while (cache.has_evicted()) {
                EXPECT_FALSE(cache.contains(cache.pop_evicted().key));
            }
            // An empty string means the index agrees with the blocks; the assertion stops at the
            // first step that breaks it.
            ASSERT_EQ(cache.check_index(), "") << "step " << step;
        }
        for (const std::uint64_t key : cache.keys()) {
            EXPECT_EQ(value_of(cache, key), model[key]);
        }
    }
}

}  // namespace
}  // namespace quorvane
