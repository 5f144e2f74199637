#pragma once

#include <cstdint>
#include <vector>

#include "sampled/cache/pipeline_cache.hpp"

namespace quorvane {

// A pipeline with an off switch, for the controller's shadows. While
// disabled it never touches its pipeline and answers like an empty cache
// that refuses everything: every question no, every count zero, every list
// empty, every command ignored, and the worst possible score, so a decision
// never picks it. Switching back on shows the pipeline exactly as it was.
// Every construction and every assignment leaves the proxy enabled.
class PipelineCacheProxy : public IPipelineCache {
public:
    // Wraps an empty pipeline; the controller assigns a real one before use.
    PipelineCacheProxy() = default;
    explicit PipelineCacheProxy(const PipelineConfig& config);
    // A shadow: the pipeline built from the file with its quanta divided by
    // the sample rate.
    explicit PipelineCacheProxy(const std::string& path);
    PipelineCacheProxy(const PipelineCacheProxy& other);
    PipelineCacheProxy& operator=(const PipelineCacheProxy& other);
    ~PipelineCacheProxy() override = default;

    void enable() { disabled_ = false; }
    void disable() { disabled_ = true; }
    bool enabled() const { return !disabled_; }
    // The wrapped pipeline, whatever the switch says, and its shape and
    // memory.
    const PipelineCache& pipeline() const { return pipeline_; }
    const std::vector<std::uint64_t>& quanta() const { return pipeline_.quanta(); }
    std::uint64_t storage_bytes() const { return pipeline_.storage_bytes(); }

    const Entry& get(std::uint64_t key) override;
    void put(std::uint64_t key, double cost, std::uint64_t weight) override;
    bool contains(std::uint64_t key) const override;
    bool remove(std::uint64_t key) override;
    Entry pop_evicted() override;
    bool has_evicted() const override;
    void move_quantum(std::uint64_t from, std::uint64_t to) override;
    std::vector<std::uint64_t> keys() const override;
    std::vector<Value> values() const override;
    std::uint64_t capacity() const override;
    std::uint64_t size() const override;
    bool empty() const override;
    void clear() override;
    bool can_move_quantum(std::uint64_t block, bool receiving) const override;
    double score() const override;
    void reset_score() override;
    void normalize() override;
    // The wrapped pipeline's move_normalized_quantum, unless disabled.
    void move_normalized_quantum(std::uint64_t from, std::uint64_t to);

private:
    PipelineCache pipeline_;
    bool disabled_ = false;
};

}  // namespace quorvane
