// Straightening speed: the program's own rotation and bitmap writer against the image library's
// affine warp and encoder, and the display of the straightening stage against a full-size
// straightening of a large scan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "core/platform/bitmap.h"
#include "core/view/rotate.h"
#include "core/view/straighten_file.h"

namespace {

constexpr double kStartAngle = -1.57;  // the program's start-up angle, in radians

// A scan-like picture: smooth bands with some texture, so no step is trivially predictable.
cv::Mat MakeScan(int width, int height) {
    cv::Mat m(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        auto* row = m.ptr<std::uint8_t>(y);
        for (int x = 0; x < width; ++x) {
            const auto v =
                static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.01) + ((x * 7 + y * 13) & 15));
            row[3 * x] = v;
            row[3 * x + 1] = static_cast<std::uint8_t>(v ^ (y & 31));
            row[3 * x + 2] = static_cast<std::uint8_t>(255 - v);
        }
    }
    return m;
}

const cv::Mat& Scan3000x5000() {
    static const cv::Mat scan = MakeScan(3000, 5000);
    return scan;
}

const cv::Mat& Scan12000x16000() {
    static const cv::Mat scan = MakeScan(12000, 16000);
    return scan;
}

std::string TempBmp(const char* name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

// (a) What Submit does: straighten and write the 24-bit bitmap.
void BM_StraightenAndSave(benchmark::State& state) {
    const cv::Mat& scan = Scan3000x5000();
    const std::string path = TempBmp("densoscan_bench_a.bmp");
    for (auto _ : state) {
        cv::Mat straight = densoscan::StraightenScan(scan, false, kStartAngle);
        densoscan::SaveBitmap24(path, straight);
        benchmark::DoNotOptimize(straight.data);
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_StraightenAndSave)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// (a') What the command line and Submit do now: the scan file sampled where it lies and the
// result streamed to the file, in strips, from both cores.
void BM_StraightenFileStreaming(benchmark::State& state) {
    const std::string in = TempBmp("densoscan_bench_in.bmp");
    densoscan::SaveBitmap24(in, Scan3000x5000());
    const std::string path = TempBmp("densoscan_bench_s.bmp");
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);  // a new file each time, as imwrite below writes
        state.ResumeTiming();
        densoscan::StraightenFile(in, path, false, kStartAngle);
    }
    std::filesystem::remove(path);
    std::filesystem::remove(in);
}
BENCHMARK(BM_StraightenFileStreaming)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// (b) The same size of work with the image library alone: bilinear affine warp onto the same
// canvas and its bitmap encoder.
void BM_WarpAffineAndImwrite(benchmark::State& state) {
    const cv::Mat& scan = Scan3000x5000();
    const std::string path = TempBmp("densoscan_bench_b.bmp");
    const float degs = densoscan::StraightenDegrees(kStartAngle);
    const densoscan::RotatedCanvas canvas = densoscan::RotatedCanvasFor(scan.cols, scan.rows, degs);
    // Destination = C + R(degs)(source + (dx, dy) - C), as the straightening places the scan.
    const cv::Point2f centre(canvas.width / 2.0f, canvas.height / 2.0f);
    cv::Mat m = cv::getRotationMatrix2D(centre, -degs, 1.0);
    m.at<double>(0, 2) += m.at<double>(0, 0) * canvas.dx + m.at<double>(0, 1) * canvas.dy;
    m.at<double>(1, 2) += m.at<double>(1, 0) * canvas.dx + m.at<double>(1, 1) * canvas.dy;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
        cv::Mat straight;
        cv::warpAffine(scan, straight, m, cv::Size(canvas.width, canvas.height), cv::INTER_LINEAR,
                       cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255));
        cv::imwrite(path, straight);
        benchmark::DoNotOptimize(straight.data);
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_WarpAffineAndImwrite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The rotations of (a) and (b) alone, without the file.
void BM_StraightenScanOnly(benchmark::State& state) {
    const cv::Mat& scan = Scan3000x5000();
    for (auto _ : state) {
        cv::Mat straight = densoscan::StraightenScan(scan, false, kStartAngle);
        benchmark::DoNotOptimize(straight.data);
    }
}
BENCHMARK(BM_StraightenScanOnly)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

void BM_WarpAffineOnly(benchmark::State& state) {
    const cv::Mat& scan = Scan3000x5000();
    const float degs = densoscan::StraightenDegrees(kStartAngle);
    const densoscan::RotatedCanvas canvas = densoscan::RotatedCanvasFor(scan.cols, scan.rows, degs);
    const cv::Mat m =
        cv::getRotationMatrix2D(cv::Point2f(canvas.width / 2.0f, canvas.height / 2.0f), -degs, 1.0);
    for (auto _ : state) {
        cv::Mat straight;
        cv::warpAffine(scan, straight, m, cv::Size(canvas.width, canvas.height), cv::INTER_LINEAR,
                       cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255));
        benchmark::DoNotOptimize(straight.data);
    }
}
BENCHMARK(BM_WarpAffineOnly)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// The scale at which the open command fits the straightened 12000 x 16000 scan into a
// 1280 x 1000 window: about 0.09.
double FittedScale(const cv::Mat& scan) {
    const densoscan::RotatedCanvas canvas = densoscan::RotatedCanvasFor(
        scan.cols, scan.rows, densoscan::StraightenDegrees(kStartAngle));
    return std::min(1080.0 / canvas.width, 800.0 / canvas.height);
}

// (c) A refresh of the straightening stage on a large scan, at the scale the open command
// fits it to (0 below), and at 0.09, about the scale that fits the unrotated scan's width.
void BM_RenderStraightenedViewLarge(benchmark::State& state, double requested_scale) {
    const cv::Mat& scan = Scan12000x16000();
    const double scale = requested_scale > 0 ? requested_scale : FittedScale(scan);
    state.counters["scale"] = scale;
    for (auto _ : state) {
        cv::Mat view = densoscan::RenderStraightenedView(scan, false, kStartAngle, scale);
        benchmark::DoNotOptimize(view.data);
    }
}
BENCHMARK_CAPTURE(BM_RenderStraightenedViewLarge, fitted, 0.0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_RenderStraightenedViewLarge, scale_0_09, 0.09)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// (d) The full-size straightening a refresh would cost without the direct display path.
void BM_StraightenScanLarge(benchmark::State& state) {
    const cv::Mat& scan = Scan12000x16000();
    for (auto _ : state) {
        cv::Mat straight = densoscan::StraightenScan(scan, false, kStartAngle);
        benchmark::DoNotOptimize(straight.data);
    }
}
BENCHMARK(BM_StraightenScanLarge)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
