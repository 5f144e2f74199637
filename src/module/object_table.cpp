#include "object_table.hpp"

#include <algorithm>

namespace quorvane {

std::uint64_t ObjectTable::insert(const StoredObject& record) {
    std::uint64_t depth = 0;
    std::uint64_t id = chain_id(record.hash, 0);
    while (map_.contains(id)) {
        id = chain_id(record.hash, ++depth);
    }
    map_.emplace(id, record);
    ++chain_versions_[slot_of(record.hash)];
    if (depth > 0) {
        ++off_hash_;
        max_depth_ = std::max(max_depth_, depth);
    }
    return id;
}

StoredObject ObjectTable::take(std::uint64_t id) {
    const auto found = map_.find(id);
    const StoredObject record = found->second;
    map_.erase(found);
    ++chain_versions_[slot_of(record.hash)];
    if (id != static_cast<std::uint64_t>(record.hash) && --off_hash_ == 0) {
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
    off_hash_ = 0;
    max_depth_ = 0;
    return records;
}

}  // namespace quorvane
