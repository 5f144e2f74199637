#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace quorvane {

struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
};

// An owned array whose elements start as all-zero bytes. It is allocated
// with calloc, so a large array that is only partly written (a block ring
// sized for the whole pipeline, a sparse sketch) costs resident memory only
// for the pages actually touched.
template <typename T>
using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
ZeroedArray<T> allocate_zeroed(std::uint64_t length) {
    static_assert(std::is_trivially_copyable_v<T>, "cells are copied and zero-filled as raw bytes");
    if (length == 0) {
        return ZeroedArray<T>();
    }
    // A length whose byte count overflows is asked for as the largest
    // possible request, so that it fails like any other impossible one.
    const std::size_t count = length > std::numeric_limits<std::size_t>::max() / sizeof(T)
                                  ? std::numeric_limits<std::size_t>::max() / sizeof(T)
                                  : static_cast<std::size_t>(length);
    void* memory = std::calloc(count, sizeof(T));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return ZeroedArray<T>(static_cast<T*>(memory));
}

}  // namespace quorvane
