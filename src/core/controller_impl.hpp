#pragma once

// The members of BasicQuorvane, for the files that instantiate it for a
// pipeline: sampled/quorvane.cpp and engine/engine_controller.cpp.

#include "core/controller.hpp"

// The sampling hash is compiled in, so the module needs no xxHash library at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include "core/candidates.hpp"
#include "core/saturating.hpp"

namespace quorvane {

namespace controller_detail {

inline std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size)
                                      : std::numeric_limits<std::uint64_t>::max();
}

// A pipeline that weighs sizes takes `sized` with its configuration.
template <class Pipeline>
Pipeline make_pipeline(const PipelineConfig& config, bool sized) {
    if constexpr (std::constructible_from<Pipeline, const PipelineConfig&, bool>) {
        return Pipeline(config, sized);
    } else {
        return Pipeline(config);
    }
}

}  // namespace controller_detail

// The pipelines are allocated zero-filled and lazily, so a configuration
// whose tables cannot fit would otherwise fail only once the candidates'
// copies touch them, after the machine has run out of memory. Storage that
// cannot fit in the machine's memory is refused here, at once, as the
// allocation failure it would become.
template <ControlledPipeline Main, SwitchablePipeline Shadow>
void BasicQuorvane<Main, Shadow>::refuse_storage_that_cannot_fit(std::uint64_t num_of_blocks) const {
    const std::uint64_t candidates = saturating_mul(num_of_blocks, num_of_blocks - 1);
    const std::uint64_t shadows = saturating_mul(saturating_add(candidates, 1), shadow_.storage_bytes());
    const std::uint64_t bookkeeping = saturating_mul(candidates, sizeof(Shadow) + sizeof(QuantumMove));
    const std::uint64_t total = saturating_add(saturating_add(main_cache_.storage_bytes(), shadows), bookkeeping);
    if (total == kSaturated || total > controller_detail::physical_memory_bytes()) {
        throw std::bad_alloc();
    }
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
BasicQuorvane<Main, Shadow>::BasicQuorvane(const PipelineConfig& main, const PipelineConfig& shadow,
                                           const ControllerConfig& controller, bool sized)
    : main_cache_(controller_detail::make_pipeline<Main>(main, sized)),
      shadow_(controller_detail::make_pipeline<Shadow>(shadow, sized)) {
    start(controller);
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
void BasicQuorvane<Main, Shadow>::start(const ControllerConfig& config) {
    refuse_storage_that_cannot_fit(config.num_of_blocks);
    // The moves depend on the block count alone, which the reading has
    // checked by now; making them after it rather than halfway through
    // changes nothing a caller can see.
    moves_ = generate_moves(config.num_of_blocks);
    num_of_candidates_ = moves_.size();
    seed_ = config.seed;
    decision_window_ = config.decision_window;
    window_per_entry_ = config.window_per_entry;
    shadow_baseline_ = config.shadow_baseline;
    quanta_per_move_ = std::max<std::uint64_t>(config.quanta_per_move, 1);
    largest_move_ = std::max(config.largest_move, quanta_per_move_);
    decision_margin_ = config.decision_margin;
    cumulative_scores_ = config.cumulative_scores;
    distant_shapes_ = config.distant_shapes;
    sample_mask_ = config.sample_mask;
    candidates_.resize(num_of_candidates_ + (distant_shapes_ ? config.num_of_blocks : 0));
    rebuild_candidates();
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
void BasicQuorvane<Main, Shadow>::rebuild_candidates() {
    build_candidates(shadow_, moves_, std::span(candidates_).first(num_of_candidates_), quanta_per_move_);
    const std::uint64_t blocks = candidates_.size() - num_of_candidates_;
    for (std::uint64_t to = 0; to < blocks; ++to) {
        Shadow& extreme = candidates_[num_of_candidates_ + to];
        extreme = shadow_;
        for (std::uint64_t from = 0; from < blocks; ++from) {
            while (from != to && can_make(extreme, QuantumMove{from, to})) {
                extreme.move_quantum(from, to);
            }
        }
        const auto& quanta = extreme.quanta();
        bool repeated = quanta == shadow_.quanta();
        for (std::uint64_t k = 0; k < num_of_candidates_ && !repeated; ++k) {
            repeated = candidates_[k].enabled() && candidates_[k].quanta() == quanta;
        }
        if (repeated) {
            extreme.disable();  // scored already, or no move at all
        }
    }
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
bool BasicQuorvane<Main, Shadow>::is_sampled(std::uint64_t key) const {
    // The key's bytes, least significant first, whatever the host's byte
    // order; copied whole where that is the host's, so the hash reads them
    // straight from the store instead of waiting on eight byte writes.
    unsigned char bytes[8];
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes, &key, sizeof bytes);
    } else {
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<unsigned char>(key >> (8 * i));
        }
    }
    return (XXH3_64bits_withSeed(bytes, sizeof bytes, seed_) & sample_mask_) == 0;
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
void BasicQuorvane<Main, Shadow>::feed(Shadow& shadow, std::uint64_t key, double cost, std::uint64_t weight,
                                       std::uint64_t size) {
    if constexpr (SlotPipeline<Shadow>) {
        shadow.replay_at(shadow.search_for_replay(key), key, cost, weight, size);
    } else {
        (void)size;
        if (shadow.contains(key)) {
            shadow.get(key);
            return;
        }
        shadow.put(key, cost, weight);
        if (shadow.has_evicted()) {
            shadow.pop_evicted();
        }
    }
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
void BasicQuorvane<Main, Shadow>::replay_sampled(std::uint64_t key, double cost, std::uint64_t weight,
                                                 std::uint64_t size) {
    ++scored_samples_;
    if constexpr (SlotPipeline<Shadow>) {
        if (shadow_.table().outgrows_caches()) {
            feed_large_shadows(key, cost, weight, size);
            return;
        }
    }
    feed(shadow_, key, cost, weight, size);
    for (Shadow& candidate : candidates_) {
        feed(candidate, key, cost, weight, size);
    }
}

// Each step is taken on every shadow before the next: the searches, then
// the requests for the slots' neighbours, then the replays, so that the
// shadows' waits on memory overlap. The shadows are apart, so each still
// sees its requests in order. Candidates past the first kSearched search
// as they replay.
template <ControlledPipeline Main, SwitchablePipeline Shadow>
template <class S>
    requires SlotPipeline<S>
void BasicQuorvane<Main, Shadow>::feed_large_shadows(std::uint64_t key, double cost, std::uint64_t weight,
                                                     std::uint64_t size) {
    constexpr std::size_t kSearched = 8;
    std::array<std::uint32_t, kSearched> found;
    const std::size_t searched = std::min(candidates_.size(), kSearched);
    const std::uint32_t shadow_found = shadow_.search_for_replay(key);
    for (std::size_t k = 0; k < searched; ++k) {
        found[k] = candidates_[k].search_for_replay(key);
    }
    shadow_.prefetch_neighbours(shadow_found);
    for (std::size_t k = 0; k < searched; ++k) {
        candidates_[k].prefetch_neighbours(found[k]);
    }
    shadow_.replay_at(shadow_found, key, cost, weight, size);
    for (std::size_t k = 0; k < searched; ++k) {
        candidates_[k].replay_at(found[k], key, cost, weight, size);
    }
    for (std::size_t k = searched; k < candidates_.size(); ++k) {
        feed(candidates_[k], key, cost, weight, size);
    }
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
std::optional<Value> BasicQuorvane<Main, Shadow>::get(std::uint64_t key) {
    const Entry& entry = main_cache_.get(key);
    if (&entry == &zero_entry()) {
        return std::nullopt;  // not stored: the main cache changed nothing
    }
    return served(key, entry, is_sampled(key));
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
void BasicQuorvane<Main, Shadow>::put(std::uint64_t key, Value value, std::uint64_t size) {
    ++request_count_;
    const bool sampled = is_sampled(key);
    if constexpr (SlotPipeline<Main>) {
        main_cache_.put(key, value.first, value.second, sampled);  // filed with a new entry
    } else {
        main_cache_.put(key, value.first, value.second);
    }
    if (sampled) {
        replay_sampled(key, value.first, value.second, size);
    }
    decide_move();
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
std::pair<std::uint64_t, Value> BasicQuorvane<Main, Shadow>::popitem() {
    const std::optional<Entry> entry = pop_evicted();
    if (!entry) {
        return {0, {0.0, std::numeric_limits<std::uint64_t>::max()}};
    }
    return {entry->key, {entry->cost, entry->weight}};
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
void BasicQuorvane<Main, Shadow>::clear() {
    main_cache_.clear();
    shadow_.clear();
    for (Shadow& candidate : candidates_) {
        candidate.clear();
    }
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
bool BasicQuorvane<Main, Shadow>::remove(std::uint64_t key) {
    if (!main_cache_.remove(key)) {
        return false;
    }
    if (is_sampled(key)) {
        forget_in_shadows(key);
    }
    return true;
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
void BasicQuorvane<Main, Shadow>::forget_in_shadows(std::uint64_t key) {
    shadow_.remove(key);
    for (Shadow& candidate : candidates_) {
        candidate.remove(key);
    }
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
bool BasicQuorvane<Main, Shadow>::shadows_contain(std::uint64_t key) const {
    if (shadow_.contains(key)) {
        return true;
    }
    for (const Shadow& candidate : candidates_) {
        if (candidate.contains(key)) {
            return true;
        }
    }
    return false;
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
std::optional<Entry> BasicQuorvane<Main, Shadow>::pop_evicted() {
    if (!main_cache_.has_evicted()) {
        return std::nullopt;
    }
    return main_cache_.pop_evicted();
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
void BasicQuorvane<Main, Shadow>::reshape(const std::vector<std::uint64_t>& quanta) {
    bool moved = false;
    for (std::uint64_t to = 0; to < quanta.size(); ++to) {
        for (std::uint64_t from = 0; main_cache_.quanta()[to] < quanta[to] && from < quanta.size(); ++from) {
            while (main_cache_.quanta()[from] > quanta[from] && main_cache_.quanta()[to] < quanta[to]) {
                main_cache_.move_quantum(from, to);
                shadow_.move_quantum(from, to);
                moved = true;
            }
        }
    }
    if (moved) {
        rebuild_candidates();
    }
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
void BasicQuorvane<Main, Shadow>::reset_scores() {
    scored_samples_ = 0;
    main_cache_.reset_score();
    if (shadow_baseline_) {
        shadow_.reset_score();
    }
    for (Shadow& candidate : candidates_) {
        candidate.reset_score();
    }
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
void BasicQuorvane<Main, Shadow>::decide_move() {
    const auto full = [this] {
        if constexpr (requires { main_cache_.full(); }) {
            return main_cache_.full();  // by its sizes, when sized
        } else {
            return main_cache_.size() == main_cache_.capacity();
        }
    };
    const std::uint64_t window =
        window_per_entry_ ? saturating_mul(decision_window_, main_cache_.size()) : decision_window_;
    if (request_count_ < window || !full()) {
        return;  // a window ends only on a full cache; until then everything keeps counting
    }
    if (window_per_entry_) {
        // A sized cache's shadows scale its room, not its count of entries.
        // A shadow holding fewer entries than quanta (which an unsized
        // cache's settings rule out) holds too few to tell shapes apart: it
        // decides nothing, and the window goes on counting.
        const auto& quanta = shadow_.quanta();
        if (shadow_.size() < std::accumulate(quanta.begin(), quanta.end(), std::uint64_t{0})) {
            return;
        }
    }
    request_count_ = 0;
    const double current = shadow_baseline_ ? shadow_.score() : main_cache_.score();
    std::vector<double> scores;
    scores.reserve(candidates_.size());
    for (const Shadow& candidate : candidates_) {
        scores.push_back(candidate.score());
    }
    if (!cumulative_scores_) {
        reset_scores();  // before deciding: a window's scores rest on that window's samples alone
    }
    apply(decide(current, std::move(scores)));
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
typename BasicQuorvane<Main, Shadow>::Decision BasicQuorvane<Main, Shadow>::decide(double current,
                                                                                  std::vector<double> scores) const {
    // A baseline without requests (the largest double) stays as it is.
    const double threshold = decision_margin_ > 0.0 && current < std::numeric_limits<double>::max()
                                 ? current - decision_margin_ * std::abs(current)
                                 : current;
    std::optional<std::uint64_t> best = choose_candidate(threshold, scores);
    if (best && *best >= num_of_candidates_ && current < std::numeric_limits<double>::max() &&
        !(scores[*best] < current - kDistantMargins * decision_margin_ * std::abs(current))) {
        // A distant shape must save several margins: it moves much of the
        // capacity at once. Otherwise the best one-step candidate may move.
        scores.resize(num_of_candidates_);
        best = choose_candidate(threshold, scores);
    }
    if (!best) {
        return {};
    }
    if (*best >= num_of_candidates_) {
        // A distant shape moves at once on enough evidence, or when it wins twice running.
        const bool confirmed = distant_lead_ == best || scored_samples_ >= kConfidentSamples;
        return {confirmed ? Decision::Kind::reshape : Decision::Kind::await_confirmation, *best, 0};
    }
    // A move that wins again moves twice as many quanta, up to the largest move.
    const std::uint64_t quanta =
        last_move_ == best ? std::min(saturating_mul(last_move_quanta_, 2), largest_move_) : quanta_per_move_;
    return {Decision::Kind::move, *best, quanta};
}

template <ControlledPipeline Main, SwitchablePipeline Shadow>
void BasicQuorvane<Main, Shadow>::apply(const Decision& decision) {
    using Kind = typename Decision::Kind;
    if (decision.kind == Kind::keep) {
        last_move_.reset();
        distant_lead_.reset();
        return;
    }
    if (decision.kind == Kind::await_confirmation) {
        distant_lead_ = decision.candidate;  // the scores keep counting until the next decision
        return;
    }
    if (cumulative_scores_) {
        reset_scores();
    }
    distant_lead_.reset();
    if (decision.kind == Kind::reshape) {
        // The doubling of repeated moves starts anew after a distant shape.
        last_move_.reset();
        reshape(std::vector<std::uint64_t>(candidates_[decision.candidate].quanta()));
        return;
    }
    const QuantumMove move = moves_[decision.candidate];
    std::uint64_t moved = 0;
    // The candidate showed the first quanta possible; the shadow says how
    // many more are.
    do {
        main_cache_.move_quantum(move.from, move.to);
        shadow_.move_quantum(move.from, move.to);
        ++moved;
    } while (moved < decision.quanta && can_make(shadow_, move));
    last_move_ = decision.candidate;
    last_move_quanta_ = moved;
    rebuild_candidates();
}

}  // namespace quorvane
