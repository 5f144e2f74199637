#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace quorvane {

// An allocator for the large tables a request reads at random (slots,
// index, sketch, deadlines). Arrays of kOwnMapping bytes or more are mapped on their
// own, so that an array a table grew out of goes back to the system at
// once instead of staying with the heap, which seldom reuses it; smaller
// ones come from the standard allocator. Arrays of 2 MiB or more start at a
// 2 MiB boundary and are offered to the kernel's transparent huge pages: a
// request of a large cache then finds each table's address translation in
// one TLB entry instead of walking the page tables once for every table it
// reads. Only whole huge pages inside the array are offered, so its tail
// holds no more memory than it uses; where the kernel keeps no huge pages,
// the advice is ignored and the array has ordinary pages.
template <class T>
class HugePageAllocator {
public:
    using value_type = T;
    static constexpr std::size_t kOwnMapping = std::size_t{256} << 10;
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > max_size()) {
            throw std::bad_alloc();
        }
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kOwnMapping) {
            return std::allocator<T>().allocate(n);
        }
        const std::size_t length = page_rounded(bytes);
        if (bytes < kHugePage) {
            return static_cast<T*>(map(length));
        }
        // The mapping is a huge page longer than the array, and what lies
        // before the first boundary and after the array is given back.
        const std::size_t mapped = length + kHugePage;
        const auto start = reinterpret_cast<std::uintptr_t>(map(mapped));
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
        if (aligned != start) {
            ::munmap(reinterpret_cast<void*>(start), aligned - start);
        }
        const std::uintptr_t end = aligned + length;
        if (end != start + mapped) {
            ::munmap(reinterpret_cast<void*>(end), start + mapped - end);
        }
        ::madvise(reinterpret_cast<void*>(aligned), bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* pointer, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kOwnMapping) {
            std::allocator<T>().deallocate(pointer, n);
        } else {
            ::munmap(pointer, page_rounded(bytes));
        }
    }

    static constexpr std::size_t max_size() noexcept { return (SIZE_MAX - 2 * kHugePage) / sizeof(T); }

    template <class U>
    bool operator==(const HugePageAllocator<U>&) const noexcept {
        return true;
    }

private:
    static void* map(std::size_t length) {
        void* const mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return mapping;
    }
    static std::size_t page_rounded(std::size_t bytes) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) & ~(page - 1);
    }
};

}  // namespace quorvane
