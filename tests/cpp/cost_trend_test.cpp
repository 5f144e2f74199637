#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>

#include "engine/cost_trend.hpp"
#include "engine/slot_table.hpp"

namespace quorvane {
namespace {

struct TrendCase {
    const char* name;
    std::function<double(double)> cost_of_size;
    std::uint32_t quarters;
};

// Sizes from 1 to 2^20, each about half as large again as the one before,
// each with the cost the case gives it.
std::uint32_t trend_of(const TrendCase& trend_case) {
    CostTrend trend;
    for (std::uint64_t size = 1; size <= (1u << 20); size += size / 2 + 1) {
        trend.observe(trend_case.cost_of_size(static_cast<double>(size)), size);
    }
    return trend.quarters();
}

TEST(CostTrend, TheSlopeOfLogCostAgainstLogSizeInQuarters) {
    const TrendCase cases[] = {
        {"in proportion", [](double size) { return 3.0 * size; }, 4},
        {"as the square root", [](double size) { return std::sqrt(size); }, 2},
        {"as the fourth root", [](double size) { return std::sqrt(std::sqrt(size)); }, 1},
        {"apart from the size", [](double size) { return std::fmod(size, 7.0) + 1.0; }, 0},
        {"falling: no trend", [](double size) { return 1.0 / size; }, 0},
        {"faster than the size: proportional at most", [](double size) { return size * size; }, 4},
    };
    for (const TrendCase& trend_case : cases) {
        EXPECT_EQ(trend_of(trend_case), trend_case.quarters) << trend_case.name;
    }
}

TEST(CostTrend, SizesThatDoNotSpreadAndEntriesWithNoLogarithmShowNoTrend) {
    CostTrend same_size;
    for (int i = 1; i <= 100; ++i) {
        same_size.observe(static_cast<double>(i), 4096);
    }
    EXPECT_EQ(same_size.quarters(), 0u);

    CostTrend proportional;
    for (std::uint64_t size = 1; size <= (1u << 16); size *= 2) {
        proportional.observe(static_cast<double>(size), size);
        proportional.observe(0.0, size);               // no cost
        proportional.observe(1.0, 0);                  // no size
        proportional.observe(HUGE_VAL, size);          // no finite cost
    }
    EXPECT_EQ(proportional.quarters(), 4u);
}

double power(double x, double exponent) { return std::pow(x, exponent); }

TEST(SlotTable, ASizedLossWeighsThePartOfTheCostThatGrowsWithTheSizeByItsSquareRoot) {
    SlotTable unsized;
    EXPECT_EQ(unsized.loss(2.5, 3, 1), 7.5);  // weight times cost, exactly

    SlotTable sized(true);
    const auto near = [](double actual, double expected) { EXPECT_NEAR(actual, expected, 1e-12 * expected); };
    // No trend yet: the whole cost weighed by its 45/64 power, whatever the size.
    near(sized.loss(10.0, 2, 1000), power(20.0, 45.0 / 64.0));
    EXPECT_EQ(sized.loss(0.0, 1, 10), 0.0);
    EXPECT_EQ(sized.loss(HUGE_VAL, 1, 10), HUGE_VAL);
    for (std::uint64_t size = 1; size <= (1u << 16); size *= 2) {
        sized.observe(0.5 * static_cast<double>(size), 1, size);
    }
    // Costs in proportion to the sizes: the cost per unit of size by the
    // 45/64 power, the size by its square root.
    near(sized.loss(10.0, 2, 1000), power(20.0 / 1000.0, 45.0 / 64.0) * std::sqrt(1000.0));
    near(sized.loss(10.0, 2, 0), power(20.0, 45.0 / 64.0));  // a size of 0 counts as 1
    sized.clear();  // forgets the trend with the entries
    near(sized.loss(10.0, 2, 1000), power(20.0, 45.0 / 64.0));
}

}  // namespace
}  // namespace quorvane
