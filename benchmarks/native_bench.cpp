// The C++ core without Python: requests per second of the controller on a
// Zipf stream (get-or-insert, evicted entries collected) at one capacity for
// several sample rates, and the time of a candidate rebuild (normalize the
// shadow, then copy it into every candidate and apply its move): the first,
// into empty candidates, and the median of the five after it, into
// candidates that already hold a rebuild's entries, as the controller's do.
//   quorvane_native_bench [capacity exponent, default 20] [requests, default 4000000]
//                         [type of the last block, default cost_aware_lfu; or package-default]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/candidates.hpp"
#include "sampled/quorvane.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint64_t> zipf_stream(std::uint64_t count, std::uint64_t universe, double exponent,
                                       std::uint64_t seed) {
    std::vector<double> cumulative(universe);
    double total = 0.0;
    for (std::uint64_t rank = 0; rank < universe; ++rank) {
        total += 1.0 / std::pow(static_cast<double>(rank + 1), exponent);
        cumulative[rank] = total;
    }
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, total);
    std::vector<std::uint64_t> keys(count);
    for (std::uint64_t& key : keys) {
        key = std::lower_bound(cumulative.begin(), cumulative.end(), uniform(random)) - cumulative.begin();
    }
    return keys;
}

// "package-default" stands for the `quorvane` package's default settings
// instead of the replay tool's three blocks.
constexpr const char* kPackageDefault = "package-default";

std::uint64_t block_count(const std::string& last_block) { return last_block == kPackageDefault ? 2 : 3; }

std::string write_config(std::uint64_t capacity, std::uint64_t sample_rate, const std::string& last_block) {
    const std::string path = "/tmp/quorvane_bench_" + std::to_string(::getpid()) + ".json";
    std::ofstream file(path);
    const bool package_default = last_block == kPackageDefault;
    file << R"({"cache": {"capacity": )" << capacity << R"(, "num_of_quanta": )" << (package_default ? 64 : 16)
         << R"(, "num_of_blocks": )" << block_count(last_block) << R"(, "sample_rate": )" << sample_rate
         << R"(, "seed": 42, "decision_window_multiplier": 1, "sample_size": 16, )";
    if (package_default) {
        file << R"("aging_window_multiplier": 20, "decision_baseline": "shadow", "quanta_per_move": 4,
                   "largest_move": 16, "decision_margin": 0.005, "cumulative_scores": true},
      "blocks": [{"type": "cost_aware_gd", "initial_quanta": 1, "admission": "always", "least_quanta": 1},
                 {"type": "cost_aware_gd", "initial_quanta": 63, "admission": "frequency"}],
      "count_min_sketch": {"error": )" << 0.5 / static_cast<double>(capacity)
             << R"(, "probability": 0.9, "counter_limit": 15, "doorkeeper": true}})";
    } else {
        file << R"("aging_window_multiplier": 8},
      "blocks": [{"type": "fifo", "initial_quanta": 4}, {"type": "alru", "initial_quanta": 8},
                 {"type": ")" << last_block << R"(", "initial_quanta": 4}],
      "count_min_sketch": {"error": 0.001, "probability": 0.99}})";
    }
    return path;
}

double serve(quorvane::Quorvane& cache, const std::vector<std::uint64_t>& keys, std::uint64_t& hits) {
    const auto start = Clock::now();
    for (const std::uint64_t key : keys) {
        if (cache.get(key)) {
            ++hits;
        } else {
            cache.put(key, {static_cast<double>(1 + key % 100), 1});
            cache.popitem();
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct RebuildTimes {
    double first = 0.0;   // into candidates that hold nothing yet
    double median = 0.0;  // of the next rebuilds, as the controller makes them
};

RebuildTimes rebuild_milliseconds(const std::string& path, std::uint64_t capacity, std::uint64_t blocks) {
    quorvane::PipelineCacheProxy shadow(path);
    for (std::uint64_t key = 0; key < capacity; ++key) {
        shadow.put(key, 1.0, 1);
        if (shadow.has_evicted()) {
            shadow.pop_evicted();
        }
    }
    const std::vector<quorvane::QuantumMove> moves = quorvane::generate_moves(blocks);
    std::vector<quorvane::PipelineCacheProxy> candidates(moves.size());
    std::vector<double> times;
    for (int round = 0; round < 6; ++round) {
        const auto start = Clock::now();
        quorvane::build_candidates(shadow, moves, candidates);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    RebuildTimes result;
    result.first = times.front();
    std::nth_element(times.begin() + 1, times.begin() + 3, times.end());
    result.median = times[3];
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t capacity = std::uint64_t{1} << (argc > 1 ? std::atoi(argv[1]) : 20);
    const std::uint64_t requests = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4'000'000;
    const std::string last_block = argc > 3 ? argv[3] : "cost_aware_lfu";
    // Streams of their own: a timed stream that replays the warm-up's
    // requests in the same order measures a stream of hits.
    const std::vector<std::uint64_t> warm_up = zipf_stream(2 * capacity, 2 * capacity, 1.0, 3);
    const std::vector<std::uint64_t> keys = zipf_stream(requests, 2 * capacity, 1.0, 4);
    const std::string cache = last_block == kPackageDefault ? "the package's default settings"
                                                            : "3 blocks, the last " + last_block;
    std::printf("capacity %llu, Zipf stream of %llu requests over %llu keys (exponent 1.0), %s\n",
                static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(requests),
                static_cast<unsigned long long>(2 * capacity), cache.c_str());
    std::printf("| sample rate | requests/s | ns/request | hit ratio | shape after | first rebuild (ms) | rebuild (ms) |\n");
    std::printf("|---:|---:|---:|---:|---|---:|---:|\n");
    for (const std::uint64_t sample_rate : {1, 16, 64}) {
        const std::string path = write_config(capacity, sample_rate, last_block);
        quorvane::Quorvane cache(path);
        std::uint64_t hits = 0;
        serve(cache, warm_up, hits);
        hits = 0;
        const double seconds = serve(cache, keys, hits);
        std::string shape = cache.describe();
        shape.pop_back();
        const RebuildTimes rebuild = rebuild_milliseconds(path, capacity, block_count(last_block));
        std::remove(path.c_str());
        std::printf("| %llu | %.0f | %.0f | %.3f | %s | %.1f | %.1f |\n", static_cast<unsigned long long>(sample_rate),
                    static_cast<double>(requests) / seconds, seconds * 1e9 / static_cast<double>(requests),
                    static_cast<double>(hits) / static_cast<double>(requests), shape.c_str(), rebuild.first,
                    rebuild.median);
    }
    return 0;
}
