/*
 * Compares build_candidates with a direct reference: a copy of the normalized shadow with one
 * move_quantum applied. The shadow is first filled by a fixed request sequence under a constant
 * clock, so runs are repeatable. A block without quanta supplies the impossible moves.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/candidates.hpp"
#include "pipeline_fixtures.hpp"
#include "sampled/cache/clock.hpp"
#include "sampled/cache/pipeline_cache_proxy.hpp"

namespace quorvane {
namespace {

using namespace quorvane::testing;

// A constant time keeps the result independent of when the test runs.
std::int64_t fixed_clock() { return 1000; }

// Every block's quanta, then its keys by position, block after block.
std::vector<std::vector<std::uint64_t>> layout(const PipelineCache& pipeline) {
    std::vector<std::vector<std::uint64_t>> blocks;
    for (std::uint64_t i = 0; i < pipeline.block_count(); ++i) {
        // With the quanta in front, two blocks holding the same keys but different quanta compare
        // unequal.
        std::vector<std::uint64_t> keys{pipeline.quanta()[i]};
        const EntryRing& ring = pipeline.block(i).storage();
        for (std::uint64_t p = 0; p < ring.count(); ++p) {
            keys.push_back(ring.at(p).key);
        }
        blocks.push_back(keys);
    }
    return blocks;
}

// Every candidate is what copying the normalized shadow and applying its
// move on its own gives, entry for entry, with impossible moves disabled.
TEST(BuildCandidates, EachCandidateIsTheNormalizedShadowWithItsMove) {
    // Restored on the last line of the test. The checks between are EXPECT_, which do not return
    // early on failure.
    const ClockSource previous = set_clock_source(fixed_clock);
    // The quanta add up to 8, and the fifth block starts with none, so it can receive but not
    // give.
    const PipelineConfig config = config_of({{kFifo, 2}, {kAlru, 2}, {kLfu, 2}, {kGd, 2}, {kAlru, 0}}, 64, 8);
    PipelineCacheProxy shadow(config);
    for (std::uint64_t key = 1; key <= 300; ++key) {
        // 7919 % 97 is 62, which shares no factor with 97, so each run of 97 keys requests every
        // value from 0 to 96 once: 62, 27, 89 and so on.
        const std::uint64_t requested = key * 7919 % 97;
        if (shadow.contains(requested)) {
            shadow.get(requested);
        } else {
            shadow.put(requested, static_cast<double>(requested % 5) + 0.5, 1 + requested % 3);
        }
        while (shadow.has_evicted()) {
            shadow.pop_evicted();
        }
    }
    // Copied before build_candidates runs, because that call normalizes the shadow it is given.
    PipelineCacheProxy reference_shadow = shadow;
    reference_shadow.normalize();
    const std::vector<QuantumMove> moves = generate_moves(5);
    // Sized up front: candidates[k] receives the result of moves[k].
    std::vector<PipelineCacheProxy> candidates(moves.size());

    build_candidates(shadow, moves, candidates);

    EXPECT_EQ(layout(shadow.pipeline()), layout(reference_shadow.pipeline()));
    for (std::size_t k = 0; k < moves.size(); ++k) {
        PipelineCacheProxy reference = reference_shadow;
        const bool possible = moves[k].from != 4;  // the last block has no quantum to give
        if (possible) {
            reference.move_quantum(moves[k].from, moves[k].to);
        }
        EXPECT_EQ(candidates[k].enabled(), possible) << "move " << k;
        // pipeline() ignores the switch, so a disabled candidate is compared as well, against the
        // normalized shadow without a move.
        EXPECT_EQ(layout(candidates[k].pipeline()), layout(reference.pipeline())) << "move " << k;
        EXPECT_EQ(candidates[k].pipeline().check_index(), "");
    }
    set_clock_source(previous);
}

}  // namespace
}  // namespace quorvane
