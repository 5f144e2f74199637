#include "module/cache_engine.hpp"

namespace quorvane {
namespace {

// Entries past their deadline that every operation takes out besides those
// it meets: two per operation clear a cache whose every entry expired within
// half as many operations as it holds entries.
constexpr std::size_t kExpiredTakenPerOperation = 2;

}  // namespace

CacheEngine::CacheEngine(std::optional<std::uint64_t> maxsize, std::unique_ptr<EngineController> policy,
                         double default_ttl)
    : policy_(std::move(policy)),
      bounded_(maxsize.has_value()),
      maxsize_(maxsize.value_or(0)),
      default_ttl_(default_ttl),
      expiring_(default_ttl > 0.0) {}

void CacheEngine::hit(std::uint64_t id) {
    ++stats_.hits;
    if (policy_) {
        policy_->get(id);
    }
}

StoredObject CacheEngine::take_record(std::uint64_t id) {
    if (expiring_) {
        deadlines_.forget(id);
    }
    return table_.take(id);
}

StoredObject CacheEngine::take(std::uint64_t id) {
    const StoredObject record = take_record(id);
    if (policy_) {
        policy_->remove(id);  // allocates nothing
    }
    return record;
}

void CacheEngine::expire(std::uint64_t id, Departures& departures) {
    Departures::make_room(departures.reported);
    departures.reported.push_back(take(id));
    ++stats_.expirations;
}

void CacheEngine::expire_due(double now, Departures& departures, std::size_t most) {
    for (std::size_t taken = 0; taken < most; ++taken) {
        const std::optional<std::uint64_t> id = deadlines_.earliest_expired(now);
        if (!id) {
            break;
        }
        expire(*id, departures);
    }
}

void CacheEngine::sweep(double now, Departures& departures) {
    if (!expiring_) {
        return;
    }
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

std::vector<StoredObject> CacheEngine::take_all() {
    std::vector<StoredObject> records = table_.take_all();
    deadlines_.clear();
    sampled_deadlines_.clear();
    if (policy_) {
        policy_->clear();
    }
    return records;
}

void CacheEngine::set_deadline(std::uint64_t id, double now, double lifetime) {
    if (table_.find(id) != nullptr) {
        if (lifetime > 0.0) {
            deadlines_.set(id, now + lifetime);
        } else {
            deadlines_.forget(id);
        }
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

void CacheEngine::insert(Py_hash_t hash, PyObject* key, PyObject* value, double cost, std::uint64_t weight,
                         double now, double lifetime, Departures& departures) {
    expiring_ = expiring_ || lifetime > 0.0;
    // A full cache lets an expired entry go before the policy evicts a live one.
    if (expiring_ && policy_ && table_.size() >= maxsize_) {
        expire_due(now, departures, 1);
    }
    const std::uint64_t id = table_.insert(hash, {key, value});
    Py_INCREF(key);  // the table's, once it holds them
    Py_INCREF(value);
    stats_.miss_cost += cost * static_cast<double>(weight);
    if (!bounded_) {
        // Nothing is ever evicted.
    } else if (!policy_) {
        Departures::make_room(departures.reported);
        departures.reported.push_back(take_record(id));  // maxsize 0 keeps nothing
        ++stats_.evictions;
    } else {
        // A shadow may still hold the key after the main cache let it go.
        if (expiring_ && sampled_deadlines_.expired(id, now)) {
            policy_->forget_in_shadows(id);
            sampled_deadlines_.forget(id);
        }
        try {
            // A put lets at most one entry go, and the newcomer's refusal is
            // the only other: room for both before the policy changes.
            departures.reported.reserve(departures.reported.size() + 2);
            policy_->put(id, {cost, weight});
        } catch (...) {
            if (!policy_->contains(id)) {
                const StoredObject unstored = take_record(id);  // not stored after all
                try {
                    Departures::make_room(departures.released);
                    departures.released.push_back(unstored.key);
                    Departures::make_room(departures.released);
                    departures.released.push_back(unstored.value);
                } catch (...) {
                    // Without memory for the list the references cannot be
                    // released outside the lock; they are kept (leaked).
                }
            }
            throw;
        }
        while (const std::optional<Entry> evicted = policy_->pop_evicted()) {
            departures.reported.push_back(take_record(evicted->key));
            ++stats_.evictions;
        }
        if (!policy_->contains(id)) {
            departures.reported.push_back(take_record(id));  // the policy declined the newcomer
            ++stats_.evictions;
        }
    }
    if (expiring_) {
        set_deadline(id, now, lifetime);
    }
}

void CacheEngine::update(std::uint64_t id, PyObject* value, double cost, std::uint64_t weight, double now,
                         double lifetime, Departures& departures) {
    expiring_ = expiring_ || lifetime > 0.0;
    StoredObject& record = *table_.find(id);
    Departures::make_room(departures.released);
    departures.released.push_back(record.value);
    record.value = Py_NewRef(value);
    if (policy_) {
        policy_->put(id, {cost, weight});  // a request that updates the entry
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
