/*
 * Checks that an enabled proxy passes calls to the pipeline it wraps, and that a disabled one
 * gives fixed answers and leaves that pipeline as it was. The tests compare the wrapped pipeline's
 * shape, keys and score before disable() and after enable(), since a disabled proxy's own answers
 * say nothing about what it wraps. Copies and assignments must come out enabled even when their
 * source is disabled.
 */
#include <gtest/gtest.h>

#include <limits>

#include "pipeline_fixtures.hpp"
#include "sampled/cache/pipeline_cache_proxy.hpp"

namespace quorvane {
namespace {

using namespace quorvane::testing;

// The largest double. A lower score wins, so a pipeline with this score can never beat another.
constexpr double kNoScore = std::numeric_limits<double>::max();

PipelineCacheProxy filled_proxy() {
    // Four entries in four quanta make a quantum of one entry, so each block holds two. Six puts
    // fill both blocks and push two entries out.
    PipelineCacheProxy proxy(config_of({{kFifo, 2}, {kAlru, 2}}, 4, 4));
    for (std::uint64_t key = 1; key <= 6; ++key) {
        proxy.put(key, 2.0, key);
    }
    return proxy;
}

TEST(PipelineCacheProxy, EnabledProxyForwardsEverything) {
    PipelineCacheProxy proxy = filled_proxy();
    EXPECT_EQ(proxy.size(), 4u);
    EXPECT_EQ(proxy.capacity(), 4u);
    EXPECT_TRUE(proxy.contains(6));
    EXPECT_EQ(proxy.get(6).weight, 6u);
    EXPECT_TRUE(proxy.has_evicted());
    EXPECT_TRUE(proxy.can_move_quantum(0, false));
}

TEST(PipelineCacheProxy, DisabledProxyAnswersNoAndIgnoresCommands) {
    PipelineCacheProxy proxy = filled_proxy();
    const std::string shape = proxy.pipeline().describe();
    const auto keys = proxy.pipeline().keys();
    proxy.disable();

    EXPECT_EQ(&proxy.get(6), &zero_entry());
    EXPECT_FALSE(proxy.contains(6));
    const Entry popped = proxy.pop_evicted();
    EXPECT_EQ(popped.key, 0u);
    EXPECT_EQ(popped.weight, 0u);
    EXPECT_FALSE(proxy.has_evicted());
    EXPECT_TRUE(proxy.keys().empty());
    EXPECT_TRUE(proxy.values().empty());
    EXPECT_EQ(proxy.capacity(), 0u);
    EXPECT_EQ(proxy.size(), 0u);
    EXPECT_FALSE(proxy.empty());  // every question answers no
    EXPECT_FALSE(proxy.can_move_quantum(0, false));
    EXPECT_FALSE(proxy.can_move_quantum(1, true));
    EXPECT_EQ(proxy.score(), kNoScore);

    // A put, clear, quantum move or score reset that got through would show after enable() in the
    // keys, the shape or the score.
    proxy.put(50, 1.0, 1);
    proxy.clear();
    proxy.move_quantum(0, 1);
    proxy.move_quantum(0, 9);  // ignored, not even range-checked
    proxy.reset_score();
    proxy.normalize();

    proxy.enable();
    EXPECT_EQ(proxy.pipeline().describe(), shape);
    EXPECT_EQ(proxy.keys(), keys);
    EXPECT_FALSE(proxy.contains(50));
    EXPECT_TRUE(proxy.has_evicted());
    EXPECT_NE(proxy.score(), kNoScore);
}

TEST(PipelineCacheProxy, AllDisabledProxiesShareOneZeroEntry) {
    PipelineCacheProxy first = filled_proxy();
    PipelineCacheProxy second;
    first.disable();
    second.disable();
    EXPECT_EQ(&first.get(1), &second.get(1));
}

TEST(PipelineCacheProxy, CopiesAndAssignmentsAreEnabled) {
    PipelineCacheProxy disabled = filled_proxy();
    disabled.disable();
    const PipelineCacheProxy copy(disabled);
    EXPECT_TRUE(copy.enabled());
    // The disabled source answers 0 to size(), so the copy has to take its four entries from the
    // wrapped pipeline, not from the proxy's answers.
    EXPECT_EQ(copy.size(), 4u);

    PipelineCacheProxy target;
    target.disable();
    target = disabled;
    EXPECT_TRUE(target.enabled());
    EXPECT_EQ(target.size(), 4u);
    EXPECT_FALSE(target.has_evicted());
}

TEST(PipelineCacheProxy, DefaultProxyWrapsAnEmptyPipeline) {
    const PipelineCacheProxy proxy;
    EXPECT_TRUE(proxy.enabled());
    EXPECT_EQ(proxy.capacity(), 0u);
    EXPECT_EQ(proxy.size(), 0u);
    EXPECT_EQ(proxy.pipeline().block_count(), 0u);
    EXPECT_EQ(proxy.pipeline().describe(), "\n");
}

}  // namespace
}  // namespace quorvane
