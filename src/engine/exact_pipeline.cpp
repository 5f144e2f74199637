#include "exact_pipeline.hpp"

#include <limits>
#include <stdexcept>

#include "engine/ranked_block.hpp"
#include "engine/recency_block.hpp"

namespace quorvane {
namespace {

constexpr double kNoScore = std::numeric_limits<double>::max();

std::unique_ptr<ExactBlock> make_block(const BlockConfig& config, const FrequencySketch& sketch) {
    switch (config.kind) {
    case BlockKind::fifo:
        return std::make_unique<RecencyBlock>(RecencyBlock::Order::arrival);
    case BlockKind::alru:
        return std::make_unique<RecencyBlock>(RecencyBlock::Order::request);
    case BlockKind::cost_aware_lfu:
        return std::make_unique<RankedBlock>(sketch, false, Admission::priority);
    case BlockKind::cost_aware_gd:
        break;
    }
    return std::make_unique<RankedBlock>(sketch, true, config.admission);
}

}  // namespace

ExactPipeline::ExactPipeline(const PipelineConfig& config, bool sized)
    : slots_(sized), quantum_size_(config.quantum_size), num_of_quanta_(config.num_of_quanta) {
    for (const BlockConfig& block : config.blocks) {
        quanta_.push_back(block.initial_quanta);
        extra_capacity_.push_back(block.extra_capacity);
        least_quanta_.push_back(block.least_quanta);
        capacity_ += block.initial_quanta * quantum_size_ + block.extra_capacity;
    }
    block_sizes_.assign(config.blocks.size(), 0);
    if (!sized) {
        // A newcomer's slot is taken before its victim's is free. (Entries
        // of size 0 take no room, so a sized pipeline's count has no bound.)
        slots_.set_most_slots(capacity_ + 1);
    }
    sketch_ = FrequencySketch(capacity_, config.aging_window, config.sketch_counter_limit, config.sketch_doorkeeper);
    for (const BlockConfig& block : config.blocks) {
        blocks_.push_back(make_block(block, sketch_));
        lazy_.push_back(blocks_.back()->lazy());
    }
}

ExactPipeline::ExactPipeline(const ExactPipeline& other) { *this = other; }

// Copy-and-swap would re-point the blocks at the temporary's sketch, so the
// assignment copies member by member and re-binds the blocks to this one. A
// copy of a disabled pipeline is disabled too: disabling gave its storage
// back, so there is nothing to serve requests with.
ExactPipeline& ExactPipeline::operator=(const ExactPipeline& other) {
    if (this != &other) {
        slots_ = other.slots_;
        sketch_ = other.sketch_;
        block_sizes_ = other.block_sizes_;
        quanta_ = other.quanta_;
        extra_capacity_ = other.extra_capacity_;
        least_quanta_ = other.least_quanta_;
        evicted_ = other.evicted_;
        capacity_ = other.capacity_;
        quantum_size_ = other.quantum_size_;
        num_of_quanta_ = other.num_of_quanta_;
        accesses_ = other.accesses_;
        total_cost_ = other.total_cost_;
        disabled_ = other.disabled_;
        lazy_ = other.lazy_;
        copy_blocks_from(other);
    }
    return *this;
}

void ExactPipeline::disable() {
    disabled_ = true;
    slots_.release_storage();
    sketch_ = FrequencySketch();
    for (const auto& block : blocks_) {
        block->clear();
    }
    evicted_ = {};
}

void ExactPipeline::copy_blocks_from(const ExactPipeline& other) {
    blocks_.clear();
    for (const auto& block : other.blocks_) {
        blocks_.push_back(block->clone(sketch_));
    }
}

std::uint32_t ExactPipeline::count_request(std::uint64_t key) {
    const std::uint32_t frequency = sketch_.increment(key);
    ++accesses_;
    return frequency;
}

const Entry& ExactPipeline::get(std::uint64_t key) {
    if (disabled_) {
        return zero_entry();
    }
    // A request of an eager block waits on memory for the index, the slot,
    // the sketch and the slot's neighbours: the sketch is fetched while the
    // index is searched, the neighbours while the sketch counts.
    prefetch(key);
    const std::uint32_t slot = slots_.find(key);
    return slot == kNoSlot ? zero_entry() : get_at(slot);
}

const Entry& ExactPipeline::get_at(std::uint32_t slot) {
    Slot& found = slots_[slot];
    slots_.count_hit(slot);
    if (lazy_[found.block]) {
        // Noted in the slot; counted once it comes up as a victim (settle).
        found.pending_hits += found.pending_hits < kMostPendingHits ? 1 : 0;
        ++accesses_;
    } else {
        if (slots_.outgrows_caches()) {
            slots_.prefetch(found.prev);
            slots_.prefetch(found.next);
        }
        blocks_[found.block]->touch(slots_, slot, count_request(found.key));
    }
    requested_ = found.entry();
    return requested_;
}

// A lazy block's victim until it is one with no requests noted: each that
// has some has them counted, and is touched, which places it anew.
std::uint32_t ExactPipeline::settled_victim(std::uint64_t b) {
    ExactBlock& block = *blocks_[b];
    std::uint32_t victim = block.victim(slots_);
    if (!lazy_[b]) {
        return victim;
    }
    while (slots_[victim].pending_hits != 0) {
        const std::uint32_t noted = slots_[victim].pending_hits;
        slots_[victim].pending_hits = 0;
        block.touch(slots_, victim, sketch_.increment(slots_[victim].key, noted));
        victim = block.victim(slots_);
    }
    return victim;
}

void ExactPipeline::put(std::uint64_t key, double cost, std::uint64_t weight, bool sampled) {
    if (disabled_) {
        return;
    }
    const std::uint32_t found = slots_.find(key);
    if (found == kNoSlot) {
        put_new(key, cost, weight, {}, 0, 1, sampled);
        return;
    }
    // Assigning to a stored key updates it in place: a request that costs
    // nothing, and nothing moves.
    count_request(key);
    slots_.set_cost(found, cost, weight);
}

// One search of the table, where contains, get and put would each search
// it again.
std::uint32_t ExactPipeline::search_for_replay(std::uint64_t key) const {
    if (disabled_) {
        return kNoSlot;
    }
    prefetch(key);
    return slots_.find(key);
}

void ExactPipeline::replay_at(std::uint32_t found, std::uint64_t key, double cost, std::uint64_t weight,
                              std::uint64_t size) {
    if (disabled_) {
        return;
    }
    if (found != kNoSlot) {
        get_at(found);
        return;
    }
    put_new(key, cost, weight, {}, 0, size);
    while (has_evicted()) {
        pop_evicted();  // several, when sized
    }
}

bool ExactPipeline::put_new(std::uint64_t key, double cost, std::uint64_t weight, StoredObject objects,
                            std::uint8_t mark, std::uint64_t size, bool sampled) {
    if (disabled_) {
        return false;
    }
    std::uint64_t first = 0;
    while (first < blocks_.size() && block_capacity(first) == 0) {
        ++first;
    }
    if (first == blocks_.size()) {
        slots_.observe(cost, weight, size);
        count_request(key);
        total_cost_ += slots_.loss(cost, weight, size) * static_cast<double>(size);
        return false;  // no block holds anything: the newcomer is declined
    }
    // What may need memory comes first, so that a failure changes nothing:
    // each block's room for the entry it may take, the sketch's growth, the
    // slot (which an entry that leaves keeps until it is collected).
    for (const auto& block : blocks_) {
        block->reserve(1);
    }
    sketch_.fit(slots_.size() + 1);
    if (slots_.outgrows_caches()) {
        prefetch_victims();
        sketch_.prefetch(key);
    }
    const std::uint32_t slot = slots_.add(key, cost, weight, objects, mark, size, sampled);
    slots_.observe(cost, weight, size);
    count_request(key);
    total_cost_ += slots_.loss(slot) * static_cast<double>(size);  // remembered for the blocks' reads
    if (!(slots_.sized() ? cascade_sized(slot, first) : cascade(slot, first))) {
        slots_.release(slot);  // declined by every block: never stored, and no eviction
        return false;
    }
    return true;
}

// A store into full blocks reads each one's victim and that victim's
// counters: the victims are asked for all at once, then their counters, so
// that the waits on memory overlap instead of adding up.
void ExactPipeline::prefetch_victims() const {
    constexpr std::size_t kMostPrefetched = 4;
    std::uint32_t victims[kMostPrefetched];
    std::size_t count = 0;
    for (std::uint64_t b = 0; b < blocks_.size() && count < kMostPrefetched; ++b) {
        const std::uint64_t room = block_capacity(b);
        if (room != 0 && block_sizes_[b] == room) {
            victims[count] = blocks_[b]->victim(slots_);
            slots_.prefetch(victims[count++]);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        sketch_.prefetch(slots_[victims[i]].key);
    }
}

// Allocates nothing: put has reserved what it needs. With sizes of 1 a
// block lets go of one victim at most, which goes on from the next block as
// the entry offered did.
bool ExactPipeline::cascade(std::uint32_t slot, std::uint64_t first) {
    const std::uint32_t offered = slot;
    for (std::uint64_t b = first; b < blocks_.size(); ++b) {
        const std::uint64_t capacity = block_capacity(b);
        if (capacity == 0) {
            continue;
        }
        ExactBlock& block = *blocks_[b];
        std::uint32_t leaving = kNoSlot;
        if (block_sizes_[b] + 1 > capacity) {
            settled_victim(b);
            if (!block.admits(slots_, slot, 1)) {
                continue;
            }
            leaving = block.victim(slots_);
            block.evict(slots_, leaving);
            --block_sizes_[b];
        }
        slots_[slot].block = static_cast<std::uint16_t>(b);
        block.add(slots_, slot);
        ++block_sizes_[b];
        if (leaving == kNoSlot) {
            return true;
        }
        slot = leaving;
    }
    if (slot == offered) {
        return false;
    }
    leave(slot);  // the last victim, which no block took
    return true;
}

// Sized, the capacity is the one bound on the sizes held together, and the
// blocks' capacities are their shares of it (see the class comment). A share
// too small for the entry offered passes it on. A block before the tail that
// the entry would take past its share lets go of as many victims, when it
// admits the entry, as its share or the cache needs (whichever is more), and
// hands them on in the order they left, as the cascade does with sizes of
// 1. One that holds it within its share takes it, and the room the cache
// lacks is weighed between the tail's victims and its own (weigh_room). The
// tail takes any entry that fits the whole capacity, over its share where
// the blocks before it are under theirs, and makes the room the cache lacks
// with its own victims: as every block before it holds at most its share,
// what is held beyond the shares is held there. Only a newcomer larger than
// that room reaches past the tail, to the blocks before it; an entry handed
// on that the tail has no room for leaves.
bool ExactPipeline::cascade_sized(std::uint32_t slot, std::uint64_t first, bool newcomer) {
    const std::uint64_t size = slots_.size_of(slot);
    const std::uint64_t tail = tail_block();
    for (std::uint64_t b = first; b < tail; ++b) {
        const std::uint64_t capacity = block_capacity(b);
        if (capacity < size || capacity == 0) {
            continue;
        }
        ExactBlock& block = *blocks_[b];
        if (!try_reserve(block)) {
            continue;
        }
        SlotList leaving;
        if (block_sizes_[b] + size > capacity) {
            // The block's own victims make the room the cache lacks too, so
            // that they, not the tail's, compete for it at the tail.
            const std::uint64_t held = used();
            const std::uint64_t lacking = held + size > capacity_ ? held + size - capacity_ : 0;
            const std::uint64_t room = std::min(std::max(block_sizes_[b] + size - capacity, lacking), block_sizes_[b]);
            settled_victim(b);
            if (!block.admits(slots_, slot, room)) {
                continue;
            }
            for (std::uint64_t made = 0; made < room;) {
                const std::uint32_t victim = settled_victim(b);
                block.evict(slots_, victim);
                block_sizes_[b] -= slots_.size_of(victim);
                made += slots_.size_of(victim);
                leaving.push_back(slots_, victim);
            }
        } else {
            weigh_room(b, size, tail);
        }
        slots_[slot].block = static_cast<std::uint16_t>(b);
        block.add(slots_, slot);
        block_sizes_[b] += size;
        while (!leaving.empty()) {
            const std::uint32_t victim = leaving.head;
            leaving.unlink(slots_, victim);
            hand_on(victim, b + 1);
        }
        // What the tail declined of the victims leaves, and the room the
        // newcomer still lacks comes from the tail.
        make_room(0, tail);
        return true;
    }
    ExactBlock& block = *blocks_[tail];
    if (size > capacity_ || !try_reserve(block)) {
        return false;
    }
    const std::uint64_t held = used();
    if (held + size > capacity_) {
        const std::uint64_t need = held + size - capacity_;
        if (!newcomer && need > block_sizes_[tail]) {
            return false;
        }
        // The tail's admission weighs the entry against what the tail gives
        // for it; what the blocks before it give, for a newcomer larger
        // than the tail holds, leaves by their own orders.
        const std::uint64_t room = std::min(need, block_sizes_[tail]);
        if (room > 0) {
            settled_victim(tail);
        }
        if (room > 0 && !block.admits(slots_, slot, room)) {
            return false;
        }
        make_room(size, tail);
    }
    slots_[slot].block = static_cast<std::uint16_t>(tail);
    block.add(slots_, slot);
    block_sizes_[tail] += size;
    return true;
}

// The tail holds enough whenever the blocks before it hold at most their
// shares, but for a newcomer larger than it holds (which no block holds yet,
// so that it never makes room for itself).
void ExactPipeline::make_room(std::uint64_t size, std::uint64_t tail) {
    std::uint64_t held = used();
    for (std::uint64_t b = tail + 1; b-- > 0 && held + size > capacity_;) {
        ExactBlock& block = *blocks_[b];
        while (held + size > capacity_ && block_sizes_[b] > 0) {
            const std::uint32_t victim = settled_victim(b);
            block.evict(slots_, victim);
            block_sizes_[b] -= slots_.size_of(victim);
            held -= slots_.size_of(victim);
            leave(victim);
        }
    }
}

// As Caffeine's main space weighs its victim against the window's oldest
// entry when the window has no newcomer to hand it: the tail's admission
// weighs block b's next victim against the tail's, and the loser leaves.
// With admission "always" the tail gives all the room.
void ExactPipeline::weigh_room(std::uint64_t b, std::uint64_t size, std::uint64_t tail) {
    ExactBlock& block = *blocks_[b];
    ExactBlock& main = *blocks_[tail];
    for (std::uint64_t held = used(); held + size > capacity_;) {
        const std::uint64_t need = held + size - capacity_;
        if (block_sizes_[b] == 0 || block_sizes_[tail] == 0) {
            make_room(size, tail);
            return;
        }
        const std::uint32_t candidate = settled_victim(b);
        const std::uint64_t room = std::min(need, block_sizes_[tail]);
        settled_victim(tail);
        if (main.admits(slots_, candidate, room)) {
            make_room(size, tail);  // the tail holds enough (see make_room)
            return;
        }
        block.evict(slots_, candidate);
        block_sizes_[b] -= slots_.size_of(candidate);
        held -= slots_.size_of(candidate);
        leave(candidate);
    }
}

std::uint64_t ExactPipeline::tail_block() const {
    std::uint64_t tail = blocks_.size() - 1;
    while (tail > 0 && block_capacity(tail) == 0) {
        --tail;
    }
    return tail;
}

// put reserves one entry's memory in every block, which is all a block takes
// in per store with sizes of 1. With sizes, a block may take in several
// entries a block before it let go; memory for each is had just before, and
// without it the block declines the entry, so nothing is ever half-done.
bool ExactPipeline::try_reserve(ExactBlock& block) {
    try {
        block.reserve(1);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void ExactPipeline::leave(std::uint32_t slot) {
    slots_.retire(slot);
    evicted_.push_back(slots_, slot);
}

void ExactPipeline::hand_on(std::uint32_t slot, std::uint64_t first) {
    if (!cascade_sized(slot, first, false)) {
        leave(slot);
    }
}

bool ExactPipeline::remove(std::uint64_t key) {
    const std::uint32_t slot = disabled_ ? kNoSlot : slots_.find(key);
    if (slot == kNoSlot) {
        return false;
    }
    const std::uint16_t block = slots_[slot].block;
    blocks_[block]->erase(slots_, slot);
    block_sizes_[block] -= slots_.size_of(slot);
    slots_.release(slot);
    return true;
}

ExactPipeline::Evicted ExactPipeline::pop_evicted_with_objects() {
    if (disabled_) {
        return {{}, {}, 0};
    }
    const std::uint32_t slot = evicted_.head;
    const Evicted first{slots_[slot].entry(), slots_[slot].objects, slots_.size_of(slot)};
    evicted_.unlink(slots_, slot);
    slots_.release(slot);
    return first;
}

// The giving block hands its next victims, in eviction order, to the
// receiving block until it holds no more than its new capacity; the
// receiver has room for them, as it gains what the giver loses. Handing on
// is not an eviction: no inflation rises.
void ExactPipeline::move_quantum(std::uint64_t from, std::uint64_t to) {
    if (to >= blocks_.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    if (disabled_) {
        return;
    }
    if (slots_.sized()) {
        move_quantum_sized(from, to);
        return;
    }
    const std::uint64_t kept = block_capacity(from) - quantum_size_;
    blocks_[to]->reserve(block_sizes_[from] > kept ? block_sizes_[from] - kept : 0);
    --quanta_[from];
    ++quanta_[to];
    ExactBlock& giver = *blocks_[from];
    ExactBlock& receiver = *blocks_[to];
    while (block_sizes_[from] > block_capacity(from)) {
        const std::uint32_t slot = settled_victim(from);
        giver.erase(slots_, slot);
        --block_sizes_[from];
        slots_[slot].block = static_cast<std::uint16_t>(to);
        receiver.add(slots_, slot);
        ++block_sizes_[to];
    }
}

// Sized, the giver hands its next victims to the receiver while it holds
// more than its new share, as far as the receiver's share has room for them
// (the tail takes any). Then every block but the tail that holds more than
// its share hands its victims on, as a store does, to the tail at last. The
// sizes held together do not change, so nothing leaves the pipeline but
// what there is no memory to take in.
void ExactPipeline::move_quantum_sized(std::uint64_t from, std::uint64_t to) {
    --quanta_[from];
    ++quanta_[to];
    const std::uint64_t tail = tail_block();
    ExactBlock& giver = *blocks_[from];
    ExactBlock& receiver = *blocks_[to];
    while (block_sizes_[from] > block_capacity(from)) {
        const std::uint32_t slot = settled_victim(from);
        const std::uint64_t size = slots_.size_of(slot);
        if ((to != tail && block_sizes_[to] + size > block_capacity(to)) || !try_reserve(receiver)) {
            break;
        }
        giver.erase(slots_, slot);
        block_sizes_[from] -= size;
        slots_[slot].block = static_cast<std::uint16_t>(to);
        receiver.add(slots_, slot);
        block_sizes_[to] += size;
    }
    for (std::uint64_t b = 0; b < blocks_.size(); ++b) {
        while (b != tail && block_sizes_[b] > block_capacity(b)) {
            const std::uint32_t slot = settled_victim(b);
            blocks_[b]->erase(slots_, slot);
            block_sizes_[b] -= slots_.size_of(slot);
            hand_on(slot, std::min(b + 1, tail));
        }
    }
}

std::vector<std::uint64_t> ExactPipeline::keys() const {
    std::vector<std::uint64_t> result;
    if (!disabled_) {
        slots_.for_each([&result](std::uint32_t, const Slot& slot) { result.push_back(slot.key); });
    }
    return result;
}

std::vector<Value> ExactPipeline::values() const {
    std::vector<Value> result;
    if (!disabled_) {
        slots_.for_each([&result](std::uint32_t, const Slot& slot) { result.emplace_back(slot.cost, slot.weight); });
    }
    return result;
}

void ExactPipeline::clear() {
    if (disabled_) {
        return;
    }
    slots_.clear();
    evicted_ = {};  // entries that left and were not collected go with the rest
    for (const auto& block : blocks_) {
        block->clear();
    }
    std::fill(block_sizes_.begin(), block_sizes_.end(), 0);
    sketch_.clear();
}

std::uint64_t ExactPipeline::used() const {
    std::uint64_t used = 0;
    for (const std::uint64_t held : block_sizes_) {
        used += held;
    }
    return disabled_ ? 0 : used;
}

bool ExactPipeline::full() const {
    if (!slots_.sized()) {
        return size() == capacity();
    }
    return used() + quantum_size_ > capacity();
}

bool ExactPipeline::can_move_quantum(std::uint64_t block, bool receiving) const {
    if (disabled_) {
        return false;
    }
    return receiving ? quanta_[block] < num_of_quanta_ : quanta_[block] > least_quanta_[block];
}

double ExactPipeline::score() const {
    return disabled_ || accesses_ == 0 ? kNoScore : total_cost_ / static_cast<double>(accesses_);
}

void ExactPipeline::reset_score() {
    if (!disabled_) {
        accesses_ = 0;
        total_cost_ = 0.0;
    }
}

std::optional<Entry> ExactPipeline::find(std::uint64_t key) const {
    const std::uint32_t slot = disabled_ ? kNoSlot : slots_.find(key);
    return slot == kNoSlot ? std::nullopt : std::optional<Entry>(slots_[slot].entry());
}

std::string ExactPipeline::describe() const {
    std::string text;
    for (std::uint64_t i = 0; i < blocks_.size(); ++i) {
        text += i == 0 ? "" : ", ";
        text += blocks_[i]->name();
        text += ": " + std::to_string(quanta_[i]);
    }
    return text + "\n";
}

std::uint64_t ExactPipeline::storage_bytes() const {
    std::uint64_t bytes = slots_.bytes() + sketch_.bytes();
    for (const auto& block : blocks_) {
        bytes += block->bytes();
    }
    return bytes;
}

}  // namespace quorvane
