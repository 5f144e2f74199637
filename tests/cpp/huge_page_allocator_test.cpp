#include "core/huge_page_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace quorvane {
namespace {

using Words = std::vector<std::uint64_t, HugePageAllocator<std::uint64_t>>;
constexpr std::size_t kWordsPerHugePage = HugePageAllocator<std::uint64_t>::kHugePage / sizeof(std::uint64_t);

// Arrays from the standard allocator, mapped on their own, and at and past
// a huge page, through growth, copies and release: every word reads back
// what was written, and an array of a huge page or more starts at one.
TEST(HugePageAllocator, ArraysOfEverySizeHoldTheirWords) {
    for (const std::size_t words : {std::size_t{1}, kWordsPerHugePage - 1, kWordsPerHugePage,
                                    3 * kWordsPerHugePage + 7}) {
        SCOPED_TRACE(words);
        Words array(words, 0);
        EXPECT_EQ(std::accumulate(array.begin(), array.end(), std::uint64_t{0}), 0u);
        std::iota(array.begin(), array.end(), std::uint64_t{1});
        if (words >= kWordsPerHugePage) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.data()) % HugePageAllocator<int>::kHugePage, 0u);
        }
        Words copy = array;
        array.push_back(0);  // grows into a new array, most likely mapped
        array.pop_back();
        EXPECT_EQ(copy, array);
        EXPECT_EQ(copy.back(), words);
        Words().swap(array);
        EXPECT_EQ(copy.front(), 1u);
    }
}

TEST(HugePageAllocator, RefusesWhatNoMappingCanHold) {
    HugePageAllocator<std::uint64_t> allocator;
    EXPECT_THROW((void)allocator.allocate(allocator.max_size() + 1), std::bad_alloc);
    EXPECT_THROW((void)allocator.allocate(allocator.max_size()), std::bad_alloc);
}

}  // namespace
}  // namespace quorvane
