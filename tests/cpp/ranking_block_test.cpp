// The sampled victim search, admission test and normalization of the
// ranking policies. Written once over all three: an ALRU block ranks by
// last_access, a cost-aware block (over a depth-0 sketch, which estimates the
// same count for every key) by weight * cost. The greedy dual adds the
// inflation at the entries' stamp, time 0, before any eviction raised it, so
// it ranks as the LFU block does here; its inflation has tests of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "block_fixtures.hpp"
#include "sampled/cache/clock.hpp"

namespace quorvane {
namespace {

using testing::BlockMaker;
using testing::keys_by_position;

// Seed 3 makes a block's first draw over 4 positions land on position 2
// (see the uniform draw tests), so runs start at count - 2 and wrap.
constexpr std::uint32_t kStartsAtTwo = 3;

template <typename Block>
class RankingBlock : public ::testing::Test {
protected:
    std::unique_ptr<Block> make(std::uint64_t quantum_size, std::uint64_t quanta, std::uint32_t seed,
                                std::uint64_t sample_size) {
        return BlockMaker<Block>::make(16, quantum_size, quanta, flat_sketch_, seed, sample_size);
    }
    // An entry whose rank in this policy is `rank`.
    static Entry ranked(std::uint64_t key, std::int64_t rank) {
        if constexpr (std::is_same_v<Block, ALRUBlock>) {
            return testing::entry(key, rank);
        } else {
            return testing::entry(key, 0, static_cast<double>(rank));
        }
    }
    // A full block of four entries ranked 1, 50, 20 and 5 by position.
    std::unique_ptr<Block> full_block(std::uint32_t seed, std::uint64_t sample_size) {
        auto block = make(4, 1, seed, sample_size);
        const std::int64_t ranks[] = {1, 50, 20, 5};
        for (std::uint64_t p = 0; p < 4; ++p) {
            block->insert(ranked(p + 1, ranks[p]));
        }
        return block;
    }
    CountMinSketch flat_sketch_{0.5, 0.0, 1};  // depth 0: estimates 2^32 - 1 for every key
};

using RankingTypes = ::testing::Types<ALRUBlock, CostAwareLFUBlock, CostAwareGDBlock>;
TYPED_TEST_SUITE(RankingBlock, RankingTypes);

TYPED_TEST(RankingBlock, VictimIsTheLowestRankOfARunThatWraps) {
    struct Case {
        std::uint64_t sample_size;
        std::uint64_t victim_position;
    };
    // Runs from position 2: 2, 3, 0, 1 for 4 (a sample above the capacity is
    // cut to it), 2, 3, 0 for 3, then 2, 3 and 2; an empty run keeps 2.
    for (const Case c : {Case{4, 0}, Case{9, 0}, Case{3, 0}, Case{2, 3}, Case{1, 2}, Case{0, 2}}) {
        auto block = this->full_block(kStartsAtTwo, c.sample_size);
        const InsertResult r = block->insert(this->ranked(9, 100));
        EXPECT_TRUE(r.inserted);
        EXPECT_TRUE(r.did_evict);
        EXPECT_FALSE(r.shifted);
        EXPECT_EQ(r.position, c.victim_position) << "sample_size " << c.sample_size;
        EXPECT_EQ(r.evicted.key, c.victim_position + 1);
        EXPECT_EQ(block->at(c.victim_position).key, 9u);
    }
}

TYPED_TEST(RankingBlock, FirstOfEquallyLowRanksInRunOrderIsTheVictim) {
    auto block = this->make(4, 1, kStartsAtTwo, 4);
    const std::int64_t ranks[] = {5, 50, 20, 5};  // run 2, 3, 0, 1 meets position 3 first
    for (std::uint64_t p = 0; p < 4; ++p) {
        block->insert(this->ranked(p + 1, ranks[p]));
    }
    EXPECT_EQ(block->insert(this->ranked(9, 100)).position, 3u);
}

TYPED_TEST(RankingBlock, NewcomerRankedEqualIsAdmittedAndLowerIsRefused) {
    auto admitted = this->full_block(kStartsAtTwo, 0);
    EXPECT_TRUE(admitted->insert(this->ranked(9, 20)).inserted);

    auto refusing = this->full_block(kStartsAtTwo, 0);
    const std::vector<std::uint64_t> before = keys_by_position(*refusing);
    const InsertResult r = refusing->insert(this->ranked(9, 19));
    EXPECT_FALSE(r.inserted);
    EXPECT_EQ(r.position, std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(r.did_evict);
    EXPECT_EQ(keys_by_position(*refusing), before);
}

TYPED_TEST(RankingBlock, SameSeedAndCopiesChooseTheSameVictims) {
    auto first = this->make(1, 8, 11, 2);
    auto second = this->make(1, 8, 11, 2);
    for (std::uint64_t key = 0; key < 8; ++key) {
        first->insert(this->ranked(key, 10));
        second->insert(this->ranked(key, 10));
    }
    auto copy = testing::copy_of(*first, this->flat_sketch_);
    for (std::uint64_t key = 100; key < 140; ++key) {
        const std::uint64_t position = first->insert(this->ranked(key, 10)).position;
        EXPECT_EQ(second->insert(this->ranked(key, 10)).position, position);
        EXPECT_EQ(copy->insert(this->ranked(key, 10)).position, position);
    }
}

TYPED_TEST(RankingBlock, NormalizeLeavesTheHighestRankedQuantumLast) {
    auto block = this->make(2, 4, 1, 1);
    const std::int64_t ranks[] = {70, 10, 80, 30, 60, 20, 50, 40};
    for (std::uint64_t p = 0; p < 8; ++p) {
        block->insert(this->ranked(p + 1, ranks[p]));
    }
    block->normalize();
    std::vector<std::uint64_t> last = {block->at(6).key, block->at(7).key};
    std::sort(last.begin(), last.end());
    EXPECT_EQ(last, (std::vector<std::uint64_t>{1, 3}));  // ranked 70 and 80
    EXPECT_EQ(block->size(), 8u);
}

TEST(ALRUBlock, RecencyComparesUnsigned) {
    // A negative time is a huge unsigned number: the newest, never the victim.
    ALRUBlock block(8, 2, 1, kStartsAtTwo, 2);
    block.insert(testing::entry(1, 5));
    block.insert(testing::entry(2, -1));
    const InsertResult r = block.insert(testing::entry(3, 6));
    EXPECT_EQ(r.evicted.key, 1u);
}

class CostAwareLFU : public ::testing::Test {
protected:
    std::unique_ptr<CostAwareLFUBlock> full_block(const std::vector<double>& costs, std::uint64_t sample_size) {
        auto block = std::make_unique<CostAwareLFUBlock>(16, costs.size(), 1, sketch_, kStartsAtTwo, sample_size);
        for (std::uint64_t p = 0; p < costs.size(); ++p) {
            block->insert(testing::entry(p + 1, 0, costs[p]));
        }
        return block;
    }
    CountMinSketch sketch_{0.5, 0.0, 1};
};

TEST_F(CostAwareLFU, ScoreIsWeightTimesCostTimesEstimatedFrequency) {
    CountMinSketch counted(0.01, 0.99, 7);
    CostAwareLFUBlock block(8, 2, 1, counted, 1, 2);
    counted.increment(5);
    counted.increment(5);
    EXPECT_EQ(block.retention_score(testing::entry(5, 0, 1.5, 4)), 12.0);
    EXPECT_EQ(block.retention_score(testing::entry(6, 0, 1.5, 4)), 0.0);
}

TEST_F(CostAwareLFU, FrequentKeySurvivesARareOneOfTheSameCost) {
    CountMinSketch counted(0.01, 0.99, 7);
    CostAwareLFUBlock block(8, 2, 1, counted, 1, 2);
    counted.increment(1);
    counted.increment(1);
    counted.increment(2);
    block.insert(testing::entry(1));
    block.insert(testing::entry(2));
    counted.increment(3);
    counted.increment(3);
    const InsertResult r = block.insert(testing::entry(3));
    EXPECT_EQ(r.evicted.key, 2u);
}

TEST_F(CostAwareLFU, ZeroAndNegativeCostsRankLowest) {
    auto zero = full_block({5, 6, 0, 7}, 4);
    EXPECT_EQ(zero->insert(testing::entry(9, 0, 1.0)).evicted.key, 3u);
    auto negative = full_block({5, 6, 7, -1}, 4);
    EXPECT_EQ(negative->insert(testing::entry(9, 0, 1.0)).evicted.key, 4u);
    auto positive = full_block({5, 6, 7, 8}, 4);
    EXPECT_FALSE(positive->insert(testing::entry(9, 0, 0.0)).inserted);
}

TEST_F(CostAwareLFU, ScoresThatAreNotNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN at the start stays the victim; NaN inside the run never becomes it.
    EXPECT_EQ(full_block({5, 6, nan, 1}, 4)->insert(testing::entry(9)).evicted.key, 3u);
    EXPECT_EQ(full_block({5, 1, 7, nan}, 4)->insert(testing::entry(9)).evicted.key, 2u);
    // A NaN newcomer is admitted over any victim.
    EXPECT_TRUE(full_block({5, 6, 7, 8}, 4)->insert(testing::entry(9, 0, nan)).inserted);
    // Normalizing with NaN scores stays a valid selection: NaN ranks lowest.
    auto narrow = std::make_unique<CostAwareLFUBlock>(16, 1, 4, sketch_, 1, 4);
    for (double cost : {nan, 9.0, nan, 2.0}) {
        narrow->insert(testing::entry(narrow->size() + 1, 0, cost));
    }
    narrow->normalize();
    EXPECT_EQ(narrow->at(3).key, 2u);
}

// The greedy dual's own behaviour needs time to pass: these tests set the
// clock that evictions record the inflation at.
class CostAwareGD : public ::testing::Test {
protected:
    void SetUp() override { previous_clock_ = set_clock_source([] { return clock_ms_; }); }
    void TearDown() override { set_clock_source(previous_clock_); }

    // Counts `key` once in the sketch and returns its entry, requested now.
    Entry requested(std::uint64_t key, double cost) {
        sketch_.increment(key);
        return testing::entry(key, clock_ms_, cost);
    }

    static inline std::int64_t clock_ms_ = 1;
    ClockSource previous_clock_ = nullptr;
    CountMinSketch sketch_{0.01, 0.99, 7};
};

TEST_F(CostAwareGD, PriorityAddsTheInflationAtTheEntrysLastRequest) {
    CostAwareGDBlock block(8, 2, 1, sketch_, 1, 2);
    block.insert(requested(1, 4.0));
    block.insert(requested(2, 3.0));
    clock_ms_ = 10;
    // The victim (key 2, priority 0 + 3 * 1) raises L to 3 at millisecond 10,
    // even though the entry pushed in carries an older stamp.
    Entry older = requested(3, 5.0);
    older.last_access = 5;
    EXPECT_EQ(block.insert(older).evicted.key, 2u);
    EXPECT_EQ(block.inflation(), 3.0);
    EXPECT_EQ(block.priority(testing::entry(1, 9, 4.0)), 4.0);
    EXPECT_EQ(block.priority(testing::entry(1, 10, 4.0)), 7.0);
    EXPECT_EQ(block.priority(testing::entry(1, 10, 4.0, 2)), 11.0);
    // A resident entry was requested at least once, whatever the aged sketch says.
    EXPECT_EQ(sketch_.estimate(99), 0u);
    EXPECT_EQ(block.priority(testing::entry(99, 10, 4.0)), 7.0);

    const auto copy = testing::copy_of(block, sketch_);
    EXPECT_EQ(copy->inflation(), 3.0);
}

TEST_F(CostAwareGD, AnExpensiveEntryAgesOutUnlessRequestedAgain) {
    // Key 1 costs ten times what each newcomer costs. The cost-aware LFU
    // keeps it for good; the greedy dual lets it go once evictions have raised
    // L past its priority, unless a request refreshes it.
    for (const bool requested_again : {false, true}) {
        clock_ms_ = 1;
        CostAwareGDBlock block(8, 2, 1, sketch_, 1, 2);
        block.insert(requested(1, 10.0));
        block.insert(requested(2, 1.0));
        std::uint64_t evicted_at = 0;
        for (std::uint64_t key = 100; key < 120 && evicted_at == 0; ++key) {
            ++clock_ms_;
            if (requested_again) {
                const std::uint64_t position = block.at(0).key == 1 ? 0 : 1;
                block.at(position).last_access = clock_ms_;
            }
            const InsertResult result = block.insert(requested(key, 1.0));
            if (result.did_evict && result.evicted.key == 1) {
                evicted_at = key;
            }
        }
        if (requested_again) {
            EXPECT_EQ(evicted_at, 0u);
        } else {
            EXPECT_GE(evicted_at, 108u);
            EXPECT_LE(evicted_at, 112u);
        }
    }
}

TEST_F(CostAwareGD, FrequencyAdmissionWeighsWhatLosingEachWouldCost) {
    clock_ms_ = 1;
    CountMinSketch sketch(0.01, 0.99, 7);
    CostAwareGDBlock block(8, 2, 1, sketch, 1, 2, 0, Admission::frequency);
    const auto count = [&sketch](std::uint64_t key, int times) {
        for (int i = 0; i < times; ++i) {
            sketch.increment(key);
        }
    };
    for (const std::uint64_t key : {1, 2}) {
        count(key, 2);
        block.insert(testing::entry(key, 1, 2.0));
    }
    // 1 x 4 against 2 x 2: equal is not enough.
    count(4, 4);
    EXPECT_FALSE(block.insert(testing::entry(4, 1, 1.0)).inserted);
    count(4, 1);
    clock_ms_ = 10;
    EXPECT_TRUE(block.insert(testing::entry(4, 1, 1.0)).inserted);
    EXPECT_EQ(block.inflation(), 4.0);
    // Key 6, requested once just now, outranks the next victim (key 1 or 2,
    // priority 4) by priority, L + 1 = 5, but would cost less to lose.
    count(6, 1);
    const Entry six = testing::entry(6, 10, 1.0);
    EXPECT_GT(block.priority(six), block.priority(testing::entry(1, 1, 2.0)));
    EXPECT_FALSE(testing::copy_of(block, sketch)->insert(six).inserted);
    EXPECT_FALSE(block.insert(six).inserted);
}

TEST_F(CostAwareGD, AdmissionAlwaysTakesTheNewcomerInPlaceOfTheLowest) {
    clock_ms_ = 1;
    CountMinSketch sketch(0.01, 0.99, 7);
    CostAwareGDBlock block(8, 2, 1, sketch, 1, 2, 0, Admission::always);
    for (const auto& [key, times] : {std::pair<std::uint64_t, int>{1, 6}, {2, 3}}) {
        for (int i = 0; i < times; ++i) {
            sketch.increment(key);
        }
        block.insert(testing::entry(key, 1, 1.0));
    }
    // Key 3, requested once, ranks below both, but a window keeps it.
    sketch.increment(3);
    const InsertResult result = block.insert(testing::entry(3, 1, 1.0));
    EXPECT_TRUE(result.inserted);
    EXPECT_EQ(result.evicted.key, 2u);
    EXPECT_EQ(block.inflation(), 3.0);
}

}  // namespace
}  // namespace quorvane
