#pragma once

#include "engine/exact_block.hpp"

namespace quorvane {

// A block that evicts its oldest entry: by arrival (FIFO, which requests do
// not reorder) or by last request (an exact LRU, for the pipeline's "ALRU"
// type). Every newcomer is admitted.
class RecencyBlock final : public ExactBlock {
public:
    enum class Order { arrival, request };

    explicit RecencyBlock(Order order) : order_(order) {}

    std::unique_ptr<ExactBlock> clone(const FrequencySketch&) const override {
        return std::make_unique<RecencyBlock>(*this);
    }
    void add(SlotTable& slots, std::uint32_t slot) override { list_.push_back(slots, slot); }
    void touch(SlotTable& slots, std::uint32_t slot, std::uint32_t) override {
        if (order_ == Order::request) {
            list_.unlink(slots, slot);
            list_.push_back(slots, slot);
        }
    }
    void erase(SlotTable& slots, std::uint32_t slot) override { list_.unlink(slots, slot); }
    std::uint32_t victim(const SlotTable&) const override { return list_.head; }
    bool admits(const SlotTable&, std::uint32_t, std::uint64_t) const override { return true; }
    void evict(SlotTable& slots, std::uint32_t victim) override { list_.unlink(slots, victim); }
    void clear() override { list_ = {}; }
    std::string_view name() const override { return order_ == Order::request ? "ALRU" : "FIFO"; }

private:
    Order order_;
    SlotList list_;  // oldest first
};

}  // namespace quorvane
