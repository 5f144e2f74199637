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

// An owned array of trivially copyable elements, allocated with the C
// allocator, so that a large array that is only partly written (a block ring
// with room for more than it holds, a sparse sketch) costs resident memory
// only for the pages actually touched.
template <typename T>
using RawArray = std::unique_ptr<T[], FreeDeleter>;

namespace detail {

// `length` elements from calloc (zeroed) or malloc (left as they are).
template <typename T>
RawArray<T> allocate_raw(std::uint64_t length, bool zeroed) {
    static_assert(std::is_trivially_copyable_v<T>, "elements are copied and zero-filled as raw bytes");
    if (length == 0) {
        return RawArray<T>();
    }
    // A length whose byte count overflows is asked for as the largest
    // possible request, so that it fails like any other impossible one.
    const std::size_t count = length > std::numeric_limits<std::size_t>::max() / sizeof(T)
                                  ? std::numeric_limits<std::size_t>::max() / sizeof(T)
                                  : static_cast<std::size_t>(length);
    // count * sizeof(T) cannot overflow: count is at most max / sizeof(T).
    void* memory = zeroed ? std::calloc(count, sizeof(T)) : std::malloc(count * sizeof(T));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return RawArray<T>(static_cast<T*>(memory));
}

}  // namespace detail

// An array whose elements start as all-zero bytes.
template <typename T>
RawArray<T> allocate_zeroed(std::uint64_t length) {
    return detail::allocate_raw<T>(length, true);
}

// An array whose elements are written before they are read. Unlike calloc,
// it never clears memory that the allocator hands out again.
template <typename T>
RawArray<T> allocate_uninitialized(std::uint64_t length) {
    return detail::allocate_raw<T>(length, false);
}

}  // namespace quorvane
