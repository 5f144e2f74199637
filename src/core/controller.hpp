#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/controller_config.hpp"
#include "core/entry.hpp"
#include "core/pipeline_config.hpp"
#include "core/quantum_move.hpp"

namespace quorvane {

// What the controller asks of every pipeline it drives, the main cache and
// the shadows alike. Callers check before they act: `contains` before `get`,
// `has_evicted` before `pop_evicted`, `can_move_quantum` before
// `move_quantum`. `score` is the average miss cost per request since
// `reset_score` (lower is better), or the largest finite double when there
// was no request.
template <class Pipeline>
concept ControlledPipeline = std::copyable<Pipeline> &&
    requires(Pipeline& pipeline, const Pipeline& held, std::uint64_t key, double cost, bool receiving) {
        { pipeline.get(key) } -> std::same_as<const Entry&>;
        pipeline.put(key, cost, key);
        { held.contains(key) } -> std::same_as<bool>;
        { pipeline.remove(key) } -> std::same_as<bool>;
        { pipeline.pop_evicted() } -> std::same_as<Entry>;
        { held.has_evicted() } -> std::same_as<bool>;
        pipeline.move_quantum(key, key);
        { held.can_move_quantum(key, receiving) } -> std::same_as<bool>;
        { held.quanta() } -> std::convertible_to<const std::vector<std::uint64_t>&>;
        { held.size() } -> std::same_as<std::uint64_t>;
        { held.capacity() } -> std::same_as<std::uint64_t>;
        { held.storage_bytes() } -> std::same_as<std::uint64_t>;
        { held.score() } -> std::same_as<double>;
        pipeline.reset_score();
        pipeline.clear();
    };

// A shadow is a controlled pipeline with a switch: a candidate that can
// make no move is disabled.
template <class Pipeline>
concept SwitchablePipeline = ControlledPipeline<Pipeline> && requires(Pipeline& pipeline, const Pipeline& held) {
    pipeline.disable();
    { held.enabled() } -> std::same_as<bool>;
};

// A pipeline whose owner finds entries in its table of slots and files
// objects with them (the engine's), and whether each key is sampled: a
// request of a slot found needs no second search and no hash, and a shadow
// replays a request with one search, in steps (see
// ExactPipeline::search_for_replay) that several shadows can take in turn,
// so that their waits on memory overlap.
template <class Pipeline>
concept SlotPipeline = ControlledPipeline<Pipeline> &&
    requires(Pipeline& pipeline, std::uint32_t slot, std::uint64_t key, double cost) {
        pipeline.table();
        pipeline.put(key, cost, key, true);  // filing whether a new key is sampled (see Slot)
        { pipeline.get_at(slot) } -> std::same_as<const Entry&>;
        { pipeline.search_for_replay(key) } -> std::same_as<std::uint32_t>;
        pipeline.prefetch_neighbours(slot);
        pipeline.replay_at(slot, key, cost, key, key);
    };

// The self-tuning cache. Every request is served by the main pipeline. The
// requests of a hashed sample of keys (one in sample_rate) are replayed on a
// shadow, a copy of the pipeline scaled down by sample_rate, and on one
// candidate shadow per possible one-quantum move. At the end of each
// decision window (counted in requests, tested by put when the main cache is
// full) the main cache's average miss cost is compared with each
// candidate's; a strictly better candidate's move is applied to the main
// cache and the shadow, and the candidates are rebuilt from the new shape.
//
// One implementation serves two kinds of cache: `Main` is the real cache,
// `Shadow` the switchable copy the shadow and candidates are: the native
// module's pipeline (PipelineCache, PipelineCacheProxy) behind QuorvaneImpl,
// and the engine (ExactPipeline, its own shadow) behind quorvane.Cache. The
// members are defined in controller_impl.hpp, which each pipeline's own
// instantiation includes (sampled/quorvane.cpp, engine/engine_controller.cpp).
//
// Invariants: candidates[k] belongs to moves[k]; the main cache and the
// shadow have the same blocks with the same quanta.
template <ControlledPipeline Main, SwitchablePipeline Shadow>
class BasicQuorvane {
public:
    // Reads the configuration file three times: the main pipeline, the
    // shadow's pipeline, then the controller's own settings. Configuration
    // errors end the process; malformed JSON throws.
    // Defined for the native module's pipeline only (Quorvane, in
    // sampled/quorvane.cpp).
    explicit BasicQuorvane(const std::string& path);
    // Built from settings checked by the caller: the main pipeline, the
    // shadow's (quanta divided by the sample rate) and the controller's own.
    // `sized`: the engine's pipelines weigh entries by their sizes (see
    // ExactPipeline); the native module's never do.
    BasicQuorvane(const PipelineConfig& main, const PipelineConfig& shadow, const ControllerConfig& controller,
                  bool sized = false);
    BasicQuorvane(const BasicQuorvane&) = delete;
    BasicQuorvane& operator=(const BasicQuorvane&) = delete;

