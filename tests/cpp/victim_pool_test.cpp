/*
 * Checks how a bounded pool of eviction candidates orders, replaces and reprices them. The tests
 * offer positions with priorities, then read back the lowest candidate or drain a copy for the
 * whole order. A search begins by marking the held candidates as not fresh, and a kept offer or a
 * reprice makes a candidate fresh again.
 */
#include "sampled/blocks/victim_pool.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quorvane {
namespace {

// Takes the pool by value, so draining it leaves the caller's pool whole for further offers.
std::vector<std::uint64_t> positions(VictimPool pool) {
    std::vector<std::uint64_t> held;
    while (pool.size() > 0) {
        held.push_back(pool.lowest().position);
        pool.remove_lowest();
    }
    return held;
}

TEST(VictimPool, KeepsTheLowestOffersInAscendingOrder) {
    VictimPool pool(3);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    pool.offer(10, 5.0);
    pool.offer(11, 2.0);
    pool.offer(12, 9.0);
    pool.offer(13, 7.0);  // displaces 9
    pool.offer(14, 9.5);  // above every held one: dropped
    // The pool is full with 2, 5 and 7 here, so this offer also pushes out position 13.
    pool.offer(15, 2.0);  // equal to 11, offered later: ranks after it
    EXPECT_EQ(positions(pool), (std::vector<std::uint64_t>{11, 15, 10}));
    pool.offer(16, nan);  // not a number: ranks lowest
    EXPECT_EQ(positions(pool), (std::vector<std::uint64_t>{16, 11, 15}));
}

TEST(VictimPool, AHeldPositionTakesItsNewPriority) {
    VictimPool pool(3);
    pool.offer(1, 1.0);
    pool.offer(2, 2.0);
    // A position has one record: 1 moves from priority 1 to 3, behind position 2, and is not
    // listed twice.
    pool.offer(1, 3.0);
    EXPECT_EQ(positions(pool), (std::vector<std::uint64_t>{2, 1}));
}

TEST(VictimPool, ARepricedCandidateMovesToItsPlace) {
    VictimPool pool(2);
    pool.offer(4, 1.0);
    pool.offer(5, 2.0);
    pool.begin_search();
    pool.offer(4, 3.0);  // too high to keep: position 4 stays at 1, to be repriced
    EXPECT_EQ(pool.lowest().position, 4u);
    EXPECT_FALSE(pool.lowest().fresh);
    // Position 4 now ranks behind 5, whose priority 2 has not been checked since the search began,
    // so the new lowest is not fresh.
    pool.reprice_lowest(3.0);
    EXPECT_EQ(positions(pool), (std::vector<std::uint64_t>{5, 4}));
    EXPECT_FALSE(pool.lowest().fresh);
}

TEST(VictimPool, ACandidateRepricedUnchangedStaysAheadOfItsEquals) {
    VictimPool pool(3);
    for (const std::uint64_t position : {7, 8, 9}) {
        pool.offer(position, 1.0);
    }
    pool.begin_search();
    // Going behind its equals would put position 8 in front, still unchecked.
    pool.reprice_lowest(1.0);
    EXPECT_EQ(pool.lowest().position, 7u);
    EXPECT_TRUE(pool.lowest().fresh);
}

TEST(VictimPool, ASearchStartsWithEveryPriorityToCheck) {
    VictimPool pool(0);  // holds one candidate at least
    pool.offer(4, 1.0);
    EXPECT_TRUE(pool.lowest().fresh);
    pool.begin_search();
    EXPECT_FALSE(pool.lowest().fresh);
    pool.offer(5, 0.5);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.lowest().position, 5u);
    EXPECT_TRUE(pool.lowest().fresh);
}

}  // namespace
}  // namespace quorvane
