#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "sampled/quorvane.hpp"

namespace quorvane {
namespace {

using nlohmann::json;

constexpr double kNoScore = std::numeric_limits<double>::max();

TEST(GenerateMoves, EveryOrderedPairFromTheOuterLoop) {
    EXPECT_EQ(generate_moves(2), (std::vector<QuantumMove>{{0, 1}, {1, 0}}));
    EXPECT_EQ(generate_moves(3), (std::vector<QuantumMove>{{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}}));
    const auto four = generate_moves(4);
    ASSERT_EQ(four.size(), 12u);
    EXPECT_EQ(four[3], (QuantumMove{1, 0}));
    EXPECT_EQ(four[11], (QuantumMove{3, 2}));
}

TEST(ChooseCandidate, StrictlyBetterLowestScoreFirstOfEquals) {
    struct Case {
        double current;
        std::vector<double> scores;
        std::optional<std::uint64_t> chosen;
    };
    const Case cases[] = {
        {5.0, {6.0, 4.0, 3.0, 3.0}, 2},          // ties go to the lowest index
        {3.0, {6.0, 3.0, 4.0}, std::nullopt},    // equal to the current score: no move
        {5.0, {kNoScore, kNoScore}, std::nullopt},  // no candidate had a request, or all disabled
        {kNoScore, {kNoScore, 7.0}, 1},          // a real score beats a cache without requests
        {kNoScore, {}, std::nullopt},
        {0.0, {-1.0, 0.0}, 0},                   // negative costs are still costs
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_candidate(c.current, c.scores), c.chosen) << c.current;
    }
}

class ControllerFile : public ::testing::Test {
protected:
    ~ControllerFile() override { std::filesystem::remove(path_); }

    // A cache of `capacity` entries in 16 quanta with the given block
    // types and quanta.
    const std::string& write(const std::vector<std::pair<const char*, int>>& blocks, std::uint64_t capacity = 64,
                             std::uint64_t sample_rate = 1, std::uint64_t decision_multiplier = 1,
                             std::uint64_t seed = 7, const json& cache_options = json::object()) {
        json document = {
            {"cache",
             {{"capacity", capacity}, {"num_of_quanta", 16}, {"num_of_blocks", blocks.size()},
              {"sample_rate", sample_rate}, {"seed", seed}, {"decision_window_multiplier", decision_multiplier},
              {"aging_window_multiplier", 4}, {"sample_size", 8}}},
            {"count_min_sketch", {{"error", 0.01}, {"probability", 0.99}}},
            {"blocks", json::array()}};
        document["cache"].update(cache_options);
        for (const auto& [type, quanta] : blocks) {
            document["blocks"].push_back({{"type", type}, {"initial_quanta", quanta}});
        }
        std::ofstream(path_) << document.dump();
        return path_;
    }

