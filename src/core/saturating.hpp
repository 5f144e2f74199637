#pragma once

#include <cstdint>
#include <limits>

namespace quorvane {

// Arithmetic on byte counts that stays at the largest value instead of
// wrapping: a sum or product of sizes that overflows means more than any
// machine holds.
inline constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

}  // namespace quorvane
