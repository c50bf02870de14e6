#pragma once
// Work shared out over threads of the caller's own, for loops that take their share from a
// common counter.
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace densoscan {

// Runs work on the calling thread and on up to threads - 1 helpers at once, and returns when
// every one of them is done. Fewer helpers than asked for, where the system starts no more, only
// make it slower: work must take what is left until nothing is, and must not throw.
inline void RunOnThreads(int threads, const std::function<void()>& work) {
    std::vector<std::thread> helpers;
    try {
        for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::system_error&) {
    }
    work();
    for (std::thread& t : helpers) t.join();
}

}  // namespace densoscan
