#include "core/platform/process_setup.h"

#include <malloc.h>

#include <csignal>

namespace densoscan {

void PrepareProcess() {
    std::signal(SIGXFSZ, SIG_IGN);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest value the allocator takes
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace densoscan
