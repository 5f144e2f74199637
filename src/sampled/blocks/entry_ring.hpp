#pragma once

#include <cstdint>

#include "core/entry.hpp"
#include "raw_array.hpp"

namespace quorvane {

// The storage of every block: a ring of `ring_size` cells, of which at
// most `room` hold entries at a time. Positions and cell numbers are those of
// the ring of ring_size cells; the entries themselves live in an array of
// `room` cells, so a block whose head walks the whole ring (a FIFO) keeps
// only as much memory resident as it can hold, not the whole ring.
//
// Invariants: count <= room <= ring_size; tail == (head + count) mod
// ring_size; the live entries occupy cells head, head + 1, ... (mod
// ring_size). Position p (0 <= p < count) is the live entry in cell
// (head + p) mod ring_size, so position 0 is the entry at the head; it is
// stored in element (first + p) mod room of the array.
class EntryRing {
public:
    // A ring with room for every cell.
    explicit EntryRing(std::uint64_t ring_size) : EntryRing(ring_size, ring_size) {}
    // Requires room <= ring_size.
    EntryRing(std::uint64_t ring_size, std::uint64_t room);
    // An equal ring: same size, room, head, tail and count, with the live
    // entries copied in bulk.
    EntryRing(const EntryRing& other);
    EntryRing& operator=(const EntryRing&) = delete;

    std::uint64_t ring_size() const { return ring_size_; }
    std::uint64_t room() const { return room_; }
    std::uint64_t count() const { return count_; }
    std::uint64_t head() const { return head_; }
    std::uint64_t tail() const { return tail_; }

    // Requires position < count.
    Entry& at(std::uint64_t position) { return entries_[element_of(position)]; }
    const Entry& at(std::uint64_t position) const { return entries_[element_of(position)]; }
    // Positions 0 ... count - 1, contiguous, once the ring is linearized.
    Entry* linear_begin() { return entries_.get(); }

    // Appends after the last position, at cell `tail`; requires count < room.
    void push_back(const Entry& entry);
    // Removes and returns the entry at position 0; requires count > 0.
    Entry pop_front();
    // Removes the entry at the last position; requires count > 0.
    void pop_back();
    // Moves the live entries so that position p is in cell p and contiguous
    // from linear_begin(); no position changes. Allocates a new array only
    // when the live entries wrap around the end of the array.
    void linearize();
    // Grows the room to `room` (<= ring_size) when it is smaller; no
    // position or cell changes.
    void reserve(std::uint64_t room);
    // Moves the donor's first `n` entries (n <= donor.count) to the end of
    // this ring, which must be linearized and have room for them, then
    // linearizes the donor so its remaining entries keep their order.
    void take_front(EntryRing& donor, std::uint64_t n);
    // Forgets every entry; the array keeps its bytes.
    void clear();

private:
    std::uint64_t element_of(std::uint64_t position) const {
        const std::uint64_t element = first_ + position;  // first < room and position < count <= room
        return element >= room_ ? element - room_ : element;
    }
    static std::uint64_t next(std::uint64_t index, std::uint64_t size) { return index + 1 == size ? 0 : index + 1; }

    RawArray<Entry> entries_;  // room elements; those not live are never read
    std::uint64_t ring_size_;  // fixed at construction
    std::uint64_t room_;       // only grows
    std::uint64_t count_ = 0;  // live entries
    std::uint64_t head_ = 0;   // cell of position 0
    std::uint64_t tail_ = 0;   // cell of the next appended entry
    std::uint64_t first_ = 0;  // element of position 0
};

}  // namespace quorvane
