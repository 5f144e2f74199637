#pragma once

#include <cstdint>

namespace quorvane {

// MurmurHash3's 64-bit finalizer: every output bit depends on every input
// bit. Keys are Python hashes, often small consecutive ints: the sketches
// and the engine's index spread them with it.
inline std::uint64_t mix64(std::uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ull;
    key ^= key >> 33;
    return key;
}

}  // namespace quorvane
