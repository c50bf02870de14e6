// Whole processes on big scans, each measured against its comparisons in the same run, rounds
// interleaved, medians reported as counters:
// - "densoscan-cli straighten" against OpenCV's warpAffine + imwrite (opencv_straighten) and
//   against the floor (densoscan_floor copy: read the scan, write as many bytes as the result);
//   peak resident memory against the decoded picture;
// - "densoscan-cli batch --from 3 --to 26" against the floor (read the sections' rows, write the
//   same profile file bytes);
// - the same batch written as CSV and FITS against the .dat batch, on a raw scan (digested) and
//   on a straightened picture (the digest from its straighten record);
// - "densoscan-cli batch --angle" measured straight from the raw scan against straighten and
//   then batch, with the CPU per plate of both;
// - the batch on a 16-bit TIFF and FITS scan against the same batch on the 8-bit bitmap of the
//   same picture and against reading the sections' rows of the 16-bit file;
// - straightening a 16-bit TIFF against the 8-bit straighten of the same size, and its peak
//   memory against the decoded 16-bit picture;
// - "densoscan-cli straighten" over an existing output against straightening to a new name;
// - "densoscan-cli straighten" at a quarter turn: CPU per megapixel at three sizes;
// - "densoscan-cli --help", the start-up alone.
// The scans are generated once into the temporary folder (hundreds of megabytes; never the
// source tree). Every benchmark's label says the targets its counters are judged against.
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
// Commands of some tens of milliseconds vary by half from one run to the next on a virtual
// machine (the host's own load, its memory handed back and forth): their medians take more rounds.
constexpr int kShortRounds = 15;
// Their first round is a warm-up whose times are left out: the first run of a command after other
// work pays for memory the machine handed back to its host meanwhile.
constexpr int kWarmUp = 1;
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

// A grey plate at 16 bits: bands, column structure and grain finer than an 8-bit level, at
// picture row y (0 = top), column x.
std::uint16_t DeepValue(int x, int y) {
    const std::uint32_t h =
        (static_cast<std::uint32_t>(x) * 73856093u) ^ (static_cast<std::uint32_t>(y) * 19349663u);
    return static_cast<std::uint16_t>(257 * (100 + (x * 7 % 97) - (y % 200 < 60 ? 50 : 0)) +
                                      static_cast<int>((h * 2654435761u) >> 22));
}

// The same plate as a 16-bit grey TIFF (uncompressed, 16 rows a strip, top row first), as a
// 16-bit FITS image (BZERO 32768, bottom row first, as FITS counts its rows) and as the 24-bit
// bitmap of its 8-bit rounding (bottom row first). The pixel data of the TIFF and the FITS file
// start at DeepDataOffset and are contiguous.
enum class DeepFile { Tiff, Fits, Bitmap8 };

std::uint64_t DeepDataOffset(DeepFile kind) {
    return kind == DeepFile::Tiff ? 8 : kind == DeepFile::Fits ? 2880 : 54;
}

