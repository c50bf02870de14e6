// Whole processes on big scans, each measured against its comparisons in the same run, rounds
// interleaved, medians reported as counters:
// - "densoscan-cli straighten" against OpenCV's warpAffine + imwrite (opencv_straighten) and
//   against the floor (densoscan_floor copy: read the scan, write as many bytes as the result);
//   peak resident memory against the decoded picture;
// - "densoscan-cli batch --from 3 --to 26" against the floor (read the sections' rows, write the
//   same profile file bytes);
// - the same batch written as CSV and FITS against the .dat batch;
// - the batch measured straight from the raw scan (densoscan_raw_batch) against straighten and
//   then batch, with the CPU per plate of both;
// - "densoscan-cli straighten" over an existing output against straightening to a new name;
// - "densoscan-cli straighten" at a quarter turn: CPU per megapixel at three sizes;
// - "densoscan-cli --help", the start-up alone.
// The scans are generated once into the temporary folder (hundreds of megabytes; never the
// source tree).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/state/program_state.h"
#include "core/view/rotate.h"
#include "core/view/section_rows.h"
#include "core/view/straighten_file.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;
constexpr const char* kAngle = "-1.57";  // the program's start-up angle

const fs::path& Folder() {
    static const fs::path folder = [] {
        fs::path f = fs::temp_directory_path() / "densoscan_bench_process";
        fs::create_directories(f);
        return f;
    }();
    return folder;
}

std::uint64_t Stride(int width) {
    return (static_cast<std::uint64_t>(width) * 3 + 3) / 4 * 4;
}

// A scan-like 24-bit bottom-up bitmap: column structure, bands and grain, written row by row.
fs::path Scan(int width, int height) {
    const fs::path path =
        Folder() / ("scan_" + std::to_string(width) + "x" + std::to_string(height) + ".bmp");
    const std::uint64_t stride = Stride(width);
    const std::uint64_t size = 54 + stride * static_cast<std::uint64_t>(height);
    std::error_code ec;
    if (fs::file_size(path, ec) == size) return path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    unsigned char header[54] = {'B', 'M'};
    const auto put32 = [&](int at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) header[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put32(2, static_cast<std::uint32_t>(size));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    put32(22, static_cast<std::uint32_t>(height));
    header[26] = 1;
    header[28] = 24;
    put32(34, static_cast<std::uint32_t>(stride * height));
    out.write(reinterpret_cast<const char*>(header), 54);
    std::vector<char> row(stride, 0);
    std::uint32_t h = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            h = h * 1664525u + 1013904223u;
            const int v = 120 + (x * 7 % 97) + static_cast<int>(h >> 28) - (y % 200 < 60 ? 50 : 0);
            row[3 * x] = static_cast<char>(v);
            row[3 * x + 1] = static_cast<char>(v + (y & 15));
            row[3 * x + 2] = static_cast<char>(255 - v);
        }
        out.write(row.data(), static_cast<std::streamsize>(stride));
    }
    return path;
}

struct Run {
    double seconds = 0;
    double peak_mb = 0;
    double cpu_seconds = 0;  // user and system time of the process
};

// Runs a program to its end in a fresh process (a real fork, so that the child's peak memory
// is its own); fails the benchmark when it does not succeed.
Run Execute(std::vector<std::string> args, benchmark::State& state) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        state.SkipWithError(
            ("failed: " + args[0] + " " + (args.size() > 1 ? args[1] : "")).c_str());
    const auto end = std::chrono::steady_clock::now();
    const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
    return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss / 1024.0,
            secs(usage.ru_utime) + secs(usage.ru_stime)};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void RemoveOutput(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);                     // a fresh file each time, as for the comparisons
    fs::remove(path.string() + ".json", ec);  // and the record straighten writes beside it
}

