/*
 * Puts a switch in front of one owned pipeline. While disabled_ is set, operations do nothing and
 * queries answer with fixed values, so the pipeline keeps its entries, score and evicted list
 * untouched; otherwise each call is forwarded unchanged. Assigning to a proxy switches it on
 * again.
 */
#include "pipeline_cache_proxy.hpp"

#include <limits>

namespace quorvane {

PipelineCacheProxy::PipelineCacheProxy(const PipelineConfig& config) : pipeline_(config) {}

// Passes sampled as true, so the quantum size read from the file is divided by the sample rate;
// the constructor above takes its configuration as given.
PipelineCacheProxy::PipelineCacheProxy(const std::string& path) : pipeline_(true, path) {}

PipelineCacheProxy::PipelineCacheProxy(const PipelineCacheProxy& other) : pipeline_(other.pipeline_) {}

PipelineCacheProxy& PipelineCacheProxy::operator=(const PipelineCacheProxy& other) {
    pipeline_ = other.pipeline_;
    // Cleared whatever the state of `other`, and only after the pipeline copy succeeds: if that
    // throws, a disabled proxy stays disabled.
    disabled_ = false;
    return *this;
}

const Entry& PipelineCacheProxy::get(std::uint64_t key) { return disabled_ ? zero_entry() : pipeline_.get(key); }

void PipelineCacheProxy::put(std::uint64_t key, double cost, std::uint64_t weight) {
    if (!disabled_) {
        pipeline_.put(key, cost, weight);
    }
}

bool PipelineCacheProxy::contains(std::uint64_t key) const { return !disabled_ && pipeline_.contains(key); }

bool PipelineCacheProxy::remove(std::uint64_t key) { return !disabled_ && pipeline_.remove(key); }

// When enabled, has_evicted() must hold first, because the pipeline takes the last element of its
// list unchecked.
Entry PipelineCacheProxy::pop_evicted() { return disabled_ ? Entry{} : pipeline_.pop_evicted(); }

bool PipelineCacheProxy::has_evicted() const { return !disabled_ && pipeline_.has_evicted(); }

void PipelineCacheProxy::move_quantum(std::uint64_t from, std::uint64_t to) {
    // A disabled proxy ignores the indices altogether, so even an out-of-range `to` does not
    // throw.
    if (!disabled_) {
        pipeline_.move_quantum(from, to);
    }
}

void PipelineCacheProxy::move_normalized_quantum(std::uint64_t from, std::uint64_t to) {
    if (!disabled_) {
        pipeline_.move_normalized_quantum(from, to);
    }
}

std::vector<std::uint64_t> PipelineCacheProxy::keys() const {
    return disabled_ ? std::vector<std::uint64_t>{} : pipeline_.keys();
}

std::vector<Value> PipelineCacheProxy::values() const { return disabled_ ? std::vector<Value>{} : pipeline_.values(); }

std::uint64_t PipelineCacheProxy::capacity() const { return disabled_ ? 0 : pipeline_.capacity(); }

std::uint64_t PipelineCacheProxy::size() const { return disabled_ ? 0 : pipeline_.size(); }

// A disabled proxy is not "empty" either: every question answers no.
bool PipelineCacheProxy::empty() const { return !disabled_ && pipeline_.empty(); }

void PipelineCacheProxy::clear() {
    if (!disabled_) {
        pipeline_.clear();
    }
}

bool PipelineCacheProxy::can_move_quantum(std::uint64_t block, bool receiving) const {
    return !disabled_ && pipeline_.can_move_quantum(block, receiving);
}

double PipelineCacheProxy::score() const {
    // The same value a pipeline without accesses reports; being the largest finite double, it
    // never compares below another pipeline's finite score.
    return disabled_ ? std::numeric_limits<double>::max() : pipeline_.score();
}

void PipelineCacheProxy::reset_score() {
    if (!disabled_) {
        pipeline_.reset_score();
    }
}

void PipelineCacheProxy::normalize() {
    if (!disabled_) {
        pipeline_.normalize();
    }
}

}  // namespace quorvane