fs::path DeepScan(int width, int height, DeepFile kind) {
    const char* ext = kind == DeepFile::Tiff ? ".tif" : kind == DeepFile::Fits ? ".fits" : ".bmp";
    const fs::path path =
        Folder() / ("deep_" + std::to_string(width) + "x" + std::to_string(height) +
                    (kind == DeepFile::Bitmap8 ? "_8bit" : "") + ext);
    const std::uint64_t w = static_cast<std::uint64_t>(width),
                        rows = static_cast<std::uint64_t>(height);
    const int per_strip = 16;
    const std::uint64_t strips = (rows + per_strip - 1) / per_strip;
    std::uint64_t size = 0;
    if (kind == DeepFile::Tiff) size = 8 + 2 * w * rows + 2 + 10 * 12 + 4 + 8 * strips;
    if (kind == DeepFile::Fits) size = 2880 + (2 * w * rows + 2879) / 2880 * 2880;
    if (kind == DeepFile::Bitmap8) size = 54 + Stride(width) * rows;
    std::error_code ec;
    if (fs::file_size(path, ec) == size) return path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string head;
    const auto le = [&](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) head += static_cast<char>(v >> (8 * i));
    };
    if (kind == DeepFile::Tiff) {
        head = "II";
        le(42, 2);
        le(8 + 2 * w * rows, 4);  // the directory follows the pixels
    } else if (kind == DeepFile::Fits) {
        const auto card = [&](const std::string& text) {
            head += text + std::string(80 - text.size(), ' ');
        };
        const auto number = [&](const char* key, long long v) {
            std::string k = key;
            k.resize(8, ' ');
            std::string value = std::to_string(v);
            card(k + "= " + std::string(20 - value.size(), ' ') + value);
        };
        card("SIMPLE  =                    T");
        number("BITPIX", 16);
        number("NAXIS", 2);
        number("NAXIS1", width);
        number("NAXIS2", height);
        number("BZERO", 32768);
        number("BSCALE", 1);
        card("END");
        head.resize(2880, ' ');
    } else {
        head = "BM";
        le(size, 4);
        le(0, 4);
        le(54, 4);
        le(40, 4);
        le(w, 4);
        le(rows, 4);  // positive: bottom row first
        le(1, 2);
        le(24, 2);
        le(0, 4);
        le(Stride(width) * rows, 4);
        le(2835, 4);
        le(2835, 4);
        le(0, 8);
    }
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    std::vector<char> row(kind == DeepFile::Bitmap8 ? Stride(width) : 2 * w, 0);
    for (int stored = 0; stored < height; ++stored) {
        const int y = kind == DeepFile::Tiff ? stored : height - 1 - stored;
        for (int x = 0; x < width; ++x) {
            const std::uint16_t v = DeepValue(x, y);
            if (kind == DeepFile::Tiff) {
                row[2 * x] = static_cast<char>(v & 0xFF);
                row[2 * x + 1] = static_cast<char>(v >> 8);
            } else if (kind == DeepFile::Fits) {
                const auto coded = static_cast<std::uint16_t>(v - 32768);  // big-endian, signed
                row[2 * x] = static_cast<char>(coded >> 8);
                row[2 * x + 1] = static_cast<char>(coded & 0xFF);
            } else {
                const char grey = static_cast<char>((v + 128) / 257);
                row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = grey;
            }
        }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
    head.clear();
    if (kind == DeepFile::Tiff) {
        const std::uint64_t offsets = 8 + 2 * w * rows + 2 + 10 * 12 + 4;
        const std::uint64_t counts = offsets + 4 * strips;
        le(10, 2);
        const auto tag = [&](int id, int type, std::uint64_t count, std::uint64_t value) {
            le(static_cast<std::uint64_t>(id), 2);
            le(static_cast<std::uint64_t>(type), 2);
            le(count, 4);
            le(value, 4);
        };
        tag(256, 4, 1, w);             // ImageWidth
        tag(257, 4, 1, rows);          // ImageLength
        tag(258, 3, 1, 16);            // BitsPerSample
        tag(259, 3, 1, 1);             // no compression
        tag(262, 3, 1, 1);             // black is zero
        tag(273, 4, strips, offsets);  // StripOffsets
        tag(277, 3, 1, 1);             // SamplesPerPixel
        tag(278, 4, 1, per_strip);     // RowsPerStrip
        tag(279, 4, strips, counts);   // StripByteCounts
        tag(284, 3, 1, 1);             // PlanarConfiguration: chunky
        le(0, 4);                      // no further directory
        for (std::uint64_t k = 0; k < strips; ++k) le(8 + k * per_strip * 2 * w, 4);
        for (std::uint64_t k = 0; k < strips; ++k)
            le(2 * w * std::min<std::uint64_t>(per_strip, rows - k * per_strip), 4);
    } else if (kind == DeepFile::Fits) {
        head.assign(static_cast<std::size_t>(size - 2880 - 2 * w * rows), '\0');
    }
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    return path;
}

