#include "pipeline_cache.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/saturating.hpp"
#include "sampled/cache/block_factory.hpp"
#include "sampled/cache/clock.hpp"
#include "sampled/config/config_reader.hpp"

namespace quorvane {

namespace {

constexpr double kNoScore = std::numeric_limits<double>::max();

}  // namespace

PipelineCache::PipelineCache() = default;

PipelineCache::PipelineCache(const PipelineConfig& config)
    : capacity_(config.capacity),
      quantum_size_(config.quantum_size),
      num_of_quanta_(config.num_of_quanta),
      sketch_(config.sketch_error, config.sketch_probability, config.engine_seed,
              {config.sketch_counter_limit, config.sketch_doorkeeper}),
      aging_window_(config.aging_window),
      shifts_(config.blocks.size(), 0) {
    blocks_.reserve(config.blocks.size());
    quanta_.reserve(config.blocks.size());
    for (const BlockConfig& block : config.blocks) {
        extra_capacity_.push_back(block.extra_capacity);
        least_quanta_.push_back(block.least_quanta);
    }
    // A block never holds more than every quantum of the pipeline, so that
    // is its ring's size: the capacity in a full-size pipeline, and only
    // capacity / sample_rate entries in a shadow's. Blocks address entries
    // by position, so the ring's size changes no order and no choice.
    for (const BlockConfig& block : config.blocks) {
        quanta_.push_back(block.initial_quanta);
        blocks_.push_back(
            make_block(block, entry_capacity(), quantum_size_, config.engine_seed, config.sample_size, sketch_));
    }
}

PipelineCache::PipelineCache(bool sampled, const std::string& path)
    : PipelineCache(read_pipeline_config(path, sampled)) {}

PipelineCache::PipelineCache(const std::string& path) : PipelineCache(false, path) {}

// A copy starts a new scoring period and aging rhythm and has nothing
// waiting in its evicted list; everything else is an independent replica.
PipelineCache::PipelineCache(const PipelineCache& other)
    : capacity_(other.capacity_),
      quantum_size_(other.quantum_size_),
      key_index_(other.key_index_),
      quanta_(other.quanta_),
      extra_capacity_(other.extra_capacity_),
      least_quanta_(other.least_quanta_),
      num_of_quanta_(other.num_of_quanta_),
      sketch_(other.sketch_),
      aging_window_(other.aging_window_),
      shifts_(other.shifts_) {
    copy_blocks_from(other, "Unknown block type during copy: ");
}

PipelineCache& PipelineCache::operator=(const PipelineCache& other) {
    capacity_ = other.capacity_;
    quantum_size_ = other.quantum_size_;
    num_of_quanta_ = other.num_of_quanta_;
    if (this != &other) {
        key_index_ = other.key_index_;
        shifts_ = other.shifts_;
    }
    copy_blocks_from(other, "Unknown block type during copy assignment: ");
    quanta_ = other.quanta_;
    extra_capacity_ = other.extra_capacity_;
    least_quanta_ = other.least_quanta_;
    std::vector<Entry>().swap(evicted_entries_);
    sketch_ = other.sketch_;
    aging_window_ = other.aging_window_;
    aging_count_ = 0;
    accesses_ = 0;
    total_cost_ = 0.0;
    return *this;
}

PipelineCache::~PipelineCache() = default;

void PipelineCache::copy_blocks_from(const PipelineCache& other, const char* unknown_type_message) {
    // Each new block is made before the one it replaces is destroyed, so
    // assigning a pipeline to itself works too.
    blocks_.resize(other.blocks_.size());
    for (std::size_t i = 0; i < other.blocks_.size(); ++i) {
        blocks_[i] = copy_block(*other.blocks_[i], sketch_, unknown_type_message);
    }
}

Entry& PipelineCache::entry_at(const Location& location) const {
    return blocks_[location.block()]->at(location.position(shifts_[location.block()]));
}

void PipelineCache::file(std::uint64_t key, std::uint64_t block, std::uint64_t position) {
    key_index_.insert_or_assign(key, Location(block, position + shifts_[block]));
}

void PipelineCache::refile(std::uint64_t key, std::uint64_t block, std::uint64_t position) {
    key_index_.find(key)->second.set_shifted_position(position + shifts_[block]);
}

void PipelineCache::normalize_block(std::uint64_t block) {
    PipelineBlock& b = *blocks_[block];
    // Only entries whose position changed are re-filed: a FIFO block keeps
    // every position, and a ranking block already in its canonical order
    // moves few, so most index writes are saved.
    keys_before_.resize(b.size());
    for (std::uint64_t position = 0; position < b.size(); ++position) {
        keys_before_[position] = b.at(position).key;
    }
    b.normalize();
    for (std::uint64_t position = 0; position < b.size(); ++position) {
        const std::uint64_t key = b.at(position).key;
        if (key != keys_before_[position]) {
            refile(key, block, position);
        }
    }
}

void PipelineCache::count_request(std::uint64_t key) {
    sketch_.increment(key);
    ++aging_count_;
    ++accesses_;
}

void PipelineCache::age_if_due() {
    if (aging_count_ >= aging_window_) {
        aging_count_ = 0;
        sketch_.age();
    }
}

// A key that is not resident reads as the all-zero entry and changes
// nothing: it is neither filed nor counted.
const Entry& PipelineCache::get(std::uint64_t key) {
    // The counters are fetched while the index is searched (a key that
    // turns out not to be resident is not counted, and nothing is lost).
    sketch_.prefetch(key);
    const auto found = key_index_.find(key);
    if (found == key_index_.end()) {
        return zero_entry();
    }
    Entry& entry = entry_at(found->second);
    entry.last_access = now_ms();
    count_request(key);
    age_if_due();
    return entry;
}

void PipelineCache::put(std::uint64_t key, double cost, std::uint64_t weight) {
    sketch_.prefetch(key);  // counted below; fetched while the index is searched
    const std::int64_t now = now_ms();
    const auto found = key_index_.find(key);
    if (found != key_index_.end()) {
        // Assigning to a resident key updates it in place: a hit, so the
        // request is counted but costs nothing, and nothing moves.
        Entry& entry = entry_at(found->second);
        entry.cost = cost;
        entry.weight = weight;
        entry.last_access = now;
        count_request(key);
        age_if_due();
        return;
    }

    Entry carried{key, cost, weight, now};
    count_request(key);
    total_cost_ += static_cast<double>(weight) * cost;

    bool carrying = true;
    for (std::uint64_t i = 0; i < blocks_.size() && carrying; ++i) {
        // A block without quanta is skipped, unless it keeps extra capacity.
        if (quanta_[i] == 0 && extra_capacity_[i] == 0) {
            continue;
        }
        const InsertResult result = blocks_[i]->insert(carried);
        if (!result.inserted) {
            continue;
        }
        if (result.shifted) {
            ++shifts_[i];
        }
        file(carried.key, i, result.position);
        carrying = result.did_evict;
        if (carrying) {
            carried = result.evicted;
        }
    }
    // An entry that no block kept leaves the pipeline. When that entry is the
    // new one (every block with quanta declined it), it was never stored and
    // nothing counts as evicted.
    if (carrying && carried.key != key) {
        key_index_.erase(carried.key);
        evicted_entries_.push_back(carried);
    }
    // Aging after the cascade lets the blocks decide on the counts before it.
    age_if_due();
}

bool PipelineCache::contains(std::uint64_t key) const { return key_index_.contains(key); }

const Entry* PipelineCache::find(std::uint64_t key) const {
    const auto found = key_index_.find(key);
    return found == key_index_.end() ? nullptr : &entry_at(found->second);
}

bool PipelineCache::remove(std::uint64_t key) {
    const auto found = key_index_.find(key);
    if (found == key_index_.end()) {
        return false;
    }
    const std::uint64_t block = found->second.block();
    const std::uint64_t position = found->second.position(shifts_[block]);
    key_index_.erase(found);
    const RemoveResult result = blocks_[block]->remove(position);
    if (result.shifted) {
        ++shifts_[block];
    }
    for (const KeyPosition& moved : result.moved) {
        refile(moved.key, block, moved.position);
    }
    return true;
}

std::uint64_t PipelineCache::total_extra_capacity() const {
    std::uint64_t total = 0;
    for (const std::uint64_t extra : extra_capacity_) {
        total += extra;
    }
    return total;
}

Entry PipelineCache::pop_evicted() {
    const Entry newest = evicted_entries_.back();
    evicted_entries_.pop_back();
    return newest;
}

bool PipelineCache::has_evicted() const { return !evicted_entries_.empty(); }

void PipelineCache::move_quantum(std::uint64_t from, std::uint64_t to) {
    normalize();
    move_normalized_quantum(from, to);
}

void PipelineCache::move_normalized_quantum(std::uint64_t from, std::uint64_t to) {
    if (to >= blocks_.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    const QuantumTransfer transfer = blocks_[from]->give_quantum(*blocks_[to]);
    for (const KeyPosition& moved : transfer.moved) {
        file(moved.key, to, moved.position);
    }
    // The entries left behind moved down by as many positions as were
    // handed over, as after that many FIFO head evictions: one shift
    // re-files them all.
    shifts_[from] += transfer.moved.size();
    --quanta_[from];
    ++quanta_[to];
}

std::vector<std::uint64_t> PipelineCache::keys() const {
    std::vector<std::uint64_t> result;
    result.reserve(key_index_.size());
    for (const auto& [key, location] : key_index_) {
        result.push_back(key);
    }
    return result;
}

std::vector<Value> PipelineCache::values() const {
    std::vector<Value> result;
    result.reserve(key_index_.size());
    for (const auto& [key, location] : key_index_) {
        const Entry& entry = entry_at(location);
        result.emplace_back(entry.cost, entry.weight);
    }
    return result;
}

std::uint64_t PipelineCache::capacity() const { return capacity_; }

std::uint64_t PipelineCache::size() const {
    std::uint64_t total = 0;
    for (const auto& block : blocks_) {
        total += block->size();
    }
    return total;
}

bool PipelineCache::empty() const { return size() == 0; }

// Entries go; the evicted list, the quanta, the sketch and every counter stay.
void PipelineCache::clear() {
    for (const auto& block : blocks_) {
        block->clear();
    }
    key_index_.clear();
    std::fill(shifts_.begin(), shifts_.end(), 0);
}

bool PipelineCache::can_move_quantum(std::uint64_t block, bool receiving) const {
    return receiving ? quanta_[block] < num_of_quanta_ : quanta_[block] > least_quanta_[block];
}

double PipelineCache::score() const {
    return accesses_ == 0 ? kNoScore : total_cost_ / static_cast<double>(accesses_);
}

void PipelineCache::reset_score() {
    accesses_ = 0;
    total_cost_ = 0.0;
}

// Ranking blocks permute their entries here; each block re-files what moved.
void PipelineCache::normalize() {
    for (std::uint64_t i = 0; i < blocks_.size(); ++i) {
        normalize_block(i);
    }
}

std::string PipelineCache::describe() const {
    std::string text;
    for (std::uint64_t i = 0; i < blocks_.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += blocks_[i]->name() + ": " + std::to_string(quanta_[i]);
    }
    return text + "\n";
}

std::uint64_t PipelineCache::storage_bytes() const {
    // An index slot is a key and a Location; an open-addressing table keeps
    // at most 7 of every 8 slots in use.
    constexpr std::uint64_t kIndexBytesPerEntry = (sizeof(std::uint64_t) + sizeof(Location)) * 8 / 7 + 1;
    std::uint64_t total = sketch_.table_bytes();
    for (const auto& block : blocks_) {
        total = saturating_add(total, saturating_mul(block->storage().ring_size(), sizeof(Entry)));
    }
    return saturating_add(total, saturating_mul(entry_capacity(), kIndexBytesPerEntry));
}

std::string PipelineCache::check_index() const {
    std::uint64_t resident = 0;
    for (std::uint64_t i = 0; i < blocks_.size(); ++i) {
        const std::uint64_t count = blocks_[i]->size();
        if (count > blocks_[i]->capacity() ||
            blocks_[i]->capacity() != quanta_[i] * quantum_size_ + extra_capacity_[i]) {
            return "block " + std::to_string(i) + " breaks its capacity";
        }
        resident += count;
    }
    if (resident != key_index_.size()) {
        return std::to_string(resident) + " resident entries but " + std::to_string(key_index_.size()) +
               " indexed keys";
    }
    for (const auto& [key, location] : key_index_) {
        if (location.block() >= blocks_.size() ||
            location.position(shifts_[location.block()]) >= blocks_[location.block()]->size() ||
            entry_at(location).key != key) {
            return "key " + std::to_string(key) + " is filed where another entry lives";
        }
    }
    return "";
}

}  // namespace quorvane