    // The stored value of a resident key, as one request. A key that is not
    // stored gives nothing and is no request at all: it is not counted and
    // not replayed on the shadows (the put that usually follows is).
    std::optional<Value> get(std::uint64_t key);
    // get for a resident key whose slot in the main cache its owner found.
    // (Member templates, so that instantiating the class for the native
    // module's pipeline makes neither.)
    template <class M = Main>
        requires SlotPipeline<M>
    Value get_at(std::uint64_t key, std::uint32_t slot) {
        const bool sampled = main_cache_.table()[slot].sampled;
        return served(key, main_cache_.get_at(slot), sampled, main_cache_.table().size_of(slot));
    }
    // One request, then the decision step. Assigning to a stored key updates
    // it in place.
    void put(std::uint64_t key, Value value, std::uint64_t size = 1);
    // put of a key its owner knows is not stored, filing `objects` and
    // `mark` with it (see ExactPipeline::put_new): whether the main cache
    // holds it after.
    template <class M = Main>
        requires SlotPipeline<M>
    bool insert(std::uint64_t key, Value value, typename M::Objects objects, std::uint8_t mark = 0,
                std::uint64_t size = 1) {
        ++request_count_;
        const bool sampled = is_sampled(key);
        const bool kept = main_cache_.put_new(key, value.first, value.second, objects, mark, size, sampled);
        if (sampled) {
            replay_sampled(key, value.first, value.second, size);
        }
        decide_move();
        return kept;
    }
    // The newest entry that left the main cache, or (0, (0.0, 2^64 - 1)).
    std::pair<std::uint64_t, Value> popitem();
    // Empties every cache; quanta, request count and scores stay.
    void clear();
    // Takes a stored key out of the main cache, and out of the shadows when
    // sampled, so its room is free at once; not a request. False when the
    // key is not stored.
    bool remove(std::uint64_t key);
    // Takes a key out of the shadow and every candidate (its sampled copy
    // expired), wherever the main cache stands; not a request.
    void forget_in_shadows(std::uint64_t key);
    // Whether the shadow or a candidate holds the key.
    bool shadows_contain(std::uint64_t key) const;
    std::uint64_t sample_rate() const { return sample_mask_ + 1; }
    // The newest entry that left the main cache, if any.
    std::optional<Entry> pop_evicted();
    // The main cache's stored entry of a key, without a request: a pointer
    // (the native module's pipeline) or an optional (the engine), empty when
    // the key is not stored.
    auto find(std::uint64_t key) const { return main_cache_.find(key); }
    // Moves quanta until every block holds the given number (which must add
    // up to the pipeline's quanta), in the main cache and the shadow, and
    // rebuilds the candidates.
    void reshape(const std::vector<std::uint64_t>& quanta);

    bool contains(std::uint64_t key) const { return main_cache_.contains(key); }
    std::uint64_t size() const { return main_cache_.size(); }
    std::uint64_t capacity() const { return main_cache_.capacity(); }
    bool empty() const { return main_cache_.empty(); }
    std::vector<std::uint64_t> keys() const { return main_cache_.keys(); }
    std::vector<Value> values() const { return main_cache_.values(); }
    std::string describe() const { return main_cache_.describe(); }

    bool is_sampled(std::uint64_t key) const;

    // What a decision does: keep the shape; note a distant candidate that
    // must win the next decision too; reshape to a distant candidate; or
    // make moves_[candidate] up to `quanta` times.
    struct Decision {
        enum class Kind { keep, await_confirmation, reshape, move };
        Kind kind = Kind::keep;
        std::uint64_t candidate = 0;  // all but keep
        std::uint64_t quanta = 0;     // move
        bool operator==(const Decision&) const = default;
    };
    // The decision on the baseline's score and the candidates' (one per
    // candidate), given what the earlier decisions left: the last move and
    // a distant lead. Changes nothing.
    Decision decide(double current, std::vector<double> scores) const;

