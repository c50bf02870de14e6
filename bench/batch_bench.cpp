// "batch --from 3 --to 26" on a 40000 x 2000 straightened scan against one cv::imread of the same
// file, measured in the same run; and the batch's peak memory against the decoded picture.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_plate.h"
#include "cli/cli.h"
#include "core/output/batch.h"
#include "core/output/profile_file.h"
#include "core/photometry/curves.h"
#include "core/photometry/profile.h"
#include "core/platform/bitmap.h"
#include "core/platform/safe_file.h"
#include "core/state/program_state.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

using densoscan::bench::kPlateHeight;
using densoscan::bench::kPlateWidth;

const fs::path& Scan() {
    static const fs::path path = densoscan::bench::WriteBenchPlate("densoscan_bench_batch");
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
    state.counters["decoded_MB"] = kPlateWidth * 3.0 * kPlateHeight / 1e6;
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

densoscan::ProgramState BatchState(int width) {
    densoscan::ProgramState s;
    densoscan::ApplyStartupDefaults(s);
    densoscan::ApplySubmitDefaults(s, width);
    s.dispersion = 810;
    s.noise_level = 200;
    return s;
}

struct QuietDialogs : densoscan::Dialogs {
    void Message(const std::string&, const std::string&, densoscan::MessageIcon) override {}
    std::optional<std::string> OpenFile(const std::string&) override { return {}; }
    std::optional<std::string> SaveFile(const std::string&, const std::string&) override {
        return {};
    }
    std::optional<std::string> PickFolder() override { return {}; }
};

// Sections 3 to 26 measured one after the other on a scan opened once, each file written by
// `write`: the same loop for the safe writer and for plain writes, so that the two differ in
// nothing but the writing. (The command's own batch, on every core, is BM_Batch.)
template <typename Write>
void MeasureAndWrite(benchmark::State& state, const char* name, Write write) {
    densoscan::InitChar2Table();
    const fs::path folder = Scan().parent_path() / name;
    const auto picture = densoscan::OpenRowSource(Scan().string());
    QuietDialogs dialogs;
    densoscan::BatchRequest request;
    request.folder = folder.string();
    request.suffix.push_back('n');
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder);
        fs::create_directories(folder);
        densoscan::ProgramState s = BatchState(picture->Width());
        state.ResumeTiming();
        for (int n = 3; n <= 26; ++n) {
            s.section_index = n;
            densoscan::ComputeProfile(s, *picture, densoscan::ProfileFlags{}, dialogs);
            if (!write(densoscan::BatchFileName(request, n),
                       densoscan::ProfileFileContent(s.measurement)))
                state.SkipWithError("writing failed");
        }
    }
}

// Every file through the safe writer: a temporary file linked in without replacing anything.
void BM_BatchSafeWrites(benchmark::State& state) {
    MeasureAndWrite(state, "out_safe", [](const std::string& name, const std::string& content) {
        densoscan::WriteFileSafely(name, content, densoscan::WriteMode::CreateNew);
        return true;
    });
}

// Every file with plain open/write/close: what the safe writer is measured against.
void BM_BatchPlainWrites(benchmark::State& state) {
    MeasureAndWrite(state, "out_plain", [](const std::string& name, const std::string& content) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        const bool written = fd >= 0 && ::write(fd, content.data(), content.size()) ==
                                            static_cast<ssize_t>(content.size());
        return ::close(fd) == 0 && written;
    });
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
    state.counters["decoded_MB"] = kPlateWidth * 3.0 * kPlateHeight / 1e6;
}

}  // namespace

BENCHMARK(BM_Imread)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
BENCHMARK(BM_Batch)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
BENCHMARK(BM_BatchSafeWrites)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
BENCHMARK(BM_BatchPlainWrites)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
BENCHMARK(BM_BatchProcessPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK_MAIN();
