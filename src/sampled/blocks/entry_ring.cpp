#include "entry_ring.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane {

namespace {

// Copies the `n` entries that follow element `first` of an array of `size`
// elements used as a ring to `out`, in at most two contiguous pieces.
void copy_run(const Entry* elements, std::uint64_t size, std::uint64_t first, std::uint64_t n, Entry* out) {
    if (n == 0) {
        return;
    }
    const std::uint64_t before_end = std::min(n, size - first);
    std::memcpy(out, elements + first, before_end * sizeof(Entry));
    std::memcpy(out + before_end, elements, (n - before_end) * sizeof(Entry));
}

}  // namespace

EntryRing::EntryRing(std::uint64_t ring_size, std::uint64_t room)
    : entries_(allocate_uninitialized<Entry>(room)), ring_size_(ring_size), room_(room) {}

EntryRing::EntryRing(const EntryRing& other)
    : entries_(allocate_uninitialized<Entry>(other.room_)),
      ring_size_(other.ring_size_),
      room_(other.room_),
      count_(other.count_),
      head_(other.head_),
      tail_(other.tail_) {
    copy_run(other.entries_.get(), room_, other.first_, count_, entries_.get());
}

void EntryRing::push_back(const Entry& entry) {
    entries_[element_of(count_)] = entry;
    tail_ = next(tail_, ring_size_);
    ++count_;
}

Entry EntryRing::pop_front() {
    const Entry front = entries_[first_];
    first_ = next(first_, room_);
    head_ = next(head_, ring_size_);
    --count_;
    return front;
}

void EntryRing::pop_back() {
    tail_ = tail_ == 0 ? ring_size_ - 1 : tail_ - 1;
    --count_;
}

void EntryRing::linearize() {
    if (first_ + count_ > room_) {
        // The live entries wrap past the end of the array: unrolling them
        // in place would need a rotation, so copy them out.
        RawArray<Entry> unrolled = allocate_uninitialized<Entry>(room_);
        copy_run(entries_.get(), room_, first_, count_, unrolled.get());
        entries_ = std::move(unrolled);
    } else if (first_ != 0) {
        std::memmove(entries_.get(), entries_.get() + first_, count_ * sizeof(Entry));
    }
    first_ = 0;
    head_ = 0;
    tail_ = count_ == ring_size_ ? 0 : count_;
}

void EntryRing::reserve(std::uint64_t room) {
    if (room <= room_) {
        return;
    }
    RawArray<Entry> grown = allocate_uninitialized<Entry>(room);
    copy_run(entries_.get(), room_, first_, count_, grown.get());
    entries_ = std::move(grown);
    room_ = room;
    first_ = 0;
}

void EntryRing::take_front(EntryRing& donor, std::uint64_t n) {
    copy_run(donor.entries_.get(), donor.room_, donor.first_, n, entries_.get() + count_);
    count_ += n;
    tail_ = (tail_ + n) % ring_size_;
    donor.first_ = donor.element_of(n);
    donor.head_ = (donor.head_ + n) % donor.ring_size_;
    donor.count_ -= n;
    donor.linearize();
}

void EntryRing::clear() {
    head_ = 0;
    tail_ = 0;
    count_ = 0;
    first_ = 0;
}

}  // namespace quorvane
