#include <gtest/gtest.h>

#include <limits>

#include "sampled/blocks/count_min_sketch.hpp"

namespace quorvane {
namespace {

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();


TEST(CountMinSketch, DimensionsFromErrorAndProbability) {
    struct Case {
        double error;
        double probability;
        std::uint32_t width;
        std::uint32_t depth;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0.01, 0.99, 200, 7}, {0.3, 0.9, 7, 4},  {2.0, 0.875, 1, 3}, {5.0, 0.5, 1, 1},
        {0.01, 0.0, 200, 0},  {0.01, 1.0, 200, 0}, {0.01, 2.0, 200, 0}, {0.01, -0.5, 200, 0},
        {inf, 0.5, 1, 1},     // width 0 still maps every key to one counter
        {0.0, 0.5, 1, 1},     // 2 / 0 is infinite: width 0, kept at 1
    };
    for (const Case& c : cases) {
        const CountMinSketch sketch(c.error, c.probability, 1);
        EXPECT_EQ(sketch.width(), c.width) << c.error;
        EXPECT_EQ(sketch.depth(), c.depth) << c.probability;
    }
}

TEST(CountMinSketch, RowSeedsComeFromTheSeededEngine) {
    // Independently computed: MT19937 seeded with 7, each word drawn below
    // 2^32 - 2 by multiply-and-reject, plus one.
    const CountMinSketch sketch(0.01, 0.99, 7);
    const std::uint32_t expected[] = {327741615, 976413892, 3349725720, 1369975286,
                                      1882953283, 4201435346, 3107259286};
    for (std::uint32_t row = 0; row < 7; ++row) {
        EXPECT_EQ(sketch.row_seed(row), expected[row]);
    }
}

TEST(CountMinSketch, CountsKeysAndEstimatesZeroForUnseenOnes) {
    CountMinSketch sketch(0.01, 0.99, 3);
    for (int i = 0; i < 3; ++i) {
        sketch.increment(42);
    }
    EXPECT_EQ(sketch.estimate(42), 3u);
    EXPECT_EQ(sketch.estimate(43), 0u);
}

TEST(CountMinSketch, ConservativeUpdateRaisesOnlyTheSmallestCounters) {
    // A 2 x 2 sketch. Pick keys for the four (row 0, row 1) column pairs and
    // drive key k's counters to 2 and 5, with a witness key that reads the 5
    // through its other, larger counter.
    CountMinSketch sketch(1.0, 0.75, 5);
    ASSERT_EQ(sketch.width(), 2u);
    ASSERT_EQ(sketch.depth(), 2u);
    std::uint64_t key_for[2][2] = {{0, 0}, {0, 0}};
    for (std::uint64_t key = 1; key < 1000; ++key) {
        key_for[sketch.column(0, key)][sketch.column(1, key)] = key;
    }
    const std::uint64_t k = key_for[0][0];
    const std::uint64_t shares_row1 = key_for[1][0];
    const std::uint64_t shares_row0 = key_for[0][1];
    const std::uint64_t raises_witness = key_for[1][1];
    ASSERT_TRUE(k && shares_row1 && shares_row0 && raises_witness);
    const auto count = [&sketch](std::uint64_t key, int times) {
        for (int i = 0; i < times; ++i) {
            sketch.increment(key);
        }
    };
    count(shares_row1, 5);     // row 0 col 1 = 5, row 1 col 0 = 5
    count(shares_row0, 2);     // row 0 col 0 = 2, row 1 col 1 = 2
    count(raises_witness, 4);  // row 1 col 1 up to 5, then both to 6
    ASSERT_EQ(sketch.estimate(k), 2u);
    ASSERT_EQ(sketch.estimate(shares_row1), 5u);

    sketch.increment(k);  // counters 2 and 5: only the 2 grows
    EXPECT_EQ(sketch.estimate(k), 3u);
    EXPECT_EQ(sketch.estimate(shares_row1), 5u);
}

TEST(CountMinSketch, DepthZeroEstimatesTheLargestCount) {
    CountMinSketch sketch(0.01, 0.0, 1);
    sketch.increment(1);
    EXPECT_EQ(sketch.estimate(1), kMaxCount);
    EXPECT_EQ(CountMinSketch().estimate(1), kMaxCount);
}

TEST(CountMinSketch, SameParametersCountAlikeAndCopiesCountIndependently) {
    CountMinSketch a(0.01, 0.9, 9);
    CountMinSketch b(0.01, 0.9, 9);
    for (std::uint64_t key = 0; key < 500; ++key) {
        a.increment(key % 37);
        b.increment(key % 37);
    }
    for (std::uint64_t key = 0; key < 600; ++key) {
        EXPECT_EQ(a.estimate(key), b.estimate(key));
    }
    CountMinSketch copy(a);
    copy.increment(5);
    EXPECT_EQ(copy.estimate(5), a.estimate(5) + 1);
    CountMinSketch assigned;
    assigned = a;
    a.increment(6);
    EXPECT_EQ(assigned.estimate(6) + 1, a.estimate(6));
    EXPECT_EQ(assigned.row_seed(3), a.row_seed(3));
}

TEST(CountMinSketch, AgingHalvesEveryCounter) {
    CountMinSketch sketch(0.01, 0.99, 3);
    for (int i = 0; i < 7; ++i) {
        sketch.increment(8);
    }
    sketch.age();
    EXPECT_EQ(sketch.estimate(8), 3u);
}

TEST(CountMinSketch, LimitedCountersStopAtTheLimit) {
    // Limits below 256 keep their counters in bytes, the others in words.
    for (const std::uint32_t limit : {15u, 255u, 256u, 70000u}) {
        CountMinSketch sketch(0.01, 0.99, 3, {.counter_limit = limit});
        for (std::uint32_t i = 0; i < limit + 40; ++i) {
            sketch.increment(8);
        }
        const CountMinSketch copy(sketch);
        EXPECT_EQ(sketch.estimate(8), limit);
        EXPECT_EQ(copy.estimate(8), limit);
        sketch.age();
        EXPECT_EQ(sketch.estimate(8), limit / 2);
        EXPECT_EQ(copy.estimate(8), limit);
    }
}

TEST(CountMinSketch, ByteCountersEstimateAsWordCountersDo) {
    // A narrow sketch, its seeds and columns the same: every estimate
    // matches while no count passes 255, collisions and aging included.
    CountMinSketch narrow(0.05, 0.9, 5, {.counter_limit = 255});
    CountMinSketch wide(0.05, 0.9, 5, {.counter_limit = 256});
    EXPECT_LT(narrow.table_bytes(), wide.table_bytes());
    for (std::uint64_t i = 0; i < 5000; ++i) {
        const std::uint64_t key = (i * 7919) % 97;
        narrow.increment(key);
        wide.increment(key);
        if (i % 1500 == 1499) {
            narrow.age();
            wide.age();
        }
    }
    for (std::uint64_t key = 0; key < 200; ++key) {
        EXPECT_EQ(narrow.estimate(key), wide.estimate(key)) << key;
    }
}

TEST(CountMinSketch, DoorkeeperTakesTheFirstRequestOfEachAgingPeriod) {
    CountMinSketch plain(0.01, 0.99, 3);
    CountMinSketch kept(0.01, 0.99, 3, {.doorkeeper = true});
    // The first request lands in the doorkeeper only, yet counts as one.
    kept.increment(8);
    EXPECT_EQ(kept.estimate(8), 1u);
    for (int i = 0; i < 5; ++i) {
        kept.increment(8);
        plain.increment(8);
    }
    EXPECT_EQ(kept.estimate(8), 6u);
    // Aging halves the counters and empties the doorkeeper.
    kept.age();
    EXPECT_EQ(kept.estimate(8), 2u);
    // A copy keeps the doorkeeper; the keys nobody requested stay at 0.
    kept.increment(9);
    const CountMinSketch copy(kept);
    EXPECT_EQ(copy.estimate(9), 1u);
    std::uint64_t unseen_above_zero = 0;
    for (std::uint64_t key = 1000; key < 2000; ++key) {
        unseen_above_zero += copy.estimate(key);
    }
    EXPECT_LE(unseen_above_zero, 10u);
}

}  // namespace
}  // namespace quorvane
