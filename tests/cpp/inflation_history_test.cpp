#include "sampled/blocks/inflation_history.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvane {
namespace {

TEST(InflationHistory, ReadsTheValueOfTheLastRaiseAtOrBeforeATime) {
    InflationHistory history;
    EXPECT_EQ(history.at(100), 0.0);
    history.raise(10, 2.0);
    history.raise(10, 3.0);  // the same millisecond: one checkpoint, its last value
    history.raise(20, 5.0);
    EXPECT_EQ(history.checkpoints(), 2u);
    EXPECT_EQ(history.at(9), 0.0);
    EXPECT_EQ(history.at(10), 3.0);
    EXPECT_EQ(history.at(19), 3.0);
    EXPECT_EQ(history.at(20), 5.0);
    EXPECT_EQ(history.at(1000), 5.0);
}

TEST(InflationHistory, IgnoresWhatWouldLowerOrBreakIt) {
    InflationHistory history;
    history.raise(10, 5.0);
    for (const double value : {4.0, 5.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
        history.raise(20, value);
    }
    EXPECT_EQ(history.checkpoints(), 1u);
    EXPECT_EQ(history.current(), 5.0);
    // A clock set back raises the newest checkpoint instead of going back.
    history.raise(3, 6.0);
    EXPECT_EQ(history.checkpoints(), 1u);
    EXPECT_EQ(history.at(10), 6.0);
    EXPECT_EQ(history.at(9), 0.0);
}

TEST(InflationHistory, StaysBoundedAndNeverReadsAboveTheTrueValue) {
    // L = t at millisecond t, for many more milliseconds than it keeps.
    InflationHistory history;
    const std::int64_t last = 10 * static_cast<std::int64_t>(InflationHistory::kMaxCheckpoints);
    for (std::int64_t t = 1; t <= last; ++t) {
        history.raise(t, static_cast<double>(t));
        ASSERT_LE(history.checkpoints(), InflationHistory::kMaxCheckpoints);
        // With L = t, the checkpoints are the times that read themselves, and
        // every time must read the last checkpoint at or before it: at most
        // itself, a checkpoint, and never less than an earlier time reads.
        // Checked at every number of checkpoints the thinning leaves.
        double before = 0.0;
        for (std::int64_t u = 1; u <= t; ++u) {
            const double read = history.at(u);
            ASSERT_LE(read, static_cast<double>(u)) << t << " " << u;
            ASSERT_GE(read, before) << t << " " << u;
            ASSERT_EQ(history.at(static_cast<std::int64_t>(read)), read) << t << " " << u;
            before = read;
        }
    }
    EXPECT_EQ(history.current(), static_cast<double>(last));
    EXPECT_EQ(history.at(last), static_cast<double>(last));
    EXPECT_EQ(history.at(last - 1), static_cast<double>(last - 1));  // recent times keep their resolution
    for (std::int64_t t = 1; t <= last; ++t) {
        EXPECT_LE(history.at(t), static_cast<double>(t));
        EXPECT_GE(history.at(t), 0.0);
    }
}

}  // namespace
}  // namespace quorvane
