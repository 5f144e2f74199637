#include "native/table/cache_engine.hpp"

namespace quorvane {
namespace {

// Entries past their deadline that every operation takes out besides those
// it meets: two per operation clear a cache whose every entry expired within
// half as many operations as it holds entries.
constexpr std::size_t kExpiredTakenPerOperation = 2;

}  // namespace

CacheEngine::CacheEngine(std::optional<std::uint64_t> maxsize, std::unique_ptr<EngineController> policy,
                         double default_ttl, bool sized)
    : policy_(std::move(policy)),
      own_table_(sized),
      bounded_(maxsize.has_value()),
      maxsize_(maxsize.value_or(0)),
      default_ttl_(default_ttl),
      expiring_(default_ttl > 0.0) {}

void CacheEngine::hit(std::uint64_t id, std::uint32_t slot) {
    ++stats_.hits;
    if (policy_) {
        policy_->get_at(id, slot);
    }
}

// The slot's deadline stays behind: the next entry filed there sets its own.
void CacheEngine::forget(std::uint64_t id) { chains_.forget(id); }

StoredObject CacheEngine::take(std::uint64_t id) {
    SlotTable& slots = table();
    const std::uint32_t slot = slots.find(id);
    const StoredObject objects = slots[slot].objects;
    if (policy_) {
        policy_->remove(id);  // allocates nothing
    } else {
        own_used_ -= slots.size_of(slot);
        slots.release(slot);
    }
    forget(id);
    ++changes_;
    return objects;
}

void CacheEngine::expire(std::uint64_t id, Departures& departures) {
    Departures::make_room(departures.reported);
    departures.reported.push_back(take(id));
    ++stats_.expirations;
}

bool CacheEngine::expire_earliest(double now, Departures& departures) {
    const std::optional<std::uint64_t> id = earliest_expired(now);
    if (id) {
        expire(*id, departures);
    }
    return id.has_value();
}

void CacheEngine::expire_due(double now, Departures& departures, std::size_t most) {
    for (std::size_t taken = 0; taken < most; ++taken) {
        if (!expire_earliest(now, departures)) {
            return;
        }
    }
}

void CacheEngine::sweep_expired(double now, Departures& departures) {
    if (policy_) {
        // The shadows' copies of sampled keys past their deadline go too.
        for (std::size_t taken = 0; taken < kExpiredTakenPerOperation; ++taken) {
            const std::optional<std::uint64_t> id = sampled_deadlines_.earliest_expired(now);
            if (!id) {
                break;
            }
            policy_->forget_in_shadows(*id);
            sampled_deadlines_.forget(*id);
        }
    }
    expire_due(now, departures, kExpiredTakenPerOperation);
}

SlotTable::Slots CacheEngine::take_all() {
    SlotTable::Slots slots = table().take_slots();
    ++changes_;
    own_used_ = 0;
    chains_.forget_all();
    deadlines_.clear();
    sampled_deadlines_.clear();
    if (policy_) {
        policy_->clear();
    }
    return slots;
}

void CacheEngine::set_deadline(std::uint64_t id, double now, double lifetime) {
    const std::uint32_t slot = slot_of(id);
    if (slot != kNoSlot) {
        deadlines_.set(slot, id, lifetime > 0.0 ? now + lifetime : SlotDeadlines::kNever, slot_finder());
    }
    set_sampled_deadline(id, now, lifetime);  // the shadows were fed it whatever the main cache kept
}

// Keys no shadow holds any longer are forgotten once they outnumber what
// the shadows can hold.
void CacheEngine::set_sampled_deadline(std::uint64_t id, double now, double lifetime) {
    if (!policy_ || !policy_->is_sampled(id)) {
        return;
    }
    if (lifetime <= 0.0) {
        sampled_deadlines_.forget(id);
        return;
    }
    sampled_deadlines_.set(id, now + lifetime);
    const std::uint64_t shadow_entries = maxsize_ / policy_->sample_rate() + 1;
    if (sampled_deadlines_.size() > 2 * shadow_entries + 64) {
        sampled_deadlines_.forget_if([this](std::uint64_t key) { return !policy_->shadows_contain(key); });
    }
}

// The entries the main pipeline evicted wait in their retired slots, with
// their objects, until they are reported here, which frees the slots. A
// sized store may evict any number: without memory to report one, the rest
// wait for the next store.
void CacheEngine::collect_evicted(Departures& departures) {
    ExactPipeline& main = policy_->main_cache();
    while (main.has_evicted()) {
        if (main.sized()) {
            try {
                Departures::make_room(departures.reported);
            } catch (const std::bad_alloc&) {
                return;
            }
        }
        const ExactPipeline::Evicted evicted = main.pop_evicted_with_objects();
        departures.reported.push_back(evicted.objects);
        forget(evicted.entry.key);
        count_eviction(evicted.size);
        ++changes_;
    }
}

void CacheEngine::insert(Py_hash_t hash, PyObject* key, PyObject* value, double cost, std::uint64_t weight,
                         double now, double lifetime, Departures& departures, std::uint64_t entry_size) {
    expiring_ = expiring_ || lifetime > 0.0;
    if (bounded_ && !policy_) {
        // maxsize 0 keeps nothing: the newcomer is evicted at once.
        Departures::make_room(departures.reported);
        departures.reported.push_back({Py_NewRef(key), Py_NewRef(value)});
        stats_.miss_cost += cost * static_cast<double>(weight);
        count_eviction(entry_size);
        return;
    }
    // A full cache lets expired entries go before the policy evicts a live
    // one: as many as the newcomer needs room for (one, with sizes of 1).
    // The policy holds no more than maxsize.
    while (expiring_ && policy_ && entry_size > maxsize_ - used()) {
        if (!expire_earliest(now, departures)) {
            break;
        }
    }
    // A put lets at most one entry go, and the newcomer's refusal is the
    // only other: room for both before anything changes.
    Departures::make_room(departures.reported, 2);
    SlotTable& slots = table();
    const std::uint64_t id = chains_.file(hash, [&slots](std::uint64_t taken) { return slots.find(taken) != kNoSlot; });
    const StoredObject objects{key, value};
    const std::uint8_t mark = is_small_int(key) ? kSmallIntKey : kOtherKey;
    if (!policy_) {
        try {
            own_table_.add(id, 1.0, 1, objects, mark, entry_size);  // nothing is ever evicted
        } catch (...) {
            chains_.forget(id);
            throw;
        }
        Py_INCREF(key);  // the table's, now that it holds them
        Py_INCREF(value);
        own_used_ += entry_size;
        ++changes_;
        stats_.miss_cost += cost * static_cast<double>(weight);
        if (expiring_) {
            set_deadline(id, now, lifetime);
        }
        return;
    }
    // A shadow may still hold the key after the main cache let it go.
    if (expiring_ && sampled_deadlines_.expired(id, now)) {
        policy_->forget_in_shadows(id);
        sampled_deadlines_.forget(id);
    }
    // The references are the table's from the moment the policy may file
    // them; what the policy lets go is reported even when a later step of
    // the request (the shadows, a decision) fails.
    Py_INCREF(key);
    Py_INCREF(value);
    stats_.miss_cost += cost * static_cast<double>(weight);
    bool kept = false;
    try {
        kept = policy_->insert(id, {cost, weight}, objects, mark, entry_size);
    } catch (...) {
        // A step after the main cache filed the newcomer (feeding the
        // shadows) may fail too: then it is taken out again, so that a
        // failed store stores nothing.
        collect_evicted(departures);
        policy_->remove(id);  // allocates nothing
        chains_.forget(id);
        try {
            Departures::make_room(departures.released);
            departures.released.push_back(key);
            Departures::make_room(departures.released);
            departures.released.push_back(value);
        } catch (...) {
            // Without memory for the list the references cannot be
            // released outside the lock; they are kept (leaked).
        }
        throw;
    }
    collect_evicted(departures);
    changes_ += kept ? 1 : 0;
    if (!kept) {
        Departures::make_room(departures.reported);  // had already, unless sized
        departures.reported.push_back(objects);  // the policy declined the newcomer
        chains_.forget(id);
        count_eviction(entry_size);
    }
    if (expiring_) {
        set_deadline(id, now, lifetime);
    }
}

void CacheEngine::update(std::uint64_t id, std::uint32_t slot, PyObject* value, double cost, std::uint64_t weight,
                         double now, double lifetime, Departures& departures, std::uint64_t entry_size) {
    if (policy_ && entry_size != table().size_of(slot)) {
        // Out, and in anew with its first key object: a request of a newcomer.
        Departures::make_room(departures.released, 2);
        const Py_hash_t hash = chains_.hash_of(id);
        const StoredObject stored = take(id);
        departures.released.push_back(stored.key);  // the table's references, released after
        departures.released.push_back(stored.value);
        insert(hash, stored.key, value, cost, weight, now, lifetime, departures, entry_size);
        return;
    }
    expiring_ = expiring_ || lifetime > 0.0;
    if (!policy_ && entry_size != own_table_.size_of(slot)) {
        own_used_ = own_used_ - own_table_.size_of(slot) + entry_size;
        own_table_.resize(slot, entry_size);
    }
    StoredObject& record = table()[slot].objects;
    Departures::make_room(departures.released);
    departures.released.push_back(record.value);
    record.value = Py_NewRef(value);
    if (policy_) {
        policy_->put(id, {cost, weight}, entry_size);  // a request that updates the entry
    }
    if (expiring_) {
        set_deadline(id, now, lifetime);  // storing starts the lifetime anew
    }
}

std::vector<std::uint64_t> CacheEngine::quanta() const {
    return policy_ ? policy_->main_cache().quanta() : std::vector<std::uint64_t>{};
}

bool CacheEngine::reshape(const std::vector<std::uint64_t>& quanta) {
    if (!policy_) {
        return quanta.empty();
    }
    const std::vector<std::uint64_t>& held = policy_->main_cache().quanta();
    std::uint64_t held_total = 0;
    std::uint64_t total = 0;
    for (const std::uint64_t q : held) {
        held_total += q;
    }
    for (const std::uint64_t q : quanta) {
        total += q;
    }
    if (quanta.size() != held.size() || total != held_total) {
        return false;
    }
    policy_->reshape(quanta);
    return true;
}

std::string CacheEngine::shape() const {
    if (!policy_) {
        return "";
    }
    std::string shape = policy_->describe();
    shape.pop_back();  // the newline
    return shape;
}

}  // namespace quorvane
