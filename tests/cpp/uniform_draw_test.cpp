// Expected values come from an independent MT19937 (init_genrand seeding)
// and a literal transcription of the multiply-and-reject rule, written in
// Python; they pin the draws that decide victims in every build.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sampled/blocks/uniform_draw.hpp"

namespace quorvane {
namespace {

std::vector<std::uint64_t> draws(std::uint32_t seed, std::uint64_t m, int n) {
    std::mt19937 engine(seed);
    std::vector<std::uint64_t> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(draw_below(engine, m));
    }
    return out;
}

TEST(UniformDraw, ThirtyTwoBitWords) {
    EXPECT_EQ(draws(7, 10, 5), (std::vector<std::uint64_t>{0, 2, 7, 3, 4}));
    EXPECT_EQ(draws(42, 3, 8), (std::vector<std::uint64_t>{1, 2, 2, 0, 2, 2, 1, 1}));
    EXPECT_EQ(draws(3, 4, 6), (std::vector<std::uint64_t>{2, 0, 2, 3, 1, 0}));
}

TEST(UniformDraw, WholeThirtyTwoBitRangeReturnsTheWord) {
    EXPECT_EQ(draws(1, std::uint64_t{1} << 32, 2), (std::vector<std::uint64_t>{1791095845u, 4282876139u}));
}

TEST(UniformDraw, SixtyFourBitWordsTakeTheFirstOutputAsHighHalf) {
    EXPECT_EQ(draws(7, (std::uint64_t{1} << 40) + 3, 3),
              (std::vector<std::uint64_t>{83901853498ull, 857529784659ull, 482036040699ull}));
}

TEST(UniformDraw, RangeOfOneIsAlwaysZero) { EXPECT_EQ(draws(9, 1, 3), (std::vector<std::uint64_t>{0, 0, 0})); }

}  // namespace
}  // namespace quorvane
