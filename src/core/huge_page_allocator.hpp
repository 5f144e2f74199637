#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace quorvane {

// An allocator for the large tables a request reads at random (slots,
// index, sketch). Its arrays of 2 MiB or more are mapped on their own, at a
// 2 MiB boundary, and offered to the kernel's transparent huge pages: a
// request of a large cache then finds each table's translation in one TLB
// entry instead of walking the page tables once for every table it reads.
// Only whole huge pages inside the array are offered, so the tail of an
// array holds no more memory than it uses. Smaller arrays come from the
// standard allocator.
template <class T>
class HugePageAllocator {
public:
    using value_type = T;
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;

    HugePageAllocator() = default;
    template <class U>
    HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > max_size()) {
            throw std::bad_alloc();
        }
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePage) {
            return std::allocator<T>().allocate(n);
        }
        // The mapping is a huge page longer than the array, and what lies
        // before the first boundary and after the array is given back.
        const std::size_t mapped = page_rounded(bytes) + kHugePage;
        void* const mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) {
            throw std::bad_alloc();
        }
        const auto start = reinterpret_cast<std::uintptr_t>(mapping);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
        if (aligned != start) {
            ::munmap(mapping, aligned - start);
        }
        const std::uintptr_t end = aligned + page_rounded(bytes);
        if (end != start + mapped) {
            ::munmap(reinterpret_cast<void*>(end), start + mapped - end);
        }
        // Advice only: where the kernel keeps no huge pages, the array is
        // served by small ones as any other.
        ::madvise(reinterpret_cast<void*>(aligned), bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* pointer, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugePage) {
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
    static std::size_t page_rounded(std::size_t bytes) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) & ~(page - 1);
    }
};

}  // namespace quorvane
