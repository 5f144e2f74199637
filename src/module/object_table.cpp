/*
 * Keeps the record map, the chain versions, the off-hash map and the depth bound in step as
 * records are filed and removed. Each change of a record advances its hash's version, while the
 * other two grow only when an insert finds its own hash taken.
 */
#include "object_table.hpp"

#include <algorithm>

namespace quorvane {

std::uint64_t ObjectTable::insert(Py_hash_t hash, const StoredObject& record) {
    std::uint64_t depth = 0;
    std::uint64_t id = chain_id(hash, 0);
    while (map_.contains(id)) {
        id = chain_id(hash, ++depth);
    }
    if (depth > 0) {
        off_hash_.emplace(id, static_cast<std::uint64_t>(hash));
        max_depth_ = std::max(max_depth_, depth);
    }
    map_.emplace(id, record);
    ++chain_versions_[slot_of(hash)];
    return id;
}

StoredObject ObjectTable::take(std::uint64_t id) {
    // Read before anything is erased, since an off-hash record's true hash lives only in the
    // off-hash map.
    const Py_hash_t hash = hash_of(id);
    const auto found = map_.find(id);
    const StoredObject record = found->second;
    map_.erase(found);
    ++chain_versions_[slot_of(hash)];
    // The bound drops only when the last off-hash record leaves; until then it may be too deep,
    // which costs probes but misses nothing.
    if (!off_hash_.empty() && off_hash_.erase(id) > 0 && off_hash_.empty()) {
        max_depth_ = 0;
    }
    return record;
}

std::vector<StoredObject> ObjectTable::take_all() {
    std::vector<StoredObject> records;
    records.reserve(map_.size());
    for (const auto& [id, record] : map_) {
        records.push_back(record);
    }
    map_.clear();
    for (std::uint32_t& version : chain_versions_) {
        ++version;
    }
    off_hash_.clear();
    max_depth_ = 0;
    return records;
}

}  // namespace quorvane
