// A long run of the controller on a Zipf stream with frequent quantum moves,
// meant for the sanitizer build: reports operations, moves and peak memory.
//   quorvane_soak [operations] [capacity]
#include <sys/resource.h>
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

#include "sampled/quorvane.hpp"

namespace {

// Keys 0 ... n - 1 drawn with probability proportional to 1 / (rank + 1)^s.
class ZipfKeys {
public:
    // Builds running sums of the weights and divides them by the total, so the last one is exactly
    // 1. For n = 2 and s = 1 the sums 1 and 1.5 become 0.667 and 1.
    ZipfKeys(std::uint64_t n, double s) : cumulative_(n) {
        double total = 0.0;
        for (std::uint64_t rank = 0; rank < n; ++rank) {
            total += 1.0 / std::pow(static_cast<double>(rank + 1), s);
            cumulative_[rank] = total;
        }
        for (double& c : cumulative_) {
            c /= total;
        }
    }
    // Inverts the distribution by binary search: the first sum not below u gives the key. With
    // sums 0.667 and 1, u = 0.5 gives key 0 and u = 0.8 gives key 1.
    std::uint64_t operator()(std::mt19937_64& random) {
        const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
        return std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin();
    }

private:
    // Ascending, as the binary search requires; the index is the key.
    std::vector<double> cumulative_;
};

// The initial quanta must add up to num_of_quanta, here 6 + 5 + 5 = 16. The capacity must be a
// power of two and at least 16 * 4 = 64, num_of_quanta times sample_rate. The process id in the
// name keeps parallel runs apart.
std::string write_config(std::uint64_t capacity) {
    const std::string path = "/tmp/quorvane_soak_" + std::to_string(::getpid()) + ".json";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path) << R"({"cache": {"capacity": )" << capacity
                        << R"(, "num_of_quanta": 16, "num_of_blocks": 3, "sample_rate": 4, "seed": 11,
        "decision_window_multiplier": 1, "aging_window_multiplier": 2, "sample_size": 8},
      "blocks": [{"type": "fifo", "initial_quanta": 6}, {"type": "alru", "initial_quanta": 5},
                 {"type": "cost_aware_lfu", "initial_quanta": 5}],
      "count_min_sketch": {"error": 0.001, "probability": 0.99}})";
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t operations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000'000;
    const std::uint64_t capacity = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1 << 14;
    const std::string path = write_config(capacity);
    quorvane::Quorvane cache(path);
    std::remove(path.c_str());

    // Sixteen times as many keys as the capacity keep misses coming; the fixed seed repeats the
    // same stream on each run.
    ZipfKeys keys(capacity * 16, 0.9);
    std::mt19937_64 random(5);
    std::vector<std::uint64_t> shape = cache.main_cache().quanta();
    std::uint64_t moves = 0;
    std::uint64_t hits = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t done = 1; done <= operations; ++done) {
        const std::uint64_t key = keys(random);
        // Only a miss stores the key, at a cost that depends on the key alone: 1 for key 0, 762
        // for key 1.
        if (cache.get(key)) {
            ++hits;
        } else {
            // Miss costs from 1 to 1000 by key, so that the cost-aware block matters.
            cache.put(key, {static_cast<double>(1 + (key * 2654435761u) % 1000), 1});
            cache.popitem();
            // Moves are counted by comparing the quanta before and after, so several changes
            // within one step count as one.
            if (cache.main_cache().quanta() != shape) {
                shape = cache.main_cache().quanta();
                ++moves;
            }
        }
        // The hit ratio covers the whole run so far, not just the last million operations.
        if (done % 1'000'000 == 0) {
            std::printf("%llu operations, %llu moves, hit ratio %.3f, shape %s", static_cast<unsigned long long>(done),
                        static_cast<unsigned long long>(moves), static_cast<double>(hits) / static_cast<double>(done),
                        cache.describe().c_str());
            // Without the flush, buffered progress would be lost if a sanitizer aborted the run.
            std::fflush(stdout);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    // Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB.
    getrusage(RUSAGE_SELF, &usage);
    std::printf("soak: %llu operations, %llu moves, %.1f s, peak resident memory %.1f MiB\n",
                static_cast<unsigned long long>(operations), static_cast<unsigned long long>(moves), seconds,
                static_cast<double>(usage.ru_maxrss) / 1024.0);
    return 0;
}