void BM_StraightenProcess(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const fs::path scan = Scan(width, height);
    const fs::path ours = Folder() / "straightened.bmp";
    const fs::path theirs = Folder() / "opencv.bmp";
    const fs::path floor = Folder() / "floor.bmp";
    std::vector<double> t_ours, t_opencv, t_floor, peak;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            RemoveOutput(ours);
            const Run r = Execute({DENSOSCAN_CLI_PATH, "straighten", scan.string(), "--angle",
                                   kAngle, "--output", ours.string()},
                                  state);
            t_ours.push_back(r.seconds);
            peak.push_back(r.peak_mb);
            RemoveOutput(theirs);
            t_opencv.push_back(
                Execute({OPENCV_STRAIGHTEN_PATH, scan.string(), theirs.string(), kAngle, "1"},
                        state)
                    .seconds);
            RemoveOutput(floor);
            t_floor.push_back(Execute({DENSOSCAN_FLOOR_PATH, "copy", scan.string(), floor.string(),
                                       std::to_string(fs::file_size(ours))},
                                      state)
                                  .seconds);
        }
        state.SetIterationTime(Median(t_ours));
    }
    const double decoded_mb = 3.0 * width * height / (1024.0 * 1024.0);
    state.counters["densoscan_s"] = Median(t_ours);
    state.counters["opencv_s"] = Median(t_opencv);
    state.counters["floor_s"] = Median(t_floor);
    state.counters["vs_opencv"] = Median(t_ours) / Median(t_opencv);
    state.counters["vs_floor"] = Median(t_ours) / Median(t_floor);
    state.counters["peak_MiB"] = Median(peak);
    state.counters["decoded_MiB"] = decoded_mb;
    state.counters["peak_vs_decoded"] = Median(peak) / decoded_mb;
    RemoveOutput(ours);
    RemoveOutput(theirs);
    RemoveOutput(floor);
}
BENCHMARK(BM_StraightenProcess)
    ->Args({12000, 16000})
    ->Args({40000, 2000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// The byte ranges of the scan file that hold sections 3 to 26 at the command's start values.
std::string SectionRanges(int width, int height) {
    densoscan::ProgramState s;
    densoscan::ApplyStartupDefaults(s);
    densoscan::ApplySubmitDefaults(s, width);
    const std::uint64_t stride = Stride(width);
    std::string ranges;
    for (int n = 3; n <= 26; ++n) {
        const densoscan::SectionRows r =
            densoscan::SectionRowRange(s.level, s.section_width, s.section_gap, s.initial_gap, n);
        const std::int64_t first = std::clamp<std::int64_t>(r.first, 0, height - 1);
        const std::int64_t last = std::clamp<std::int64_t>(r.last, 0, height - 1);
        // Bottom-up file: picture row y is file row height - 1 - y.
        const std::uint64_t offset = 54 + static_cast<std::uint64_t>(height - 1 - last) * stride;
        const std::uint64_t length = static_cast<std::uint64_t>(last - first + 1) * stride;
        if (!ranges.empty()) ranges += ',';
        ranges += std::to_string(offset);
        ranges += ':';
        ranges += std::to_string(length);
    }
    return ranges;
}

void BM_BatchProcess(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const fs::path scan = Scan(width, height);
    const fs::path out = Folder() / "batch_out";
    const fs::path floor_out = Folder() / "batch_floor";
    std::vector<double> t_ours, t_floor, peak;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            fs::remove_all(out);
            fs::create_directories(out);
            const Run r =
                Execute({DENSOSCAN_CLI_PATH, "batch", scan.string(), "--from", "3", "--to", "26",
                         "--folder", out.string(), "--dispersion", "810", "--noise", "200"},
                        state);
            t_ours.push_back(r.seconds);
            peak.push_back(r.peak_mb);
            std::string sizes;
            for (const auto& entry : fs::directory_iterator(out)) {
                if (!sizes.empty()) sizes += ',';
                sizes += std::to_string(entry.file_size());
            }
            fs::remove_all(floor_out);
            fs::create_directories(floor_out);
            t_floor.push_back(Execute({DENSOSCAN_FLOOR_PATH, "ranges", scan.string(),
                                       floor_out.string(), SectionRanges(width, height), sizes},
                                      state)
                                  .seconds);
        }
        state.SetIterationTime(Median(t_ours));
    }
    state.counters["densoscan_s"] = Median(t_ours);
    state.counters["floor_s"] = Median(t_floor);
    state.counters["vs_floor"] = Median(t_ours) / Median(t_floor);
    state.counters["peak_MiB"] = Median(peak);
    fs::remove_all(out);
    fs::remove_all(floor_out);
}
BENCHMARK(BM_BatchProcess)
    ->Args({40000, 2000})
    ->Args({12000, 16000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// "batch --from 3 --to 26" on 40000 x 2000 written as .dat, .csv and .fits, rounds interleaved.
// The publishing formats add the digest of the whole picture (240 MB, made beside the
// measuring), the uncertainty columns and their own formatting.
void BM_BatchFormatsProcess(benchmark::State& state) {
    const fs::path scan = Scan(40000, 2000);
    const char* const formats[] = {"dat", "csv", "fits"};
    std::vector<double> times[3];
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round)
            for (int f = 0; f < 3; ++f) {
                const fs::path out = Folder() / (std::string("formats_") + formats[f]);
                fs::remove_all(out);
                fs::create_directories(out);
                times[f].push_back(
                    Execute({DENSOSCAN_CLI_PATH, "batch", scan.string(), "--from", "3", "--to",
                             "26", "--folder", out.string(), "--format", formats[f], "--dispersion",
                             "810", "--noise", "200", "--smoothing", "5", "--gauss"},
                            state)
                        .seconds);
                fs::remove_all(out);
            }
        state.SetIterationTime(Median(times[0]));
    }
    state.counters["dat_s"] = Median(times[0]);
    state.counters["csv_over_dat"] = Median(times[1]) / Median(times[0]);
    state.counters["fits_over_dat"] = Median(times[2]) / Median(times[0]);
}
BENCHMARK(BM_BatchFormatsProcess)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// The names and bytes of every file in a folder.
std::vector<std::pair<std::string, std::string>> FolderContent(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace_back(entry.path().filename().string(),
                           std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// "batch --from 3 --to 26" measured straight from the raw scan at the start-up angle, mirrored,
// against "straighten" followed by "batch" on its result; the files must be the same. The CPU
// time per plate gives the plates per second one core measures.
void BM_RawScanBatchProcess(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const fs::path scan = Scan(width, height);
    const fs::path straightened = Folder() / "raw_vs_two_step.bmp";
    const fs::path two_step = Folder() / "two_step_out", raw = Folder() / "raw_out";
    std::vector<double> t_two, t_raw, cpu_two, cpu_raw;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (const fs::path& f : {two_step, raw}) {
                fs::remove_all(f);
                fs::create_directories(f);
            }
            RemoveOutput(straightened);
            const Run s = Execute({DENSOSCAN_CLI_PATH, "straighten", scan.string(), "--angle",
                                   kAngle, "--output", straightened.string()},
                                  state);
            const Run b = Execute(
                {DENSOSCAN_CLI_PATH, "batch", straightened.string(), "--from", "3", "--to", "26",
                 "--folder", two_step.string(), "--dispersion", "810", "--noise", "200"},
                state);
            const Run r = Execute(
                {DENSOSCAN_RAW_BATCH_PATH, scan.string(), kAngle, "1", raw.string()}, state);
            t_two.push_back(s.seconds + b.seconds);
            cpu_two.push_back(s.cpu_seconds + b.cpu_seconds);
            t_raw.push_back(r.seconds);
            cpu_raw.push_back(r.cpu_seconds);
            if (round == 0 && FolderContent(two_step) != FolderContent(raw))
                state.SkipWithError("the raw-scan batch wrote other files than straighten + batch");
        }
        state.SetIterationTime(Median(t_raw));
    }
    state.counters["raw_s"] = Median(t_raw);
    state.counters["two_step_s"] = Median(t_two);
    state.counters["raw_over_two_step"] = Median(t_raw) / Median(t_two);
    state.counters["raw_cpu_s"] = Median(cpu_raw);
    state.counters["two_step_cpu_s"] = Median(cpu_two);
    state.counters["raw_plates_per_core_s"] = 1.0 / Median(cpu_raw);
    state.counters["two_step_plates_per_core_s"] = 1.0 / Median(cpu_two);
    for (const fs::path& f : {two_step, raw}) fs::remove_all(f);
    RemoveOutput(straightened);
}
BENCHMARK(BM_RawScanBatchProcess)
    ->Args({12000, 16000})
    ->Args({3000, 5000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// "straighten" onto a name that holds the previous result against onto a new name, rounds
// interleaved.
void BM_StraightenReplaceProcess(benchmark::State& state) {
    const fs::path scan = Scan(12000, 16000);
    const fs::path out = Folder() / "replaced.bmp";
    std::vector<double> t_new, t_replace;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            RemoveOutput(out);
            const std::vector<std::string> args = {DENSOSCAN_CLI_PATH, "straighten", scan.string(),
                                                   "--angle",          kAngle,       "--output",
                                                   out.string()};
            t_new.push_back(Execute(args, state).seconds);
            t_replace.push_back(Execute(args, state).seconds);
        }
        state.SetIterationTime(Median(t_replace));
    }
    state.counters["new_s"] = Median(t_new);
    state.counters["replace_s"] = Median(t_replace);
    state.counters["replace_over_new"] = Median(t_replace) / Median(t_new);
    RemoveOutput(out);
}
BENCHMARK(BM_StraightenReplaceProcess)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// "straighten" at the start-up angle (a quarter turn) on 12000 x 16000, 14000 x 18000 and
// 20000 x 20000 scans, rounds interleaved: the CPU time per megapixel of the two larger against
// the smallest.
void BM_QuarterTurnCpuPerMegapixel(benchmark::State& state) {
    const int sizes[3][2] = {{12000, 16000}, {14000, 18000}, {20000, 20000}};
    const fs::path out = Folder() / "quarter_turn.bmp";
    std::vector<double> per_mp[3];
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round)
            for (int k = 0; k < 3; ++k) {
                const fs::path scan = Scan(sizes[k][0], sizes[k][1]);
                RemoveOutput(out);
                const Run r = Execute({DENSOSCAN_CLI_PATH, "straighten", scan.string(), "--angle",
                                       kAngle, "--output", out.string()},
                                      state);
                per_mp[k].push_back(r.cpu_seconds / (1e-6 * sizes[k][0] * sizes[k][1]));
            }
        state.SetIterationTime(Median(per_mp[0]));
    }
    state.counters["cpu_ms_per_mp_12000x16000"] = 1e3 * Median(per_mp[0]);
    state.counters["cpu_ms_per_mp_14000x18000"] = 1e3 * Median(per_mp[1]);
    state.counters["cpu_ms_per_mp_20000x20000"] = 1e3 * Median(per_mp[2]);
    state.counters["ratio_14000x18000"] = Median(per_mp[1]) / Median(per_mp[0]);
    state.counters["ratio_20000x20000"] = Median(per_mp[2]) / Median(per_mp[0]);
    RemoveOutput(out);
}
BENCHMARK(BM_QuarterTurnCpuPerMegapixel)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// The sampler alone at a quarter turn, on one thread, without the file or its digest: the
// thread's CPU time per megapixel of the three scans, rendering strips as the writer does
// (CoherentRows and more) and as it did before, strips of one megabyte of output.
void BM_QuarterTurnSamplerCpuPerMegapixel(benchmark::State& state) {
    const bool coherent = state.range(0) != 0;
    const int sizes[3][2] = {{12000, 16000}, {14000, 18000}, {20000, 20000}};
    std::vector<double> per_mp[3];
    const auto thread_cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec + t.tv_nsec * 1e-9;
    };
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round)
            for (int k = 0; k < 3; ++k) {
                const densoscan::ScanForStraightening scan(Scan(sizes[k][0], sizes[k][1]).string());
                const densoscan::StraightenRenderer renderer(scan.Pixels(), true, -1.57);
                const std::size_t row_bytes = static_cast<std::size_t>(renderer.Width()) * 3;
                const int megabyte_rows = std::max<int>(1, (1 << 20) / static_cast<int>(row_bytes));
                const int strip = std::clamp(
                    coherent ? std::max(megabyte_rows, renderer.CoherentRows()) : megabyte_rows, 1,
                    64);
                std::vector<std::uint8_t> buffer(row_bytes * static_cast<std::size_t>(strip));
                const double start = thread_cpu();
                for (int first = 0; first < renderer.Height(); first += strip)
                    renderer.RenderRows(first, std::min(renderer.Height(), first + strip),
                                        buffer.data(), static_cast<std::ptrdiff_t>(row_bytes));
                benchmark::DoNotOptimize(buffer.data());
                per_mp[k].push_back((thread_cpu() - start) / (1e-6 * sizes[k][0] * sizes[k][1]));
            }
        state.SetIterationTime(Median(per_mp[0]));
    }
    state.counters["cpu_ms_per_mp_12000x16000"] = 1e3 * Median(per_mp[0]);
    state.counters["cpu_ms_per_mp_14000x18000"] = 1e3 * Median(per_mp[1]);
    state.counters["cpu_ms_per_mp_20000x20000"] = 1e3 * Median(per_mp[2]);
    state.counters["ratio_14000x18000"] = Median(per_mp[1]) / Median(per_mp[0]);
    state.counters["ratio_20000x20000"] = Median(per_mp[2]) / Median(per_mp[0]);
}
BENCHMARK(BM_QuarterTurnSamplerCpuPerMegapixel)
    ->ArgName("coherent_strips")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

void BM_CliHelp(benchmark::State& state) {
    std::vector<double> times, peak;
    for (auto _ : state) {
        for (int round = 0; round < 3 * kRounds; ++round) {
            const Run r = Execute({DENSOSCAN_CLI_PATH, "--help"}, state);
            times.push_back(r.seconds);
            peak.push_back(r.peak_mb);
        }
        state.SetIterationTime(Median(times));
    }
    state.counters["help_s"] = Median(times);
    state.counters["peak_MiB"] = Median(peak);
}
BENCHMARK(BM_CliHelp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
