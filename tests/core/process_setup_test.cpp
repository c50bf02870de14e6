#include "core/platform/process_setup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// A sanitizer brings its own allocator, which the preparation does not set up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DENSOSCAN_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define DENSOSCAN_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace densoscan {
namespace {

// What /proc/self/smaps says of the mapping holding p: 1 when its pages may be 2 MiB pages, 0
// when not, -1 when no mapping holds p.
int HugePagesEligible(const void* p) {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream header(line);
        if (header >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= address && address < end;
        } else if (inside && line.rfind("THPeligible:", 0) == 0) {
            return std::stoi(line.substr(12));
        }
    }
    return -1;
}

bool SystemOffersHugePages() {
    std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(mode, text);
    return !text.empty() && text.find("[never]") == std::string::npos;
}

// Memory a section's buffers come from, on the calling thread and on a worker, may be mapped in
// 2 MiB pages once the process is prepared. (In a child process: the preparation changes the
// allocator for the rest of the process.)
TEST(ProcessSetupTest, HeapMemoryOfEveryThreadMayComeInHugePages) {
#if defined(DENSOSCAN_SANITIZER_ALLOCATOR)
    GTEST_SKIP() << "the sanitizer's allocator takes the place of the one prepared";
#endif
    if (!SystemOffersHugePages()) GTEST_SKIP() << "this system offers no 2 MiB pages";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PrepareProcess();
            void* volatile here = std::malloc(3 << 20);
            void* volatile there = nullptr;
            std::thread([&] { there = std::malloc(3 << 20); }).join();
            // The last byte of each block: the heap's first bytes, below its first 2 MiB
            // boundary, may come before the part advised.
            const auto last = [](void* block) { return static_cast<char*>(block) + (3 << 20) - 1; };
            const int here_eligible = HugePagesEligible(last(here));
            const int there_eligible = HugePagesEligible(last(there));
            std::fprintf(stderr, "calling thread %d, worker %d\n", here_eligible, there_eligible);
            std::_Exit(here_eligible == 1 && there_eligible == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "calling thread 1, worker 1");
}

}  // namespace
}  // namespace densoscan