    // Read-only views for tests and tools.
    const Main& main_cache() const { return main_cache_; }
    // For the engine's owner, whose table is the main cache's: its entries
    // and what left it.
    Main& main_cache() { return main_cache_; }
    const Shadow& shadow() const { return shadow_; }
    const std::vector<Shadow>& candidates() const { return candidates_; }
    const std::vector<QuantumMove>& moves() const { return moves_; }
    std::uint64_t request_count() const { return request_count_; }
    std::uint64_t decision_window() const { return decision_window_; }

private:
    // Replays one sampled request, of an entry of `size` (1 for the native
    // module's pipelines), on a shadow: a hit where it holds the key,
    // otherwise a miss that stores it, dropping what it pushes out.
    static void feed(Shadow& shadow, std::uint64_t key, double cost, std::uint64_t weight, std::uint64_t size);
    // Replays a request of a sampled key on the shadow and the candidates.
    // Apart from the request's own path, which only tests whether its key
    // is sampled (most are not).
    [[gnu::noinline]] void replay_sampled(std::uint64_t key, double cost, std::uint64_t weight, std::uint64_t size);
    // replay_sampled for shadows too large for the core's caches, where a
    // replay waits on memory; in smaller ones, taking the steps in turn
    // only costs instructions. (A member template, so that instantiating
    // the class for the native module's pipeline does not make it.)
    template <class S = Shadow>
        requires SlotPipeline<S>
    void feed_large_shadows(std::uint64_t key, double cost, std::uint64_t weight, std::uint64_t size);
    // The rest of a request the main cache served; `sampled`: is_sampled(key).
    Value served(std::uint64_t key, const Entry& entry, bool sampled, std::uint64_t size = 1) {
        ++request_count_;
        const Value value(entry.cost, entry.weight);
        if (sampled) {
            replay_sampled(key, value.first, value.second, size);
        }
        return value;
    }
    void refuse_storage_that_cannot_fit(std::uint64_t num_of_blocks) const;
    // The construction steps after the pipelines are built.
    void start(const ControllerConfig& config);
    // At the end of a decision window: decides on the scores, then applies it.
    void decide_move();
    void apply(const Decision& decision);
    // The one-step candidates, and the distant ones when configured.
    void rebuild_candidates();
    // The main cache's score, the candidates', and the shadow's when it is the baseline.
    void reset_scores();

    Main main_cache_;                            // the real cache, full size
    Shadow shadow_;                              // the current shape on sampled keys; never disabled
    // candidates_[k] for k < moves_.size(): the shadow + moves_[k], or
    // disabled when impossible; then, with distant shapes, candidates_[n + b]
    // is block b's extreme, disabled where it is the shadow's shape or a
    // one-step candidate's.
    std::vector<Shadow> candidates_;
    std::uint64_t request_count_ = 0;            // get and put calls since the last decision
    std::vector<QuantumMove> moves_;             // fixed at construction
    std::uint64_t num_of_candidates_ = 0;        // n * (n - 1) for n blocks
    std::uint64_t seed_ = 0;                     // seed of the sampling hash, all 64 bits
    std::uint64_t decision_window_ = 0;          // requests per window, or per entry held in one
    bool window_per_entry_ = false;
    bool shadow_baseline_ = false;               // candidates are weighed against the shadow, not the main cache
    std::uint64_t quanta_per_move_ = 1;          // at least 1
    std::uint64_t largest_move_ = 1;             // quanta; at least quanta_per_move_
    double decision_margin_ = 0.0;               // in [0, 1)
    bool cumulative_scores_ = false;             // scores are reset only by a move
    bool distant_shapes_ = false;                // the blocks' extremes are candidates too
    std::optional<std::uint64_t> last_move_;     // the candidate the previous decision moved to, if it moved
    std::uint64_t last_move_quanta_ = 0;         // how many quanta it moved
    // A distant candidate that won the last decision. Scores resting on
    // fewer than kConfidentSamples sampled requests move to a distant shape
    // only when it wins the next decision too, so that the noise of a thin
    // sample does not throw the whole capacity about.
    static constexpr std::uint64_t kConfidentSamples = 512;
    // How many decision margins a distant shape must save to be moved to.
    static constexpr double kDistantMargins = 2.0;
    std::optional<std::uint64_t> distant_lead_;
    std::uint64_t scored_samples_ = 0;  // sampled requests since the scores were last reset
    std::uint64_t sample_mask_ = 0;              // sample_rate - 1
};

}  // namespace quorvane
