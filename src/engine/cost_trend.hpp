#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorvane {

// How the costs of the entries offered to a sized table grow with their
// sizes: the least-squares slope of log cost against log size, over every
// entry offered with a cost and a size above 0, in quarters from 0 (the
// costs do not grow with the sizes) to 4 (in proportion to them).
//
// Everything here is IEEE arithmetic that every machine rounds alike
// (additions, multiplications, divisions, square roots and frexp), so that
// a sized table evicts the same entries on any machine: the logarithms are
// Mitchell's (the exponent plus the mantissa's fraction, at most 0.09 below
// log2), which is close enough for a slope over many octaves.
class CostTrend {
public:
    static constexpr std::uint32_t kProportional = 4;

    void observe(double whole_cost, std::uint64_t size) {
        if (!(whole_cost > 0.0) || !std::isfinite(whole_cost) || size == 0) {
            return;  // no logarithm
        }
        const double x = log2_of(static_cast<double>(size));
        const double y = log2_of(whole_cost);
        // Welford's updates: the sums of squares stay exact enough however
        // many entries come and however far their mean lies from 0.
        ++count_;
        const double n = static_cast<double>(count_);
        const double dx = x - mean_x_;
        mean_x_ += dx / n;
        mean_y_ += (y - mean_y_) / n;
        squares_x_ += dx * (x - mean_x_);
        products_ += dx * (y - mean_y_);
        // Sizes that spread less than a quarter of an octave show no trend.
        const bool spread = squares_x_ >= kLeastVariance * n;
        const double slope = spread ? products_ / squares_x_ : 0.0;
        quarters_ = static_cast<std::uint32_t>(std::floor(std::clamp(slope, 0.0, 1.0) * kProportional + 0.5));
    }

    std::uint32_t quarters() const { return quarters_; }

private:
    static constexpr double kLeastVariance = 1.0 / 16.0;  // octaves squared

    static double log2_of(double x) {
        int exponent = 0;
        const double mantissa = std::frexp(x, &exponent);  // in [0.5, 1)
        return static_cast<double>(exponent - 1) + (2.0 * mantissa - 1.0);
    }

    std::uint64_t count_ = 0;
    double mean_x_ = 0.0;
    double mean_y_ = 0.0;
    double squares_x_ = 0.0;  // the sum of (x - mean)^2
    double products_ = 0.0;   // the sum of (x - mean)(y - mean)
    std::uint32_t quarters_ = 0;
};

}  // namespace quorvane
