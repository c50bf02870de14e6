#pragma once
// What both programs (and the benchmarks that stand for them) set up before anything else, and
// the advice for 2 MiB pages that it and the working buffers share.
#include <cstddef>

namespace densoscan {

// The size of a huge page on x86-64.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises the whole huge pages inside bytes from begin for 2 MiB pages. A hint: its failure
// changes nothing.
void AdviseHugePagesWithin(const void* begin, std::size_t bytes);

// - A file that would grow beyond the process's size limit fails with an error the program
//   reports (and keeps the old file), instead of the process being killed mid-write (SIGXFSZ
//   ignored).
// - Memory freed stays with the process for the next section of a batch instead of going back
//   to the system and being faulted in afresh; whole pictures (above 32 MiB) are still mapped and
//   unmapped each, and at most 256 MiB of freed memory is kept.
// - Working memory comes in 2 MiB pages where the system offers them: the heap grows 64 MiB of
//   address space at a time, is advised for huge pages, and serves every thread. On a virtual
//   machine each first touch of a 4 KiB page costs microseconds, and a batch's sections fill
//   megabytes of fresh buffers (column sums, profiles, file contents) on each thread.
void PrepareProcess();

}  // namespace densoscan
