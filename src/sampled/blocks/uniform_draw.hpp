#pragma once

#include <cstdint>
#include <random>

namespace quorvane {

// A uniform integer in 0 ... m - 1 (m >= 1) by Lemire's multiply-and-reject
// method, spelled out rather than left to std::uniform_int_distribution so
// that every build draws the same numbers from the same engine state.
// Ranges with m - 1 < 2^32 use one 32-bit engine output per word; larger
// ones use 64-bit words made of two outputs, the first in the high half.
inline std::uint64_t draw_below(std::mt19937& engine, std::uint64_t m) {
    if (m - 1 <= 0xFFFFFFFFull) {
        const std::uint64_t threshold = ((std::uint64_t{1} << 32) - m) % m;  // (2^32 - m) mod m
        std::uint64_t product = std::uint64_t{engine()} * m;
        while ((product & 0xFFFFFFFFull) < threshold) {
            product = std::uint64_t{engine()} * m;
        }
        return product >> 32;
    }
    const auto draw_word = [&engine] {
        const std::uint64_t high = engine();
        return (high << 32) | engine();
    };
    const std::uint64_t threshold = (0 - m) % m;  // (2^64 - m) mod m
    unsigned __int128 product = static_cast<unsigned __int128>(draw_word()) * m;
    while (static_cast<std::uint64_t>(product) < threshold) {
        product = static_cast<unsigned __int128>(draw_word()) * m;
    }
    return static_cast<std::uint64_t>(product >> 64);
}

}  // namespace quorvane
