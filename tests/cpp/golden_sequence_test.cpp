// Behaviour guard for the performance work: a seeded workload over every
// block kind, 2 to 4 blocks, several sample rates and frequent quantum moves
// must hand out exactly the same evicted entries, in the same order, and
// reach exactly the same shapes at the same requests as when the golden file
// was recorded. The file keeps a digest of every 2,500 requests of each run,
// so a difference is located to its stretch.
//
// To record the file anew (only for a deliberate change of behaviour, in a
// commit of its own that says why): QUORVANE_RECORD_GOLDEN=1 quorvane_tests
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sampled/cache/clock.hpp"
#include "sampled/quorvane.hpp"

namespace quorvane {
namespace {

using nlohmann::json;

constexpr int kRequests = 20'000;
constexpr int kChunk = 2'500;

struct Workload {
    const char* name;
    std::vector<std::pair<const char*, int>> blocks;
    std::uint64_t capacity;
    std::uint64_t sample_rate;
    std::uint64_t decision_window_multiplier;
};

const Workload kRuns[] = {
    {"fifo_alru_every_put_decides", {{"fifo", 8}, {"alru", 8}}, 64, 1, 0},
    {"all_kinds_sample_4", {{"fifo", 4}, {"alru", 8}, {"cost_aware_lfu", 4}}, 256, 4, 1},
    {"four_blocks_sample_8", {{"alru", 4}, {"cost_aware_lfu", 4}, {"fifo", 4}, {"alru", 4}}, 512, 8, 1},
    {"lfu_first_sample_2", {{"cost_aware_lfu", 12}, {"fifo", 4}}, 128, 2, 0},
    {"all_kinds_sample_16", {{"fifo", 4}, {"alru", 8}, {"cost_aware_lfu", 4}}, 1024, 16, 1},
};

// The clock the test moves by hand: stamps repeat exactly, whatever the
// number of times a request reads the clock.
std::int64_t fake_now = 0;
std::int64_t fake_clock() { return fake_now; }

std::uint64_t fnv1a(const std::string& text, std::uint64_t hash = 0xcbf29ce484222325ull) {
    for (const unsigned char c : text) {
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    return hash;
}

std::string write_config(const Workload& run) {
    json document = {
        {"cache",
         {{"capacity", run.capacity}, {"num_of_quanta", 16}, {"num_of_blocks", run.blocks.size()},
          {"sample_rate", run.sample_rate}, {"seed", 11}, {"decision_window_multiplier", run.decision_window_multiplier},
          {"aging_window_multiplier", 2}, {"sample_size", 8}}},
        {"count_min_sketch", {{"error", 0.01}, {"probability", 0.99}}},
        {"blocks", json::array()}};
    for (const auto& [type, quanta] : run.blocks) {
        document["blocks"].push_back({{"type", type}, {"initial_quanta", quanta}});
    }
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("quorvane_golden_" + std::to_string(::getpid()) + "_" + run.name + ".json"))
                                 .string();
    std::ofstream(path) << document.dump();
    return path;
}

// One line per 2,500 requests: "<run> <requests> <digest of what happened>".
std::vector<std::string> play(const Workload& run) {
    const std::string path = write_config(run);
    Quorvane cache(path);
    std::filesystem::remove(path);
    std::mt19937_64 random(2024);
    const double costs[] = {0.5, 1.0, 10.0, 100.0};
    const std::uint64_t universe = run.capacity * 4;
    std::string shape = cache.describe();
    std::ostringstream events;
    std::vector<std::string> lines;
    std::uint64_t digest = fnv1a("");
    for (int request = 1; request <= kRequests; ++request) {
        fake_now += static_cast<std::int64_t>(random() % 3);  // ties now and then
        // Two draws in one expression would be made in an unspecified order.
        const std::uint64_t span = 1 + random() % universe;
        const std::uint64_t key = random() % span;
        if (cache.contains(key) && random() % 8 != 0) {
            cache.get(key);
        } else {
            cache.put(key, {costs[random() % 4], 1 + random() % 3});
            for (auto item = cache.popitem(); item.second.second != ~0ull; item = cache.popitem()) {
                events << "p " << item.first << ' ' << item.second.first << ' ' << item.second.second << '\n';
            }
        }
        if (cache.describe() != shape) {
            shape = cache.describe();
            events << "s " << request << ' ' << shape;
        }
        if (request % kChunk == 0) {
            digest = fnv1a(events.str(), digest);
            events.str("");
            std::ostringstream line;
            line << run.name << ' ' << request << ' ' << std::hex << digest;
            lines.push_back(line.str());
        }
    }
    return lines;
}

TEST(GoldenSequence, EvictionsAndShapesStayExactlyAsRecorded) {
    const ClockSource previous = set_clock_source(fake_clock);
    std::vector<std::string> lines;
    for (const Workload& run : kRuns) {
        for (std::string& line : play(run)) {
            lines.push_back(std::move(line));
        }
    }
    set_clock_source(previous);

    if (std::getenv("QUORVANE_RECORD_GOLDEN") != nullptr) {
        std::ofstream out(QUORVANE_GOLDEN_FILE);
        for (const std::string& line : lines) {
            out << line << '\n';
        }
        GTEST_SKIP() << "recorded " << QUORVANE_GOLDEN_FILE;
    }
    std::ifstream in(QUORVANE_GOLDEN_FILE);
    ASSERT_TRUE(in) << "no golden file at " << QUORVANE_GOLDEN_FILE;
    std::vector<std::string> recorded;
    for (std::string line; std::getline(in, line);) {
        recorded.push_back(line);
    }
    ASSERT_EQ(recorded.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i], recorded[i]) << "the first stretch that differs";
    }
}

}  // namespace
}  // namespace quorvane