struct Run {
    double seconds = 0;
    double peak_mb = 0;
    double cpu_seconds = 0;   // user and system time of the process
    double user_seconds = 0;  // its user time alone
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
            secs(usage.ru_utime) + secs(usage.ru_stime), secs(usage.ru_utime)};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The median of the rounds after the warm-up.
double SettledMedian(std::vector<double> v, int warm_up = kWarmUp) {
    v.erase(v.begin(), v.begin() + std::min<std::ptrdiff_t>(warm_up, std::ssize(v)));
    return Median(std::move(v));
}

// Every benchmark starts with the files written before it on the disk: the writeback of what an
// earlier benchmark (or the scans' generation) left in memory would otherwise run beside the
// commands timed here, and the machine writes back only after minutes or gigabytes.
void WrittenBack() {
    ::sync();
}

// Reads a scan once, untimed, so that the commands of a round all find it in memory. Some machines
// hand memory that was not touched for a while back to their host (this development machine's
// kernel pages out cold page cache within minutes), and a scan generated or read before would be
// read again from the disk by whichever command of the round came first.
void InMemory(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(8 << 20);
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    }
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
    WrittenBack();
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            InMemory(scan);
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
    state.SetLabel("targets: vs_opencv <= 0.5, vs_floor <= 4, peak_vs_decoded <= 1.3");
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

