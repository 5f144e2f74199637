#include "entry_ring.hpp"

#include <algorithm>
#include <cstring>

namespace quorvane {

namespace {

// Copies `n` consecutive logical entries starting at cell `first` of a ring
// of `ring_size` cells to `out`, in at most two contiguous pieces.
void copy_run(const Entry* cells, std::uint64_t ring_size, std::uint64_t first, std::uint64_t n, Entry* out) {
    const std::uint64_t before_end = std::min(n, ring_size - first);
    std::memcpy(out, cells + first, before_end * sizeof(Entry));
    std::memcpy(out + before_end, cells, (n - before_end) * sizeof(Entry));
}

}  // namespace

EntryRing::EntryRing(std::uint64_t ring_size)
    : entries_(allocate_zeroed<Entry>(ring_size)), ring_size_(ring_size) {}

EntryRing::EntryRing(const EntryRing& other)
    : entries_(allocate_zeroed<Entry>(other.ring_size_)),
      ring_size_(other.ring_size_),
      count_(other.count_),
      head_(other.head_),
      tail_(other.tail_) {
    const std::uint64_t before_end = std::min(count_, ring_size_ - head_);
    std::memcpy(entries_.get() + head_, other.entries_.get() + head_, before_end * sizeof(Entry));
    std::memcpy(entries_.get(), other.entries_.get(), (count_ - before_end) * sizeof(Entry));
}

void EntryRing::push_back(const Entry& entry) {
    entries_[tail_] = entry;
    tail_ = next_cell(tail_);
    ++count_;
}

Entry EntryRing::pop_front() {
    const Entry front = entries_[head_];
    head_ = next_cell(head_);
    --count_;
    return front;
}

void EntryRing::linearize() {
    if (head_ == 0) {
        return;
    }
    if (head_ < tail_) {
        std::memmove(entries_.get(), entries_.get() + head_, count_ * sizeof(Entry));
    } else {
        // The live entries wrap past the end of the array (or fill it):
        // unrolling them in place would need a rotation, so copy them out.
        ZeroedArray<Entry> unrolled = allocate_zeroed<Entry>(ring_size_);
        copy_run(entries_.get(), ring_size_, head_, count_, unrolled.get());
        entries_ = std::move(unrolled);
    }
    head_ = 0;
    tail_ = count_ == ring_size_ ? 0 : count_;
}

void EntryRing::take_front(EntryRing& donor, std::uint64_t n) {
    copy_run(donor.entries_.get(), donor.ring_size_, donor.head_, n, entries_.get() + count_);
    count_ += n;
    tail_ = (tail_ + n) % ring_size_;
    donor.head_ = (donor.head_ + n) % donor.ring_size_;
    donor.count_ -= n;
    donor.linearize();
}

void EntryRing::clear() {
    head_ = 0;
    tail_ = 0;
    count_ = 0;
}

}  // namespace quorvane
