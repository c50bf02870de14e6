// Replacing a file against writing a new one: the safe writer flushes a file that replaces
// another before it takes the name, and starts the disk writes of each piece while the file is
// written, so that the flush finds little left. Straightening a 6000 x 8000 scan (144 MB out)
// over an existing output should cost little more than straightening to a new name.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/platform/bitmap.h"
#include "core/view/straighten_file.h"

namespace {

namespace fs = std::filesystem;

// A folder beside the build (not /tmp, which may be memory): the flush must reach a disk.
const fs::path& Folder() {
    static const fs::path folder = [] {
        const fs::path f =
            fs::current_path() / ("densoscan_replace_bench_" + std::to_string(::getpid()));
        fs::create_directories(f);
        return f;
    }();
    return folder;
}

const std::string& Scan() {
    static const std::string path = [] {
        cv::Mat m(8000, 6000, CV_8UC3);
        for (int y = 0; y < m.rows; ++y) {
            auto* row = m.ptr<std::uint8_t>(y);
            for (int x = 0; x < m.cols * 3; ++x) row[x] = static_cast<std::uint8_t>(x * 7 + y * 13);
        }
        const std::string p = (Folder() / "scan.bmp").string();
        densoscan::SaveBitmap24(p, m);
        return p;
    }();
    return path;
}

void StraightenToANewName(benchmark::State& state) {
    const std::string out = (Folder() / "new.bmp").string();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(out);
        ::sync();
        state.ResumeTiming();
        densoscan::StraightenFile(Scan(), out, true, -1.5);
    }
}
BENCHMARK(StraightenToANewName)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void StraightenOverAnExistingOutput(benchmark::State& state) {
    const std::string out = (Folder() / "existing.bmp").string();
    densoscan::StraightenFile(Scan(), out, true, -1.5);
    for (auto _ : state) {
        state.PauseTiming();
        ::sync();
        state.ResumeTiming();
        densoscan::StraightenFile(Scan(), out, true, -1.5);
    }
}
BENCHMARK(StraightenOverAnExistingOutput)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    fs::remove_all(Folder());
    return 0;
}
