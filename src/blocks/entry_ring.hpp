#pragma once

#include <cstdint>

#include "entry.hpp"
#include "zeroed_array.hpp"

namespace quorvane {

// The storage of every block: a ring over one flat array of `ring_size`
// cells, allocated once and never grown.
//
// Invariants: count <= ring_size; tail == (head + count) mod ring_size; the
// live entries occupy cells head, head + 1, ... (mod ring_size). Position p
// (0 <= p < count) is the live entry in cell (head + p) mod ring_size, so
// position 0 is the entry at the head.
class EntryRing {
public:
    explicit EntryRing(std::uint64_t ring_size);
    // An equal ring: same size, head, tail and count, with the live cells
    // copied in bulk. Cells outside the live range stay zero.
    EntryRing(const EntryRing& other);
    EntryRing& operator=(const EntryRing&) = delete;

    std::uint64_t ring_size() const { return ring_size_; }
    std::uint64_t count() const { return count_; }
    std::uint64_t head() const { return head_; }
    std::uint64_t tail() const { return tail_; }

    // Requires position < count.
    Entry& at(std::uint64_t position) { return entries_[cell_of(position)]; }
    const Entry& at(std::uint64_t position) const { return entries_[cell_of(position)]; }
    // Cells 0 ... count - 1 once the ring is linearized.
    Entry* linear_begin() { return entries_.get(); }

    // Writes the entry to cell `tail`; requires count < ring_size.
    void push_back(const Entry& entry);
    // Removes and returns the entry at position 0; requires count > 0.
    Entry pop_front();
    // Moves the live entries so that position p is in cell p; no position
    // changes. Allocates a new array only when the live entries wrap.
    void linearize();
    // Moves the donor's first `n` entries (n <= donor.count) to the end of
    // this ring, which must be linearized and have room for them, then
    // linearizes the donor so its remaining entries keep their order.
    void take_front(EntryRing& donor, std::uint64_t n);
    // Forgets every entry; the cells keep their bytes.
    void clear();

private:
    std::uint64_t cell_of(std::uint64_t position) const {
        const std::uint64_t cell = head_ + position;  // head < ring_size and position < count <= ring_size
        return cell >= ring_size_ ? cell - ring_size_ : cell;
    }
    std::uint64_t next_cell(std::uint64_t cell) const { return cell + 1 == ring_size_ ? 0 : cell + 1; }

    ZeroedArray<Entry> entries_;  // ring_size cells, zero-filled when created
    std::uint64_t ring_size_;     // fixed at construction
    std::uint64_t count_ = 0;     // live entries
    std::uint64_t head_ = 0;      // cell of position 0
    std::uint64_t tail_ = 0;      // cell of the next appended entry
};

}  // namespace quorvane
