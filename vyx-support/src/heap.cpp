#include "vyx_support/heap.hpp"

#include <cstdint>
#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vyx_support {

namespace {

// Older C libraries lack the name.
#ifdef MADV_COLLAPSE
constexpr int COLLAPSE = MADV_COLLAPSE;
#else
constexpr int COLLAPSE = 25;
#endif

constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
constexpr int MMAP_THRESHOLD = 16 << 20;  // at most half the allocator's heap size
constexpr int HEAP_STEP = 64 << 20;
constexpr int TRIM_THRESHOLD = 2 * HEAP_STEP;

std::uintptr_t program_break() { return reinterpret_cast<std::uintptr_t>(sbrk(0)); }

}  // namespace

void place_heap_on_huge_pages() {
    // Threads share the one heap: an arena of a thread of its own would be
    // small pages again.
    if (mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD) != 1 || mallopt(M_TOP_PAD, HEAP_STEP) != 1 ||
        mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD) != 1 || mallopt(M_ARENA_MAX, 1) != 1) {
        return;
    }
    // The heap begins wherever the program's data ends; only the whole 2 MiB
    // pages inside it can be huge. Moving the break to the next boundary
    // makes everything the heap takes from now on huge-page memory: the
    // allocator sees a break it did not set, leaves its small free top in
    // place for small blocks and continues from the boundary.
    const std::uintptr_t before = program_break();
    const std::uintptr_t boundary = (before + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (boundary != before && sbrk(static_cast<intptr_t>(boundary - before)) == reinterpret_cast<void*>(-1)) {
        return;
    }
    // One allocation larger than the heap's free top grows the heap by a
    // whole step; freed, it stays in the heap for the allocations to come.
    const std::size_t request = mallinfo2().keepcost + HUGE_PAGE / 2;
    void* volatile grow = std::malloc(request);
    std::free(grow);
    const std::uintptr_t end = program_break() & ~(HUGE_PAGE - 1);
    if (end <= boundary) {
        return;  // served from free space after all
    }
    // Only a speed-up: where the kernel declines, small pages serve.
    void* heap = reinterpret_cast<void*>(boundary);
    if (madvise(heap, end - boundary, MADV_HUGEPAGE) != 0) {
        return;
    }
    // The allocator wrote block headers before the advice, at the start of
    // the block and behind it, and the kernel mapped those two pages small;
    // collapsing them makes them huge as well (kernels since 6.1).
    const std::uintptr_t behind = (boundary + request) & ~(HUGE_PAGE - 1);
    (void)madvise(heap, HUGE_PAGE, COLLAPSE);
    if (behind != boundary && behind < end) {
        (void)madvise(reinterpret_cast<void*>(behind), HUGE_PAGE, COLLAPSE);
    }
}

}  // namespace vyx_support
