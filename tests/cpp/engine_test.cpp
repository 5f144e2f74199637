#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "engine/engine_controller.hpp"
#include "engine/engine_settings.hpp"
#include "engine/exact_pipeline.hpp"
#include "engine/frequency_sketch.hpp"
#include "engine/ranked_block.hpp"
#include "pipeline_fixtures.hpp"

namespace quorvane {
namespace {

using namespace quorvane::testing;

std::vector<std::uint64_t> drain_evicted(ExactPipeline& cache) {
    std::vector<std::uint64_t> keys;
    while (cache.has_evicted()) {
        keys.push_back(cache.pop_evicted().key);
    }
    return keys;
}

TEST(FrequencySketch, CountsUpToItsLimitAndHalvesEveryAgingWindow) {
    // Nine requests stop at the limit of 7. The tenth is counted before the halving: 7 stays 7 and
    // becomes 3, whereas halving first would leave 4.
    FrequencySketch sketch(64, 10, 7, false);
    for (int i = 0; i < 9; ++i) {
        sketch.increment(42);
    }
    EXPECT_EQ(sketch.estimate(42), 7u);
    EXPECT_EQ(sketch.estimate(43), 0u);
    sketch.increment(42);  // the 10th request halves every counter
    EXPECT_EQ(sketch.estimate(42), 3u);
    // A table sized for 64 of 1,024 entries ages 16 times as often.
    FrequencySketch growing(1024, 160, 15, false);
    // The window of 160 shrinks in proportion, 160 * 64 / 1024 = 10, so the tenth request turns 10
    // into 5.
    for (int i = 0; i < 10; ++i) {
        growing.increment(42);
    }
    EXPECT_EQ(growing.estimate(42), 5u);
}

TEST(FrequencySketch, GrowsWithTheEntriesUpToItsBoundAndStartsCountingAfresh) {
    // The bound is 2^40, yet the table starts at 64 entries and 512 bytes. fit grows it in powers
    // of two, 65 needing 128, and drops the counts when it does, which is why key 1 reads 0
    // afterwards.
    FrequencySketch sketch(std::uint64_t{1} << 40, 0, 15, false);
    EXPECT_EQ(sketch.sized_for(), 64u);
    EXPECT_EQ(sketch.bytes(), 512u);
    sketch.increment(1);
    sketch.fit(64);
    EXPECT_EQ(sketch.estimate(1), 1u);  // no growth needed
    sketch.fit(65);
    EXPECT_EQ(sketch.sized_for(), 128u);
    EXPECT_EQ(sketch.estimate(1), 0u);
    FrequencySketch bounded(100, 0, 15, false);
    bounded.fit(1000);
    EXPECT_EQ(bounded.sized_for(), 128u);  // the bound's power of two
}

TEST(FrequencySketch, DoorkeeperTakesTheFirstRequestOfEachPeriod) {
    FrequencySketch sketch(64, 0, 15, true);
    sketch.increment(5);
    EXPECT_EQ(sketch.estimate(5), 1u);  // the doorkeeper's bit only
    sketch.increment(5);
    sketch.increment(5);
    EXPECT_EQ(sketch.estimate(5), 3u);
}

// Requests counted at once count as many counted one by one: the same
// estimates, with and without a doorkeeper, up to the limit, and toward
// the aging window.
TEST(FrequencySketch, CountsRequestsAtOnceAsOneByOne) {
    for (const bool doorkeeper : {false, true}) {
        FrequencySketch one_by_one(64, 20, 7, doorkeeper);
        FrequencySketch at_once(64, 20, 7, doorkeeper);
        for (const std::uint32_t times : {1u, 3u, 5u, 9u}) {
            for (std::uint32_t i = 0; i < times; ++i) {
                one_by_one.increment(42);
            }
            EXPECT_EQ(at_once.increment(42, times), one_by_one.estimate(42)) << times;
        }
        EXPECT_EQ(at_once.estimate(42), one_by_one.estimate(42));  // 18 of 20: not aged yet
        one_by_one.increment(7, 2);
        at_once.increment(7, 2);  // the 20th: both halve
        EXPECT_EQ(at_once.estimate(42), 3u);
        EXPECT_EQ(at_once.estimate(42), one_by_one.estimate(42));
    }
}

TEST(RankedBlock, RoundsRetentionsDownToSevenSignificantBits) {
    EXPECT_EQ(RankedBlock::rounded(1.0), 1.0);
    EXPECT_EQ(RankedBlock::rounded(1.0 + 1.0 / 64), 1.0 + 1.0 / 64);
    EXPECT_EQ(RankedBlock::rounded(1.0 + 1.0 / 128), 1.0);
    EXPECT_EQ(RankedBlock::rounded(1015.0), 1008.0);  // 1111110111b -> 1111110000b
    EXPECT_EQ(RankedBlock::rounded(0.0), 0.0);
}

struct OrderCase {
    BlockKind kind;
    std::uint64_t evicted;  // after put 1, 2, 3, get 1, put 4
};

class RecencyOrder : public ::testing::TestWithParam<OrderCase> {};

// Only the get tells the two kinds apart. FIFO ignores it and gives up 1, the first to arrive; in
// the ALRU block it makes 1 the newest, so 2 is the oldest when 4 needs a place.
TEST_P(RecencyOrder, EvictsTheOldestByArrivalOrByRequest) {
    ExactPipeline cache(config_of({{GetParam().kind, 3}}, 3, 3));
    for (std::uint64_t key = 1; key <= 3; ++key) {
        cache.put(key, 1.0, 1);
    }
    EXPECT_EQ(cache.get(1).key, 1u);
    cache.put(4, 1.0, 1);
    EXPECT_EQ(drain_evicted(cache), std::vector<std::uint64_t>{GetParam().evicted});
    EXPECT_EQ(cache.size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Engine, RecencyOrder, ::testing::Values(OrderCase{kFifo, 1}, OrderCase{kAlru, 2}));

TEST(ExactPipeline, WhatABlockPushesOutOrRefusesGoesOnDownThePipeline) {
    PipelineConfig config = config_of({{kFifo, 1}, {kLfu, 1}}, 2, 2);
    ExactPipeline cache(config);
    cache.put(1, 5.0, 1);
    cache.put(2, 1.0, 1);  // pushes 1 into the LFU block
    cache.put(3, 1.0, 1);  // pushes 2 out of the window; the LFU block keeps 1 (2 ranks below it)
    EXPECT_EQ(drain_evicted(cache), std::vector<std::uint64_t>{2});
    EXPECT_TRUE(cache.contains(1));
    EXPECT_TRUE(cache.contains(3));
    EXPECT_EQ(cache.block_size(0), 1u);
    EXPECT_EQ(cache.block_size(1), 1u);
}

TEST(ExactPipeline, FrequencyAdmissionRefusesANewcomerRequestedLessThanItsVictim) {
    PipelineConfig config = config_of({{kGd, 1}}, 1, 1);
    config.blocks[0].admission = Admission::frequency;
    ExactPipeline cache(config);
    cache.put(1, 1.0, 1);
    for (int i = 0; i < 5; ++i) {
        cache.get(1);
    }
    EXPECT_FALSE(cache.put_new(2, 1.0, 1, {}));
    EXPECT_FALSE(cache.contains(2));
    EXPECT_TRUE(cache.contains(1));
    EXPECT_FALSE(cache.has_evicted());            // a declined newcomer was never stored
    EXPECT_TRUE(cache.put_new(3, 100.0, 1, {}));  // costs more to lose than 1 requested 6 times
    EXPECT_EQ(drain_evicted(cache), std::vector<std::uint64_t>{1});
}

// A victim whose estimate has aged to 0 counts as requested once at no more
// than the newcomer's loss: its cost alone no longer refuses everything.
// Before aging it holds (1,000 against 1); after, a newcomer requested once
// ties with it and is refused, and one requested twice takes its place.
TEST(ExactPipeline, AnAgedVictimsCostAloneDoesNotRefuseEveryNewcomer) {
    PipelineConfig config = config_of({{kGd, 1}}, 1, 1, 8);
    config.blocks[0].admission = Admission::frequency;
    ExactPipeline cache(config);
    ASSERT_TRUE(cache.put_new(1, 1000.0, 1, {}));
    for (std::uint64_t key = 10; key < 17; ++key) {
        EXPECT_FALSE(cache.put_new(key, 1.0, 1, {}));  // the eighth request ages the sketch
    }
    ASSERT_EQ(cache.sketch().estimate(1), 0u);
    EXPECT_FALSE(cache.put_new(20, 1.0, 1, {}));
    EXPECT_TRUE(cache.put_new(20, 1.0, 1, {}));
    EXPECT_EQ(drain_evicted(cache), std::vector<std::uint64_t>{1});
}

// GreedyDual-Size-Frequency with lazy promotion, as a greedy dual block
// keeps it, for a reference: every entry's priority, when it was placed,
// and the requests noted since. The entry of lowest priority (the one
// placed first among equals) is the victim, unless it has requests noted:
// they are counted in a sketch of the pipeline's own settings, as the
// pipeline counts them, and place it anew, at the inflation of then. A
// window (admission "always") ranks by a frequency of at most
// RankedBlock::kWindowFrequency. The tests call it in the order the
// pipeline counts: a newcomer first, then the victims settled.
class LazyGreedyDual {
public:
    struct Held {
        double priority = 0.0;
        std::uint64_t placed = 0;
        std::uint32_t pending = 0;
        double cost = 0.0;
        std::uint64_t size = 1;
        std::uint32_t hits = 0;  // sized only: the requests since it was stored
    };
    using Entries = std::map<std::uint64_t, Held>;

    LazyGreedyDual(const ExactPipeline& cache, const PipelineConfig& config)
        : cache_(cache),
          sketch_(config.capacity, config.aging_window, config.sketch_counter_limit, config.sketch_doorkeeper),
          most_frequency_(config.blocks[0].admission == Admission::always ? RankedBlock::kWindowFrequency
                                                                          : std::numeric_limits<std::uint32_t>::max()) {}

    const Entries& entries() const { return entries_; }
    // How many times an entry with requests noted came up as the victim.
    std::uint64_t settled() const { return settled_; }
    bool contains(std::uint64_t key) const { return entries_.contains(key); }
    std::uint64_t used() const {
        std::uint64_t used = 0;
        for (const auto& [key, held] : entries_) {
            used += held.size;
        }
        return used;
    }
    void hit(std::uint64_t key) {
        Held& held = entries_.at(key);
        held.pending = std::min(held.pending + 1, 127u);
        held.hits += cache_.sized() ? 1 : 0;
    }
    void count(std::uint64_t key) { sketch_.increment(key); }
    // A newcomer's priority, once it is counted.
    double newcomer_priority(double cost, std::uint64_t size, std::uint64_t key) const {
        return priority(cost, size, 0, sketch_.estimate(key));
    }
    void place(std::uint64_t key, double cost, std::uint64_t size) {
        entries_[key] = {newcomer_priority(cost, size, key), ++placed_, 0, cost, size, 0};
    }
    // The entries in eviction order as they stand, the first settled.
    std::vector<Entries::const_iterator> order() {
        settle();
        std::vector<Entries::const_iterator> order;
        for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) {
            order.push_back(it);
        }
        std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
            return a->second.priority != b->second.priority ? a->second.priority < b->second.priority
                                                            : a->second.placed < b->second.placed;
        });
        return order;
    }
    // Settles and evicts the next victim; its key.
    std::uint64_t evict() {
        const auto victim = order().front();
        inflation_ = std::max(inflation_, victim->second.priority);
        const std::uint64_t key = victim->first;
        entries_.erase(victim);
        return key;
    }

private:
    double priority(double cost, std::uint64_t size, std::uint32_t hits, std::uint32_t frequency) const {
        const double counted = std::max<std::uint32_t>(std::min(frequency, most_frequency_), 1);
        const double loss = cache_.table().loss(cost, 1, size);
        const double worth = cache_.sized() ? loss * std::max(counted, static_cast<double>(hits) + 1.0) : loss * counted;
        return inflation_ + RankedBlock::rounded(worth);
    }
    void settle() {
        while (!entries_.empty()) {
            auto lowest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                return a.second.priority != b.second.priority ? a.second.priority < b.second.priority
                                                              : a.second.placed < b.second.placed;
            });
            Held& held = lowest->second;
            if (held.pending == 0) {
                return;
            }
            const std::uint32_t frequency = sketch_.increment(lowest->first, held.pending);
            held.pending = 0;
            held.priority = priority(held.cost, held.size, held.hits, frequency);
            held.placed = ++placed_;
            ++settled_;
        }
    }

    const ExactPipeline& cache_;
    FrequencySketch sketch_;
    std::uint32_t most_frequency_;
    Entries entries_;
    double inflation_ = 0.0;
    std::uint64_t placed_ = 0;
    std::uint64_t settled_ = 0;
};