    const std::string path_ =
        (std::filesystem::temp_directory_path() /
         ("quorvane_controller_" + std::to_string(::getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json"))
            .string();
};

TEST_F(ControllerFile, CandidatesOfImpossibleMovesAreDisabled) {
    const Quorvane cache(write({{"fifo", 0}, {"alru", 16}, {"cost_aware_lfu", 0}}));
    std::vector<bool> enabled;
    for (const PipelineCacheProxy& candidate : cache.candidates()) {
        enabled.push_back(candidate.enabled());
    }
    // (0,1) (0,2) give from an empty block, (2,x) too; (x,1) would overfill block 1.
    EXPECT_EQ(enabled, (std::vector<bool>{false, false, true, true, false, false}));
    EXPECT_EQ(cache.candidates()[2].pipeline().describe(), "FIFO: 1, ALRU: 15, CostAwareLFU: 0\n");
    EXPECT_EQ(cache.candidates()[3].pipeline().describe(), "FIFO: 0, ALRU: 15, CostAwareLFU: 1\n");
    EXPECT_EQ(cache.candidates()[0].score(), kNoScore);
}

TEST_F(ControllerFile, ShadowIsScaledDownBySampleRate) {
    const Quorvane cache(write({{"fifo", 8}, {"alru", 8}}, 1024, 16, 2));
    EXPECT_EQ(cache.main_cache().quantum_size(), 64u);
    EXPECT_EQ(cache.shadow().pipeline().quantum_size(), 4u);
    EXPECT_EQ(cache.decision_window(), 2048u);
    EXPECT_EQ(cache.moves().size(), 2u);
}

TEST_F(ControllerFile, SampledRequestsReachTheShadowAndEveryEnabledCandidate) {
    Quorvane cache(write({{"fifo", 8}, {"alru", 8}}, 64, 1, 100));
    cache.put(5, {2.0, 3});
    EXPECT_TRUE(cache.shadow().contains(5));
    for (const PipelineCacheProxy& candidate : cache.candidates()) {
        EXPECT_TRUE(candidate.contains(5));
        EXPECT_EQ(candidate.score(), 6.0);
    }
    EXPECT_EQ(cache.get(5), Value(2.0, 3));
    EXPECT_EQ(cache.candidates()[0].score(), 3.0);
}

TEST_F(ControllerFile, SamplingFollowsTheKeyHashAndTheSeed) {
    const Quorvane first(write({{"fifo", 8}, {"alru", 8}}, 256, 16, 1, 7));
    const Quorvane again(write({{"fifo", 8}, {"alru", 8}}, 256, 16, 1, 7));
    const Quorvane reseeded(write({{"fifo", 8}, {"alru", 8}}, 256, 16, 1, (1ull << 40) + 7));
    int sampled = 0;
    int differing = 0;
    for (std::uint64_t key = 0; key < 16000; ++key) {
        sampled += first.is_sampled(key);
        EXPECT_EQ(first.is_sampled(key), again.is_sampled(key));
        differing += first.is_sampled(key) != reseeded.is_sampled(key);
    }
    EXPECT_GT(sampled, 800);   // about one key in 16
    EXPECT_LT(sampled, 1200);
    EXPECT_GT(differing, 500);  // the high seed bits choose other keys
}

TEST_F(ControllerFile, RequestCountingAndWhenWindowsEnd) {
    // Window of 64 requests on a 64-entry cache.
    Quorvane cache(write({{"fifo", 8}, {"alru", 8}}, 64, 1, 1));
    for (std::uint64_t key = 0; key < 10; ++key) {
        cache.put(key, {1.0, 1});
    }
    for (int i = 0; i < 100; ++i) {
        cache.get(3);
    }
    EXPECT_FALSE(cache.get(1000).has_value());  // not stored: no request
    cache.contains(3);
    cache.keys();
    EXPECT_EQ(cache.request_count(), 110u);  // gets never decide; a cache not full never decides
    for (std::uint64_t key = 10; key < 63; ++key) {
        cache.put(key, {1.0, 1});
    }
    EXPECT_EQ(cache.request_count(), 163u);
    cache.put(63, {1.0, 1});  // the cache is full now: the window ends
    EXPECT_EQ(cache.request_count(), 0u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.describe(), cache.main_cache().describe());
}

TEST_F(ControllerFile, PopitemHandsOutTheNewestEvictedEntryThenTheSentinel) {
    Quorvane cache(write({{"fifo", 8}, {"fifo", 8}}, 16, 1, 1000));
    EXPECT_EQ(cache.popitem(), (std::pair<std::uint64_t, Value>{0, {0.0, std::numeric_limits<std::uint64_t>::max()}}));
    for (std::uint64_t key = 1; key <= 17; ++key) {
        cache.put(key, {0.5, key});
    }
    EXPECT_EQ(cache.popitem(), (std::pair<std::uint64_t, Value>{1, {0.5, 1}}));
    EXPECT_EQ(cache.popitem().second.second, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ControllerFile, HowDecisionsMoveQuanta) {
    // Hot keys among a stream of new ones, each hot key back after more
    // requests than the FIFO block keeps an entry: every window, quanta
    // moving from the FIFO block to the LFU block keep more of the hot keys.
    // The shadow is the baseline, so the comparison is over the same requests.
    struct Case {
        json options;
        std::uint64_t first_step;    // 0: nothing moves
        std::uint64_t largest_step;
    };
    const Case cases[] = {
        {{{"largest_move", 1}}, 1, 1},
        {{{"largest_move", 4}}, 1, 4},  // repeated moves double
        {{{"quanta_per_move", 2}, {"largest_move", 4}}, 2, 4},
        {{{"decision_margin", 0.9}}, 0, 0},  // no window's advantage is that large
    };
    for (const Case& c : cases) {
        json options = c.options;
        options["decision_baseline"] = "shadow";
        options["aging_window_multiplier"] = 1000;
        Quorvane cache(write({{"fifo", 15}, {"cost_aware_lfu", 1}}, 256, 1, 1, 7, options));
        std::vector<std::uint64_t> steps;
        std::uint64_t lfu_quanta = 1;
        std::uint64_t fresh = 1000;
        for (int round = 0; round < 40000; ++round) {
            const std::uint64_t key = round % 4 == 0 ? round / 4 % 160 : fresh++;
            if (!cache.get(key)) {
                cache.put(key, {1.0, 1});
            }
            const std::uint64_t now = cache.main_cache().quanta()[1];
            if (now != lfu_quanta) {
                steps.push_back(now > lfu_quanta ? now - lfu_quanta : lfu_quanta - now);
                lfu_quanta = now;
            }
        }
        EXPECT_EQ(cache.shadow().pipeline().quanta(), cache.main_cache().quanta());
        if (c.first_step == 0) {
            EXPECT_TRUE(steps.empty()) << options;
            continue;
        }
        ASSERT_FALSE(steps.empty()) << options;
        EXPECT_EQ(steps.front(), c.first_step) << options;
        EXPECT_EQ(*std::max_element(steps.begin(), steps.end()), c.largest_step) << options;
        EXPECT_GE(lfu_quanta, 8u) << options;
    }
}

TEST_F(ControllerFile, CumulativeScoresCountUntilAMove) {
    for (const bool cumulative : {false, true}) {
        // A margin no window can beat: nothing moves.
        Quorvane cache(write({{"fifo", 8}, {"fifo", 8}}, 64, 1, 1, 7,
                             {{"decision_margin", 0.9}, {"cumulative_scores", cumulative}}));
        for (std::uint64_t key = 0; key < 64; ++key) {
            cache.put(key, {1.0, 1});  // the cache fills: a window ends
        }
        for (std::uint64_t key = 0; key < 64; ++key) {
            cache.get(key);
        }
        cache.put(0, {1.0, 1});  // a hit in the shadows; the second window ends
        const double expected = cumulative ? 64.0 / 129.0 : kNoScore;
        for (const PipelineCacheProxy& candidate : cache.candidates()) {
            EXPECT_EQ(candidate.score(), expected) << cumulative;
        }
        EXPECT_EQ(cache.describe(), "FIFO: 8, FIFO: 8\n");
    }
}

}  // namespace
}  // namespace quorvane
