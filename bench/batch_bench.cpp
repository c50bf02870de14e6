// "batch --from 3 --to 26" on a 40000 x 2000 straightened scan against one cv::imread of the same
// file, measured in the same run; and the batch's peak memory against the decoded picture.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/platform/bitmap.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 40000, kHeight = 2000;

// A cheap stand-in for a straightened plate: column structure plus per-pixel grain.
const fs::path& Scan() {
    static const fs::path path = [] {
        fs::path p = fs::temp_directory_path() / "densoscan_bench_batch" / "in_rot.bmp";
        fs::create_directories(p.parent_path());
        cv::Mat m(kHeight, kWidth, CV_8UC3);
        std::uint32_t h = 12345;
        for (int y = 0; y < kHeight; ++y) {
            auto* row = m.ptr<cv::Vec3b>(y);
            for (int x = 0; x < kWidth; ++x) {
                h = h * 1664525u + 1013904223u;
                const int v =
                    120 + (x * 7 % 97) + static_cast<int>(h >> 28) - (y % 200 < 60 ? 50 : 0);
                row[x] = cv::Vec3b(v, v, v);
            }
        }
        densoscan::SaveBitmap24(p.string(), m);
        return p;
    }();
    return path;
}

std::vector<std::string> BatchArgs(const fs::path& folder) {
    return {"batch",    Scan().string(), "--from",       "3",   "--to",    "26",
            "--folder", folder.string(), "--dispersion", "810", "--noise", "200"};
}

void BM_Imread(benchmark::State& state) {
    for (auto _ : state) {
        cv::Mat m = cv::imread(Scan().string(), cv::IMREAD_COLOR);
        benchmark::DoNotOptimize(m.data);
    }
    state.counters["decoded_MB"] = kWidth * 3.0 * kHeight / 1e6;
}

void BM_Batch(benchmark::State& state) {
    const fs::path folder = Scan().parent_path() / "out";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder);
        fs::create_directories(folder);
        state.ResumeTiming();
        std::ostringstream out, err;
        if (densoscan::RunCli(BatchArgs(folder), out, err) != 0)
            state.SkipWithError(err.str().c_str());
    }
}

// The whole command in its own process, for its peak resident memory.
void BM_BatchProcessPeakMemory(benchmark::State& state) {
    const fs::path folder = Scan().parent_path() / "out_process";
    long peak_kb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder);
        fs::create_directories(folder);
        state.ResumeTiming();
        std::vector<std::string> args = BatchArgs(folder);
        args.insert(args.begin(), DENSOSCAN_CLI_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // A real fork, not posix_spawn: a vfork-style child inherits this process's high-water
        // mark of resident memory, which would hide the batch's own peak.
        const pid_t pid = fork();
        if (pid == 0) {
            execve(DENSOSCAN_CLI_PATH, argv.data(), environ);
            _exit(127);
        }
        if (pid < 0) {
            state.SkipWithError("cannot start densoscan-cli");
            break;
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        peak_kb = usage.ru_maxrss;
    }
    state.counters["peak_MB"] = peak_kb / 1024.0;
    state.counters["decoded_MB"] = kWidth * 3.0 * kHeight / 1e6;
}

}  // namespace

BENCHMARK(BM_Imread)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
BENCHMARK(BM_Batch)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
BENCHMARK(BM_BatchProcessPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK_MAIN();