// A greedy dual window evicts exactly what GreedyDual-Size-Frequency with
// lazy promotion would (LazyGreedyDual), with retentions rounded as the
// block rounds them. With few costs, classes hold many entries; with a cost
// of its own for every key, most entries are alone in their class, and
// their class changes with their frequency.
class GreedyDual : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(ExactPipeline, GreedyDual, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CostPerKey" : "FiveCosts"; });

TEST_P(GreedyDual, EvictsExactlyTheLowestPriority) {
    const bool cost_per_key = GetParam();
    PipelineConfig config = config_of({{kGd, 1}}, 64, 1, 5000);
    config.blocks[0].admission = Admission::always;
    ExactPipeline cache(config);
    LazyGreedyDual reference(cache, config);
    std::mt19937_64 random(3);
    const double costs[] = {0.5, 1.0, 3.0, 7.25, 20.0};
    for (int step = 0; step < 20000; ++step) {
        const std::uint64_t key = random() % 300;
        if (cache.contains(key)) {
            cache.get(key);
            reference.hit(key);
            continue;
        }
        const double cost = cost_per_key ? 1.0 + 0.37 * static_cast<double>(key) : costs[random() % 5];
        reference.count(key);
        std::vector<std::uint64_t> expected;
        if (reference.entries().size() == 64) {
            expected.push_back(reference.evict());
        }
        cache.put(key, cost, 1);
        reference.place(key, cost, 1);
        ASSERT_EQ(drain_evicted(cache), expected) << "step " << step;
    }
    EXPECT_GT(reference.settled(), 1000u);
}

// A sized greedy dual block against the reference greedy dual by the bytes,
// with priority admission: a newcomer that does not fit displaces the
// lowest priorities (the first settled, see LazyGreedyDual, the others as
// they stand) until it does, unless its priority is below theirs weighted
// by their sizes; then the victims leave, each settled in turn. A retention
// is the table's loss * frequency per unit of room (see
// LossByTheCostTrend), with a frequency of at least one more than the
// entry's hits since it was stored.
TEST(ExactPipeline, SizedGreedyDualDisplacesTheLowestPrioritiesByWorth) {
    constexpr std::uint64_t kCapacity = 64;
    const PipelineConfig config = config_of({{kGd, 1}}, kCapacity, 1, 5000);
    ExactPipeline cache(config, true);
    LazyGreedyDual reference(cache, config);
    std::mt19937_64 random(5);
    const double costs[] = {0.5, 1.0, 3.0, 7.25, 20.0};
    int refused = 0;
    int displacing = 0;
    for (int step = 0; step < 20000; ++step) {
        const std::uint64_t key = random() % 300;
        if (cache.contains(key)) {
            cache.get(key);
            reference.hit(key);
            continue;
        }
        const double cost = costs[random() % 5];
        const std::uint64_t size = random() % 4 != 0 ? 1 + random() % 4 : 16 + random() % 24;  // a few large
        reference.count(key);
        const std::uint64_t used = reference.used();
        std::vector<std::uint64_t> expected;  // the victims, in the order they leave
        bool admitted = true;
        if (used + size > kCapacity) {
            const auto order = reference.order();
            double displaced = 0.0;
            std::uint64_t made = 0;
            std::size_t victims = 0;
            while (made < used + size - kCapacity) {
                displaced += order[victims]->second.priority * static_cast<double>(order[victims]->second.size);
                made += order[victims++]->second.size;
            }
            admitted = !(reference.newcomer_priority(cost, size, key) * static_cast<double>(made) < displaced);
            while (admitted && reference.used() + size > kCapacity) {
                expected.push_back(reference.evict());
            }
            refused += admitted ? 0 : 1;
            displacing += expected.size() > 1 ? 1 : 0;
        }
        const bool kept = cache.put_new(key, cost, 1, {}, 0, size);
        ASSERT_EQ(kept, admitted) << "step " << step;
        ASSERT_EQ(drain_evicted(cache), expected) << "step " << step;
        if (admitted) {
            reference.place(key, cost, size);
        }
        ASSERT_EQ(cache.used(), reference.used()) << "step " << step;
    }
    EXPECT_GT(refused, 1000);  // both outcomes, several victims at once and settled ones are met often
    EXPECT_GT(displacing, 1000);
    EXPECT_GT(reference.settled(), 300u);
}

// A sized entry's frequency is at least its hits since it was stored, past
// the sketch's counters, which stop at 15 (16 with the doorkeeper): of two
// values requested 40 and 20 times, the second goes first, though its last
// request came later.
TEST(ExactPipeline, ASizedEntrysHitsCountPastTheSketchsCounters) {
    PipelineConfig config = config_of({{kGd, 1}}, 30, 1, 1 << 20);
    config.blocks[0].admission = Admission::always;
    ExactPipeline cache(config, true);
    cache.put_new(1, 1.0, 1, {}, 0, 10);
    cache.put_new(2, 1.0, 1, {}, 0, 10);
    for (int i = 0; i < 40; ++i) {
        cache.get(1);
    }
    for (int i = 0; i < 20; ++i) {
        cache.get(2);
    }
    ASSERT_EQ(cache.sketch().estimate(1), cache.sketch().estimate(2));
    cache.put_new(3, 1.0, 1, {}, 0, 15);  // 5 more than the room left: one victim
    EXPECT_EQ(drain_evicted(cache), std::vector<std::uint64_t>{2});
    EXPECT_TRUE(cache.contains(1));
}

// Four entries, each alone in its class, fill the block's queues exactly;
// a request doubles key 1's retention into a class of its own, so its queue
// changes class while the queues grow.
TEST(ExactPipeline, AnEntryAloneInItsClassTakesItsQueueToItsNewClass) {
    PipelineConfig config = config_of({{kGd, 1}}, 4, 1);
    config.blocks[0].admission = Admission::always;
    ExactPipeline cache(config);
    const double costs[] = {1.0, 3.0, 5.0, 7.0};
    for (std::uint64_t key = 1; key <= 4; ++key) {
        cache.put(key, costs[key - 1], 1);
    }
    cache.get(1);  // retention 2: still the lowest
    std::vector<std::uint64_t> evicted;
    for (std::uint64_t key = 10; key < 14; ++key) {
        cache.put(key, 100.0, 1);
        const std::vector<std::uint64_t> left = drain_evicted(cache);
        evicted.insert(evicted.end(), left.begin(), left.end());
    }
    EXPECT_EQ(evicted, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

// Sizes in a window (FIFO, 10 units) before a main block (ALRU, 30), the
// tail: a share too small for an entry passes it on, a window over its share
// hands its victims on, and the cache as a whole needs room only past its 40
// units, which the tail's victims make, then the window's. Any entry up to
// the capacity is stored; one larger is declined without an eviction.
TEST(ExactPipeline, SizedBlocksShareOneBoundOfTheirSizes) {
    ExactPipeline cache(config_of({{kFifo, 1}, {kAlru, 3}}, 40, 4), true);
    auto store = [&cache](std::uint64_t key, std::uint64_t size) {
        return cache.put_new(key, 1.0, 1, {}, 0, size);
    };
    EXPECT_TRUE(store(1, 4));
    EXPECT_TRUE(store(2, 4));
    EXPECT_TRUE(store(3, 15));  // past the window, into the main block
    EXPECT_EQ(cache.block_size(0), 8u);
    EXPECT_EQ(cache.block_size(1), 15u);
    EXPECT_FALSE(cache.full());
    EXPECT_TRUE(store(4, 9));  // the window lets 1 and 2 go to the main block
    EXPECT_EQ(cache.block_size(0), 9u);
    EXPECT_EQ(cache.block_size(1), 23u);
    EXPECT_TRUE(cache.full());  // 32 of 40: less than a quantum left
    EXPECT_TRUE(store(5, 10));  // 4 goes on, and the cache needs 2 more units: 3 leaves
    EXPECT_EQ(drain_evicted(cache), std::vector<std::uint64_t>{3});
    EXPECT_EQ(cache.block_size(0), 10u);
    EXPECT_EQ(cache.block_size(1), 17u);
    EXPECT_TRUE(store(6, 31));  // larger than either share: the main block's three go, then the window's
    EXPECT_EQ(drain_evicted(cache), (std::vector<std::uint64_t>{1, 2, 4, 5}));
    EXPECT_EQ(cache.block_size(1), 31u);
    EXPECT_FALSE(store(7, 41));  // larger than the whole capacity
    EXPECT_TRUE(drain_evicted(cache).empty());
    EXPECT_FALSE(cache.contains(7));
    EXPECT_TRUE(store(8, 0));  // takes no room
    EXPECT_TRUE(store(9, 9));  // 40 of 40: nothing leaves while the sizes fit
    EXPECT_TRUE(drain_evicted(cache).empty());
    EXPECT_EQ(cache.used(), 40u);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.remove(6));  // its room is usable at once, by an entry larger than the tail's share
    EXPECT_TRUE(store(10, 31));
    EXPECT_TRUE(drain_evicted(cache).empty());
    EXPECT_EQ(cache.used(), 40u);
}

// A quantum moves a sized giver's victims as far as the receiver's share has
// room for them; the tail may stay over its share, and a giver before it
// hands it what its share no longer holds. Nothing leaves: the sizes held
// together do not change.
TEST(ExactPipeline, ASizedQuantumMoveKeepsEveryEntry) {
    ExactPipeline cache(config_of({{kFifo, 2}, {kFifo, 2}}, 40, 4), true);  // quanta of 10 units
    cache.put_new(1, 1.0, 1, {}, 0, 2);
    cache.put_new(2, 1.0, 1, {}, 0, 18);
    cache.put_new(3, 1.0, 1, {}, 0, 19);  // 1 and 2 go on to the second block
    ASSERT_EQ(cache.block_size(0), 19u);
    ASSERT_EQ(cache.block_size(1), 20u);
    cache.move_quantum(1, 0);  // 1 comes to the first block; 2 would take it past its 30
    EXPECT_EQ(cache.block_size(0), 21u);
    EXPECT_EQ(cache.block_size(1), 18u);
    cache.move_quantum(1, 0);  // the first block is the tail now, and takes 2
    EXPECT_EQ(cache.block_size(0), 39u);
    EXPECT_EQ(cache.block_size(1), 0u);
    cache.move_quantum(0, 1);  // past its share of 30, the first block hands on 3, its first
    EXPECT_EQ(cache.block_size(0), 20u);
    EXPECT_EQ(cache.block_size(1), 19u);
    EXPECT_TRUE(drain_evicted(cache).empty());
    EXPECT_EQ(cache.size(), 3u);
}

// The room rule over random stores, removals and quantum moves, in shapes
// whose blocks admit every newcomer: an entry up to the capacity is always
// stored, a store evicts only when the sizes held and its own pass the
// capacity, and then no more than the last victim was needed for; a move
// evicts nothing; every block but the tail holds at most its share.
struct SizedShape {
    const char* name;
    std::vector<std::pair<BlockKind, std::uint64_t>> blocks;
};

class SizedRoom : public ::testing::TestWithParam<SizedShape> {};

TEST_P(SizedRoom, HoldsUpToTheCapacityAndEvictsOnlyForRoom) {
    constexpr std::uint64_t kCapacity = 100;
    PipelineConfig config = config_of({}, kCapacity, 4);
    for (const auto& [kind, quanta] : GetParam().blocks) {
        config.blocks.push_back({kind, quanta, 0, Admission::always});
    }
    ExactPipeline cache(config, true);
    std::map<std::uint64_t, std::uint64_t> held;  // key -> size
    std::mt19937_64 random(11);
    auto tail = [&cache] {
        std::uint64_t b = cache.quanta().size() - 1;
        while (b > 0 && cache.quanta()[b] == 0) {
            --b;
        }
        return b;
    };
    auto check_shares = [&](int step) {
        std::uint64_t used = 0;
        for (std::uint64_t b = 0; b < cache.quanta().size(); ++b) {
            used += cache.block_size(b);
            if (b != tail()) {
                ASSERT_LE(cache.block_size(b), cache.quanta()[b] * 25) << "block " << b << ", step " << step;
            }
        }
        ASSERT_EQ(used, cache.used());
        ASSERT_LE(used, kCapacity);
    };
    for (int step = 0; step < 20000; ++step) {
        const std::uint64_t key = random() % 60;
        const std::uint64_t choice = random() % 10;
        if (choice == 0) {
            const std::uint64_t from = random() % cache.quanta().size();
            const std::uint64_t to = random() % cache.quanta().size();
            if (from != to && cache.can_move_quantum(from, false) && cache.can_move_quantum(to, true)) {
                cache.move_quantum(from, to);
                ASSERT_TRUE(drain_evicted(cache).empty()) << "step " << step;
            }
        } else if (choice == 1 || held.count(key) != 0) {
            ASSERT_EQ(cache.remove(key), held.erase(key) == 1) << "step " << step;
        } else {
            const std::uint64_t size = random() % 4 == 0 ? random() % (kCapacity + 1) : random() % 12;
            std::uint64_t before = 0;
            for (const auto& [stored, stored_size] : held) {
                before += stored_size;
            }
            ASSERT_TRUE(cache.put_new(key, 1.0 + static_cast<double>(random() % 5), 1, {}, 0, size)) << "step " << step;
            held[key] = size;
            std::uint64_t freed = 0;
            std::uint64_t last = 0;
            for (const std::uint64_t victim : drain_evicted(cache)) {
                ASSERT_NE(victim, key) << "step " << step;
                last = held.at(victim);
                freed += last;
                held.erase(victim);
            }
            if (freed > 0 || cache.size() < held.size()) {
                ASSERT_GT(before + size, kCapacity) << "step " << step;
                ASSERT_GT(before + size + last - freed, kCapacity) << "step " << step;
            }
        }
        ASSERT_EQ(cache.size(), held.size()) << "step " << step;
        check_shares(step);
    }
}

INSTANTIATE_TEST_SUITE_P(ExactPipeline, SizedRoom,
                         ::testing::Values(SizedShape{"WindowAndMain", {{kGd, 1}, {kGd, 3}}},
                                           SizedShape{"RecencyFirst", {{kFifo, 1}, {kAlru, 3}}},
                                           SizedShape{"ThreeBlocks", {{kAlru, 1}, {kFifo, 2}, {kGd, 1}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExactPipeline, AQuantumMovesTheGiversNextVictimsToTheReceiver) {
    ExactPipeline cache(config_of({{kAlru, 2}, {kFifo, 2}}, 8, 4));  // quanta of 2 entries
    for (std::uint64_t key = 1; key <= 4; ++key) {
        cache.put(key, 1.0, 1);
    }
    cache.get(1);  // LRU order 2, 3, 4, 1
    ASSERT_TRUE(cache.can_move_quantum(0, false));
    // Block 0 shrinks from 4 places to 2 and hands over the front of its order, 2 and 3, keeping 4
    // and 1. Nothing is evicted, since the receiver has grown by the same two places.
    cache.move_quantum(0, 1);
    EXPECT_EQ(cache.quanta(), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_EQ(cache.block_size(0), 2u);
    EXPECT_EQ(cache.block_size(1), 2u);
    // The FIFO block took 2 then 3: its next victims, before 4 and 1.
    cache.move_quantum(1, 0);
    cache.move_quantum(1, 0);
    cache.move_quantum(1, 0);
    EXPECT_EQ(cache.quanta(), (std::vector<std::uint64_t>{4, 0}));
    EXPECT_FALSE(cache.can_move_quantum(1, false));
    EXPECT_THROW(cache.move_quantum(0, 2), std::out_of_range);
    // Keys 5 to 8 fill the eight places beside the four held, so 9 is the first to need a victim.
    // That 4 goes shows that 2 and 3 rank as newer once they are back.
    for (std::uint64_t key = 5; key <= 8; ++key) {
        cache.put(key, 1.0, 1);
    }
    cache.put(9, 1.0, 1);
    EXPECT_EQ(drain_evicted(cache), std::vector<std::uint64_t>{4});  // handed back last: 2, 3, then 4, 1
}

TEST(ExactPipeline, RemovingFreesRoomAndASlotThatIsReused) {
    ExactPipeline cache(config_of({{kGd, 1}, {kAlru, 1}}, 4, 2));
    for (std::uint64_t key = 1; key <= 4; ++key) {
        cache.put(key, static_cast<double>(key), 1);
    }
    // Taken while the cache is full. The equal figure further down shows that key 5 went into the
    // slot key 3 left rather than into new storage.
    const std::uint64_t bytes = cache.storage_bytes();
    EXPECT_TRUE(cache.remove(3));
    EXPECT_FALSE(cache.remove(3));
    cache.put(5, 1.0, 1);
    EXPECT_FALSE(cache.has_evicted());
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(cache.storage_bytes(), bytes);
    EXPECT_EQ(cache.find(5)->cost, 1.0);
    EXPECT_FALSE(cache.find(3).has_value());
}

// The owner's objects stay with their entry through the blocks and come
// back with it when it is evicted; a slot let go holds none, and the table
// hands over its slots without allocating.
TEST(ExactPipeline, TheObjectsFiledWithAnEntryLeaveWithIt) {
    ExactPipeline cache(config_of({{kFifo, 1}, {kLfu, 1}}, 2, 2));
    std::vector<_object*> made;
    for (int i = 0; i < 6; ++i) {
        made.push_back(reinterpret_cast<_object*>(std::uintptr_t{0x1000} * (i + 1)));
    }
    EXPECT_TRUE(cache.put_new(1, 5.0, 1, {made[0], made[1]}));
    EXPECT_TRUE(cache.put_new(2, 1.0, 1, {made[2], made[3]}));  // pushes 1 into the LFU block
    EXPECT_TRUE(cache.put_new(3, 1.0, 1, {made[4], made[5]}));  // pushes 2 out
    ASSERT_TRUE(cache.has_evicted());
    const ExactPipeline::Evicted evicted = cache.pop_evicted_with_objects();
    EXPECT_EQ(evicted.entry.key, 2u);
    EXPECT_EQ(evicted.objects.key, made[2]);
    EXPECT_EQ(evicted.objects.value, made[3]);
    const SlotTable& table = cache.table();
    EXPECT_EQ(table[table.find(1)].objects.value, made[1]);  // moved between blocks, still its own
    cache.put(1, 2.0, 1);  // an update keeps the objects
    EXPECT_EQ(table[table.find(1)].objects.key, made[0]);
    const std::uint32_t slot_of_three = table.find(3);
    EXPECT_TRUE(cache.remove(3));
    EXPECT_EQ(table[slot_of_three].objects.key, nullptr);
    const SlotTable::Slots slots = cache.table().take_slots();
    EXPECT_EQ(cache.table().size(), 0u);
    std::vector<_object*> held;
    for (const Slot& slot : slots) {
        if (slot.objects.key != nullptr) {
            held.push_back(slot.objects.key);
        }
    }
    EXPECT_EQ(held, std::vector<_object*>{made[0]});
}

// Slots double as they fill, but a table that knows its most slots takes
// them in one step once doubling would reach them, not twice as many.
TEST(SlotTable, GrowsToItsMostSlotsAndNoFurther) {
    SlotTable bounded;
    bounded.set_most_slots(5);
    SlotTable unbounded;
    for (std::uint64_t key = 1; key <= 5; ++key) {
        bounded.add(key, 1.0, 1);
        unbounded.add(key, 1.0, 1);
    }
    EXPECT_EQ(unbounded.bytes() - bounded.bytes(), 3 * sizeof(Slot));  // 8 slots against 5
}

TEST(ExactPipeline, MemoryGrowsWithTheEntriesNotTheCapacity) {
    const std::uint64_t huge = std::uint64_t{1} << 40;
    ExactPipeline cache(config_of({{kGd, 1}, {kGd, 63}}, huge, 64, 20 * huge));
    // At 2^40 entries, even one byte reserved ahead for each would be a tebibyte. The limits here
    // allow less than 4,096 bytes when empty and 150 per held entry.
    EXPECT_LT(cache.storage_bytes(), 4096u);
    for (std::uint64_t key = 0; key < 10000; ++key) {
        cache.put(key, 1.0, 1);
    }
    EXPECT_LT(cache.storage_bytes(), 10000u * 150);
    EXPECT_EQ(cache.size(), 10000u);
}

// The same requests give the same evictions, shapes and scores: time is the
// pipeline's own request count, and copies (the candidates) behave as the original.
TEST(ExactPipeline, RepeatsExactlyAndCopiesBehaveAsTheOriginal) {
    auto run = [](ExactPipeline& cache, std::uint64_t steps, std::uint64_t seed) {
        std::mt19937_64 random(seed);
        std::vector<std::uint64_t> evicted;
        for (std::uint64_t step = 0; step < steps; ++step) {
            const std::uint64_t key = random() % 2000;
            if (cache.contains(key)) {
                cache.get(key);
            } else {
                cache.put(key, 1.0 + static_cast<double>(key % 7), 1);
            }
            for (std::uint64_t gone : drain_evicted(cache)) {
                evicted.push_back(gone);
            }
        }
        return evicted;
    };
    PipelineConfig config = config_of({{kGd, 1}, {kGd, 15}}, 256, 16, 2000);
    config.blocks[0].admission = Admission::always;
    config.blocks[1].admission = Admission::frequency;
    config.sketch_doorkeeper = true;
    ExactPipeline first(config);
    ExactPipeline second(config);
    EXPECT_EQ(run(first, 20000, 1), run(second, 20000, 1));
    ExactPipeline copy(first);
    EXPECT_EQ(run(first, 20000, 2), run(copy, 20000, 2));
    EXPECT_EQ(first.score(), copy.score());
    std::vector<std::uint64_t> first_keys = first.keys();  // in each index's own order
    std::vector<std::uint64_t> copy_keys = copy.keys();
    std::sort(first_keys.begin(), first_keys.end());
    std::sort(copy_keys.begin(), copy_keys.end());
    EXPECT_EQ(first_keys, copy_keys);
    // A disabled pipeline gave its storage back: a copy of it, made or
    // assigned, is disabled too and takes nothing.
    ExactPipeline disabled(first);
    disabled.disable();
    ExactPipeline made(disabled);
    ExactPipeline assigned(config);
    assigned = disabled;
    for (ExactPipeline* copied : {&made, &assigned}) {
        EXPECT_FALSE(copied->enabled());
        EXPECT_TRUE(run(*copied, 100, 3).empty());
        EXPECT_EQ(copied->size(), 0u);
    }
}

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// A working set that slides on: an LRU keeps it, a frequency-ranked block
// keeps yesterday's keys. The engine's controller, given distant shapes,
// gives the LRU window everything within two decisions of seeing that; one
// step at a time it is still on its way.
std::vector<std::uint64_t> shape_after_sliding_keys(bool distant_shapes) {
    using namespace quorvane::testing;
    PipelineConfig config = config_of({{kAlru, 1}, {kLfu, 15}}, 256, 16, 100000);
    config.blocks[0].least_quanta = 1;
    // Filled in by position, so a field added or moved in ControllerConfig would shift these
    // values. The last one is the switch the two calls compare.
    const ControllerConfig controller{256, 2, 1, 256, 0, true, 1, 16, 0.005, true, distant_shapes};
    EngineController cache(config, config, controller);
    std::mt19937_64 random(5);
    for (std::uint64_t step = 0; step < 6 * 256; ++step) {
        // Requests fall in a range of 200 keys, fewer than the 256 entries held, that moves up by
        // one every two steps. Over the 6 * 256 = 1,536 steps it moves by 767, so early keys are
        // long out of use.
        const std::uint64_t key = step / 2 + random() % 200;
        if (cache.contains(key)) {
            cache.get(key);
        } else {
            cache.put(key, {1.0, 1});
            while (cache.pop_evicted()) {
            }
        }
    }
    return cache.main_cache().quanta();
}

TEST(EngineController, DistantShapesReachTheBestShapeAtOnce) {
    // All 16 quanta end in the window. Moving step by step, it has passed its starting quantum
    // after the same requests but has not reached 16.
    EXPECT_EQ(shape_after_sliding_keys(true), (std::vector<std::uint64_t>{16, 0}));
    const std::vector<std::uint64_t> stepwise = shape_after_sliding_keys(false);
    EXPECT_GT(stepwise[0], 1u);
    EXPECT_LT(stepwise[0], 16u);
}

// A window of one quantum before a greedy dual block of three.
EngineSettings window_before_greedy_dual() {
    EngineSettings settings;
    settings.blocks = {{BlockKind::alru, 1, Admission::priority, 1},
                       {BlockKind::cost_aware_gd, 3, Admission::frequency, 0}};
    return settings;
}

// A controller of 256 units weighing entries by their sizes, from settings
// that make a cache of that capacity.
EngineController sized_controller(const EngineSettings& settings) {
    const PipelineConfig main = settings.main_pipeline(256);
    return EngineController(main, settings.shadow_pipeline(main), settings.controller(256, true), true);
}

// One rule makes the main pipeline, its shadows and the controller from
// the engine's settings: the remainder of an uneven capacity stays with the
// largest block, and a shadow sees one key in sample_rate, so its quanta,
// its remainder and its aging window are that much smaller.
TEST(EngineSettings, MakeTheMainPipelineItsShadowsAndTheController) {
    EngineSettings settings = window_before_greedy_dual();
    settings.sample_rate = 4;
    settings.seed = (std::uint64_t{7} << 32) | 5;
    settings.decision_window_multiplier = 2;
    settings.aging_window_multiplier = 10;
    EXPECT_EQ(settings.validate(1000), "");
    const PipelineConfig main = settings.main_pipeline(1001);
    EXPECT_EQ(main.quantum_size, 250u);
    EXPECT_EQ(main.blocks[1].extra_capacity, 1u);
    EXPECT_EQ(main.blocks[1].admission, Admission::frequency);
    EXPECT_EQ(main.aging_window, 10010u);
    EXPECT_EQ(main.engine_seed, 5u);
    const PipelineConfig shadow = settings.shadow_pipeline(main);
    EXPECT_EQ(shadow.quantum_size, 62u);
    EXPECT_EQ(shadow.blocks[1].extra_capacity, 0u);
    EXPECT_EQ(shadow.aging_window, 2502u);
    const ControllerConfig controller = settings.controller(1001, false);
    EXPECT_EQ(controller.decision_window, 2002u);
    EXPECT_EQ(controller.sample_mask, 3u);
    EXPECT_EQ(controller.seed, settings.seed);
    EXPECT_TRUE(controller.distant_shapes);
    // No cache: a sample rate its quanta cannot hold, one block, a margin of 1.
    EXPECT_EQ(settings.validate(15), "these settings make no cache");  // 15 / 4 quanta < 4
    EngineSettings single = settings;
    single.blocks.pop_back();
    EXPECT_EQ(single.validate(1000), "these settings make no cache");
    EngineSettings certain = settings;
    certain.decision_margin = 1.0;
    EXPECT_EQ(certain.validate(1000), "these settings make no cache");
}

// With every key sampled, the shadow replays every request on a pipeline of
// the main one's shape: sized, it holds the same entries and sizes.
TEST(EngineController, ASizedControllerReplaysSizesOnItsShadow) {
    EngineSettings settings = window_before_greedy_dual();
    settings.sample_rate = 1;
    settings.aging_window_multiplier = 10;
    ASSERT_EQ(settings.validate(256), "");
    EngineController controller = sized_controller(settings);
    std::mt19937_64 random(9);
    for (int step = 0; step < 20000; ++step) {
        const std::uint64_t key = random() % 400;
        const std::uint32_t slot = controller.main_cache().table().find(key);
        if (slot != kNoSlot) {
            controller.get_at(key, slot);
        } else {
            controller.insert(key, {1.0 + static_cast<double>(key % 7), 1}, {}, 0, 1 + key % 8);
            drain_evicted(controller.main_cache());
        }
        ASSERT_EQ(controller.shadow().used(), controller.main_cache().used()) << "step " << step;
        ASSERT_EQ(controller.shadow().size(), controller.main_cache().size()) << "step " << step;
    }
    EXPECT_GT(controller.main_cache().used(), 256u - 64u);
    EXPECT_LE(controller.main_cache().used(), 256u);
}

// Shadows too large for a core's caches replay a sampled request in steps
// taken on all of them in turn; each still ends as a copy of it ends that
// replayed every sampled request by itself, one after another. A hit finds
// whether its key is sampled in its slot, whether the key came in by insert
// or by put.
TEST(EngineController, LargeShadowsReplayAsEachWouldAlone) {
    EngineSettings settings = window_before_greedy_dual();
    settings.sample_rate = 4;
    settings.decision_window_multiplier = 100;  // no decision: the candidates stay as they were made
    constexpr std::uint64_t kCapacity = 4 * 2 * SlotTable::kCachedSlots;  // shadows of twice a core's slots
    ASSERT_EQ(settings.validate(kCapacity), "");
    const PipelineConfig main = settings.main_pipeline(kCapacity);
    EngineController controller(main, settings.shadow_pipeline(main), settings.controller(kCapacity, false));
    std::vector<ExactPipeline> alone{controller.shadow()};
    alone.insert(alone.end(), controller.candidates().begin(), controller.candidates().end());
    std::mt19937_64 random(11);
    for (int step = 0; step < 300000; ++step) {
        const std::uint64_t key = random() % 2 == 0 ? random() % (kCapacity / 2) : random() % (4 * kCapacity);
        const double cost = 1.0 + static_cast<double>(key % 7);
        const std::uint32_t slot = controller.main_cache().table().find(key);
        if (slot != kNoSlot) {
            controller.get_at(key, slot);
        } else {
            if (step % 3 == 0) {
                controller.put(key, {cost, 1});
            } else {
                controller.insert(key, {cost, 1}, {});
            }
            drain_evicted(controller.main_cache());
        }
        if (controller.is_sampled(key)) {
            for (ExactPipeline& pipeline : alone) {
                pipeline.replay_at(pipeline.search_for_replay(key), key, cost, 1, 1);
            }
        }
    }
    ASSERT_TRUE(controller.shadow().table().outgrows_caches());
    std::vector<const ExactPipeline*> stepped{&controller.shadow()};
    for (const ExactPipeline& candidate : controller.candidates()) {
        stepped.push_back(&candidate);
    }
    ASSERT_EQ(stepped.size(), alone.size());
    for (std::size_t k = 0; k < alone.size(); ++k) {
        std::vector<std::uint64_t> stepped_keys = stepped[k]->keys();
        std::vector<std::uint64_t> alone_keys = alone[k].keys();
        std::sort(stepped_keys.begin(), stepped_keys.end());
        std::sort(alone_keys.begin(), alone_keys.end());
        EXPECT_EQ(stepped_keys, alone_keys) << "shadow " << k;
        EXPECT_EQ(stepped[k]->score(), alone[k].score()) << "shadow " << k;
    }
}

// A sized cache's decision window is its multiplier times the entries held,
// and a shadow holding fewer entries than quanta decides nothing: with
// entries of 40 units, the half-sized shadow holds 3 entries for 4 quanta.
TEST(EngineController, ASizedWindowCountsPerEntryHeldAndNeedsAnEntryPerQuantum) {
    for (const std::uint64_t size : {8u, 40u}) {
        EngineSettings settings = window_before_greedy_dual();
        settings.sample_rate = 2;
        settings.decision_window_multiplier = 2;
        ASSERT_EQ(settings.validate(256), "");
        EngineController controller = sized_controller(settings);
        int decisions = 0;
        for (std::uint64_t key = 0; key < 3000; ++key) {
            const std::uint64_t counted = controller.request_count();
            controller.insert(key % 500, {1.0, 1}, {}, 0, size);
            drain_evicted(controller.main_cache());
            if (controller.request_count() < counted) {
                ++decisions;
                ASSERT_EQ(counted + 1, 2 * controller.main_cache().size()) << "size " << size;
            }
        }
        EXPECT_EQ(controller.main_cache().size(), size == 8 ? 32u : 6u);
        if (size == 8) {
            EXPECT_GT(decisions, 40);
        } else {
            EXPECT_LT(controller.shadow().size(), 4u);
            EXPECT_EQ(decisions, 0);
        }
    }
}

// A decision, apart from applying it: on a fresh two-block controller with
// distant shapes, candidates 0 and 1 are the one-step moves and 2 and 3 the
// blocks' extremes; the margin is 0.5 %.
TEST(EngineController, DecidesOnScoresAlone) {
    using namespace quorvane::testing;
    using Decision = EngineController::Decision;
    using Kind = Decision::Kind;
    PipelineConfig config = config_of({{kAlru, 8}, {kLfu, 8}}, 256, 16, 100000);
    const ControllerConfig controller{256, 2, 1, 256, 0, true, 2, 16, 0.005, true, true};
    const EngineController cache(config, config, controller);
    ASSERT_EQ(cache.candidates().size(), 4u);
    const double none = std::numeric_limits<double>::max();  // a baseline that has seen no request
    struct Case {
        double current;
        std::vector<double> scores;
        Decision decision;
    };
    const Case cases[] = {
        {1.0, {1.0, 1.0, 1.0, 1.0}, {}},                                  // nothing beats the baseline
        {1.0, {0.996, 1.0, 1.0, 1.0}, {}},                                // better, but within the margin
        {1.0, {0.99, 0.98, 1.0, 1.0}, {Kind::move, 1, 2}},                // the best step, quanta_per_move at first
        {1.0, {0.994, 1.0, 0.5, 1.0}, {Kind::await_confirmation, 2, 0}},  // a distant shape on a thin sample waits
        {1.0, {0.994, 1.0, 0.992, 1.0}, {Kind::move, 0, 2}},              // a distant shape must save two margins
        {none, {none, 3.0, none, none}, {Kind::move, 1, 2}},              // any score beats no score
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cache.decide(c.current, c.scores), c.decision) << c.current << " " << c.scores[0];
    }
}

}  // namespace
}  // namespace quorvane
