#include "core/platform/process_setup.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace densoscan {
namespace {

constexpr int kHeapStep = 64 << 20;

// Grows the heap by a step at once and advises the whole of it for 2 MiB pages. The step is
// address space only: a page is memory once it is touched.
void AdviseHeapForHugePages() {
    mallopt(M_ARENA_MAX, 1);  // every thread allocates from the heap advised below
    mallopt(M_TOP_PAD, kHeapStep);
    const auto start = reinterpret_cast<std::uintptr_t>(sbrk(0));
    // Allocated and freed at once: the heap grows by the block and the step and keeps both.
    // (volatile: a block allocated and freed unused may otherwise be left out altogether.)
    void* volatile block = std::malloc(8 << 20);
    std::free(block);
    const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    // A heap that cannot grow by brk (the allocator maps memory instead) is left as it is.
    if (end > start) AdviseHugePagesWithin(reinterpret_cast<const void*>(start), end - start);
}

}  // namespace

void AdviseHugePagesWithin(const void* begin, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    const auto at = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t first = (at + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (at + bytes) & ~(kHugePageBytes - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)bytes;
#endif
}

void PrepareProcess() {
    std::signal(SIGXFSZ, SIG_IGN);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest value the allocator takes
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    AdviseHeapForHugePages();
}

}  // namespace densoscan