// The byte ranges of a file that hold sections 3 to 26 at the command's start values, its rows
// stored from data_offset on, stride bytes each, bottom row first unless top_down.
std::string SectionRanges(int width, int height, std::uint64_t data_offset = 54,
                          std::uint64_t stride = 0, bool top_down = false) {
    densoscan::ProgramState s;
    densoscan::ApplyStartupDefaults(s);
    densoscan::ApplySubmitDefaults(s, width);
    if (stride == 0) stride = Stride(width);
    std::string ranges;
    for (int n = 3; n <= 26; ++n) {
        const densoscan::SectionRows r =
            densoscan::SectionRowRange(s.level, s.section_width, s.section_gap, s.initial_gap, n);
        const std::int64_t first = std::clamp<std::int64_t>(r.first, 0, height - 1);
        const std::int64_t last = std::clamp<std::int64_t>(r.last, 0, height - 1);
        // Bottom-up file: picture row y is file row height - 1 - y.
        const std::uint64_t offset =
            data_offset + static_cast<std::uint64_t>(top_down ? first : height - 1 - last) * stride;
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
    WrittenBack();
    for (auto _ : state) {
        for (int round = 0; round < kWarmUp + kShortRounds; ++round) {
            InMemory(scan);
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
        state.SetIterationTime(SettledMedian(t_ours));
    }
    state.counters["densoscan_s"] = SettledMedian(t_ours);
    state.counters["floor_s"] = SettledMedian(t_floor);
    state.counters["vs_floor"] = SettledMedian(t_ours) / SettledMedian(t_floor);
    state.counters["peak_MiB"] = SettledMedian(peak);
    state.SetLabel("target: vs_floor <= 3");
    fs::remove_all(out);
    fs::remove_all(floor_out);
}
BENCHMARK(BM_BatchProcess)
    ->Args({40000, 2000})
    ->Args({12000, 16000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// "batch --from 3 --to 26" written as .dat, .csv and .fits, rounds interleaved. On a raw scan
// (straightened: 0) the publishing formats add the digest of the whole picture (made beside the
// measuring); on the picture straighten wrote (straightened: 1) they take it from the straighten
// record beside it. Both add the uncertainty columns and their own formatting.
void BM_BatchFormatsProcess(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const bool straightened = state.range(2) != 0;
    fs::path scan = Scan(width, height);
    if (straightened) {
        const fs::path picture = Folder() / "formats_straightened.bmp";
        RemoveOutput(picture);
        Execute({DENSOSCAN_CLI_PATH, "straighten", scan.string(), "--angle", kAngle, "--output",
                 picture.string()},
                state);
        scan = picture;
    }
    const char* const formats[] = {"dat", "csv", "fits"};
    std::vector<double> times[3];
    WrittenBack();
    for (auto _ : state) {
        for (int round = 0; round < kWarmUp + kShortRounds; ++round)
            for (int f = 0; f < 3; ++f) {
                if (f == 0) InMemory(scan);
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
        state.SetIterationTime(SettledMedian(times[0]));
    }
    state.counters["dat_s"] = SettledMedian(times[0]);
    state.counters["csv_over_dat"] = SettledMedian(times[1]) / SettledMedian(times[0]);
    state.counters["fits_over_dat"] = SettledMedian(times[2]) / SettledMedian(times[0]);
    state.SetLabel(straightened ? "targets: csv_over_dat, fits_over_dat <= 1.3"
                                : "no target (the raw scan is digested whole)");
    if (straightened) RemoveOutput(scan);
}
BENCHMARK(BM_BatchFormatsProcess)
    ->ArgNames({"width", "height", "straightened"})
    ->Args({40000, 2000, 0})
    ->Args({12000, 16000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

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

// "batch --from 3 --to 26 --angle -1.57" measured straight from the raw scan at the start-up
// angle, mirrored, against "straighten" followed by "batch" on its result; the files must be the
// same. The CPU time per plate gives the plates per second one core measures.
void BM_RawScanBatchProcess(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const fs::path scan = Scan(width, height);
    const fs::path straightened = Folder() / "raw_vs_two_step.bmp";
    const fs::path two_step = Folder() / "two_step_out", raw = Folder() / "raw_out";
    std::vector<double> t_two, t_raw, cpu_two, cpu_raw;
    const bool short_runs = static_cast<double>(width) * height <= 20e6;
    const int warm_up = short_runs ? kWarmUp : 0;
    const int rounds = warm_up + (short_runs ? kShortRounds : kRounds);
    WrittenBack();
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            InMemory(scan);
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
                {DENSOSCAN_CLI_PATH, "batch", scan.string(), "--angle", kAngle, "--from", "3",
                 "--to", "26", "--folder", raw.string(), "--dispersion", "810", "--noise", "200"},
                state);
            t_two.push_back(s.seconds + b.seconds);
            cpu_two.push_back(s.cpu_seconds + b.cpu_seconds);
            t_raw.push_back(r.seconds);
            cpu_raw.push_back(r.cpu_seconds);
            if (round == 0 && FolderContent(two_step) != FolderContent(raw))
                state.SkipWithError("the raw-scan batch wrote other files than straighten + batch");
        }
        state.SetIterationTime(SettledMedian(t_raw, warm_up));
    }
    state.counters["raw_s"] = SettledMedian(t_raw, warm_up);
    state.counters["two_step_s"] = SettledMedian(t_two, warm_up);
    state.counters["raw_over_two_step"] =
        SettledMedian(t_raw, warm_up) / SettledMedian(t_two, warm_up);
    state.counters["raw_cpu_s"] = SettledMedian(cpu_raw, warm_up);
    state.counters["two_step_cpu_s"] = SettledMedian(cpu_two, warm_up);
    state.counters["raw_plates_per_core_s"] = 1.0 / SettledMedian(cpu_raw, warm_up);
    state.counters["two_step_plates_per_core_s"] = 1.0 / SettledMedian(cpu_two, warm_up);
    state.SetLabel(
        "targets: raw_over_two_step <= 0.3 (12000x16000); raw_plates_per_core_s >= "
        "22.2, 3 x 7.4 (3000x5000)");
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
    WrittenBack();
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            InMemory(scan);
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
    state.SetLabel("target: replace_over_new <= 1.2");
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
    std::vector<double> per_mp[3], user_per_mp[3];
    WrittenBack();
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round)
            for (int k = 0; k < 3; ++k) {
                const fs::path scan = Scan(sizes[k][0], sizes[k][1]);
                InMemory(scan);
                RemoveOutput(out);
                const Run r = Execute({DENSOSCAN_CLI_PATH, "straighten", scan.string(), "--angle",
                                       kAngle, "--output", out.string()},
                                      state);
                const double megapixels = 1e-6 * sizes[k][0] * sizes[k][1];
                per_mp[k].push_back(r.cpu_seconds / megapixels);
                user_per_mp[k].push_back(r.user_seconds / megapixels);
            }
        state.SetIterationTime(Median(per_mp[0]));
    }
    state.counters["cpu_ms_per_mp_12000x16000"] = 1e3 * Median(per_mp[0]);
    state.counters["cpu_ms_per_mp_14000x18000"] = 1e3 * Median(per_mp[1]);
    state.counters["cpu_ms_per_mp_20000x20000"] = 1e3 * Median(per_mp[2]);
    state.counters["ratio_14000x18000"] = Median(per_mp[1]) / Median(per_mp[0]);
    state.counters["ratio_20000x20000"] = Median(per_mp[2]) / Median(per_mp[0]);
    // The program's own part, without the system's: most of the system time is the clearing of
    // fresh page-cache pages for the output, which on a virtual machine costs whatever the host
    // charges for memory it took back, and varies severalfold between runs.
    state.counters["user_ratio_14000x18000"] = Median(user_per_mp[1]) / Median(user_per_mp[0]);
    state.counters["user_ratio_20000x20000"] = Median(user_per_mp[2]) / Median(user_per_mp[0]);
    state.SetLabel("targets: ratio_14000x18000, ratio_20000x20000 <= 1.1");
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
    WrittenBack();
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round)
            for (int k = 0; k < 3; ++k) {
                const fs::path path = Scan(sizes[k][0], sizes[k][1]);
                InMemory(path);
                const densoscan::ScanForStraightening scan(path.string());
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
    state.SetLabel("targets: ratio_14000x18000, ratio_20000x20000 <= 1.1");
}
BENCHMARK(BM_QuarterTurnSamplerCpuPerMegapixel)
    ->ArgName("coherent_strips")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

// "batch --from 3 --to 26" on a 16-bit grey 40000 x 2000 TIFF and FITS scan against the same
// batch on the 8-bit bitmap of the same picture and against reading the sections' rows of the
// 16-bit file (and writing as many bytes as the batch wrote), rounds interleaved.
void BM_DeepBatchProcess(benchmark::State& state) {
    const int width = 40000, height = 2000;
    const DeepFile kinds[] = {DeepFile::Bitmap8, DeepFile::Tiff, DeepFile::Fits};
    fs::path scans[3];
    for (int k = 0; k < 3; ++k) scans[k] = DeepScan(width, height, kinds[k]);
    const fs::path out = Folder() / "deep_batch_out", floor_out = Folder() / "deep_batch_floor";
    std::vector<double> t_batch[3], t_floor[3];
    WrittenBack();
    for (auto _ : state) {
        for (int round = 0; round < kWarmUp + kShortRounds; ++round)
            for (int k = 0; k < 3; ++k) {
                InMemory(scans[k]);
                fs::remove_all(out);
                fs::create_directories(out);
                t_batch[k].push_back(Execute({DENSOSCAN_CLI_PATH, "batch", scans[k].string(),
                                              "--from", "3", "--to", "26", "--folder", out.string(),
                                              "--dispersion", "810", "--noise", "200"},
                                             state)
                                         .seconds);
                if (k == 0) continue;
                std::string sizes;
                for (const auto& entry : fs::directory_iterator(out)) {
                    if (!sizes.empty()) sizes += ',';
                    sizes += std::to_string(entry.file_size());
                }
                fs::remove_all(floor_out);
                fs::create_directories(floor_out);
                t_floor[k].push_back(
                    Execute({DENSOSCAN_FLOOR_PATH, "ranges", scans[k].string(), floor_out.string(),
                             SectionRanges(width, height, DeepDataOffset(kinds[k]),
                                           2 * static_cast<std::uint64_t>(width),
                                           kinds[k] == DeepFile::Tiff),
                             sizes},
                            state)
                        .seconds);
            }
        state.SetIterationTime(SettledMedian(t_batch[1]));
    }
    state.counters["bmp8_s"] = SettledMedian(t_batch[0]);
    state.counters["tiff16_s"] = SettledMedian(t_batch[1]);
    state.counters["fits16_s"] = SettledMedian(t_batch[2]);
    state.counters["tiff16_over_bmp8"] = SettledMedian(t_batch[1]) / SettledMedian(t_batch[0]);
    state.counters["fits16_over_bmp8"] = SettledMedian(t_batch[2]) / SettledMedian(t_batch[0]);
    state.counters["tiff16_vs_floor"] = SettledMedian(t_batch[1]) / SettledMedian(t_floor[1]);
    state.counters["fits16_vs_floor"] = SettledMedian(t_batch[2]) / SettledMedian(t_floor[2]);
    state.SetLabel("targets: *_over_bmp8 <= 1.5, *_vs_floor <= 4");
    fs::remove_all(out);
    fs::remove_all(floor_out);
}
BENCHMARK(BM_DeepBatchProcess)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// "straighten" of a 16-bit grey 12000 x 16000 TIFF to a 16-bit TIFF against the straighten of
// the 8-bit bitmap of the same picture to a bitmap, rounds interleaved; the peak resident memory
// of the 16-bit straighten against the decoded 16-bit picture (2 bytes a pixel).
void BM_DeepStraightenProcess(benchmark::State& state) {
    const int width = 12000, height = 16000;
    const fs::path deep = DeepScan(width, height, DeepFile::Tiff);
    const fs::path eight = DeepScan(width, height, DeepFile::Bitmap8);
    const fs::path deep_out = Folder() / "deep_straightened.tif";
    const fs::path eight_out = Folder() / "deep_straightened_8bit.bmp";
    std::vector<double> t_deep, t_eight, peak;
    WrittenBack();
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            InMemory(deep);
            InMemory(eight);
            RemoveOutput(deep_out);
            const Run r = Execute({DENSOSCAN_CLI_PATH, "straighten", deep.string(), "--angle",
                                   kAngle, "--output", deep_out.string()},
                                  state);
            t_deep.push_back(r.seconds);
            peak.push_back(r.peak_mb);
            RemoveOutput(eight_out);
            t_eight.push_back(Execute({DENSOSCAN_CLI_PATH, "straighten", eight.string(), "--angle",
                                       kAngle, "--output", eight_out.string()},
                                      state)
                                  .seconds);
        }
        state.SetIterationTime(Median(t_deep));
    }
    const double decoded_mb = 2.0 * width * height / (1024.0 * 1024.0);
    state.counters["tiff16_s"] = Median(t_deep);
    state.counters["bmp8_s"] = Median(t_eight);
    state.counters["tiff16_over_bmp8"] = Median(t_deep) / Median(t_eight);
    state.counters["peak_MiB"] = Median(peak);
    state.counters["decoded_MiB"] = decoded_mb;
    state.counters["peak_vs_decoded"] = Median(peak) / decoded_mb;
    state.SetLabel("targets: tiff16_over_bmp8 <= 2, peak_vs_decoded <= 1.3");
    RemoveOutput(deep_out);
    RemoveOutput(eight_out);
}
BENCHMARK(BM_DeepStraightenProcess)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_CliHelp(benchmark::State& state) {
    std::vector<double> times, peak;
    WrittenBack();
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
    state.SetLabel("target: help_s <= 0.03");
}
BENCHMARK(BM_CliHelp)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
