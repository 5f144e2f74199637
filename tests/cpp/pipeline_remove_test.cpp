#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "pipeline_fixtures.hpp"
#include "sampled/quorvane.hpp"

namespace quorvane {
namespace {

using namespace quorvane::testing;

class PipelineRemove : public ::testing::TestWithParam<BlockKind> {};

// Every position of a full block, removed in a random order between inserts
// and quantum moves: the index stays right, every other key keeps its value,
// and the room is free at once.
TEST_P(PipelineRemove, FreesTheRoomAndKeepsEveryOtherEntry) {
    PipelineCache cache(config_of({{GetParam(), 2}, {kFifo, 1}, {GetParam(), 1}}, 16, 4));
    std::mt19937 engine(3);
    std::set<std::uint64_t> stored;
    std::uint64_t next_key = 1;
    for (int round = 0; round < 400; ++round) {
        const int action = static_cast<int>(engine() % 8);
        if (action < 4 || stored.empty()) {
            cache.put(next_key, 1.0 + next_key % 5, next_key);
            stored.insert(next_key++);
            while (cache.has_evicted()) {
                stored.erase(cache.pop_evicted().key);
            }
            if (!cache.contains(next_key - 1)) {
                stored.erase(next_key - 1);  // refused
            }
        } else if (action < 7) {
            auto victim = stored.begin();
            std::advance(victim, engine() % stored.size());
            const std::uint64_t key = *victim;
            const std::uint64_t size = cache.size();
            ASSERT_TRUE(cache.remove(key));
            stored.erase(victim);
            EXPECT_FALSE(cache.contains(key));
            EXPECT_FALSE(cache.remove(key));
            EXPECT_EQ(cache.size(), size - 1);
        } else {
            const std::uint64_t from = engine() % 3;
            const std::uint64_t to = (from + 1 + engine() % 2) % 3;
            if (cache.can_move_quantum(from, false) && cache.can_move_quantum(to, true)) {
                cache.move_quantum(from, to);
            }
        }
        ASSERT_EQ(cache.check_index(), "") << "round " << round;
        ASSERT_EQ(cache.size(), stored.size());
        for (const std::uint64_t key : stored) {
            const Entry* entry = cache.find(key);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->weight, key);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBlock, PipelineRemove, ::testing::Values(kFifo, kAlru, kLfu, kGd));

TEST(PipelineRemove, FifoKeepsTheAgeOrderFromEitherSide) {
    for (const std::uint64_t removed : {1u, 2u, 4u}) {
        PipelineCache cache(config_of({{kFifo, 3}, {kFifo, 1}}, 8, 4));  // a FIFO block of 6 first
        for (std::uint64_t key = 1; key <= 8; ++key) {
            cache.put(key, 1.0, 1);  // 3 and onward in the first block; its ring has wrapped
        }
        cache.remove(removed + 2);
        cache.put(20, 1.0, 1);
        cache.put(21, 1.0, 1);  // the first block pushes out its oldest entry
        std::vector<std::uint64_t> expected = {3, 4, 5, 6, 7, 8, 20, 21};
        expected.erase(std::find(expected.begin(), expected.end(), removed + 2));
        expected.erase(expected.begin());
        std::vector<std::uint64_t> order;
        for (std::uint64_t p = 0; p < cache.block(0).size(); ++p) {
            order.push_back(cache.block(0).at(p).key);
        }
        EXPECT_EQ(order, expected) << "removed " << removed + 2;
        EXPECT_INDEX_CONSISTENT(cache);
    }
}

// A capacity the quanta do not divide: the remainder stays with one block,
// which is still offered entries when it has given every quantum away.
TEST(PipelineExtraCapacity, TheRemainderStaysWithItsBlock) {
    PipelineConfig config = config_of({{kAlru, 1}, {kLfu, 1}}, 7, 2);  // quanta of 3
    config.blocks[0].extra_capacity = 1;
    PipelineCache cache(config);
    EXPECT_EQ(cache.block(0).capacity(), 4u);
    cache.move_quantum(0, 1);
    EXPECT_EQ(cache.block(0).capacity(), 1u);
    EXPECT_EQ(cache.block(1).capacity(), 6u);
    for (std::uint64_t key = 1; key <= 20; ++key) {
        cache.put(key, 1.0, 1);
        while (cache.has_evicted()) {
            cache.pop_evicted();
        }
    }
    EXPECT_EQ(cache.size(), 7u);
    EXPECT_EQ(cache.block(0).size(), 1u);
    EXPECT_INDEX_CONSISTENT(cache);
}

TEST(QuorvaneRemove, ForgetsTheKeyInTheShadowsToo) {
    PipelineConfig main = config_of({{kAlru, 2}, {kLfu, 2}}, 16, 4);
    PipelineConfig shadow = main;  // a sample rate of 1: the shadow sees every key
    ControllerConfig controller{16, 2, 5, 16, 0};
    Quorvane cache(main, shadow, controller);
    for (std::uint64_t key = 1; key <= 10; ++key) {
        cache.put(key, {1.0, 1});
    }
    EXPECT_TRUE(cache.remove(4));
    EXPECT_FALSE(cache.remove(4));
    EXPECT_FALSE(cache.contains(4));
    EXPECT_FALSE(cache.shadow().contains(4));
    for (const PipelineCacheProxy& candidate : cache.candidates()) {
        EXPECT_FALSE(candidate.contains(4));
    }
    cache.reshape({4, 0});
    EXPECT_EQ(cache.main_cache().quanta(), (std::vector<std::uint64_t>{4, 0}));
    EXPECT_EQ(cache.shadow().pipeline().quanta(), (std::vector<std::uint64_t>{4, 0}));
    EXPECT_EQ(cache.size(), 9u);
}

}  // namespace
}  // namespace quorvane
