// Behaviour every policy shares through BasePipelineBlock, written once and
// run over the four block types, then the exact orders of the FIFO policy.
#include <gtest/gtest.h>

#include "block_fixtures.hpp"

namespace quorvane {
namespace {

using testing::BlockMaker;
using testing::entry;
using testing::keys_by_position;
using testing::keys_of;

// Each test runs on a fresh fixture. The sketch is a member, so it outlives the blocks that a test
// body holds as locals.
template <typename Block>
class EveryBlock : public ::testing::Test {
protected:
    std::unique_ptr<Block> make(std::uint64_t ring_size, std::uint64_t quantum_size, std::uint64_t quanta) {
        return BlockMaker<Block>::make(ring_size, quantum_size, quanta, sketch_);
    }
    CountMinSketch sketch_{0.5, 0.5, 1};
};

using BlockTypes = ::testing::Types<FIFOBlock, ALRUBlock, CostAwareLFUBlock, CostAwareGDBlock>;
// Instantiates every TYPED_TEST below once per block type. The fixture is a dependent base there,
// which is why the bodies reach its members through this->.
TYPED_TEST_SUITE(EveryBlock, BlockTypes);

// Capacity is quantum size times quanta, 4 * 3 = 12, and is separate from the 16 cells of the
// ring.
TYPED_TEST(EveryBlock, StartsEmptyWithItsInitialQuanta) {
    auto block = this->make(16, 4, 3);
    EXPECT_EQ(block->size(), 0u);
    EXPECT_EQ(block->capacity(), 12u);
    EXPECT_FALSE(block->full());
    EXPECT_EQ(block->storage().ring_size(), 16u);
}

// With no quanta the capacity is 0, so a block of size 0 already counts as full.
TYPED_TEST(EveryBlock, BlockWithoutQuantaIsFull) { EXPECT_TRUE(this->make(8, 4, 0)->full()); }

TYPED_TEST(EveryBlock, AppendsUntilFullAtIncreasingPositions) {
    auto block = this->make(8, 2, 2);
    for (std::uint64_t key = 1; key <= 4; ++key) {
        const InsertResult r = block->insert(entry(key));
        EXPECT_TRUE(r.inserted);
        // Keys start at 1 and positions at 0, so key 1 lands at position 0 and key 4 at position
        // 3.
        EXPECT_EQ(r.position, key - 1);
        EXPECT_FALSE(r.did_evict);
        EXPECT_FALSE(r.shifted);
    }
    EXPECT_TRUE(block->full());
    EXPECT_EQ(keys_by_position(*block), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// Clearing drops the entries but not the quanta: capacity stays 2 * 2 = 4. The next insert must
// land in the first storage cell, not after the two cells used before.
TYPED_TEST(EveryBlock, ClearKeepsCapacityAndRestartsAtCellZero) {
    auto block = this->make(8, 2, 2);
    block->insert(entry(1));
    block->insert(entry(2));
    block->clear();
    EXPECT_EQ(block->size(), 0u);
    EXPECT_EQ(block->capacity(), 4u);
    const InsertResult r = block->insert(entry(3));
    EXPECT_EQ(r.position, 0u);
    EXPECT_EQ(block->storage().head(), 0u);
    EXPECT_EQ(block->storage().linear_begin()[0].key, 3u);
}

// Capacity moves even when there is no entry to go with it: the giver falls from 4 to 2 and the
// receiver rises from 2 to 4, while key 7 stays where it was.
TYPED_TEST(EveryBlock, QuantumFromAnEmptyBlockMovesOnlyCapacity) {
    auto giver = this->make(8, 2, 2);
    auto receiver = this->make(8, 2, 1);
    receiver->insert(entry(7));
    const QuantumTransfer t = giver->give_quantum(*receiver);
    EXPECT_TRUE(t.moved.empty());
    EXPECT_TRUE(t.kept.empty());
    EXPECT_EQ(giver->capacity(), 2u);
    EXPECT_EQ(receiver->capacity(), 4u);
    EXPECT_EQ(keys_by_position(*receiver), (std::vector<std::uint64_t>{7}));
}

TYPED_TEST(EveryBlock, QuantumMovesTheFirstPositionsAndReportsEveryNewPosition) {
    auto giver = this->make(8, 2, 2);
    auto receiver = this->make(8, 2, 2);
    for (std::uint64_t key : {1, 2, 3, 4}) {
        giver->insert(entry(key));
    }
    receiver->insert(entry(9));
    giver->normalize();  // the pipeline normalizes before every move; no ranking differs here
    // The order is read from the block instead of written out, so the checks hold for whatever
    // order a policy normalizes to.
    const std::vector<std::uint64_t> order = keys_by_position(*giver);
    const QuantumTransfer t = giver->give_quantum(*receiver);

    EXPECT_EQ(keys_of(t.moved), (std::vector<std::uint64_t>{order[0], order[1]}));
    // Key 9 holds position 0 of the receiver, so the moved entries are appended at 1 and 2.
    EXPECT_EQ(t.moved[0].position, 1u);
    EXPECT_EQ(t.moved[1].position, 2u);
    EXPECT_EQ(keys_of(t.kept), (std::vector<std::uint64_t>{order[2], order[3]}));
    // The kept entries stood at positions 2 and 3; with the first two gone they are renumbered
    // from 0.
    EXPECT_EQ(t.kept[0].position, 0u);
    EXPECT_EQ(t.kept[1].position, 1u);
    EXPECT_EQ(keys_by_position(*receiver), (std::vector<std::uint64_t>{9, order[0], order[1]}));
    EXPECT_EQ(keys_by_position(*giver), (std::vector<std::uint64_t>{order[2], order[3]}));
    EXPECT_EQ(giver->capacity(), 2u);
    EXPECT_EQ(receiver->capacity(), 6u);
}

// The quantum has room for four entries but the giver holds two, so both go and nothing is kept.
// The giver ends with capacity 0, and the receiver's 8 fills its whole ring.
TYPED_TEST(EveryBlock, DonorWithLessThanAQuantumHandsOverEverything) {
    auto giver = this->make(8, 4, 1);
    auto receiver = this->make(8, 4, 1);
    giver->insert(entry(1));
    giver->insert(entry(2));
    const QuantumTransfer t = giver->give_quantum(*receiver);
    EXPECT_EQ(keys_of(t.moved), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_TRUE(t.kept.empty());
    EXPECT_EQ(giver->size(), 0u);
    EXPECT_EQ(giver->capacity(), 0u);
    EXPECT_EQ(receiver->capacity(), 8u);
}

TYPED_TEST(EveryBlock, CopyIsAnEqualIndependentBlock) {
    auto source = this->make(8, 2, 2);
    source->insert(entry(1));
    source->insert(entry(2));
    auto copy = testing::copy_of(*source, this->sketch_);
    EXPECT_EQ(copy->name(), source->name());
    EXPECT_EQ(copy->capacity(), source->capacity());
    EXPECT_EQ(keys_by_position(*copy), keys_by_position(*source));
    // The copy has room for four, so this insert only appends; the source must still hold two
    // entries, which shows that storage is not shared.
    copy->insert(entry(3));
    EXPECT_EQ(source->size(), 2u);
}

TEST(BlockNames, EachPolicyNamesItself) {
    CountMinSketch sketch;
    EXPECT_EQ(FIFOBlock(4, 1, 1).name(), "FIFO");
    EXPECT_EQ(ALRUBlock(4, 1, 1, 0, 1).name(), "ALRU");
    EXPECT_EQ(CostAwareLFUBlock(4, 1, 1, sketch, 0, 1).name(), "CostAwareLFU");
    EXPECT_EQ(CostAwareGDBlock(4, 1, 1, sketch, 0, 1).name(), "CostAwareGD");
}

TEST(FIFOBlock, FullInsertEvictsTheHeadAndShiftsEveryEntryDown) {
    FIFOBlock block(8, 3, 1);
    for (std::uint64_t key : {1, 2, 3}) {
        block.insert(entry(key));
    }
    // Key 1 leaves position 0, keys 2 and 3 move down to 0 and 1, and key 4 takes position 2. The
    // shifted flag reports that the positions of surviving entries changed.
    const InsertResult r = block.insert(entry(4));
    EXPECT_TRUE(r.inserted);
    EXPECT_EQ(r.position, 2u);
    EXPECT_TRUE(r.did_evict);
    EXPECT_TRUE(r.shifted);
    EXPECT_EQ(r.evicted.key, 1u);
    EXPECT_EQ(keys_by_position(block), (std::vector<std::uint64_t>{2, 3, 4}));
}

// Position 0 is both head and last place, so each insert evicts the key just before it: inserting
// 2 evicts 1, and inserting 6 evicts 5.
TEST(FIFOBlock, CapacityOneEvictsThePreviousEntryEveryTime) {
    FIFOBlock block(4, 1, 1);
    block.insert(entry(1));
    for (std::uint64_t key = 2; key < 7; ++key) {
        const InsertResult r = block.insert(entry(key));
        EXPECT_EQ(r.position, 0u);
        EXPECT_EQ(r.evicted.key, key - 1);
    }
}

TEST(FIFOBlock, WrapsAtRingSizeNotAtCapacityAndNormalizeRotatesBack) {
    // Keys 1 to 5 fill cells 0 to 4, then 6 and 7 wrap into cells 0 and 1. The live keys 5, 6 and
    // 7 thus sit in cells 4, 0 and 1, and the tail is the next cell to write.
    FIFOBlock block(5, 3, 1);
    for (std::uint64_t key = 1; key <= 7; ++key) {
        block.insert(entry(key));
    }
    // Seven appends into five cells with three live: head at cell 4, tail at cell 2.
    EXPECT_EQ(block.storage().head(), 4u);
    EXPECT_EQ(block.storage().tail(), 2u);
    EXPECT_EQ(keys_by_position(block), (std::vector<std::uint64_t>{5, 6, 7}));
    block.normalize();
    EXPECT_EQ(block.storage().head(), 0u);
    EXPECT_EQ(keys_by_position(block), (std::vector<std::uint64_t>{5, 6, 7}));
}

TEST(FIFOBlock, WrappedFullBlockGivesItsOldestQuantum) {
    FIFOBlock giver(6, 2, 2);
    FIFOBlock receiver(6, 2, 1);
    for (std::uint64_t key = 1; key <= 9; ++key) {
        giver.insert(entry(key));
    }
    // The rest means something only for a wrapped ring, so the test stops here otherwise. Nine
    // appends into six cells leave 6 in cell 5 and 7, 8, 9 in cells 0 to 2: the quantum given away
    // straddles the wrap.
    ASSERT_NE(giver.storage().head(), 0u);
    const QuantumTransfer t = giver.give_quantum(receiver);
    EXPECT_EQ(keys_of(t.moved), (std::vector<std::uint64_t>{6, 7}));
    EXPECT_EQ(keys_of(t.kept), (std::vector<std::uint64_t>{8, 9}));
    EXPECT_EQ(t.kept[0].position, 0u);
    EXPECT_EQ(t.kept[1].position, 1u);
    // The received entries are the receiver's newest: pushed out last.
    receiver.insert(entry(10));
    receiver.insert(entry(11));
    // The receiver's capacity is now 4, filled by 6, 7, 10 and 11, so key 12 pushes out 6, the
    // first entry it received.
    const InsertResult r = receiver.insert(entry(12));
    EXPECT_EQ(r.evicted.key, 6u);
}

}  // namespace
}  // namespace quorvane
