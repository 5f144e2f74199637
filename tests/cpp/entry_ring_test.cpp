#include <gtest/gtest.h>

#include <vector>

#include "sampled/blocks/entry_ring.hpp"

namespace quorvane {
namespace {

// Entries differ in their key alone, so comparing keys is enough to check order.
Entry entry(std::uint64_t key) { return Entry{key, 1.0, 1, 0}; }

std::vector<std::uint64_t> keys_by_position(const EntryRing& ring) {
    std::vector<std::uint64_t> keys;
    for (std::uint64_t p = 0; p < ring.count(); ++p) {
        keys.push_back(ring.at(p).key);
    }
    return keys;
}

// A ring of `size` cells whose live entries `keys` start at cell `head`.
EntryRing ring_with_head(std::uint64_t size, std::uint64_t head, const std::vector<std::uint64_t>& keys) {
    EntryRing ring(size);
    // Pushing and then popping filler moves the head, because an emptied ring keeps its head where
    // it was. The filler has to fit, so head must stay below size; its keys start at 1000 to stand
    // apart from the small live keys.
    for (std::uint64_t i = 0; i < head; ++i) {
        ring.push_back(entry(1000 + i));
    }
    for (std::uint64_t i = 0; i < head; ++i) {
        ring.pop_front();
    }
    for (std::uint64_t key : keys) {
        ring.push_back(entry(key));
    }
    return ring;
}

TEST(EntryRing, NewRingIsEmptyAndZeroFilled) {
    EntryRing ring(4);
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.head(), 0u);
    EXPECT_EQ(ring.tail(), 0u);
    // The push moves the tail to 1, so the checks after clear show that it is set back to 0.
    ring.push_back(entry(5));
    ring.clear();
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.tail(), 0u);
}

TEST(EntryRing, LinearizeKeepsPositions) {
    struct Case {
        std::uint64_t head;
        std::vector<std::uint64_t> keys;
        std::uint64_t tail_after;
    };
    const std::vector<Case> cases = {
        {0, {1, 2, 3}, 3},        // already linear
        {2, {1, 2, 3}, 3},        // head < tail: moved down in place
        {3, {1, 2, 3}, 3},        // wraps past the end
        {2, {1, 2, 3, 4, 5}, 0},  // full ring with head not 0: tail ends at 0
    };
    for (const Case& c : cases) {
        // With head 3 the keys 1, 2, 3 start in cells 3, 4 and 0; linearize brings them to cells 0
        // to 2 and the tail to 3.
        EntryRing ring = ring_with_head(5, c.head, c.keys);
        ring.linearize();
        EXPECT_EQ(ring.head(), 0u);
        EXPECT_EQ(ring.tail(), c.tail_after);
        EXPECT_EQ(keys_by_position(ring), c.keys);
        for (std::uint64_t p = 0; p < ring.count(); ++p) {
            EXPECT_EQ(ring.linear_begin()[p].key, c.keys[p]);
        }
    }
}

TEST(EntryRing, FullLinearizedRingAppendsToCellZeroAfterPoppingHead) {
    EntryRing ring = ring_with_head(3, 1, {1, 2, 3});
    ring.linearize();
    ring.pop_front();
    // Linearizing the full ring put the keys in cells 0 to 2 with the tail at 0. The pop frees
    // cell 0, so key 4 lands there while its position is last.
    ring.push_back(entry(4));
    EXPECT_EQ(ring.linear_begin()[0].key, 4u);
    EXPECT_EQ(keys_by_position(ring), (std::vector<std::uint64_t>{2, 3, 4}));
}

TEST(EntryRing, CopyKeepsCellsAndPositionsOfAWrappedRing) {
    const EntryRing source = ring_with_head(4, 3, {1, 2, 3});
    const EntryRing copy(source);
    EXPECT_EQ(copy.ring_size(), 4u);
    EXPECT_EQ(copy.head(), 3u);
    EXPECT_EQ(copy.tail(), source.tail());
    EXPECT_EQ(keys_by_position(copy), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(EntryRing, TakeFrontMovesTheDonorsFirstEntriesFromAWrappedDonor) {
    EntryRing donor = ring_with_head(5, 3, {1, 2, 3, 4});
    EntryRing receiver = ring_with_head(5, 0, {9});
    receiver.take_front(donor, 3);
    EXPECT_EQ(keys_by_position(receiver), (std::vector<std::uint64_t>{9, 1, 2, 3}));
    EXPECT_EQ(keys_by_position(donor), (std::vector<std::uint64_t>{4}));
    // Advancing the head by three would give (3 + 3) % 5 = 1. Head 0 shows that the donor's
    // remaining entry was moved to cell 0.
    EXPECT_EQ(donor.head(), 0u);
    EXPECT_EQ(donor.tail(), 1u);
}

TEST(EntryRing, RoomSmallerThanTheRingKeepsCellNumbersAndPositions) {
    // Three elements of storage for a ring of seven cells: the live entries
    // wrap around the storage many times while the cells walk the ring.
    EntryRing ring(7, 3);
    std::uint64_t next_key = 1;
    for (int step = 0; step < 10; ++step) {
        while (ring.count() < 3) {
            ring.push_back(entry(next_key++));
        }
        ring.pop_front();
    }
    // The first step pushes three entries and the other nine push one each, so 12 pushes and 10
    // pops leave keys 11 and 12, with head 3 and tail 5.
    EXPECT_EQ(ring.head(), 10u % 7);
    EXPECT_EQ(ring.tail(), 12u % 7);
    EXPECT_EQ(keys_by_position(ring), (std::vector<std::uint64_t>{11, 12}));

    // Growing the storage must leave the cell numbers alone: the head stays at 3 although the
    // entries get more room.
    ring.reserve(5);
    EXPECT_EQ(ring.room(), 5u);
    EXPECT_EQ(ring.head(), 3u);
    ring.push_back(entry(13));
    ring.push_back(entry(14));
    ring.push_back(entry(15));
    EXPECT_EQ(keys_by_position(ring), (std::vector<std::uint64_t>{11, 12, 13, 14, 15}));
    const EntryRing copy(ring);
    EXPECT_EQ(copy.room(), 5u);
    EXPECT_EQ(copy.tail(), ring.tail());
    EXPECT_EQ(keys_by_position(copy), keys_by_position(ring));

    ring.linearize();
    EXPECT_EQ(ring.head(), 0u);
    for (std::uint64_t p = 0; p < 5; ++p) {
        EXPECT_EQ(ring.linear_begin()[p].key, 11 + p);
    }
}

TEST(EntryRing, TakeFrontFillsAGrownRoom) {
    EntryRing donor(8, 2);
    EntryRing receiver(8, 2);
    donor.push_back(entry(1));
    donor.push_back(entry(2));
    receiver.push_back(entry(9));
    // One entry plus the two taken exceed the first room of 2, so room is reserved before
    // take_front.
    receiver.reserve(4);
    receiver.take_front(donor, 2);
    EXPECT_EQ(keys_by_position(receiver), (std::vector<std::uint64_t>{9, 1, 2}));
    EXPECT_EQ(donor.count(), 0u);
}

}  // namespace
}  // namespace quorvane
