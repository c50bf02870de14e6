// "batch --from 3 --to 26" on a 40000 x 2000 straightened scan written as .dat, .csv and .fits,
// measured in the same run. The publishing formats add the uncertainty pass, the digest of the
// picture (once per batch) and their own formatting; the ratios to the text format are reported
// as counters (csv_over_dat, fits_over_dat), the batches interleaved so that every format sees
// the same state of the machine.
//
// The publishing formats digest the whole picture (SHA-256 of 240 MB here, with the processor's
// SHA instructions about 0.25 s of one core), while a .dat batch reads only the 24 sections'
// rows; the digest alone costs about as much as the whole .dat batch.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <opencv2/core.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench_plate.h"
#include "cli/cli.h"
#include "core/platform/bitmap.h"

namespace fs = std::filesystem;

namespace {

const fs::path& Scan() {
    static const fs::path path = densoscan::bench::WriteBenchPlate("densoscan_bench_formats");
    return path;
}

const char* const kFormats[] = {"dat", "csv", "fits"};

// One batch in the given format into a fresh folder; seconds.
double TimedBatch(const std::string& format, benchmark::State& state) {
    const fs::path folder = Scan().parent_path() / ("out_" + format);
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::vector<std::string> args = {
        "batch",    Scan().string(), "--from",      "3",    "--to",         "26",
        "--folder", folder.string(), "--format",    format, "--dispersion", "810",
        "--noise",  "200",           "--smoothing", "5",    "--gauss"};
    std::ostringstream out, err;
    const auto start = std::chrono::steady_clock::now();
    if (densoscan::RunCli(args, out, err) != 0) state.SkipWithError(err.str().c_str());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BatchFormat(benchmark::State& state) {
    const std::string format = kFormats[state.range(0)];
    Scan();
    for (auto _ : state) state.SetIterationTime(TimedBatch(format, state));
    state.SetLabel(format);
}

// All three formats in every iteration, in turn; the ratios of their summed times.
void BM_FormatRatios(benchmark::State& state) {
    Scan();
    double seconds[3] = {0, 0, 0};
    for (auto _ : state)
        for (int f = 0; f < 3; ++f) seconds[f] += TimedBatch(kFormats[f], state);
    state.counters["dat_ms"] = 1e3 * seconds[0] / static_cast<double>(state.iterations());
    state.counters["csv_over_dat"] = seconds[1] / seconds[0];
    state.counters["fits_over_dat"] = seconds[2] / seconds[0];
}

}  // namespace

BENCHMARK(BM_BatchFormat)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3);
BENCHMARK(BM_FormatRatios)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
